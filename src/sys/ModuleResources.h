#pragma once
// Resources shared by every module instance in the process: GDI+, the
// suite's logger and styler libraries and its private fonts. The first
// instance starts them, the last one stops them.
#include <windows.h>

#include "appframe/CriticalSection.h"
#include "appframe/WideString.h"

namespace sys {

// Process-wide locks, defined among the library's objects (module/LibraryObjects.cpp).
// Guards the resources shared by all instances.
appframe::CriticalSection& ResourcesLock();
// Guard the two font lists of the shared resources.
appframe::CriticalSection& FontListLock();
appframe::CriticalSection& FontFamilyLock();

// Counted per instance, under the process-wide resources lock. True when
// GDI+ is started.
bool AcquireModuleResources();
// Always true.
bool ReleaseModuleResources();

// Report channel of the logger library; -1 when no logger is loaded.
int OpenReport(const appframe::WideString& title, const appframe::WideString& identifier);
// Nothing happens when no logger is loaded.
void ReportResult(int reportId, int first, int second);

// Face name for a style (0 regular, 1 light) from the "font" section of
// product.cfg, read once per process.
appframe::WideString GetFontFace(int style);

// The graphics start-up: GDI+ with the input every instance uses; its
// status, 0 when started. A test library may put another in its place to
// see a failed start (null puts this one back).
int StartGraphics(ULONG_PTR* token);
using GraphicsStartup = int (*)(ULONG_PTR* token);
void SetGraphicsStartup(GraphicsStartup startup);

// What the resources look like now, for diagnostics and tests.
struct ModuleResourcesState {
    int moduleCount;
    bool gdiplusStarted;
    bool loggerLoaded;
    bool stylerLoaded;
    int privateFontFamilies;
    appframe::WideString defaultFontFamily;  // empty when none was found
};
ModuleResourcesState QueryModuleResources();

}  // namespace sys
