// Start-up of the MS-DOS program: DOS enters a .COM file at its first byte
// (offset 0x100) with every segment register on the program segment prefix
// (PSP) and SP at the top of the segment. This checks that the whole
// 64 KiB segment is the program's, clears the zero-initialized data, which
// DOS does not, splits the command line into arguments, calls main and ends
// the program with main's result as the exit code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" bool dos_program_path(char* into, std::size_t room);

namespace {

// The command tail at PSP offset 0x80: a length byte, then at most 127
// characters ending in CR. DOS passes at most 126 characters of a line; a
// tail that holds 126 or more may have been cut. Split at blanks, the tail
// gives at most 64 words.
constexpr std::size_t tail_size = 127;
constexpr std::size_t tail_kept = 126;
constexpr std::size_t max_words = (tail_size + 1) / 2;

constexpr std::string_view program_name{"nulpatch", sizeof "nulpatch"};  // with its zero

// Lives on the stack of the start-up code for the whole run. `argv` is the
// list main gets: `words`, or for a line taken from the environment, memory
// of its size from malloc.
struct command_line {
    char** argv;
    std::array<char*, max_words + 2> words;  // the program's name, the words, a null pointer
    std::array<char, program_name.size() + tail_size + 1> text;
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

// A word of the program segment prefix, at DS:offset.
std::uint16_t psp_word(std::uint16_t offset) {
    std::uint16_t value = 0;
    asm volatile("movw (%k1), %0" : "=r"(value) : "r"(std::uint32_t{offset}) : "memory");
    return value;
}

// A byte of another segment, such as the environment's.
char far_byte(std::uint16_t segment, std::uint16_t offset) {
    char value = 0;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%k2), %0"
                 : "=q"(value)
                 : "r"(segment), "r"(std::uint32_t{offset})
                 : "memory");
    return value;
}

// The longest environment DOS gives.
constexpr std::uint16_t environment_size = 0x8000;

// The environment's segment, at PSP offset 2Ch; 0 where there is none.
std::uint16_t environment_segment() {
    return psp_word(0x2c);
}

// The value of CMDLINE in the environment at `segment`, as its offset there
// and its length; false where there is none. FreeDOS, 4DOS and Windows 9x
// set it to the whole command line, when it is longer than DOS can pass.
bool find_cmdline(std::uint16_t segment, std::uint16_t& at, std::uint16_t& length) {
    constexpr std::string_view name = "CMDLINE=";
    std::uint16_t entry = 0;
    while (entry < environment_size && far_byte(segment, entry) != '\0') {
        std::uint16_t end = entry;
        while (end < environment_size && far_byte(segment, end) != '\0') {
            ++end;
        }
        std::size_t same = 0;
        while (same < name.size() && entry + same < end &&
               far_byte(segment, static_cast<std::uint16_t>(entry + same)) == name[same]) {
            ++same;
        }
        if (same == name.size()) {
            at = static_cast<std::uint16_t>(entry + name.size());
            length = static_cast<std::uint16_t>(end - at);
            return true;
        }
        entry = static_cast<std::uint16_t>(end + 1);
    }
    return false;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The file name in `path`, without its folders, drive or extension.
std::string_view file_name(std::string_view path) {
    std::size_t start = 0;
    std::size_t end = path.size();
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '\\' || c == '/' || c == ':') {
            start = i + 1;
            end = path.size();
        } else if (c == '.' && end == path.size()) {
            end = i;
        }
    }
    return {path.data() + start, end - start};
}

// Whether `typed`, the program as typed at the start of a command line,
// names this one: its file name is this program's, in either case. Taken as
// so where DOS gives no path of the program (before 3.0).
bool names_this_program(std::string_view typed) {
    std::array<char, 128> own{};
    if (!dos_program_path(own.data(), own.size())) {
        return true;
    }
    const std::string_view a = file_name(typed);
    const std::string_view b = file_name(own.data());
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

// Where the arguments start in the command line `line`: after the program
// as it was typed, a first word of one or more characters without a blank
// that names this program, and there the 126 characters DOS passed in
// `tail`. Zero where the line does not start so: a CMDLINE left by a
// program that started this one with a line of its own is not this run's.
std::size_t arguments_in(std::string_view line, std::string_view tail) {
    for (std::size_t start = 1; start + tail.size() <= line.size(); ++start) {
        if (std::string_view(line.data() + start, tail.size()) == tail) {
            return names_this_program({line.data(), start}) ? start : 0;
        }
        if (blank(line[start])) {
            return 0;
        }
    }
    return 0;
}

// The program's name, then `text[start, end)` split in place at blanks, into
// `argv`, which has room for (end - start + 1) / 2 + 2 pointers; returns
// argc.
int split(char* text, std::size_t start, std::size_t end, char** argv) {
    int argc = 0;
    argv[argc++] = text;
    bool in_word = false;
    for (std::size_t i = start; i < end; ++i) {
        if (blank(text[i])) {
            text[i] = '\0';
            in_word = false;
        } else if (!in_word) {
            argv[argc++] = text + i;
            in_word = true;
        }
    }
    text[end] = '\0';
    argv[argc] = nullptr;
    return argc;
}

// Says that the command line may have been cut, and gives the exit status
// of a refusal, negated.
int refuse_long_line() {
    say("nulpatch: the command is too long for MS-DOS (126 characters at most) - use wildcards or fewer "
        "names");
    return -2;
}

}  // namespace

// The path of the program's own file into `into` (`room` bytes with its
// zero), which DOS 3.0 and later put after the environment: past its last
// string and the empty one that ends it, a count of the strings that follow
// (1), and the path. False where there is none (before DOS 3.0) or it does
// not fit. The host layer's is_this_program() uses it too.
extern "C" bool dos_program_path(char* into, std::size_t room) {
    std::uint16_t version = 0x3000;  // AH=30h: the major version in AL
    asm volatile("int $0x21" : "+a"(version) : : "bx", "cx", "cc");
    const std::uint16_t segment = environment_segment();
    if ((version & 0xffU) < 3 || segment == 0) {
        return false;
    }
    // The zero of the empty string, first where there is no variable.
    std::uint16_t at = 0;
    if (far_byte(segment, 0) != '\0') {
        while (at + 1 < environment_size && (far_byte(segment, at) != '\0' ||
                                             far_byte(segment, static_cast<std::uint16_t>(at + 1)) != '\0')) {
            ++at;
        }
        ++at;
    }
    ++at;
    if (at + 2 >= environment_size ||
        (far_byte(segment, at) == '\0' && far_byte(segment, static_cast<std::uint16_t>(at + 1)) == '\0')) {
        return false;
    }
    at = static_cast<std::uint16_t>(at + 2);
    for (std::size_t i = 0; i < room && at < environment_size; ++i, ++at) {
        into[i] = far_byte(segment, at);
        if (into[i] == '\0') {
            return true;
        }
    }
    return false;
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

// Fills `out` with the arguments and returns argc, or the exit status
// negated where the program must stop. A command line longer than DOS can
// pass is taken whole from CMDLINE, where its start is this run's; without
// it, the program refuses to run rather than act on a cut line, whose last
// name may be another file's. Called only from the assembly below, which
// sets aside the room for `out`; marked used, as the link-time optimizer
// sees no call of it.
extern "C" [[gnu::used]] int dos_split_command_tail(command_line& out, const char* tail) {
    const auto tail_length = static_cast<unsigned char>(tail[0]);
    char* text = out.text.data();
    out.argv = out.words.data();
    std::size_t at = 0;
    for (const char c : program_name) {
        text[at++] = c;
    }
    if (tail_length < tail_kept) {
        for (std::size_t i = 1; i <= tail_length && tail[i] != '\r'; ++i) {
            text[at++] = tail[i];
        }
        return split(text, program_name.size(), at, out.argv);
    }
    const std::uint16_t environment = environment_segment();
    std::uint16_t line = 0;
    std::uint16_t length = 0;
    if (environment == 0 || !find_cmdline(environment, line, length)) {
        return refuse_long_line();
    }
    // The list and its words in one block, never given back: the program's
    // memory is handed out last in, first out, and this outlives every
    // other block.
    const std::size_t words = (length + 1U) / 2U + 2U;
    out.argv = static_cast<char**>(
        std::malloc(words * sizeof(char*) + program_name.size() + length + 1));  // NOLINT(*-no-malloc)
    if (out.argv == nullptr) {
        say("nulpatch: Not enough memory");
        return -1;
    }
    text = reinterpret_cast<char*>(out.argv + words);  // NOLINT(*-reinterpret-cast,*-pointer-arithmetic)
    at = 0;
    for (const char c : program_name) {
        text[at++] = c;
    }
    for (std::uint16_t i = 0; i < length; ++i) {
        text[at++] = far_byte(environment, static_cast<std::uint16_t>(line + i));
    }
    const std::size_t start = arguments_in({text + program_name.size(), length}, {tail + 1, tail_kept});
    if (start == 0) {
        return refuse_long_line();
    }
    return split(text, program_name.size() + start, at, out.argv);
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
// with either; EBX, which every convention keeps, holds the
// arguments' room across the split, whose first word is then argv. A
// negative result of the split is the exit status, negated.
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
    testl %eax, %eax
    js 1f
    movl (%ebx), %edx
    movl %edx, 4(%esp)
    movl %eax, (%esp)
    call main
    jmp 2f
1:
    negl %eax
2:
    movb $0x4c, %ah
    int $0x21
    .text
)");
