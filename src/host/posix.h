// What the POSIX host layer works out from the system's files, apart from
// where it finds them, so that the tests can hand it files of their own.
#pragma once

namespace host::posix {

// How many processors a cgroup v2 CPU quota lets this process keep busy, as
// container runtimes set it (cpu.max, "QUOTA PERIOD": docker --cpus=2 gives
// "200000 100000"): the quota over the period, rounded up, of the process's
// own cgroup or any above it, the tightest. `self_cgroup` lists the
// process's cgroups (/proc/self/cgroup), and `cgroup_root` is where the
// cgroup tree is mounted (/sys/fs/cgroup). 0 where no quota is set or none
// can be read.
unsigned quota_processors(const char* cgroup_root, const char* self_cgroup);

}  // namespace host::posix
