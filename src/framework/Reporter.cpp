#include "framework/Reporter.h"

namespace ModuleExtensions {

// The logger library is not loaded by this build yet, so no channel exists.
int CReporter::Open(const wchar_t* name, const wchar_t* identifier)
{
    channel_ = -1;
    return channel_;
}

void CReporter::Report(int a, int b)
{
}

}  // namespace ModuleExtensions
