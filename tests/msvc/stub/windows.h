/* The few Win32 names the public headers use, for compiling them in MSVC
 * mode on a machine whose platform headers are MinGW's. */
#ifndef CORVID_TEST_WINDOWS_STUB_H
#define CORVID_TEST_WINDOWS_STUB_H
#include <stddef.h> /* wchar_t, as the real header brings it */
typedef unsigned long DWORD;
typedef long LONG;
typedef int BOOL;
#define WINAPI __stdcall
typedef struct _EXCEPTION_POINTERS EXCEPTION_POINTERS;
#endif
