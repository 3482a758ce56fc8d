// The POSIX host layer's own calls that the end-to-end suite cannot see: how
// many processors a split scan may use, and the supply of a buffer's pages.

#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

// Started under taskset (or in a container limited to some processors),
// the process may use fewer processors than the machine has, and a split
// scan must not start a helper for each of the machine's. The mask is the
// calling thread's, so the test sets its own and puts it back.
TEST(host_posix, processors_are_those_this_process_may_use) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(host::processors(), static_cast<unsigned>(CPU_COUNT(&all)));
    std::vector<std::size_t> usable;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            usable.push_back(cpu);
        }
    }
    for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
        if (n > usable.size()) {
            continue;
        }
        SCOPED_TRACE(std::to_string(n) + " processor(s)");
        cpu_set_t some;
        CPU_ZERO(&some);
        for (std::size_t i = 0; i < n; ++i) {
            CPU_SET(usable[i], &some);
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
        const unsigned got = host::processors();
        ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(got, n);
    }
}

// The pages are supplied, not cleared: a buffer that already holds bytes,
// whose range starts and ends inside a page, keeps them.
TEST(host_posix, prefault_keeps_the_bytes) {
    std::vector<char> bytes(5 * 4096 + 123);
    std::iota(bytes.begin(), bytes.end(), 1);
    const std::vector<char> before = bytes;
    host::prefault(bytes.data() + 100, bytes.size() - 200);
    EXPECT_TRUE(bytes == before);
}

}  // namespace
