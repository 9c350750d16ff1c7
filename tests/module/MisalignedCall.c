/* The trampoline behind MisalignedCall.h: it copies the words to a fresh
 * stack area whose lowest address is 4 modulo 16, so the callee starts with
 * ESP = 0 modulo 16 after the return address, 4 bytes off from what GCC's
 * default (16 at the call) assumes, and every 8-byte slot it lays out is
 * misaligned unless it realigns. */
#include "MisalignedCall.h"

uint32_t misalignedCallStack;

__asm__(
    ".text\n"
    ".globl _MisalignedCall\n"
    "_MisalignedCall:\n"
    "    pushl %ebp\n"
    "    movl  %esp, %ebp\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    pushl %ebx\n"
    "    movl  20(%ebp), %ecx\n"          /* count */
    "    leal  0(,%ecx,4), %eax\n"
    "    subl  %eax, %esp\n"
    "    subl  $32, %esp\n"
    "    andl  $-16, %esp\n"
    "    addl  $4, %esp\n"                /* 4 mod 16: aligned to 4, not to 8 */
    "    movl  16(%ebp), %esi\n"          /* words */
    "    movl  %esp, %edi\n"
    "    cld\n"
    "    rep movsl\n"
    "    movl  %esp, _misalignedCallStack\n"
    "    movl  12(%ebp), %ecx\n"          /* self */
    "    movl  8(%ebp), %eax\n"           /* fn */
    "    call  *%eax\n"
    "    leal  -12(%ebp), %esp\n"
    "    popl  %ebx\n"
    "    popl  %edi\n"
    "    popl  %esi\n"
    "    popl  %ebp\n"
    "    ret\n");
