// The walk of a tree: iterative, so that the depth of a tree costs no stack
// (the MS-DOS program has a few kilobytes of it, and a tree may be as deep
// as its paths are long), with one listing for each level it is down, each
// taken from the heap and given back before the level above it goes on:
// last in, first out, as the MS-DOS program's heap requires.

#include "walk.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "config.h"
#include "memory.h"

namespace {

// One level of the walk: the folder's listing, where its path ends in the
// walk's path, and the level above it.
struct level {
    host::listing entries;
    std::size_t path_end = 0;
    level* up = nullptr;
};

// The walk's one path, to which each level adds its folder's name, and each
// entry its own in turn.
class walk_path {
public:
    walk_path() : text_(allocate<char>(config::path_room)) {}

    [[nodiscard]] bool usable() const {
        return text_ != nullptr;
    }
    [[nodiscard]] const char* c_str() const {
        return text_.get();
    }
    [[nodiscard]] std::size_t size() const {
        return size_;
    }
    // What the system is given to list the folder the path names: "." for
    // the current folder, which the path names as nothing.
    [[nodiscard]] const char* folder() const {
        return size_ == 0 ? "." : text_.get();
    }

    // Cuts the path back to its first `size` bytes.
    void cut(std::size_t size) {
        size_ = size;
        room()[size_] = '\0';
    }

    // Adds `name` after the path, with a separator between unless the path
    // is empty or ends in one (or, on MS-DOS and Windows, in a drive's colon).
    // False, the path as it was, where the room does not take it.
    bool add(std::string_view name) {
        const bool separated = size_ == 0 || ends_in_separator();
        const std::size_t grown = size_ + (separated ? 0 : 1) + name.size();
        if (grown >= config::path_room) {
            return false;
        }
        const std::span<char> text = room();
        if (!separated) {
            text[size_] = host::separator();
        }
        std::memcpy(&text[grown - name.size()], name.data(), name.size());
        text[grown] = '\0';
        size_ = grown;
        return true;
    }

private:
    [[nodiscard]] std::span<char> room() const {
        return {text_.get(), config::path_room};
    }
    [[nodiscard]] bool ends_in_separator() const {
        const char last = room()[size_ - 1];
        return last == '/' || (host::slash_options() && (last == '\\' || last == ':'));
    }

    owned<char> text_;
    std::size_t size_ = 0;
};

// Gives back `top`'s level, and returns the one above it.
level* ascend(level* top) {
    level* const up = top->up;
    top->~level();
    std::free(top);  // NOLINT(*-no-malloc, *-owning-memory)
    return up;
}

// Goes down into the folder the path names: returns its level, above `up`;
// or `up` again, the visitor told why, where it cannot be read.
level* descend(const walk_path& path, level* up, tree_visitor& visitor) {
    void* const room = std::malloc(sizeof(level));  // NOLINT(*-no-malloc)
    if (room == nullptr) {
        visitor.unreadable(path.folder(), host::no_memory);
        return up;
    }
    auto* const made = new (room) level;
    made->path_end = path.size();
    made->up = up;
    if (const host::error e = made->entries.open(path.folder()); e != host::ok) {
        visitor.unreadable(path.folder(), e);
        return ascend(made);
    }
    return made;
}

}  // namespace

void walk_tree(const char* root, tree_visitor& visitor) {
    walk_path path;
    if (!path.usable()) {
        visitor.unreadable(root != nullptr ? root : ".", host::no_memory);
        return;
    }
    if (root != nullptr && !path.add(root)) {
        visitor.unreadable(root, host::name_too_long);
        return;
    }
    level* top = descend(path, nullptr, visitor);
    while (top != nullptr) {
        if (host::interrupted() != 0) {
            top = ascend(top);
            continue;
        }
        const char* name = nullptr;
        host::entry_kind kind = host::entry_kind::other;
        path.cut(top->path_end);
        if (!top->entries.next(name, kind)) {
            if (top->entries.failure() != host::ok) {
                visitor.unreadable(path.folder(), top->entries.failure());
            }
            top = ascend(top);
            continue;
        }
        if (kind == host::entry_kind::other) {
            continue;
        }
        if (!path.add(name)) {
            // A name with no room after the path, which the system would not
            // take whole either: told as the folder it is in.
            visitor.unreadable(path.folder(), host::name_too_long);
            continue;
        }
        if (kind == host::entry_kind::file) {
            visitor.file(path.c_str(), path.c_str() + path.size() - std::strlen(name));
        } else {
            top = descend(path, top, visitor);
        }
    }
}
