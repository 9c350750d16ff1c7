// A minimal host program for staged suites: loads one library by path (as
// the suite's host does, so its imports come from the host's folder), asks
// it the queries of the command line and prints one line per answer, UTF-8,
// with backslash, CR, LF and other control characters escaped.
//
//   confighost.exe <library> <query>...
//
// module-title, module-identifier, module-description, module-header,
// module-check, module-resolve: the texts of one module instance, through
// the exports (the header through its operation slot).
// module-again: the instance destroyed and a new one created.
// logpath: the file the crash-handler library logs to.
// loaded: which of the system DLLs that only some of the module's calls
// need, and GDI+, are loaded in this process now ("none" when none is).
// count-opens: from here on every CreateFileW of the process is counted
// (the platform's own profile reads included); opens: the counts so far,
// "name=count" in name order.
// Anything else goes to the library's CorvidConfigProbe export.
#include <windows.h>

#include <string>
#include <vector>

#include "CorvidRemoteModule.h"
#include "support/FileOpenCounter.h"

namespace {

using ProbeFn = int(__stdcall*)(const wchar_t* query, wchar_t* buffer, int capacity);
using LogPathFn = DWORD(WINAPI*)(wchar_t* buffer, DWORD capacity);

template <class Fn>
Fn Export(HMODULE library, const char* name)
{
    return library ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name))) : nullptr;
}

template <class Getter>
std::wstring ReadBuffer(Getter getter)
{
    const int size = getter(nullptr, 0);
    if (size <= 1)
        return std::wstring();
    std::vector<wchar_t> buffer(static_cast<size_t>(size) + 1, L'\0');
    const int written = getter(buffer.data(), size);
    return std::wstring(buffer.data(), written > 0 ? static_cast<size_t>(written - 1) : 0);
}

std::string Escape(const std::wstring& text)
{
    std::wstring escaped;
    for (wchar_t c : text) {
        if (c == L'\\')
            escaped += L"\\\\";
        else if (c == L'\n')
            escaped += L"\\n";
        else if (c == L'\r')
            escaped += L"\\r";
        else if (c < 0x20) {
            wchar_t code[8];
            wsprintfW(code, L"\\x%02X", static_cast<unsigned>(c));
            escaped += code;
        } else
            escaped += c;
    }
    if (escaped.empty())
        return std::string();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, escaped.data(), static_cast<int>(escaped.size()), nullptr, 0,
                                          nullptr, nullptr);
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, escaped.data(), static_cast<int>(escaped.size()), utf8.data(), bytes, nullptr,
                        nullptr);
    return utf8;
}

void PrintLine(const std::string& line)
{
    const std::string out = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

struct ModuleTexts {
    HMODULE library;
    CorvidModule* instance = nullptr;

    explicit ModuleTexts(HMODULE l) : library(l)
    {
        if (auto create = Export<CorvidCreateInstanceFn>(library, "CreateInstanceOfModule"))
            instance = create();
    }
    ~ModuleTexts()
    {
        if (auto destroy = Export<CorvidDestroyInstanceFn>(library, "DestroyInstanceOfModule"); destroy && instance)
            destroy(instance);
    }
    std::wstring ByExport(const char* name) const
    {
        auto getter = Export<CorvidGetTextFn>(library, name);
        if (!getter || !instance)
            return L"<no module>";
        return ReadBuffer([&](wchar_t* b, int c) { return getter(instance, b, c); });
    }
    std::wstring BySlot(int slot) const
    {
        if (!instance)
            return L"<no module>";
        using GetText = int(CORVID_THISCALL*)(CorvidModule*, wchar_t*, int);
        void** table = *reinterpret_cast<void***>(instance);
        auto getter = reinterpret_cast<GetText>(table[slot]);
        return ReadBuffer([&](wchar_t* b, int c) { return getter(instance, b, c); });
    }
};

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        PrintLine("usage: confighost <library> <query>...");
        return 2;
    }
    HMODULE library = LoadLibraryW(argv[1]);
    if (library == nullptr) {
        PrintLine("cannot load the library, error " + std::to_string(GetLastError()));
        return 1;
    }
    auto probe = Export<ProbeFn>(library, "CorvidConfigProbe");
    ModuleTexts* module = nullptr;
    for (int i = 2; i < argc; ++i) {
        const std::wstring query = argv[i];
        std::wstring answer;
        if (query == L"module-again") {
            delete module;
            module = new ModuleTexts(library);
            answer = module->instance ? L"created" : L"<no module>";
        } else if (query == L"loaded") {
            for (const wchar_t* dll :
                 {L"shell32.dll", L"ole32.dll", L"oleaut32.dll", L"wintrust.dll", L"crypt32.dll", L"gdiplus.dll"}) {
                if (GetModuleHandleW(dll))
                    answer += (answer.empty() ? L"" : L",") + std::wstring(dll);
            }
            if (answer.empty())
                answer = L"none";
        } else if (query == L"count-opens") {
            answer = testsupport::CountFileOpens() ? L"counting" : L"cannot count CreateFileW here";
        } else if (query == L"opens") {
            answer = testsupport::FileOpenCounts();
        } else if (query.rfind(L"module-", 0) == 0) {
            if (module == nullptr)
                module = new ModuleTexts(library);
            if (query == L"module-title")
                answer = module->ByExport("GetTitleOfModule");
            else if (query == L"module-identifier")
                answer = module->ByExport("GetIdentifierOfModule");
            else if (query == L"module-description")
                answer = module->ByExport("GetDescriptionOfModule");
            else if (query == L"module-header")
                answer = module->BySlot(CORVID_SLOT_GetDescriptionHeader);
            else if (query == L"module-check")
                answer = module->ByExport("GetCheckBtnTitleOfModule");
            else if (query == L"module-resolve")
                answer = module->ByExport("GetResolveBtnTitleOfModule");
            else
                answer = L"<unknown query>";
        } else if (query == L"logpath") {
            auto logPath = Export<LogPathFn>(GetModuleHandleW(L"ExceptionHandler32.dll"), "GetDiagnosticLogPath");
            answer = logPath ? ReadBuffer([&](wchar_t* b, int c) { return static_cast<int>(logPath(b, c)); })
                             : L"<no log>";
        } else if (probe) {
            answer = ReadBuffer([&](wchar_t* b, int c) { return probe(query.c_str(), b, c); });
        } else {
            answer = L"<no probe>";
        }
        PrintLine(Escape(answer));
    }
    delete module;
    FreeLibrary(library);
    return 0;
}
