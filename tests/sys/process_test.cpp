// Starting, following and finding real processes under Wine. The helper
// programs are copied under unique names into a scratch folder, so that
// every process a test causes can be found, and is ended, by its name.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "support/Paths.h"
#include "support/TempDir.h"
#include "config/Registry.h"
#include "sys/Process.h"
#include "win/Unique.h"
#include "support/Thread.h"

using KxOSAL::KxString;
using testsupport::BinFile;
using testsupport::ScopedTempDir;

namespace {

// The process id separates test programs running side by side, the counter separates calls within
// one: the stem corvid_exit may become corvid_exit_1234_1.exe. The counter has no lock, so call
// this from the test's own thread only.
std::wstring Unique(const std::wstring& stem)
{
    static int counter = 0;
    return stem + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++counter) + L".exe";
}

// Compares names without regard to case. A failed snapshot gives an empty list, which a caller
// cannot tell from no such process.
std::vector<DWORD> ProcessIdsNamed(const std::wstring& exeName)
{
    std::vector<DWORD> ids;
    win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return ids;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (_wcsicmp(entry.szExeFile, exeName.c_str()) == 0)
            ids.push_back(entry.th32ProcessID);
    }
    return ids;
}

// Ends every process of that name and waits (bounded) until they are gone.
void KillAllNamed(const std::wstring& exeName)
{
    for (DWORD id : ProcessIdsNamed(exeName)) {
        // SYNCHRONIZE is needed for the wait below. A process that cannot be opened, for instance
        // because it has just ended, is skipped.
        win::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
        if (process) {
            TerminateProcess(process.get(), 1);
            // TerminateProcess only starts the end. Waiting matters because the program file
            // cannot be deleted from the scratch folder while it still runs.
            WaitForSingleObject(process.get(), 5000);
        }
    }
}

// Polls (bounded) until a process of that name appears.
DWORD WaitForProcessNamed(const std::wstring& exeName, DWORD timeoutMs = 10000)
{
    // The unsigned difference stays right when the tick count wraps to 0. When time runs out the
    // answer is 0.
    const DWORD begin = GetTickCount();
    while (GetTickCount() - begin < timeoutMs) {
        std::vector<DWORD> ids = ProcessIdsNamed(exeName);
        if (!ids.empty())
            return ids.front();
        Sleep(10);
    }
    return 0;
}

// Opens the first process of that name as soon as it appears, so that its
// exit code can still be read after it was ended.
class Watcher {
public:
    // The search runs on a thread of its own because the test's thread is blocked inside the call
    // under test. Create the Watcher before starting the program, or a short-lived process may be
    // missed.
    explicit Watcher(std::wstring exeName)
        : thread_([this, name = std::move(exeName)] {
              const DWORD begin = GetTickCount();
              while (!stop_ && GetTickCount() - begin < 20000) {
                  for (DWORD id : ProcessIdsNamed(name)) {
                      // An open handle keeps the exit code readable after the process has ended.
                      // The rights are those needed for reading the code and for waiting.
                      HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, id);
                      if (process) {
                          handle_.reset(process);
                          return;
                      }
                  }
                  Sleep(5);
              }
          })
    {
    }
    ~Watcher()
    {
        stop_ = true;
        thread_.join();
    }
    // Waits (bounded) for the watched process to end; its exit code, or
    // nothing when it was never seen or did not end.
    std::optional<DWORD> ExitCode(DWORD timeoutMs = 10000)
    {
        // Ends the search and joins first, so handle_ is read only once the thread can no longer
        // write it. A process not caught by this time gives nothing; the timeout covers only the
        // wait for its end.
        stop_ = true;
        thread_.join();
        // The destructor joins again, so it needs a running or finished thread here in place of
        // the one already joined.
        thread_ = testsupport::Thread([] {});
        if (!handle_ || WaitForSingleObject(handle_.get(), timeoutMs) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        if (!GetExitCodeProcess(handle_.get(), &code))
            return std::nullopt;
        return code;
    }

private:
    std::atomic<bool> stop_{false};
    win::UniqueHandle handle_;
    // Declared last, so that stop_ and handle_ exist before the thread starts to use them.
    testsupport::Thread thread_;
};

// A process the test starts itself, ended when the test is over.
class Child {
public:
    explicit Child(const std::wstring& commandLine)
    {
        // CreateProcessW may write into the command line, so it gets a copy of its own.
        std::wstring writable = commandLine;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
            // Only the process handle is kept, for ending the program later. If the start failed
            // both members stay empty, which a test can see through operator bool.
            process_.reset(started.hProcess);
            CloseHandle(started.hThread);
            id_ = started.dwProcessId;
        }
    }
    ~Child()
    {
        // If the program has already ended, terminating it does nothing and the wait returns at
        // once.
        if (process_) {
            TerminateProcess(process_.get(), 1);
            WaitForSingleObject(process_.get(), 5000);
        }
    }
    DWORD Id() const { return id_; }
    explicit operator bool() const { return static_cast<bool>(process_); }

private:
    win::UniqueHandle process_;
    DWORD id_ = 0;
};

// No escaping is needed for a path, since Windows file names cannot contain a quote.
std::wstring Quote(const std::wstring& path)
{
    return L"\"" + path + L"\"";
}

// Gives each test a scratch folder and ends the programs started from it. TearDown runs before the
// members are destroyed, so the processes are gone by the time dir_ deletes their files.
class ProcessTest : public ::testing::Test {
protected:
    // A copy of a helper program under a unique name; ended at tear-down.
    // With a folder given, the copy goes into that sub-folder of the scratch folder.
    std::wstring Helper(const std::wstring& stem, const wchar_t* built = L"proc_helper.exe",
                        const std::wstring& folder = std::wstring())
    {
        std::wstring name = Unique(stem);
        std::wstring path = folder.empty() ? dir_ / name : dir_ / (folder + L"\\" + name);
        testsupport::CopyFileTo(BinFile(built), path);
        // Recorded so that TearDown finds every process of this name, including those started
        // indirectly by a launcher.
        names_.push_back(name);
        return path;
    }
    std::wstring NameOf(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

    int Marks(const std::wstring& file)
    {
        // A missing file means that the program never ran, which counts as 0. Otherwise each run
        // has appended one "ran".
        std::string text = GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES
                               ? std::string()
                               : testsupport::ReadFileBytes(file);
        int count = 0;
        for (size_t at = text.find("ran"); at != std::string::npos; at = text.find("ran", at + 1))
            ++count;
        return count;
    }

    void TearDown() override
    {
        for (const std::wstring& name : names_)
            KillAllNamed(name);
    }

    ScopedTempDir dir_{L"corvidproc"};
    std::vector<std::wstring> names_;
};

// A timeout of 0 waits without limit, -1 does not wait, and a positive value is the limit in
// milliseconds. The exit code pointer is stored as given, so its variable must outlive the call
// that uses the request.
sys::StartProcessRequest Request(const std::wstring& commandLine, int timeoutMs, DWORD* exitCode)
{
    sys::StartProcessRequest request;
    request.commandLine = commandLine.c_str();
    request.timeoutMs = timeoutMs;
    request.hidden = true;
    request.exitCode = exitCode;
    return request;
}

// ---- StartProcess ----------------------------------------------------------

TEST_F(ProcessTest, StartProcessDeliversTheExitCode)
{
    const std::wstring helper = Quote(Helper(L"corvid_exit"));
    struct Case {
        const wchar_t* arguments;
        DWORD exitCode;
    };
    // The third case needs all 32 bits to come through unchanged. In the last the program still
    // runs when the wait begins; a code read too early would be 259, the value for a running
    // process.
    const Case cases[] = {
        {L" exit 0", 0},
        {L" exit 7", 7},
        {L" exit 4294967295", 0xFFFFFFFF},
        {L" sleep 300 42", 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testsupport::Narrow(c.arguments));
        // An arbitrary starting value that no case expects, so an exit code that was never written
        // shows.
        DWORD exitCode = 12345;
        EXPECT_TRUE(sys::StartProcess(Request(helper + c.arguments, 0, &exitCode)));
        EXPECT_EQ(exitCode, c.exitCode);
    }
}

TEST_F(ProcessTest, StartProcessWithoutWaitReturnsWhileTheProgramRuns)
{
    const std::wstring path = Helper(L"corvid_nowait");
    DWORD exitCode = 12345;
    // The program sleeps far longer than the test takes, so finding it afterwards proves that the
    // call did not wait. TearDown ends it.
    EXPECT_TRUE(sys::StartProcess(Request(Quote(path) + L" sleep 20000 0", -1, &exitCode)));
    EXPECT_EQ(exitCode, 12345u);  // never read
    EXPECT_TRUE(sys::IsProcessRunning(NameOf(path).c_str(), L"", false, nullptr));
}

TEST_F(ProcessTest, StartProcessFailsForAMissingProgram)
{
    DWORD exitCode = 12345;
    EXPECT_FALSE(sys::StartProcess(Request(Quote(dir_ / L"missing.exe") + L" exit 0", 0, &exitCode)));
    EXPECT_EQ(exitCode, 12345u);
}

TEST_F(ProcessTest, StartProcessFollowsTheLaunchersChildAndGrandchild)
{
    const std::wstring launcher = Helper(L"corvid_launcher");
    const std::wstring child = Helper(L"corvid_child");
    const std::wstring grandchild = Helper(L"corvid_grandchild");
    // launcher (ends with 3) -> child (ends with 4) -> grandchild (1.5 s, ends with 9)
    const std::wstring command = Quote(launcher) + L" launch 3 " + Quote(child) + L" launch 4 " + Quote(grandchild) +
                                 L" sleep 1500 9";
    // Set up before the start so that it catches the grandchild while it lives.
    Watcher grandchildSeen(NameOf(grandchild));
    DWORD exitCode = 12345;
    EXPECT_TRUE(sys::StartProcess(Request(command, 0, &exitCode)));
    // The code of the last program in the chain, not the launcher's 3 or the child's 4.
    EXPECT_EQ(exitCode, 9u);
    // With a timeout of 0 the process must already have ended, so this shows that StartProcess
    // waited for the grandchild and did not merely learn of it.
    EXPECT_EQ(grandchildSeen.ExitCode(0), std::optional<DWORD>(9));  // had ended when the wait did
}

TEST_F(ProcessTest, StartProcessDoesNotFollowAnIgnoredChild)
{
    const std::wstring launcher = Helper(L"corvid_launcher");
    const std::wstring child = Helper(L"corvid_Ignored");
    const std::wstring command = Quote(launcher) + L" launch 3 " + Quote(child) + L" sleep 20000 9";
    sys::StartProcessRequest request = Request(command, 0, nullptr);
    DWORD exitCode = 12345;
    request.exitCode = &exitCode;
    // The given text is only part of the file name, which goes on with process id, counter and
    // extension.
    request.ignoredChildName = L"iGnOrEd";  // compared in upper case
    EXPECT_TRUE(sys::StartProcess(request));
    // The launcher's own code: the wait ended with it while the ignored child goes on sleeping.
    EXPECT_EQ(exitCode, 3u);
    EXPECT_TRUE(sys::IsProcessRunning(NameOf(child).c_str(), L"", false, nullptr));
}

TEST_F(ProcessTest, StartProcessEndsAProgramThatOutlivesTheTimeout)
{
    const std::wstring path = Helper(L"corvid_slow");
    // Holds a handle of its own, so the exit code the process really ended with can be compared
    // with the one StartProcess reports.
    Watcher watcher(NameOf(path));
    DWORD exitCode = 12345;
    const DWORD begin = GetTickCount();
    // The result is true even though the program was ended, because it means that the program was
    // started. The timeout shows only in the exit code.
    EXPECT_TRUE(sys::StartProcess(Request(Quote(path) + L" sleep 5000 5", 1000, &exitCode)));
    const DWORD elapsed = GetTickCount() - begin;
    EXPECT_GE(elapsed, 1000u);
    EXPECT_LT(elapsed, 4500u);  // ended by us, not by itself
    // A code of 5 would mean that the program had reached its own end.
    EXPECT_EQ(watcher.ExitCode(), std::optional<DWORD>(0xFFFFFFFF));
    EXPECT_EQ(exitCode, 0xFFFFFFFF);
}

TEST_F(ProcessTest, StartProcessWithoutLimitReturnsWhenTheAbortFlagIsSet)
{
    const std::wstring path = Helper(L"corvid_endless");
    bool abort = false;
    std::atomic<bool> returned{false};
    // Sets the flag after about 500 ms (10 times 50), or sooner if StartProcess has already
    // returned.
    testsupport::Thread setter([&] {
        // Give the wait a moment, then ask it to end.
        for (int i = 0; i < 10 && !returned; ++i)
            Sleep(50);
        // The request takes a pointer to a plain bool, so the write from this thread is made
        // atomic here and pairs with the atomic read further down.
        __atomic_store_n(&abort, true, __ATOMIC_RELEASE);
    });
    sys::StartProcessRequest request = Request(Quote(path) + L" sleep 60000 0", 0, nullptr);
    request.abortFlag = &abort;
    EXPECT_TRUE(sys::StartProcess(request));
    EXPECT_TRUE(__atomic_load_n(&abort, __ATOMIC_ACQUIRE)) << "returned before the flag was set";
    returned = true;
    // The lambda refers to local variables, so the thread must end before they go out of scope.
    setter.join();
    // The wait ended; the program was not ended with it.
    DWORD id = 0;
    // Here the flag ends only the wait. RunProgram treats its flag differently and ends the
    // program too.
    EXPECT_TRUE(sys::IsProcessRunning(NameOf(path).c_str(), L"", false, &id));
    EXPECT_NE(id, 0u);
}

// Without a desktop shell there is no desktop user to start as: nothing is
// started, and never in the caller's own context instead.
TEST_F(ProcessTest, StartProcessAsDesktopUserWithoutShellWindowStartsNothing)
{
    // Progman is the window class of the desktop shell. With such a window present the start could
    // succeed, and the case would prove nothing.
    ASSERT_EQ(FindWindowW(L"Progman", nullptr), nullptr) << "this case needs a platform without a desktop shell";
    const std::wstring path = Helper(L"corvid_desktop");
    const std::wstring marks = dir_ / L"desktop.marks";
    sys::StartProcessRequest request = Request(Quote(path) + L" --mark " + Quote(marks) + L" exit 6", 0, nullptr);
    DWORD exitCode = 12345;
    request.exitCode = &exitCode;
    request.asDesktopUser = true;
    EXPECT_FALSE(sys::StartProcess(request));
    EXPECT_EQ(exitCode, 12345u);
    // Gives a program started by mistake the time to appear and to write its mark before both are
    // looked for.
    Sleep(500);
    EXPECT_EQ(Marks(marks), 0);
    EXPECT_TRUE(ProcessIdsNamed(NameOf(path)).empty());
}

DWORD ThisProcessAsShell()
{
    return GetCurrentProcessId();
}

// With a desktop shell (this process stands in for it), the command reaches
// the program whole: a quoted program in a folder with blanks and quoted
// arguments, as the command line and not as the application name.
TEST_F(ProcessTest, StartProcessAsDesktopUserPassesTheCommandLine)
{
    const std::wstring path = Helper(L"corvid desktop", L"proc_helper.exe", L"with blanks");
    const std::wstring marks = dir_ / L"with blanks\\desktop marks.txt";
    // The source applies to the whole process and not just to one request, so it is set back to
    // nullptr below before other tests run.
    sys::SetDesktopShellSource(&ThisProcessAsShell);
    // One program ends at once, the other is still busy when the wait begins; the exit code must
    // arrive in both cases.
    for (const wchar_t* mode : {L" exit 7", L" --busy 300 exit 7"}) {
        SCOPED_TRACE(testsupport::Narrow(mode));
        sys::StartProcessRequest request = Request(Quote(path) + L" --mark " + Quote(marks) + mode, 0, nullptr);
        DWORD exitCode = 12345;
        request.exitCode = &exitCode;
        request.asDesktopUser = true;
        EXPECT_TRUE(sys::StartProcess(request));
        EXPECT_EQ(exitCode, 7u);
    }
    sys::SetDesktopShellSource(nullptr);
    // One mark for each of the two modes. The marks file has a blank in its path, so this also
    // shows that the quoted argument arrived in one piece.
    EXPECT_EQ(Marks(marks), 2);
}

// ---- RunProgram ------------------------------------------------------------

TEST_F(ProcessTest, RunProgramReportsAMissingFile)
{
    const std::wstring missing = dir_ / L"missing.exe";
    // 2 is ERROR_FILE_NOT_FOUND. A null path and a folder give the same answer as a missing file.
    EXPECT_EQ(sys::RunProgram(missing.c_str(), nullptr, 1000, true, 0, nullptr), 2u);
    EXPECT_EQ(sys::RunProgram(nullptr, nullptr, 1000, true, 0, nullptr), 2u);
    EXPECT_EQ(sys::RunProgram(dir_.Path().c_str(), nullptr, 1000, true, 0, nullptr), 2u);  // a folder
}

// A program that was created is never started a second time, whether or
// not it becomes idle in time: the shell is asked only when creating it
// failed. Wine gives WAIT_FAILED for the input-idle wait of a console
// program at once; a GUI program busy past the limit times out.
TEST_F(ProcessTest, RunProgramStartsEachProgramOnce)
{
    struct Case {
        const char* name;
        const wchar_t* built;
        const wchar_t* mode;
        DWORD idleMs;
        DWORD status;
        bool stillRunning;
    };
    // Only the busy program has an idle limit (1000 ms) shorter than its busy time (3000 ms), so
    // only it reports WAIT_TIMEOUT. Even then it is left running.
    const Case cases[] = {
        {"console program", L"proc_helper.exe", L"exit 0", 2000, 0, false},
        {"console program that runs on", L"proc_helper.exe", L"sleep 20000 0", 2000, 0, true},
        {"GUI program busy past the wait", L"proc_gui_helper.exe", L"--busy 3000 gui 20000 0", 1000, WAIT_TIMEOUT,
         true},
        {"GUI program that becomes idle", L"proc_gui_helper.exe", L"gui 20000 0", 5000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Helper(L"corvid_once", c.built);
        const std::wstring marks = dir_ / (NameOf(path) + L".marks");
        const std::wstring arguments = L"--mark " + Quote(marks) + L" " + c.mode;
        EXPECT_EQ(sys::RunProgram(path.c_str(), arguments.c_str(), c.idleMs, true, 0, nullptr), c.status);
        // Long enough for a second start, and for the busy one to get going.
        Sleep(3500);
        // The helper writes its mark before it does anything else, so a second start would count
        // even if that copy were still busy.
        EXPECT_EQ(Marks(marks), 1);
        EXPECT_EQ(!ProcessIdsNamed(NameOf(path)).empty(), c.stillRunning);
        KillAllNamed(NameOf(path));
    }

    // A file that cannot be created as a process and that the shell cannot
    // open either: the platform's error, nothing runs.
    const std::wstring notAProgram = dir_ / L"data.corvidnothing";
    testsupport::WriteFileBytes(notAProgram, "not a program");
    const DWORD status = sys::RunProgram(notAProgram.c_str(), nullptr, 1000, true, 0, nullptr);
    EXPECT_NE(status, 0u);
    // 1067 is ERROR_PROCESS_ABORTED, which RunProgram returns for a program it has ended itself.
    // Here none was started, so the status must be a different one.
    EXPECT_NE(status, 1067u);
}

// A Run entry with a quoted program and arguments: split by the
// command-line rules and run as such.
TEST_F(ProcessTest, ARunEntryIsRunAsProgramAndArguments)
{
    const std::wstring path = Helper(L"corvid_run", L"proc_gui_helper.exe", L"Suite Folder");
    const std::wstring marks = dir_ / L"Suite Folder\\run marks.txt";
    // The helper's unique name is part of the value name, so runs side by side do not overwrite
    // each other's entry.
    const std::wstring valueName = L"Corvid Tests " + NameOf(path);
    // Two blanks separate the program from its arguments; the expected arguments below begin
    // without any.
    const std::wstring stored = Quote(path) + L"  --mark " + Quote(marks) + L" gui 200 0";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value is given in bytes and includes the terminating null.
    ASSERT_EQ(RegSetValueExW(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(stored.c_str()),
                             static_cast<DWORD>((stored.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    // Filled beforehand to show that ReadRunEntry replaces the old text and does not append to it.
    KxString arguments(L"previous");
    const KxString program = config::ReadRunEntry(valueName.c_str(), &arguments);
    // Removed before the checks, so the entry does not stay in the registry whatever they find.
    RegDeleteValueW(key, valueName.c_str());
    RegCloseKey(key);
    EXPECT_EQ(std::wstring(program), path);
    EXPECT_EQ(std::wstring(arguments), L"--mark " + Quote(marks) + L" gui 200 0");
    // The program pumps messages for 200 ms, well within the exit wait of 5000 ms, so it ends by
    // itself and the status is 0.
    EXPECT_EQ(sys::RunProgram(program, arguments, 5000, true, 5000, nullptr), 0u);
    EXPECT_EQ(Marks(marks), 1);
}

TEST(CommandLine, SplitIntoProgramAndArguments)
{
    struct Case {
        const wchar_t* command;
        const wchar_t* program;
        const wchar_t* arguments;
    } cases[] = {
        {L"\"C:\\Suite\\Vigilo.exe\" /autostart", L"C:\\Suite\\Vigilo.exe", L"/autostart"},
        {L"\"C:\\Program Files\\Suite\\Vigilo.exe\"", L"C:\\Program Files\\Suite\\Vigilo.exe", L""},
        {L"C:\\Suite\\Vigilo.exe /a \"b c\"", L"C:\\Suite\\Vigilo.exe", L"/a \"b c\""},
        {L"  \t\"C:\\x y\\p.exe\"\t  -q  ", L"C:\\x y\\p.exe", L"-q  "},
        {L"\"C:\\Suite\\\"rest", L"C:\\Suite\\", L"rest"},
        {L"\"unclosed program", L"unclosed program", L""},
        {L"\"\" args", L"", L"args"},
        {L"\"", L"", L""},
        {L"", L"", L""},
        {L"plain", L"plain", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testsupport::Narrow(c.command));
        const sys::CommandLineParts parts = sys::SplitCommandLine(c.command);
        EXPECT_EQ(std::wstring(parts.program), c.program);
        EXPECT_EQ(std::wstring(parts.arguments), c.arguments);
    }
}

TEST_F(ProcessTest, RunProgramStartsAProgramThatBecomesIdle)
{
    const std::wstring path = Helper(L"corvid_gui", L"proc_gui_helper.exe");
    const std::wstring marks = dir_ / L"gui.marks";
    const std::wstring arguments = L"--mark " + Quote(marks) + L" gui 20000 0";
    // The third argument limits the wait for the program to become idle. The fifth is the exit
    // wait, and 0 there means that none takes place.
    EXPECT_EQ(sys::RunProgram(path.c_str(), arguments.c_str(), 5000, false, 0, nullptr), 0u);
    // Started once, still running: no exit wait was asked for.
    EXPECT_TRUE(sys::IsProcessRunning(NameOf(path).c_str(), L"", false, nullptr));
    Sleep(300);
    EXPECT_EQ(Marks(marks), 1);
}

TEST_F(ProcessTest, RunProgramWaitsForTheExitAndEndsWhatRunsTooLong)
{
    const std::wstring path = Helper(L"corvid_gui", L"proc_gui_helper.exe");
    // Ends by itself within the exit wait.
    EXPECT_EQ(sys::RunProgram(path.c_str(), L"gui 200 0", 5000, true, 5000, nullptr), 0u);
    // The same name is used again below, where a process left over from this run could be caught
    // by the Watcher in place of the new one.
    EXPECT_TRUE(ProcessIdsNamed(NameOf(path)).empty());

    // Outlives the exit wait: ended by us with -1.
    Watcher watcher(NameOf(path));
    // The program would run for 20 s but gets 500 ms. 1067 (ERROR_PROCESS_ABORTED) reports that
    // RunProgram ended it.
    EXPECT_EQ(sys::RunProgram(path.c_str(), L"gui 20000 0", 5000, true, 500, nullptr), 1067u);
    EXPECT_EQ(watcher.ExitCode(), std::optional<DWORD>(0xFFFFFFFF));
}

TEST_F(ProcessTest, RunProgramEndsTheProgramWhenTheAbortFlagIsSet)
{
    const std::wstring path = Helper(L"corvid_gui", L"proc_gui_helper.exe");
    Watcher watcher(NameOf(path));
    const bool abort = true;
    // The flag is set before the call, so the program is ended long before the 30 s exit wait is
    // over.
    EXPECT_EQ(sys::RunProgram(path.c_str(), L"gui 20000 0", 5000, true, 30000, &abort), 1067u);
    EXPECT_EQ(watcher.ExitCode(), std::optional<DWORD>(0xFFFFFFFF));
}

// ---- RunScheduledTask ------------------------------------------------------

std::vector<sys::StartProcessRequest> recorded;

// Takes the place of the real start: it keeps the request for inspection and reports success, so
// no process runs. The list is shared by the tests, which clear it before each call.
bool Record(sys::StartProcessRequest request)
{
    recorded.push_back(request);
    return true;
}

std::wstring SystemFolder()
{
    wchar_t folder[MAX_PATH + 1];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
    // GetSystemDirectoryW returns the length without the terminator, which is just what the string
    // needs.
    return std::wstring(folder, length);
}

TEST(ScheduledTask, CommandRunsSchtasksFromTheSystemFolderWithOrWithoutOuterQuotes)
{
    const std::wstring expected =
        L"\"" + SystemFolder() + L"\\schtasks.exe\" /RUN /TN \"Corvid Suite (Vigilo.exe)\"";
    // Quotes around the whole name are taken off before the command adds its own, so both
    // spellings give the same command.
    for (const wchar_t* name : {L"Corvid Suite (Vigilo.exe)", L"\"Corvid Suite (Vigilo.exe)\""}) {
        SCOPED_TRACE(testsupport::Narrow(name));
        recorded.clear();
        EXPECT_TRUE(sys::RunScheduledTask(name, &Record));
        ASSERT_EQ(recorded.size(), 1u);
        const sys::StartProcessRequest& request = recorded.front();
        EXPECT_EQ(std::wstring(request.commandLine), expected);
        EXPECT_EQ(request.timeoutMs, 10000);
        EXPECT_TRUE(request.ignoredChildName.IsEmpty());
        EXPECT_TRUE(request.hidden);
        // The flag is read here after RunScheduledTask has returned, so it must live longer than
        // that call.
        ASSERT_NE(request.abortFlag, nullptr);
        EXPECT_FALSE(*request.abortFlag);
        EXPECT_FALSE(request.asDesktopUser);
        EXPECT_EQ(request.exitCode, nullptr);
    }
}

// The name reaches schtasks.exe as one argument, read back unchanged by the
// command-line rules, whatever backslashes it holds.
TEST(ScheduledTask, TheNameIsOneArgumentByTheCommandLineRules)
{
    struct Case {
        const wchar_t* name;
        const wchar_t* expectedName;
    } cases[] = {
        {L"Folder\\Suite\\", L"Folder\\Suite\\"},
        {L"Folder\\Suite\\\\", L"Folder\\Suite\\\\"},
        {L"\"Folder\\Suite\\\"", L"Folder\\Suite\\"},
        {L"\\", L"\\"},
        {L"\\\\server\\Task", L"\\\\server\\Task"},
        {L"Corvid Suite (Vigilo.exe)", L"Corvid Suite (Vigilo.exe)"},
        {L"", L""},
    };
    // Before a closing quote the command-line rules read two backslashes as one. A name ending in
    // one, such as Folder\Suite\, must therefore be written with two there, while backslashes
    // elsewhere stay single.
    for (const auto& c : cases) {
        SCOPED_TRACE(testsupport::Narrow(c.name));
        recorded.clear();
        EXPECT_TRUE(sys::RunScheduledTask(c.name, &Record));
        ASSERT_EQ(recorded.size(), 1u);
        int count = 0;
        LPWSTR* args = CommandLineToArgvW(recorded.front().commandLine, &count);
        ASSERT_NE(args, nullptr);
        // Four even for the empty name, because a pair of quotes with nothing between them is
        // still an argument.
        ASSERT_EQ(count, 4) << testsupport::Narrow(std::wstring(recorded.front().commandLine));
        EXPECT_EQ(std::wstring(args[0]), SystemFolder() + L"\\schtasks.exe");
        EXPECT_EQ(std::wstring(args[1]), L"/RUN");
        EXPECT_EQ(std::wstring(args[2]), L"/TN");
        EXPECT_EQ(std::wstring(args[3]), c.expectedName);
        // CommandLineToArgvW returns the array and its strings in one block, which the caller
        // releases with LocalFree.
        LocalFree(args);
    }
}

TEST(ScheduledTask, NameWithAQuoteInsideIsRefused)
{
    // A quote inside would end the /TN argument early and turn the rest into further switches, as
    // the first name shows. The second still holds one after its outer pair is taken off, and the
    // last has no outer pair because it does not end in a quote.
    for (const wchar_t* name : {L"Task\" /XML evil.xml /TN \"x", L"\"a\"b\"", L"a\"b", L"\"\"a\"b"}) {
        SCOPED_TRACE(testsupport::Narrow(name));
        recorded.clear();
        EXPECT_FALSE(sys::RunScheduledTask(name, &Record));
        EXPECT_TRUE(recorded.empty());
    }
}

TEST(ScheduledTask, RealRunThroughTheSystemSchtasks)
{
    // Wine's schtasks.exe answers /RUN with success whatever the task.
    ASSERT_NE(GetFileAttributesW((SystemFolder() + L"\\schtasks.exe").c_str()), INVALID_FILE_ATTRIBUTES);
    // Without a second argument the request goes to the real start. The next name is refused for
    // its inner quote.
    EXPECT_TRUE(sys::RunScheduledTask(L"\"CorvidTests task\""));
    EXPECT_FALSE(sys::RunScheduledTask(L"CorvidTests\"task"));
}

// ---- Searches ------------------------------------------------------------

TEST_F(ProcessTest, CapitalisedNameIsFoundWithoutRegardToCaseButNotByExactName)
{
    const std::wstring stem = L"CORVIDCASE";
    const std::wstring path = Helper(stem);
    const std::wstring upperName = NameOf(path);  // CORVIDCASE_<pid>_<n>.exe
    std::wstring mixedName = upperName;
    // Only the stem changes its case. Process id and counter stay the same, so the name differs
    // from the running one in nothing else.
    mixedName.replace(0, stem.size(), L"CorvidCase");
    Child child(Quote(path) + L" sleep 20000 0");
    ASSERT_TRUE(child);
    ASSERT_NE(WaitForProcessNamed(upperName), 0u);

    DWORD id = 0;
    EXPECT_TRUE(sys::IsProcessRunning(mixedName.c_str(), L"", false, &id));
    EXPECT_EQ(id, child.Id());
    // FindProcessIdByName compares exactly, unlike IsProcessRunning above, so the mixed spelling
    // finds nothing.
    EXPECT_EQ(sys::FindProcessIdByName(mixedName.c_str()), sys::kNoProcessId);
    EXPECT_EQ(sys::FindProcessIdByName(upperName.c_str()), child.Id());
}

TEST_F(ProcessTest, FindProcessesFiltersByExpectedImagePath)
{
    const std::wstring name = Unique(L"corvid_twin");
    const std::wstring first = dir_ / (L"one\\" + name);
    const std::wstring second = dir_ / (L"two\\" + name);
    testsupport::CopyFileTo(BinFile(L"proc_helper.exe"), first);
    testsupport::CopyFileTo(BinFile(L"proc_helper.exe"), second);
    // Both copies need the same name, so Helper cannot make them and the name is entered for
    // TearDown by hand.
    names_.push_back(name);
    Child one(Quote(first) + L" sleep 20000 0");
    Child two(Quote(second) + L" sleep 20000 0");
    ASSERT_TRUE(one && two);
    const DWORD begin = GetTickCount();
    // Both processes must be visible before the searches, or the first one could miss the second
    // copy.
    while (ProcessIdsNamed(name).size() < 2 && GetTickCount() - begin < 10000)
        Sleep(10);

    auto ids = [](const std::vector<sys::ProcessInfo>& found) {
        std::vector<DWORD> result;
        for (const sys::ProcessInfo& info : found)
            result.push_back(info.processId);
        // The order in which processes are found is not part of the expectation, so both sides are
        // sorted before they are compared.
        std::sort(result.begin(), result.end());
        return result;
    };
    std::vector<DWORD> both{one.Id(), two.Id()};
    std::sort(both.begin(), both.end());

    // Any path.
    std::vector<sys::ProcessInfo> found = sys::FindProcesses({{name.c_str(), L""}}, false);
    EXPECT_EQ(ids(found), both);
    for (const sys::ProcessInfo& info : found) {
        EXPECT_EQ(std::wstring(info.exeName), name);
        EXPECT_EQ(std::wstring(info.imagePath), info.processId == one.Id() ? first : second);
    }

    // The expected path picks one; its case does not matter.
    std::wstring firstUpper = first;
    // Changes the text in place; the length stays the same.
    CharUpperW(firstUpper.data());
    for (const std::wstring& expected : {first, firstUpper}) {
        found = sys::FindProcesses({{name.c_str(), expected.c_str()}}, false);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found.front().processId, one.Id());
    }
    auto firstMatch = sys::FindFirstProcess(name.c_str(), second.c_str(), false);
    ASSERT_TRUE(firstMatch.has_value());
    EXPECT_EQ(firstMatch->processId, two.Id());

    // A path where no such program runs.
    EXPECT_TRUE(sys::FindProcesses({{name.c_str(), (dir_ / name).c_str()}}, false).empty());
    EXPECT_FALSE(sys::FindFirstProcess(name.c_str(), (dir_ / name).c_str(), false).has_value());
    EXPECT_FALSE(sys::IsProcessRunning(name.c_str(), (dir_ / name).c_str(), false, nullptr));

    // Two names in one map: each process reported under the name it matched.
    found = sys::FindProcesses({{name.c_str(), first.c_str()}, {L"SYSTEM_PROCESS.EXE", L""}}, false);
    ASSERT_EQ(found.size(), 2u);
    for (const sys::ProcessInfo& info : found) {
        if (info.processId == GetCurrentProcessId())
            EXPECT_EQ(std::wstring(info.exeName), L"SYSTEM_PROCESS.EXE");
        else
            EXPECT_EQ(info.processId, one.Id());
    }
}

TEST(ProcessSearch, ExcludeSelf)
{
    // The file name of the program these tests are built into, so a search for it finds the
    // current process.
    const wchar_t* self = L"system_process.exe";
    auto withSelf = sys::FindFirstProcess(self, L"", false);
    ASSERT_TRUE(withSelf.has_value());
    EXPECT_EQ(withSelf->processId, GetCurrentProcessId());
    EXPECT_FALSE(sys::FindFirstProcess(self, L"", true).has_value());

    DWORD id = 0;
    EXPECT_TRUE(sys::IsProcessRunning(self, L"", false, &id));
    EXPECT_EQ(id, GetCurrentProcessId());
    // Set to a known value to show that a search without a match leaves the caller's id untouched.
    id = 12345;
    EXPECT_FALSE(sys::IsProcessRunning(self, L"", true, &id));
    EXPECT_EQ(id, 12345u);
}

TEST(ProcessSearch, NoMatch)
{
    const wchar_t* nobody = L"corvid_nobody_runs_this.exe";
    EXPECT_EQ(sys::FindProcessIdByName(nobody), sys::kNoProcessId);
    // A null name counts as no match, and so does the empty list of names below.
    EXPECT_EQ(sys::FindProcessIdByName(nullptr), sys::kNoProcessId);
    EXPECT_TRUE(sys::FindProcesses({{nobody, L""}}, false).empty());
    EXPECT_TRUE(sys::FindProcesses({}, false).empty());
    EXPECT_FALSE(sys::IsProcessRunning(nobody, L"", false, nullptr));
}

}  // namespace
