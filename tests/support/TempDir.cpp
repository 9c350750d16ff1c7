/*
 * Gives tests scratch folders and whole-file helpers on the plain Win32 API. A ScopedTempDir
 * creates its folder on construction and hands it to RemoveTree on destruction, so whatever still
 * uses files there must have ended by then. Writing and copying go through MakeDirs first, which
 * lets callers name paths in folders that do not exist yet. Failed reads, writes and copies throw
 * std::runtime_error, while folder creation in MakeDirs and the clean-up ignore errors.
 */
#include "support/TempDir.h"

#include <windows.h>

#include <atomic>
#include <stdexcept>

#include "support/Paths.h"
#include "win/Unique.h"

namespace testsupport {

ScopedTempDir::ScopedTempDir(const std::wstring& prefix)
{
    static std::atomic<unsigned> counter{0};
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    for (;;) {
        // Process id, tick count and counter keep names apart between processes and within one. A
        // name that is already taken leads to another try with the next counter value; any other
        // error throws, so the loop cannot spin on a folder that cannot be created.
        path_ = std::wstring(temp) + prefix + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(counter++);
        if (CreateDirectoryW(path_.c_str(), nullptr))
            break;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            throw std::runtime_error("cannot create a temporary folder");
    }
}

ScopedTempDir::~ScopedTempDir()
{
    RemoveTree(path_);
}

void MakeDirs(const std::wstring& path)
{
    // Starts behind the drive root. For C:\a\b it creates C:\a at i = 4 and C:\a\b at i = 6, the
    // end of the text. Results are ignored because folders that already exist fail too.
    for (size_t i = 3; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == L'\\' || path[i] == L'/')
            CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes)
{
    MakeDirs(path.substr(0, path.find_last_of(L"\\/")));
    win::UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        throw std::runtime_error("cannot write " + Narrow(path));
    DWORD written = 0;
    BOOL ok = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    file.reset();
    if (!ok || written != bytes.size())
        throw std::runtime_error("short write to " + Narrow(path));
}

std::string ReadFileBytes(const std::wstring& path)
{
    // Full sharing lets a file be read while another process has it open for writing, as happens
    // with the log.
    const win::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        throw std::runtime_error("cannot read " + Narrow(path));
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0)
        bytes.append(chunk, got);
    return bytes;
}

std::string OwnLogLines(const std::wstring& logPath)
{
    std::string all;
    // The part moved aside holds the older lines, so it is read first to keep the result in order
    // of time.
    for (const std::wstring& file : {logPath + L".1", logPath})
        if (!logPath.empty() && GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES)
            all += ReadFileBytes(file);
    // The blanks on both sides keep process 12 from matching the lines of process 123.
    const std::string pid = " pid=" + std::to_string(GetCurrentProcessId()) + " ";
    std::string own;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        // A line keeps its line feed; a last line without one runs to the end of the text.
        end = end == std::string::npos ? all.size() : end + 1;
        if (all.substr(at, end - at).find(pid) != std::string::npos)
            own.append(all, at, end - at);
        at = end;
    }
    return own;
}

void CopyFileTo(const std::wstring& from, const std::wstring& to)
{
    MakeDirs(to.substr(0, to.find_last_of(L"\\/")));
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE))
        throw std::runtime_error("cannot copy " + Narrow(from) + " to " + Narrow(to));
}

void RemoveTree(const std::wstring& path)
{
    WIN32_FIND_DATAW data;
    const win::UniqueFindHandle find(FindFirstFileW((path + L"\\*").c_str(), &data));
    if (find) {
        do {
            std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = path + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                // DeleteFileW refuses read-only files, so the attribute is cleared first.
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(find.get(), &data));
    }
    // Only an empty folder can be removed, so this comes after the content. A file that could not
    // be deleted leaves its folder behind without an error.
    RemoveDirectoryW(path.c_str());
}

}  // namespace testsupport
