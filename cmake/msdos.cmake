# Builds nulpatch.com, a real-mode MS-DOS program, with the machine's own g++
# (g++-multilib installed):
#   cmake -S . -B build-dos -DCMAKE_TOOLCHAIN_FILE=cmake/msdos.cmake
# The code is 16-bit real-mode code that still uses 32-bit registers, so it
# needs a 386 or later. Tiny model: code, data, the read buffer and the stack
# share the program's one 64 KiB segment, laid out by msdos.ld.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)

set(CMAKE_CXX_COMPILER g++)
# No C library to link a test program against; configure checks only compile.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_FLAGS_INIT "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pic \
-fno-asynchronous-unwind-tables -fno-stack-protector -fno-threadsafe-statics \
-ffunction-sections -fdata-sections")
# Smallest code: CMake would put its own -O3 after an -Os given as the
# release flags' start, and the last one counts.
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "Release flags: the smallest code")
# No libgcc either: its helpers are 32-bit code, so a call of one must fail
# the link rather than crash on DOS.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m16 -nostdlib -static -no-pie -Wl,--gc-sections \
-Wl,-T,${CMAKE_CURRENT_LIST_DIR}/msdos.ld")

set(NULPATCH_DOS ON)
set(NULPATCH_TESTS OFF CACHE BOOL "Build the test suites")
set(NULPATCH_PARALLEL OFF CACHE BOOL "Scan with several threads")
# 32 blocks: a 16 KiB read, and the buffer of 16 + 16384 bytes that malloc
# places above the data, leaves room in the segment for the code, the data,
# the stack, and the memory a backup needs (its names and what it is copied
# through); with 32 KiB reads a backup found no room once the code had grown
# past 24 KB.
set(NULPATCH_READ_BLOCKS 32 CACHE STRING "512-byte blocks the scanner asks for in one read")
# A backup is copied through 1 KiB, which malloc places above the reading
# buffer while the copy lasts.
set(NULPATCH_COPY_BLOCKS 2 CACHE STRING "512-byte blocks a backup is copied through at a time")
# Message lines keep to a room of their own on the stack: the heap gives a
# block back with every block handed out after it (free() in
# src/host/dos_libc.cpp), and a growing line gives back its smaller block
# while the larger one, handed out after it, holds its text.
# 512 bytes hold any message with two names that DOS itself accepts (a path
# of at most 128 characters); a longer name, or one of control bytes shown
# as escapes, is shortened in its middle.
set(NULPATCH_LINE_ROOM 512 CACHE STRING "Bytes a message line holds in place, before it takes memory for more")
set(NULPATCH_LINE_GROWS false CACHE STRING "Whether a message line takes memory for more than its room (true/false)")
