/*
 * Builds a throwaway installation under a temporary folder and puts questions to it through
 * confighost.exe. The constructor copies the host programs and the library under test into place,
 * tests then add or remove files below the root, and Ask starts a new host process that sees the
 * files as they are at that moment. Files must therefore be written before the Ask that depends on
 * them. The host prints one escaped UTF-8 line per query; Escaped and Unescaped translate between
 * that form and wide text.
 */
#include "support/StagedSuite.h"

#include "support/Processes.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "support/Paths.h"

namespace testsupport {

using testsupport::BinFile;

StagedSuite::StagedSuite(const std::wstring& library, const std::wstring& stagedName) : root_(L"cfgsuite")
{
    // CopyFileTo creates the target's folder, so these copies also bring the host and module
    // folders into being; a failed copy throws and the test does not start.
    testsupport::CopyFileTo(BinFile(L"confighost.exe"), HostDir() + L"\\confighost.exe");
    testsupport::CopyFileTo(BinFile(L"ExceptionHandler32.dll"), HostDir() + L"\\ExceptionHandler32.dll");
    library_ = ModuleDir() + L"\\" + stagedName;
    testsupport::CopyFileTo(BinFile(library), library_);
}

void StagedSuite::WriteAnsi(const std::wstring& relative, const std::vector<std::string>& lines) const
{
    std::string bytes;
    for (const std::string& line : lines)
        bytes += line + "\r\n";
    WriteBytes(relative, bytes);
}

void StagedSuite::WriteUtf16(const std::wstring& relative, const std::vector<std::wstring>& lines) const
{
    std::string bytes = "\xFF\xFE";
    for (const std::wstring& line : lines) {
        for (wchar_t c : line + L"\r\n") {
            // Low byte first, as the mark FF FE announces: L'A' (0x0041) becomes the bytes 41 00.
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>((c >> 8) & 0xFF);
        }
    }
    WriteBytes(relative, bytes);
}

void StagedSuite::WriteBytes(const std::wstring& relative, const std::string& bytes) const
{
    testsupport::WriteFileBytes(root_ / relative, bytes);
}

void StagedSuite::Remove(const std::wstring& relative) const
{
    DeleteFileW((root_ / relative).c_str());
}

std::vector<std::string> StagedSuite::Ask(const std::vector<std::wstring>& queries, const std::wstring& workingDir) const
{
    std::vector<std::string> answers;
    // Arguments are wrapped in quotes but not escaped, so a query must hold no quote and must not
    // end in a backslash.
    std::wstring command = L"\"" + HostDir() + L"\\confighost.exe\" \"" + library_ + L"\"";
    for (const std::wstring& query : queries)
        command += L" \"" + query + L"\"";
    const ProcessRun run = RunCaptured(command, workingDir.empty() ? HostDir() : workingDir);
    if (!run.started) {
        ADD_FAILURE() << "confighost.exe did not start: " << GetLastError();
        return answers;
    }
    EXPECT_TRUE(run.ended) << "confighost.exe did not end";
    const std::string& output = run.output;
    EXPECT_EQ(run.exitCode, 0u) << output.substr(0, 2000);
    size_t start = 0;
    // Only lines closed by a line feed count as answers: "1\ndone\n" gives two, while text after
    // the last line feed is dropped.
    while (start < output.size()) {
        const size_t end = output.find('\n', start);
        if (end == std::string::npos)
            break;
        answers.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(answers.size(), queries.size()) << output.substr(0, 2000);
    // Tests index the answers by query number, so a short list is padded with empty strings; a
    // mismatch then fails the test instead of reading past the end.
    answers.resize(queries.size());
    return answers;
}

std::string Escaped(const std::wstring& text)
{
    std::wstring escaped;
    for (wchar_t c : text) {
        if (c == L'\\')
            escaped += L"\\\\";
        else if (c == L'\n')
            escaped += L"\\n";
        else
            escaped += c;
    }
    return testsupport::Narrow(escaped);
}

}  // namespace testsupport

namespace testsupport {

// A backslash makes the next character literal, except that n and r become line feed and carriage
// return. A lone backslash at the end is kept as it is.
std::wstring Unescaped(const std::string& answer)
{
    std::string plain;
    for (size_t i = 0; i < answer.size(); ++i) {
        if (answer[i] == '\\' && i + 1 < answer.size()) {
            ++i;
            plain += answer[i] == 'n' ? '\n' : answer[i] == 'r' ? '\r' : answer[i];
        } else {
            plain += answer[i];
        }
    }
    // The first call only measures. The length is passed explicitly, so no terminator is counted,
    // and empty text gives size 0 and an empty result.
    const int size = MultiByteToWideChar(CP_UTF8, 0, plain.data(), static_cast<int>(plain.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, plain.data(), static_cast<int>(plain.size()), wide.data(), size);
    return wide;
}

}  // namespace testsupport
