/* Calls a thiscall or stdcall function the way an MSVC x86 host may: with
 * the stack aligned to 4 bytes but not to 8 at the call. */
#ifndef CORVID_MISALIGNED_CALL_H
#define CORVID_MISALIGNED_CALL_H

#include <stdint.h>

/* fn receives self in ECX (ignored by stdcall functions) and the words on
 * the stack, first word lowest; it must remove them itself, as thiscall
 * and stdcall functions do. The declarations differ only in how the
 * result is read: EAX, EDX:EAX or the floating-point stack. */
uint32_t MisalignedCall(void* fn, void* self, const uint32_t* words, int count);
uint64_t MisalignedCall64(void* fn, void* self, const uint32_t* words, int count) __asm__("_MisalignedCall");
double MisalignedCallReal(void* fn, void* self, const uint32_t* words, int count) __asm__("_MisalignedCall");

/* ESP at the last call, for the test to confirm the misalignment. */
extern uint32_t misalignedCallStack;

#endif
