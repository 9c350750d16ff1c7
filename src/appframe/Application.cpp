/*
 * Records the most recently constructed application object so that Current() can hand it out.
 */
#include "appframe/Application.h"

namespace appframe {
namespace {
ApplicationBase* currentApp = nullptr;
}

ApplicationBase::ApplicationBase(const wchar_t* name) : name_(name)
{
    currentApp = this;
}

ApplicationBase::~ApplicationBase()
{
    // Destroying an older object must not clear a newer one's registration.
    if (currentApp == this)
        currentApp = nullptr;
}

BOOL ApplicationBase::InitInstance()
{
    return TRUE;
}

int ApplicationBase::ExitInstance()
{
    return 0;
}

ApplicationBase* ApplicationBase::Current()
{
    return currentApp;
}

}  // namespace appframe
