/*
 * Opens a logger channel, null texts passed as empty ones, and sends its number with each later
 * result.
 */
#include "framework/Reporter.h"

#include "sys/ModuleResources.h"

namespace ModuleExtensions {

int CReporter::Open(const wchar_t* name, const wchar_t* identifier)
{
    channel_ = sys::OpenReport(name ? name : L"", identifier ? identifier : L"");
    return channel_;
}

void CReporter::Report(int a, int b)
{
    sys::ReportResult(channel_, a, b);
}

}  // namespace ModuleExtensions
