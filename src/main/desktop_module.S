/* The desktop module's bytes, carried inside the executable so that there is
   still one file to install. QUORVANE_DESKTOP_MODULE is the path of the built
   module (with its debug sections stripped). */

        .section .rodata.quorvane_desktop_module,"a"
        .balign 64
        .globl quorvane_desktop_module_begin
        .type quorvane_desktop_module_begin, %object
quorvane_desktop_module_begin:
        .incbin QUORVANE_DESKTOP_MODULE
        .globl quorvane_desktop_module_end
        .type quorvane_desktop_module_end, %object
quorvane_desktop_module_end:

        .section .note.GNU-stack,"",%progbits
