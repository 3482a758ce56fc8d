// The walk of a tree of folders (--recursive): every regular file in it and
// below, for the driver to decide about.
#pragma once

#include "host/host.h"

// What a walk hands over, as it goes.
class tree_visitor {
public:
    tree_visitor() = default;
    tree_visitor(const tree_visitor&) = delete;
    tree_visitor& operator=(const tree_visitor&) = delete;
    tree_visitor(tree_visitor&&) = delete;
    tree_visitor& operator=(tree_visitor&&) = delete;

    // A regular file: `path` from the walk's start, and `leaf`, its name
    // within its folder (the end of `path`). Both are valid for the call.
    virtual void file(const char* path, const char* leaf) = 0;
    // A folder that could not be read, or whose path has no room: the walk
    // goes on without it.
    virtual void unreadable(const char* folder, host::error e) = 0;

    virtual ~tree_visitor() = default;
};

// Walks the folder `root`, or the current folder where `root` is null (its
// files then named from it, with no "./" before them): every regular file in
// it and below, folders depth-first, each folder's entries in the order the
// host lists them (host::listing), which follows no link. Ends early, at
// the next entry, once the run is asked to stop (host::interrupted). Its
// memory is one listing for each level it is down, and one path.
void walk_tree(const char* root, tree_visitor& visitor);
