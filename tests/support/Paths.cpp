/*
 * Turns build-machine paths into Z: paths and locates files beside the running executable or in
 * the source tree; BinFile builds on ExeDir, and SourceFile on HostPath. Narrow stands apart and
 * converts UTF-16 text to UTF-8.
 */
#include "support/Paths.h"

#include <windows.h>

namespace testsupport {

std::wstring HostPath(const std::string& unixPath)
{
    std::wstring result = L"Z:";
    // Going through unsigned char keeps bytes from 0x80 up from sign-extending; "/tmp/a" becomes
    // "Z:\tmp\a".
    for (char c : unixPath)
        result += (c == '/') ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    return result;
}

std::wstring ExeDir()
{
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    std::wstring full(path, length);
    return full.substr(0, full.find_last_of(L"\\/"));
}

std::wstring BinFile(const std::wstring& name)
{
    return ExeDir() + L"\\" + name;
}

std::wstring SourceFile(const std::string& relative)
{
#ifdef CORVID_SOURCE_DIR
    return HostPath(std::string(CORVID_SOURCE_DIR) + "/" + relative);
#else
    return HostPath(relative);
#endif
}

std::string Narrow(const std::wstring& text)
{
    // WideCharToMultiByte fails on a length of 0, so empty text returns early.
    if (text.empty())
        return std::string();
    // This call only measures; with an explicit length, size counts no terminating null.
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace testsupport
