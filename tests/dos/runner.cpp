// Runs a DOS program with its standard output and standard error in files,
// and records its exit code, which COMMAND.COM cannot do:
//   RUNNER [/Hn] [/C] [/F] [/B] [/D] [/T] OUT ERR STATUS PROGRAM [ARGUMENT ...]
// /Hn leaves the program only n free handles of its 20 (a digit), by passing
// it as many open copies of handle 0. /C makes the program's closing of
// handle 1 fail with DOS error 29 (write fault), as a disk may report a lost
// write only then. /F has DOS refuse commit (AH=68h) as invalid function
// (1), as DOS before 3.3 does. /B presses Ctrl-C during the program's first
// write to a file (a handle past the standard five): int 23h is raised there,
// as DOS raises it on seeing Ctrl-C in a call, before the write goes on. /D
// has find first (AH=4Eh) match directories too, whatever attributes the
// program asks for, as a DOS that shows them would. For these four, int 21h
// is hooked while the program runs. /T separates the
// arguments in its command tail with tabs instead of blanks. /LNAME takes the
// program's command line from the file NAME instead of the ARGUMENTs: its
// first line is what follows the program's name, cut to 126 characters in
// the tail as DOSBox's shell cuts a longer one; a second line, if any, is
// the value of CMDLINE in the program's environment, which then holds
// nothing else. /Mn leaves the program only n KiB of memory (decimal), by
// holding the rest of the largest free block while it runs.
// OUT is a file to create, "-" to run with handle 1 closed, or "@NAME" to
// run with handle 1 on the existing file NAME opened for reading only, so
// that every write to it is refused. STATUS receives the exit code in
// decimal, or "exec error N" when the program could not be started.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dos.h"

namespace {

constexpr std::uint16_t standard_output = 1;
constexpr std::uint16_t standard_error = 2;

// Points `handle` at the file `where` names (see above); false on failure.
bool redirect(std::uint16_t handle, std::string_view where) {
    if (where == "-") {
        dos::registers close{.ax = 0x3e00, .bx = handle};
        return dos::call(close);
    }
    dos::registers open{};
    if (where.front() == '@') {
        open = {.ax = 0x3d00, .dx = dos::offset_of(where.data() + 1)};
    } else {
        open = {.ax = 0x3c00, .cx = 0, .dx = dos::offset_of(where.data())};
    }
    if (!dos::call(open)) {
        return false;
    }
    dos::registers force{.ax = 0x4600, .bx = open.ax, .cx = handle};
    dos::registers close{.ax = 0x3e00, .bx = open.ax};
    return dos::call(force) && dos::call(close);
}

void close_handle(std::uint16_t handle) {
    dos::registers close{.ax = 0x3e00, .bx = handle};
    static_cast<void>(dos::call(close));
}

std::uint16_t duplicate(std::uint16_t handle) {
    dos::registers dup{.ax = 0x4500, .bx = handle};
    return dos::call(dup) ? dup.ax : 0xffff;
}

void restore(std::uint16_t saved, std::uint16_t handle) {
    dos::registers force{.ax = 0x4600, .bx = saved, .cx = handle};
    static_cast<void>(dos::call(force));
}

struct [[gnu::packed]] exec_block {
    std::uint16_t environment;  // 0: a copy of this program's
    std::uint16_t tail_offset;
    std::uint16_t tail_segment;
    std::uint16_t fcb1_offset;
    std::uint16_t fcb1_segment;
    std::uint16_t fcb2_offset;
    std::uint16_t fcb2_segment;
};

std::uint16_t segment() {
    std::uint16_t ds = 0;
    asm("movw %%ds, %0" : "=r"(ds));
    return ds;
}

// AX=4B00h. DOS may lose every register but CS:IP across it, so SS and SP
// are kept in the code segment, the rest on the stack. Returns false with
// the error in `error` when the program could not be started.
bool exec(const char* program, const exec_block& block, std::uint16_t& error) {
    std::uint16_t ax = 0x4b00;
    std::uint16_t bx = dos::offset_of(&block);
    std::uint16_t dx = dos::offset_of(program);
    bool carry = false;
    asm volatile(
        "pushl %%ebp\n\t"
        "pushw %%ds\n\t"
        "pushw %%es\n\t"
        "movw %%ss, %%cs:1f\n\t"
        "movw %%sp, %%cs:2f\n\t"
        "int $0x21\n\t"
        "movw %%cs:1f, %%ss\n\t"
        "movzwl %%cs:2f, %%esp\n\t"
        "popw %%es\n\t"
        "popw %%ds\n\t"
        "popl %%ebp\n\t"
        "jmp 3f\n"
        "1: .word 0\n"
        "2: .word 0\n"
        "3:"
        : "=@ccc"(carry), "+a"(ax), "+b"(bx), "+d"(dx)
        :
        : "ecx", "esi", "edi", "memory");
    error = ax;
    return !carry;
}

// The file `name` whole into `into`, at most its size less one, and a zero
// after it; false where it cannot be read.
bool read_file(const char* name, std::array<char, 512>& into) {
    dos::registers open{.ax = 0x3d00, .dx = dos::offset_of(name)};
    if (!dos::call(open)) {
        return false;
    }
    dos::registers read{.ax = 0x3f00,
                        .bx = open.ax,
                        .cx = static_cast<std::uint16_t>(into.size() - 1),
                        .dx = dos::offset_of(into.data())};
    const bool done = dos::call(read);
    into[done ? read.ax : 0] = '\0';
    close_handle(open.ax);
    return done;
}

// The command line of /L: the tail from the first line of `text`, and where
// there is a second line, an environment of CMDLINE and that line,
// paragraph-aligned in `environment`; false where it does not fit.
bool long_line(const char* text, std::array<char, 128>& tail, std::array<char, 560>& environment,
               std::uint16_t& environment_offset) {
    std::size_t length = 0;
    while (text[length] != '\0' && text[length] != '\r' && text[length] != '\n') {
        ++length;
    }
    const std::size_t kept = length < 126 ? length : 126;
    for (std::size_t i = 0; i < kept; ++i) {
        tail[1 + i] = text[i];
    }
    tail[0] = static_cast<char>(kept);
    tail[1 + kept] = '\r';
    const char* second = text + length;
    while (*second == '\r' || *second == '\n') {
        ++second;
    }
    if (*second == '\0') {
        return true;
    }
    std::size_t at = (16U - dos::offset_of(environment.data()) % 16U) % 16U;
    environment_offset = static_cast<std::uint16_t>(dos::offset_of(environment.data()) + at);
    for (const std::string_view part : {std::string_view("CMDLINE="), std::string_view(second)}) {
        for (const char c : part) {
            if (c == '\r' || c == '\n') {
                break;
            }
            if (at + 3 > environment.size()) {
                return false;
            }
            environment[at++] = c;
        }
    }
    environment[at++] = '\0';
    environment[at] = '\0';
    return true;
}

// Holds all of the largest free block but `kib` KiB (AH=48h), so that the
// next program started gets about that much; the block held, or 0.
std::uint16_t hold_memory(unsigned kib) {
    dos::registers largest{.ax = 0x4800, .bx = 0xffff};
    static_cast<void>(dos::call(largest));
    const unsigned keep = kib * 64;
    if (largest.bx <= keep) {
        return 0;
    }
    dos::registers hold{.ax = 0x4800, .bx = static_cast<std::uint16_t>(largest.bx - keep)};
    return dos::call(hold) ? hold.ax : 0;
}

// AH=49h frees the block at ES.
void release_memory(std::uint16_t block) {
    std::uint16_t ax = 0x4900;
    asm volatile("pushw %%es\n\tmovw %w1, %%es\n\tint $0x21\n\tpopw %%es"
                 : "+a"(ax)
                 : "r"(block)
                 : "cc", "memory");
}

// Writes `text` to a new file `name`.
void write_file(const char* name, std::string_view text) {
    dos::registers create{.ax = 0x3c00, .cx = 0, .dx = dos::offset_of(name)};
    if (!dos::call(create)) {
        return;
    }
    dos::registers write{.ax = 0x4000,
                         .bx = create.ax,
                         .cx = static_cast<std::uint16_t>(text.size()),
                         .dx = dos::offset_of(text.data())};
    static_cast<void>(dos::call(write));
    dos::registers close{.ax = 0x3e00, .bx = create.ax};
    static_cast<void>(dos::call(close));
}

// `value` in decimal after `prefix`, in `into`.
std::string_view decimal(std::array<char, 32>& into, std::string_view prefix, unsigned value) {
    std::size_t at = 0;
    for (const char c : prefix) {
        into[at++] = c;
    }
    std::array<char, 8> digits{};
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        into[at++] = digits[--n];
    }
    return {into.data(), at};
}

// Fills this program's handle table with copies of handle 0, then closes
// `free` of them again; returns how many it keeps in `kept`.
std::size_t occupy_handles(std::array<std::uint16_t, 20>& kept, std::size_t free) {
    std::size_t n = 0;
    while (n < kept.size()) {
        const std::uint16_t h = duplicate(0);
        if (h == 0xffff) {
            break;
        }
        kept[n++] = h;
    }
    for (; free > 0 && n > 0; --free) {
        close_handle(kept[--n]);
    }
    return n;
}

// The int 21h handler of /C, /F, /B and /D, as hook_mode asks. /D: AH=4Eh
// goes on with the directory attribute added to CX. /C: AH=3Eh with
// BX=1 returns with the carry flag set and error 29 in AX, leaving the handle
// open (DOS closes it when the program ends). /F: AH=68h returns with the
// carry flag set and error 1. /B: the first AH=40h with BX of 5 or more
// raises int 23h, then goes on. Every other call goes on to the handler it
// replaced, whose address is kept in the code segment, as DS is the caller's
// here, as is hook_mode.
constexpr std::uint8_t hook_close_fails = 1;
constexpr std::uint8_t hook_commit_refused = 2;
constexpr std::uint8_t hook_break_at_write = 4;
constexpr std::uint8_t hook_find_directories = 8;
extern "C" char failing_close_handler[];
extern "C" std::uint16_t failing_close_chain[2];
extern "C" std::uint8_t hook_mode;

asm(R"(
    .text
    .globl failing_close_handler
failing_close_handler:
    testb $1, %cs:hook_mode
    jz 2f
    cmpb $0x3e, %ah
    jne 2f
    cmpw $1, %bx
    jne 2f
    movw $29, %ax
    jmp 5f
2:
    testb $2, %cs:hook_mode
    jz 3f
    cmpb $0x68, %ah
    jne 3f
    movw $1, %ax
5:
    pushw %bp
    movw %sp, %bp
    orw $1, 6(%bp)
    popw %bp
    iretw
3:
    testb $8, %cs:hook_mode
    jz 4f
    cmpb $0x4e, %ah
    jne 4f
    orw $0x10, %cx
4:
    testb $4, %cs:hook_mode
    jz 1f
    cmpb $0x40, %ah
    jne 1f
    cmpw $5, %bx
    jb 1f
    andb $0xfb, %cs:hook_mode
    int $0x23
1:
    ljmpw *%cs:failing_close_chain
    .globl failing_close_chain
failing_close_chain:
    .word 0, 0
    .globl hook_mode
hook_mode:
    .byte 0
)");

// AX=3521h gives the handler in ES:BX; AX=2521h sets it from DS:DX.
void hook_close() {
    std::uint16_t offset = 0;
    std::uint16_t seg = 0;
    asm volatile(
        "pushw %%es\n\t"
        "int $0x21\n\t"
        "movw %%es, %%dx\n\t"
        "popw %%es"
        : "=b"(offset), "=d"(seg)
        : "a"(0x3521)
        : "memory");
    failing_close_chain[0] = offset;
    failing_close_chain[1] = seg;
    dos::registers set{.ax = 0x2521, .dx = dos::offset_of(failing_close_handler)};
    static_cast<void>(dos::call(set));
}

void unhook_close() {
    asm volatile(
        "pushw %%ds\n\t"
        "movw %%cx, %%ds\n\t"
        "int $0x21\n\t"
        "popw %%ds"
        :
        : "a"(0x2521), "d"(failing_close_chain[0]), "c"(failing_close_chain[1])
        : "memory");
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t free_handles = 20;
    std::uint8_t hooks = 0;
    char separator = ' ';
    const char* line_file = nullptr;
    unsigned memory_kib = 0;
    for (; argc > 1 && argv[1][0] == '/'; --argc, ++argv) {
        if (argv[1][1] == 'H') {
            free_handles = static_cast<std::size_t>(argv[1][2] - '0');
        } else if (argv[1][1] == 'C') {
            hooks |= hook_close_fails;
        } else if (argv[1][1] == 'F') {
            hooks |= hook_commit_refused;
        } else if (argv[1][1] == 'B') {
            hooks |= hook_break_at_write;
        } else if (argv[1][1] == 'D') {
            hooks |= hook_find_directories;
        } else if (argv[1][1] == 'T') {
            separator = '\t';
        } else if (argv[1][1] == 'L') {
            line_file = argv[1] + 2;
        } else if (argv[1][1] == 'M') {
            memory_kib = 0;
            for (const char* d = argv[1] + 2; *d >= '0' && *d <= '9'; ++d) {
                memory_kib = memory_kib * 10 + static_cast<unsigned>(*d - '0');
            }
        } else {
            break;
        }
    }
    if (argc < 5) {
        return 2;
    }
    // A .COM program owns all memory at start: keep 64 KiB, for the child.
    dos::registers shrink{.ax = 0x4a00, .bx = 0x1000};
    if (!dos::call(shrink)) {
        return 3;
    }

    // The command tail: a length byte, the words after a blank, a CR.
    std::array<char, 128> tail{};
    std::size_t length = 0;
    for (int i = 5; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (length + 1 + word.size() > 126) {
            break;
        }
        tail[1 + length++] = separator;
        for (const char c : word) {
            tail[1 + length++] = c;
        }
    }
    tail[0] = static_cast<char>(length);
    tail[1 + length] = '\r';

    const std::uint16_t seg = segment();
    std::array<char, 512> line_text{};
    std::array<char, 560> environment{};
    std::uint16_t environment_offset = 0;
    if (line_file != nullptr && (!read_file(line_file, line_text) ||
                                 !long_line(line_text.data(), tail, environment, environment_offset))) {
        return 5;
    }
    const auto environment_segment =
        static_cast<std::uint16_t>(environment_offset == 0 ? 0 : seg + environment_offset / 16);
    const exec_block block{environment_segment, dos::offset_of(tail.data()), seg, 0x5c, seg, 0x6c, seg};

    const std::uint16_t saved_out = duplicate(standard_output);
    const std::uint16_t saved_err = duplicate(standard_error);
    if (!redirect(standard_output, argv[1]) || !redirect(standard_error, argv[2])) {
        restore(saved_out, standard_output);
        restore(saved_err, standard_error);
        return 4;
    }
    std::array<std::uint16_t, 20> kept{};
    const std::size_t occupied = free_handles < kept.size() ? occupy_handles(kept, free_handles) : 0;
    std::uint16_t error = 0;
    hook_mode = hooks;
    if (hooks != 0) {
        hook_close();
    }
    const std::uint16_t held = memory_kib != 0 ? hold_memory(memory_kib) : 0;
    const bool started = exec(argv[4], block, error);
    if (held != 0) {
        release_memory(held);
    }
    if (hooks != 0) {
        unhook_close();
    }
    for (std::size_t i = 0; i < occupied; ++i) {
        close_handle(kept[i]);
    }
    restore(saved_out, standard_output);
    restore(saved_err, standard_error);

    std::array<char, 32> text{};
    if (!started) {
        write_file(argv[3], decimal(text, "exec error ", error));
        return 0;
    }
    dos::registers code{.ax = 0x4d00};
    static_cast<void>(dos::call(code));
    const unsigned how = code.ax >> 8U;  // 0 for a normal end
    write_file(argv[3], how == 0 ? decimal(text, "", code.ax & 0xffU) : decimal(text, "ended by ", how));
    return 0;
}
