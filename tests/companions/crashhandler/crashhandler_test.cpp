// ExceptionHandler32.dll as its users see it: each test loads a fresh copy
// from a temporary suite folder, so the log file is the test's own.
#include <gtest/gtest.h>
#include <windows.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ExceptionHandler32.h"
#include "support/Paths.h"
#include "support/TempDir.h"
#include "win/StructuredGuard.h"
#include "support/Thread.h"

namespace {

using namespace testsupport;

using SetTerminateFn = void(WINAPI*)();
using GetTlsIndexFn = DWORD(WINAPI*)(DWORD);
using GetLogPathFn = DWORD(WINAPI*)(wchar_t*, DWORD);
using GetRecordFn = BOOL(WINAPI*)(CrashHandlerRecord*);
using FilterFn = LONG(WINAPI*)(EXCEPTION_POINTERS*, const char*);
using LogFn = void(__cdecl*)(int, const wchar_t*, ...);

// Reads address 0 as its very first instruction.
extern "C" __attribute__((naked, noinline)) int ReadAddressZero()
{
    // Being naked, the function has no prologue, so the faulting instruction sits at the
    // function's own address. The filter test relies on that when it compares record.address with
    // &ReadAddressZero.
    asm("movl 0, %eax\n\tret");
}

template <typename F>
F Export(HMODULE module, const char* nameOrNumber)
{
    // GetProcAddress takes a number in place of a name when the pointer's high word is zero, as
    // MAKEINTRESOURCEA makes it. A missing export comes back as null, which Load checks.
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, nameOrNumber)));
}

struct LogLine {
    unsigned long pid = 0;
    unsigned long tid = 0;
    int severity = 0;
    std::string text;
};

// Googletest builds a new fixture for each test, so folder, DLL copy, crash count and log start
// fresh. TearDown unloads the DLL before the members are destroyed, so the folder goes away only
// after the file in it is no longer in use.
class CrashHandlerLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        CopyFileTo(BinFile(L"ExceptionHandler32.dll"), suite / L"ExceptionHandler32.dll");
        // A failed ASSERT in Load returns from Load alone, but googletest then skips the test body
        // and still runs TearDown, which is why TearDown checks module for null.
        Load();
    }

    void TearDown() override
    {
        if (module)
            FreeLibrary(module);
    }

    void Load()
    {
        module = LoadLibraryW((suite / L"ExceptionHandler32.dll").c_str());
        ASSERT_NE(module, nullptr);
        setTerminate = Export<SetTerminateFn>(module, "SetTerminateExceptionHandler");
        getTlsIndex = Export<GetTlsIndexFn>(module, "GetGlobalTlsIndex");
        getLogPath = Export<GetLogPathFn>(module, "GetDiagnosticLogPath");
        getRecord = Export<GetRecordFn>(module, "GetLastCrashRecord");
        // Exports 6 and 7 have no names to look up, so they are bound by ordinal.
        filter = Export<FilterFn>(module, MAKEINTRESOURCEA(6));
        log = Export<LogFn>(module, MAKEINTRESOURCEA(7));
        ASSERT_TRUE(setTerminate && getTlsIndex && getLogPath && getRecord && filter && log);
    }

    std::wstring LogPath()
    {
        wchar_t path[MAX_PATH * 2] = L"";
        // An empty result means the DLL reported no path; ReadLog then finds no file and returns
        // no lines.
        return getLogPath(path, MAX_PATH * 2) > 0 ? path : L"";
    }

    CrashHandlerRecord LastRecord()
    {
        CrashHandlerRecord record{};
        // The caller states the structure's size before the call; the DLL refuses a record whose
        // size is wrong.
        record.size = sizeof record;
        EXPECT_TRUE(getRecord(&record));
        return record;
    }

    // Every line of a log file; a malformed line fails the test.
    static std::vector<LogLine> ReadLog(const std::wstring& path)
    {
        // The head only: libstdc++'s matcher recurses once per character,
        // and a message of 4,096 characters would take the stack with it.
        static const std::regex shape(
            R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z pid=(\d+) tid=(\d+) sev=(-?\d+) $)");
        std::vector<LogLine> lines;
        // A missing file gives an empty list rather than a failure here, so the line count checked
        // by the caller reports it.
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            return lines;
        std::string bytes = ReadFileBytes(path);
        size_t start = 0;
        while (start < bytes.size()) {
            // A last line without its CR LF fails the test and ends the loop, since there is no
            // complete line left to parse.
            size_t end = bytes.find("\r\n", start);
            EXPECT_NE(end, std::string::npos) << "unterminated last line";
            if (end == std::string::npos)
                break;
            std::string raw = bytes.substr(start, end - start);
            start = end + 2;
            const size_t severity = raw.find(" sev=");
            // The search starts past the space before "sev=", so it finds the one after the
            // number. For "... tid=7 sev=3 hello" the head ends with "sev=3 " and the text is
            // "hello". The head keeps that space because the pattern ends with one.
            const size_t textStart = severity == std::string::npos ? std::string::npos : raw.find(' ', severity + 1);
            const std::string head = textStart == std::string::npos ? raw : raw.substr(0, textStart + 1);
            std::smatch match;
            EXPECT_TRUE(std::regex_match(head, match, shape)) << raw;
            // A line without the space after its severity cannot match, so it is skipped here,
            // before textStart is used to cut the text.
            if (match.empty())
                continue;
            LogLine line;
            line.pid = std::stoul(match[1]);
            line.tid = std::stoul(match[2]);
            line.severity = std::stoi(match[3]);
            line.text = raw.substr(textStart + 1);
            // Splitting at CR LF pairs would let a lone CR or LF through, so both characters are
            // looked for here.
            EXPECT_EQ(line.text.find_first_of("\r\n"), std::string::npos) << raw;
            lines.push_back(line);
        }
        return lines;
    }

    ScopedTempDir suite{L"crashhandler"};
    HMODULE module = nullptr;
    SetTerminateFn setTerminate = nullptr;
    GetTlsIndexFn getTlsIndex = nullptr;
    GetLogPathFn getLogPath = nullptr;
    GetRecordFn getRecord = nullptr;
    FilterFn filter = nullptr;
    LogFn log = nullptr;
};

TEST_F(CrashHandlerLibrary, ExportsByNameAndByNumber)
{
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(1))),
              reinterpret_cast<void*>(setTerminate));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(2))),
              reinterpret_cast<void*>(getTlsIndex));
    // 6 and 7 are bound by number only.
    EXPECT_EQ(GetProcAddress(module, "CrashHandlerFilter"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "CrashHandlerLog"), nullptr);
}

TEST_F(CrashHandlerLibrary, ThreadSlotsForKeysSevenAndEight)
{
    DWORD worker = getTlsIndex(7);
    DWORD phase = getTlsIndex(8);
    EXPECT_NE(worker, TLS_OUT_OF_INDEXES);
    EXPECT_NE(phase, TLS_OUT_OF_INDEXES);
    EXPECT_NE(worker, phase);
    DWORD fromOtherThread = 0;
    // The index must be the same in every thread, while the value stored under it belongs to one
    // thread. That lets the filter find the slots of whichever thread crashed.
    testsupport::Thread([&] { fromOtherThread = getTlsIndex(7); }).join();
    EXPECT_EQ(fromOtherThread, worker);
    EXPECT_EQ(getTlsIndex(8), phase);
    EXPECT_EQ(getTlsIndex(0), TLS_OUT_OF_INDEXES);
    EXPECT_EQ(getTlsIndex(17), TLS_OUT_OF_INDEXES);
    EXPECT_EQ(getTlsIndex(0xFFFFFFFF), TLS_OUT_OF_INDEXES);
    // Callable any number of times.
    setTerminate();
    setTerminate();
}

TEST_F(CrashHandlerLibrary, FilterRecordsCodeAddressNameAndThreadSlots)
{
    // A registered worker thread that reads address 0.
    int workerObject = 0;
    // Slot 8 holds the address of this marker and the filter reads the number through it, so
    // record.phase becomes 42. Slot 7 holds a plain pointer that comes back unchanged as
    // record.worker.
    volatile LONG phaseMarker = 42;
    LONG decision = 0;
    DWORD errorAfterFilter = 0;
    DWORD threadId = 0;
    testsupport::Thread([&] {
        threadId = GetCurrentThreadId();
        // This call registers the thread. The second thread below leaves it out, and its record
        // must say so.
        setTerminate();
        TlsSetValue(getTlsIndex(7), &workerObject);
        TlsSetValue(getTlsIndex(8), const_cast<LONG*>(&phaseMarker));
        win::SehGuard([] { ReadAddressZero(); },
                     [&](EXCEPTION_POINTERS* info) -> LONG {
                         // The filter must leave the thread's last error as it found it. 777 is
                         // set just before the call and read back straight after, before another
                         // call can change it.
                         SetLastError(777);
                         decision = filter(info, "Test::Worker");
                         errorAfterFilter = GetLastError();
                         return decision;
                     });
    }).join();
    EXPECT_EQ(decision, EXCEPTION_EXECUTE_HANDLER);
    EXPECT_EQ(errorAfterFilter, 777u);
    CrashHandlerRecord record = LastRecord();
    EXPECT_EQ(record.count, 1u);
    EXPECT_EQ(record.code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(record.address, reinterpret_cast<void*>(&ReadAddressZero));
    EXPECT_EQ(record.threadId, threadId);
    EXPECT_STREQ(record.threadName, "Test::Worker");
    EXPECT_EQ(record.worker, &workerObject);
    EXPECT_EQ(record.phase, 42);
    EXPECT_TRUE(record.registered);

    // An unregistered thread without slots, a raised exception, a long name.
    std::string longName(300, 'x');
    testsupport::Thread([&] {
        // The flag given here must reach record.flags, and the name of 300 characters must be cut
        // to its first 255.
        win::SehGuard([] { RaiseException(0xE0001234, EXCEPTION_NONCONTINUABLE, 0, nullptr); },
                     [&](EXCEPTION_POINTERS* info) -> LONG { return decision = filter(info, longName.c_str()); });
    }).join();
    EXPECT_EQ(decision, EXCEPTION_EXECUTE_HANDLER);
    record = LastRecord();
    EXPECT_EQ(record.count, 2u);
    EXPECT_EQ(record.code, 0xE0001234u);
    EXPECT_TRUE(record.flags & EXCEPTION_NONCONTINUABLE);
    EXPECT_EQ(std::string(record.threadName), longName.substr(0, 255));
    EXPECT_EQ(record.worker, nullptr);
    // Without a value in slot 8 the phase is -1, and without one in slot 7 the worker is null.
    EXPECT_EQ(record.phase, -1);
    EXPECT_FALSE(record.registered);

    // Each crash is also a log line.
    auto lines = ReadLog(LogPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, 1);
    EXPECT_EQ(lines[0].tid, threadId);
    EXPECT_NE(lines[0].text.find("0xC0000005"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("\"Test::Worker\""), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("phase 42"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[1].text.find("0xE0001234"), std::string::npos) << lines[1].text;
}

TEST_F(CrashHandlerLibrary, FilterSurvivesBadArguments)
{
    // A call without exception information is passed on and not recorded: the count checked below
    // is 1, from the second call alone.
    EXPECT_EQ(filter(nullptr, "Test::Nothing"), EXCEPTION_CONTINUE_SEARCH);
    LONG decision = 0;
    win::SehGuard([] { RaiseException(0xE0000005, 0, 0, nullptr); },
                 [&](EXCEPTION_POINTERS* info) -> LONG {
                     // Address 0x10 lies in the low range Windows keeps unmapped, so reading the
                     // name faults inside the filter. The crash must still be recorded, with an
                     // empty name.
                     return decision = filter(info, reinterpret_cast<const char*>(0x10));
                 });
    EXPECT_EQ(decision, EXCEPTION_EXECUTE_HANDLER);
    CrashHandlerRecord record = LastRecord();
    EXPECT_EQ(record.count, 1u);
    EXPECT_EQ(record.code, 0xE0000005u);
    EXPECT_STREQ(record.threadName, "");
    CrashHandlerRecord wrongSize{};
    wrongSize.size = 8;
    EXPECT_FALSE(getRecord(&wrongSize));
    EXPECT_FALSE(getRecord(nullptr));
}

TEST_F(CrashHandlerLibrary, LogFileLivesInTheSuitesLogsFolder)
{
    std::wstring path = LogPath();
    // Compared without regard to case, as Windows treats file names.
    EXPECT_EQ(lstrcmpiW(path.c_str(), (suite / L"Logs\\ExceptionHandler32.log").c_str()), 0) << Narrow(path);
    // With no buffer the call returns the size needed, in characters and with the terminator.
    EXPECT_EQ(getLogPath(nullptr, 0), path.size() + 1);
    wchar_t small[5];
    // A buffer of 5 takes the first 4 characters and the terminator, and the call returns 5.
    EXPECT_EQ(getLogPath(small, 5), 5u);
    EXPECT_EQ(std::wstring(small), path.substr(0, 4));
}

TEST_F(CrashHandlerLibrary, OneUtf8LinePerMessage)
{
    log(3, L"IPCLoader: Could not load IPC-library at %s!", L"C:\\Suite\\modules\\common\\rly_ipc32.dll");
    log(9, L"LoadLocalizedString ## ERROR: Result is empty ## ModuleName: %s ## StringID: %s",
        L"CorvidRemoteModule.dll", L"Title");
    // The last character lies beyond U+FFFF and is a surrogate pair in UTF-16. It must become one
    // sequence of four UTF-8 bytes, not two sequences of three.
    log(2, L"%d items, code 0x%08X, %s", 12, 0xBEEFu, L"Gr\u00fc\u00dfe \u2192 \U0001F600");
    // CR and LF each become one space, so "\r\n" leaves two and "\n" one. The break inside the
    // argument goes too, so the replacement has to cover the formatted text and not just the
    // format.
    log(4, L"first\r\nsecond\nthird %s", L"with\nbreak");
    auto lines = ReadLog(LogPath());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].severity, 3);
    EXPECT_EQ(lines[0].text, "IPCLoader: Could not load IPC-library at C:\\Suite\\modules\\common\\rly_ipc32.dll!");
    EXPECT_EQ(lines[1].severity, 9);
    EXPECT_EQ(lines[1].text,
              "LoadLocalizedString ## ERROR: Result is empty ## ModuleName: CorvidRemoteModule.dll ## StringID: Title");
    // The literal is split before "e" because a hex escape takes every hex digit that follows, and
    // "\x9Fe" would be read as one escape.
    EXPECT_EQ(lines[2].text, "12 items, code 0x0000BEEF, Gr\xC3\xBC\xC3\x9F" "e \xE2\x86\x92 \xF0\x9F\x98\x80");
    EXPECT_EQ(lines[3].text, "first  second third with break");
    for (const LogLine& line : lines) {
        EXPECT_EQ(line.pid, GetCurrentProcessId());
        EXPECT_EQ(line.tid, GetCurrentThreadId());
    }
}

TEST_F(CrashHandlerLibrary, ManyThreadsAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kMessages = 250;
    std::vector<testsupport::Thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int m = 0; m < kMessages; ++m)
                log(5, L"thread %d message %d from %lu %s", t, m, GetCurrentThreadId(),
                    L"padding padding padding padding padding padding");
        });
    }
    for (auto& thread : threads)
        thread.join();
    auto lines = ReadLog(LogPath());
    // 8 threads times 250 messages make 2,000 lines. At roughly 130 bytes each they stay far below
    // the 1 MiB limit, so the file is not rotated and one file holds them all.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kMessages));
    std::set<std::pair<int, int>> seen;
    static const std::regex body(R"(thread (\d+) message (\d+) from (\d+) padding( padding){5})");
    for (const LogLine& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line.text, match, body)) << line.text;
        EXPECT_EQ(std::stoul(match[3]), line.tid);
        // insert reports false for a pair seen before. With 2,000 lines and 2,000 different pairs,
        // no message is lost or written twice.
        EXPECT_TRUE(seen.insert({std::stoi(match[1]), std::stoi(match[2])}).second) << line.text;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kMessages));
}

TEST_F(CrashHandlerLibrary, FileSizeStaysBounded)
{
    // A line takes about 3,060 bytes, so some 342 fit in 1 MiB. 700 lines fill two files and start
    // a third, so the oldest lines must be dropped.
    constexpr int kMessages = 700;
    const std::wstring filler(3000, L'f');
    for (int m = 0; m < kMessages; ++m)
        log(6, L"%05d %s", m, filler.c_str());
    // A message longer than the limit is cut, not refused.
    log(6, L"%s", std::wstring(10000, L'g').c_str());

    const std::wstring path = LogPath();
    const LONGLONG limit = 1024 * 1024;
    WIN32_FILE_ATTRIBUTE_DATA current{}, previous{};
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &current));
    ASSERT_TRUE(GetFileAttributesExW((path + L".1").c_str(), GetFileExInfoStandard, &previous));
    EXPECT_LE(current.nFileSizeLow, limit);
    EXPECT_EQ(current.nFileSizeHigh, 0u);
    EXPECT_LE(previous.nFileSizeLow, limit);
    // The file set aside must be nearly full. With lines of about 3 KB, 8 KB of slack allows for
    // the line that no longer fitted but not for an early switch.
    EXPECT_GT(previous.nFileSizeLow, limit - 8 * 1024);

    // The newest messages, in order and without a gap across the two files.
    auto lines = ReadLog(path + L".1");
    auto newer = ReadLog(path);
    ASSERT_FALSE(newer.empty());
    // The older file comes first to keep the order. The last line of the newer one is the long "g"
    // message, which has no number and is checked by itself.
    lines.insert(lines.end(), newer.begin(), newer.end() - 1);
    EXPECT_EQ(newer.back().text, std::string(4096, 'g'));
    ASSERT_GT(lines.size(), 300u);
    // Messages count from 0 to 699, so the first one kept is 700 minus the number of lines: with
    // 358 lines left it is 342. The loop then expects each following number in turn.
    int expected = kMessages - static_cast<int>(lines.size());
    for (const LogLine& line : lines) {
        ASSERT_EQ(line.text.size(), 6u + 3000u);
        ASSERT_EQ(std::stoi(line.text.substr(0, 5)), expected) << "gap or disorder";
        ++expected;
    }
}

TEST_F(CrashHandlerLibrary, BadFormatsAndArgumentsNeverEndTheProcess)
{
    int untouched = 5;
    log(3, nullptr);
    log(3, L"missing %s here", static_cast<const wchar_t*>(nullptr));
    log(3, L"unreadable %s here", reinterpret_cast<const wchar_t*>(0x10));
    // If %n were carried out it would write through this pointer; the value staying 5 shows that
    // it was refused.
    log(3, L"count%n", &untouched);
    log(3, L"trailing %");
    log(3, L"%s %s %s %s %s %s %s %s %s %s");  // no arguments at all
    log(3, L"%999999999d", 1);
    log(3, L"[%.5000s]", L"short");
    log(3, L"[%4096d]", 1);  // at the limit: formatted, then cut
    auto lines = ReadLog(LogPath());
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0].text, "(no format)");
    EXPECT_EQ(lines[1].text, "missing (null) here");
    EXPECT_EQ(lines[2].text, "(message lost: exception 0xC0000005 while formatting)");
    EXPECT_EQ(lines[3].text, "(message refused: %n in format) count%n");
    EXPECT_EQ(untouched, 5);
    EXPECT_EQ(lines[6].text, "(message refused: width or precision too large) %999999999d");
    // The check looks at the format, not the result: "short" would have fitted, yet a precision of
    // 5000 is refused.
    EXPECT_EQ(lines[7].text, "(message refused: width or precision too large) [%.5000s]");
    // The full result is "[", 4,095 spaces, "1" and "]", 4,098 characters. Cutting it to 4,096
    // loses the last two.
    EXPECT_EQ(lines[8].text, "[" + std::string(4095, ' '));
}

TEST_F(CrashHandlerLibrary, FallsBackToTheTemporaryFolder)
{
    // "Logs" is taken by a file: the suite folder cannot hold the log.
    FreeLibrary(module);
    // The DLL must be unloaded first, or Load would get the copy already in memory, set up before
    // "Logs" was taken. The null keeps TearDown from freeing the old handle again if the test
    // stops before Load.
    module = nullptr;
    WriteFileBytes(suite / L"Logs", "not a folder");
    Load();
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW ends its result with a backslash, so none is added.
    std::wstring expected = std::wstring(temp) + L"ExceptionHandler32\\ExceptionHandler32.log";
    std::wstring path = LogPath();
    EXPECT_EQ(lstrcmpiW(path.c_str(), expected.c_str()), 0) << Narrow(path);
    // This log is shared with other runs and may already hold lines, so the test looks for a
    // marker made from process id and tick count instead of counting lines.
    std::wstring marker = L"fallback " + std::to_wstring(GetCurrentProcessId()) + L" " + std::to_wstring(GetTickCount());
    log(3, L"%s", marker.c_str());
    bool found = false;
    for (const LogLine& line : ReadLog(path))
        found = found || line.text == Narrow(marker);
    EXPECT_TRUE(found);
}

}  // namespace
