#pragma once
#include <string>

namespace testsupport {

// A fresh folder under the temporary folder, removed with all its content.
class ScopedTempDir {
public:
    explicit ScopedTempDir(const std::wstring& prefix = L"corvid");
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::wstring& Path() const { return path_; }
    std::wstring operator/(const std::wstring& relative) const { return path_ + L"\\" + relative; }

private:
    std::wstring path_;
};

// Creates every folder of the path.
void MakeDirs(const std::wstring& path);
// Writes bytes to a file, creating its folder.
void WriteFileBytes(const std::wstring& path, const std::string& bytes);
std::string ReadFileBytes(const std::wstring& path);
// This process's lines of the diagnostic log at logPath, the part moved
// aside at its size bound (logPath + ".1") included: tests running beside
// each other write the same log and push each other's lines there.
std::string OwnLogLines(const std::wstring& logPath);
void CopyFileTo(const std::wstring& from, const std::wstring& to);
void RemoveTree(const std::wstring& path);

}  // namespace testsupport
