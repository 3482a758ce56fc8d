/* A flat MS-DOS .COM file: loaded at offset 0x100 of its segment, after the
   program segment prefix, and entered at its first byte. Linked as ELF, which
   the build then writes out from 0x100 on as the flat file (objcopy -O
   binary; see CMakeLists.txt). */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    /* Nothing runs constructors of static objects. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    /* Not in the file: the start-up code clears it. */
    .bss : {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        __bss_end = .;
    }
    /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.fini_array*) *(.dtors*) }
}

ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run on DOS")
/* __stack_need (given by the build, src/host/CMakeLists.txt) is what must
   stay free between the end of the program's data and the top of the
   segment: the scanner's buffer, which malloc places above the data, and
   the stack below the top for the calls. */
ASSERT(__bss_end + __stack_need <= 0x10000, "the program and its stack do not fit in 64 KiB")
