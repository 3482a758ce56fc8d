// Start-up of the MS-DOS program: DOS enters a .COM file at its first byte
// (offset 0x100) with every segment register on the program segment prefix
// (PSP) and SP at the top of the segment. This checks that the whole
// 64 KiB segment is the program's, clears the zero-initialized data, which
// DOS does not, splits the command tail into arguments, calls main and ends
// the program with main's result as the exit code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// The command tail at PSP offset 0x80: a length byte, then at most 127
// characters ending in CR. Split at blanks it gives at most 64 words.
constexpr std::size_t tail_size = 127;
constexpr std::size_t max_words = (tail_size + 1) / 2;

// Lives on the stack of the start-up code for the whole run.
struct command_line {
    std::array<char*, max_words + 2> argv;  // the program's name, the words, a null pointer
    std::array<char, sizeof "nulpatch" + tail_size + 1> text;
};

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Writes a line to standard error (handle 2) through int 21h AH=40h; the
// start-up has no console of its own yet.
void say(std::string_view line) {
    for (const std::string_view part : {line, std::string_view("\r\n")}) {
        std::uint16_t ax = 0x4000;
        asm volatile(
            "int $0x21"
            : "+a"(ax)
            : "b"(std::uint16_t{2}), "c"(static_cast<std::uint16_t>(part.size())),
              "d"(static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(part.data())))  // NOLINT
            : "cc", "memory");
    }
}

}  // namespace

// Fills `out` from the command tail at `tail` and returns argc. Called only
// from the assembly below, which sets aside the room for `out`; marked used,
// as the link-time optimizer sees no call of it.
extern "C" [[gnu::used]] int dos_split_command_tail(command_line& out, const unsigned char* tail) {
    constexpr std::array<char, sizeof "nulpatch"> name = {"nulpatch"};
    std::size_t at = 0;
    char* const text = out.text.data();
    char** const argv = out.argv.data();
    for (const char c : name) {
        *(text + at++) = c;
    }
    int argc = 0;
    *(argv + argc++) = text;
    const std::size_t length = tail[0] < tail_size ? tail[0] : tail_size;
    bool in_word = false;
    for (std::size_t i = 1; i <= length && tail[i] != '\r'; ++i) {
        const char c = static_cast<char>(tail[i]);
        if (blank(c)) {
            if (in_word) {
                *(text + at++) = '\0';
                in_word = false;
            }
            continue;
        }
        if (!in_word) {
            *(argv + argc++) = text + at;
            in_word = true;
        }
        *(text + at++) = c;
    }
    *(text + at) = '\0';
    *(argv + argc) = nullptr;
    return argc;
}

// Said where DOS gave the program less than the whole 64 KiB segment that
// code, data, read buffer and stack share: the assembly below finds that
// out first, from PSP offset 2, the segment just past the memory given, and
// stops with status 1 after this, before the data past that memory is
// cleared or the stack grows there. Uses no zero-initialized data, which is
// not cleared yet. Called only from that assembly, so marked used.
extern "C" [[gnu::used]] void dos_no_memory() {
    say("nulpatch: Not enough memory");
}

// The assembly below sets aside 416 bytes of stack for the arguments.
static_assert(sizeof(command_line) <= 416);

// Where DOS gave less than 64 KiB, SP may still be at the segment's top,
// past the memory given (DOSBox puts it there), so the message is written
// with the stack moved to the top of that memory. The compiler's 16-bit
// code addresses the stack through ESP, so its upper half must be zero.
// Calls push 32-bit return addresses, as .code16gcc code expects. The two
// arguments of each call are given both in EAX and EDX (-mregparm, which
// the DOS build uses) and on the stack (cdecl), so that this code agrees
// with either; EBX, which every convention keeps, holds the arguments' room
// across the first call.
asm(R"(
    .section .text.start, "ax", @progbits
    .globl _start
_start:
    cld
    movw 2, %ax
    movw %ds, %dx
    subw %dx, %ax
    cmpw $0x1000, %ax
    jae 3f
    shlw $4, %ax
    movzwl %ax, %esp
    call dos_no_memory
    movw $0x4c01, %ax
    int $0x21
3:
    movzwl %sp, %esp
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    subl $416, %esp
    movl %esp, %ebx
    movl $0x80, %edx
    movl %ebx, %eax
    pushl %edx
    pushl %eax
    call dos_split_command_tail
    movl %ebx, %edx
    movl %ebx, 4(%esp)
    movl %eax, (%esp)
    call main
    movb $0x4c, %ah
    int $0x21
    .text
)");
