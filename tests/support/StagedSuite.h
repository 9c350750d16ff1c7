#pragma once
// A suite staged in a temporary folder, as installed:
//   <root>\host\confighost.exe, ExceptionHandler32.dll   (the host folder)
//   <root>\p2\p1\mod\<library>                           (the module folder)
// and confighost.exe run on it, one process per scenario, since the
// configuration caches live once per process.
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

class StagedSuite {
public:
    // library: a file of the build folder, staged under the name given.
    explicit StagedSuite(const std::wstring& library = L"CorvidConfigProbe.dll",
                         const std::wstring& stagedName = L"CorvidRemoteModule.dll");

    std::wstring Root() const { return root_.Path(); }
    std::wstring HostDir() const { return root_.Path() + L"\\host"; }
    std::wstring ModuleDir() const { return root_.Path() + L"\\p2\\p1\\mod"; }
    std::wstring Library() const { return library_; }

    // A file below the root, 8-bit text (lines joined with CR LF).
    void WriteAnsi(const std::wstring& relative, const std::vector<std::string>& lines) const;
    // A file below the root, UTF-16 LE with its byte-order mark.
    void WriteUtf16(const std::wstring& relative, const std::vector<std::wstring>& lines) const;
    void WriteBytes(const std::wstring& relative, const std::string& bytes) const;
    void Remove(const std::wstring& relative) const;

    // Runs host\confighost.exe on the library, in workingDir (default: the
    // host folder); one answer per query, in the host's escaped UTF-8.
    // Fails the test when the host does not end with 0.
    std::vector<std::string> Ask(const std::vector<std::wstring>& queries,
                                 const std::wstring& workingDir = std::wstring()) const;

private:
    testsupport::ScopedTempDir root_;
    std::wstring library_;
};

// The text as the host prints it: UTF-8, backslash and line feed escaped.
std::string Escaped(const std::wstring& text);
// Back from the host's escaped UTF-8 (for paths it printed).
std::wstring Unescaped(const std::string& answer);

}  // namespace testsupport
