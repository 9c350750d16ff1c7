// A sampling profiler for one case: a second thread stops the measuring
// thread about every millisecond and records where it was. Addresses in the
// benchmark program are printed as link-time addresses (for nm); others by
// the library they fall in.
#include <windows.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Cases.h"
#include "Harness.h"
#include "win/Thread.h"

namespace bench {
namespace {

// Cuts the module's full path down to the file name: the last slash or backslash is looked up and
// the text after it kept, so C:\Windows\System32\ntdll.dll gives ntdll.dll. A path without a slash
// is returned whole.
std::string ModuleName(HMODULE module)
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring text(path, n);
    const size_t slash = text.find_last_of(L"\\/");
    return ToUtf8(slash == std::wstring::npos ? text : text.substr(slash + 1));
}

}  // namespace

void Profile(const char* name, const std::function<void()>& op, double seconds)
{
    HANDLE self = nullptr;
    // GetCurrentThread returns a pseudo handle that means whichever thread uses it, so in the
    // sampler it would name the sampler itself. The duplicate is a real handle to the measuring
    // thread, with the rights the calls below need.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, 0);
    volatile bool done = false;
    std::vector<DWORD> samples;
    // Room made up front, so that push_back does not allocate while the measuring thread is
    // stopped: that thread may hold the heap's lock, and the sampler would then wait for it
    // forever.
    samples.reserve(200000);
    win::Thread sampler([&] {
        while (!done) {
            Sleep(1);
            // On failure nothing was suspended, so the loop ends without a resume.
            if (SuspendThread(self) == static_cast<DWORD>(-1))
                break;
            CONTEXT context{};
            context.ContextFlags = CONTEXT_CONTROL;
            if (GetThreadContext(self, &context))
                samples.push_back(context.Eip);
            // Runs even when the context could not be read: each successful suspend needs its own
            // resume, or op would stay stopped and the loop below would not end.
            ResumeThread(self);
        }
    });
    const double end = NowNs() + seconds * 1e9;
    long long ops = 0;
    while (NowNs() < end) {
        op();
        ++ops;
    }
    done = true;
    // The sampler must have ended before its handle is closed and before samples is read, which
    // has no lock.
    sampler.join();
    CloseHandle(self);

    const auto base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const DWORD linkBase = nt->OptionalHeader.ImageBase;
    const DWORD imageEnd = reinterpret_cast<DWORD>(base) + nt->OptionalHeader.SizeOfImage;

    std::map<std::string, long> elsewhere;
    std::printf("profile %s: %lld operations, %zu samples\n", name, ops, samples.size());
    for (DWORD eip : samples) {
        if (eip >= reinterpret_cast<DWORD>(base) && eip < imageEnd) {
            std::printf("exe 0x%08lx\n", static_cast<unsigned long>(eip - reinterpret_cast<DWORD>(base) + linkBase));
        } else {
            HMODULE module = nullptr;
            // The address itself is passed in place of a module name, and the module's reference
            // count is left alone, so nothing has to be freed. An address in no module leaves
            // module null.
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<const wchar_t*>(eip), &module);
            elsewhere[module ? ModuleName(module) : std::string("(unknown)")]++;
        }
    }
    for (const auto& [module, count] : elsewhere)
        std::printf("lib %ld %s\n", count, module.c_str());
}

}  // namespace bench
