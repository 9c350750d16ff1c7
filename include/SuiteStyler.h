/*
 * The styler object of ShStyler.dll: the suite's colours for programs that
 * draw their own windows. Check modules load it but call none of its
 * operations.
 *
 * Exports (no arguments, stdcall, undecorated):
 *   GetStylerInstance()     -> the process's styler object, created on first call
 *   DestroyStylerInstance() -> destroys it
 *
 * Operations by position (thiscall):
 *   0 GetVersion()        -> 1
 *   1 GetColor(role)      -> COLORREF of a colour role (SUITE_COLOR_*), 0 for unknown roles
 */
#ifndef SUITE_STYLER_H
#define SUITE_STYLER_H

enum SuiteColorRole {
    SUITE_COLOR_BACKGROUND = 0,
    SUITE_COLOR_TEXT = 1,
    SUITE_COLOR_ACCENT = 2,
    SUITE_COLOR_WARNING = 3,
    SUITE_COLOR_COUNT = 4
};

#ifdef __cplusplus
class ISuiteStyler {
public:
    virtual int GetVersion() = 0;
    virtual unsigned long GetColor(int role) = 0;

protected:
    ~ISuiteStyler() = default;
};

extern "C" {
ISuiteStyler* __attribute__((stdcall)) GetStylerInstance(void);
void __attribute__((stdcall)) DestroyStylerInstance(void);
}
#endif

#endif
