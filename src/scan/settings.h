// What the scanner looks for and how it reads: the pattern and its
// replacement, the sizes of the reading, and the settings of one scan. Shared
// by the scanner's public header and its reading loop, so that neither
// reaches into the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "config.h"
#include "prefilter/prefilter.h"

// The search pattern: "/dev/null" and its terminating zero byte. All ten bytes
// are compared, so "/dev/nullx" or a longer path is not matched.
inline constexpr std::array<char, 10> old_nul = {'/', 'd', 'e', 'v', '/', 'n', 'u', 'l', 'l', '\0'};

// The replacement: "nul" padded with zero bytes to the same ten bytes, so the
// file keeps its length and the string stays terminated.
inline constexpr std::array<char, 10> new_nul = {'n', 'u', 'l', '\0', '\0', '\0', '\0', '\0', '\0', '\0'};

// Each read lands in the buffer after the last `carry_size` bytes of the read
// before, so that a match straddling two reads is still wholly in the buffer
// when its first byte is compared.
inline constexpr std::size_t carry_size = 16;
inline constexpr std::size_t block_size = 512;

// The host is asked for many blocks per read (128 KiB where memory allows), so
// that the cost of a system call is paid per read, and the prefilter tests
// the whole read at once.
inline constexpr std::size_t read_size = block_size * config::read_blocks;

// A file at least this large is split into slices, each read and searched by
// a thread of its own with its own handle, and no slice is smaller than a
// quarter of it. Below it, starting threads costs more than they save: each
// new thread's buffer is fresh memory, whose first touch costs the most on a
// busy or virtual machine. Measured on 8 cores, a compiler-sized file of
// 34 MiB took 1.2 to 1.4 times as long split as read by one thread, 64 MiB
// 1.2 to 1.4 times; 128 MiB in four slices took 0.88 times, where eight
// slices took 1.3 times. Patching stays with the calling thread.
inline constexpr std::int64_t split_threshold = std::int64_t{128} << 20;

// The most threads a split file gets, however many the machine has: past it
// the reads are bound by memory, not by the compares.
inline constexpr unsigned max_threads = 8;

// Which thread reads a slice of a split file after the first. In a real run
// it is whichever gets there first: the slice's own thread, or the calling
// thread when that thread has not begun by the time the slices before are
// done. The tests choose one order or the other, so that both are seen on
// every run.
enum class slice_reader { first_there, own_thread, calling_thread };

// How a scan goes about its work; what it finds and reports is the same.
struct scan_settings {
    // The prefilter copy; null for prefilter::chosen().
    prefilter::finder prefilter = nullptr;
    // Files this large or larger are split, in slices of at least a quarter
    // of it.
    std::int64_t split_from = split_threshold;
    // The most threads for a split file: 0 for the machine's hardware
    // threads. Never more than max_threads.
    unsigned threads = 0;
    // Report each occurrence as a patch that would be applied, and open no
    // file for writing.
    bool dry_run = false;
    // Called with a slice's number (from 1) before its reading thread is
    // started, and may throw what starting a thread can throw: a seam for
    // tests of a scan whose threads cannot be had. Null for none.
    void (*before_thread_start)(std::size_t slice) = nullptr;
    slice_reader slices_read_by = slice_reader::first_there;
};
