// Helper program of the process tests; what it does is its first argument:
//   exit N              end at once with exit code N
//   sleep MS N          sleep MS milliseconds (at most 60 s), then end with N
//   launch N CMD...     start CMD... (not waited for) and end at once with N
//   gui MS N            (built as a GUI program) pump messages for MS ms, end with N
// With "--mark FILE" in front, one line is appended to FILE first, so that a
// test can count how often the program ran; with "--busy MS" (after it, if
// both) the program is busy that long before it does anything else.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

constexpr DWORD kLongestSleepMs = 60000;

DWORD Number(const wchar_t* text)
{
    return static_cast<DWORD>(wcstoul(text, nullptr, 10));
}

std::wstring Quoted(const wchar_t* arg)
{
    std::wstring text(arg);
    if (text.find_first_of(L" \t") == std::wstring::npos)
        return text;
    return L"\"" + text + L"\"";
}

int Launch(int argc, wchar_t** argv, DWORD code)
{
    std::wstring command;
    for (int i = 3; i < argc; ++i) {
        if (!command.empty())
            command += L' ';
        command += Quoted(argv[i]);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
        return 200;
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return static_cast<int>(code);
}

int PumpMessages(DWORD ms, DWORD code)
{
    if (ms > kLongestSleepMs)
        ms = kLongestSleepMs;
    const DWORD begin = GetTickCount();
    MSG msg;
    while (GetTickCount() - begin < ms) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return static_cast<int>(code);
}

void AppendMark(const wchar_t* file)
{
    HANDLE handle = CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(handle, "ran\n", 4, &written, nullptr);
    CloseHandle(handle);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc >= 3 && std::wstring(argv[1]) == L"--mark") {
        AppendMark(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc >= 3 && std::wstring(argv[1]) == L"--busy") {
        const DWORD ms = Number(argv[2]);
        Sleep(ms > kLongestSleepMs ? kLongestSleepMs : ms);
        argv += 2;
        argc -= 2;
    }
    if (argc < 2)
        return 100;
    const std::wstring mode = argv[1];
    if (mode == L"exit" && argc >= 3)
        return static_cast<int>(Number(argv[2]));
    if (mode == L"sleep" && argc >= 4) {
        DWORD ms = Number(argv[2]);
        Sleep(ms > kLongestSleepMs ? kLongestSleepMs : ms);
        return static_cast<int>(Number(argv[3]));
    }
    if (mode == L"launch" && argc >= 4)
        return Launch(argc, argv, Number(argv[2]));
    if (mode == L"gui" && argc >= 4)
        return PumpMessages(Number(argv[2]), Number(argv[3]));
    return 101;
}
