/*
 * Inspects an installed suite folder and reports, check by check, whether the module can work
 * there. Diagnose runs the checks in a fixed order, because the early ones fill state that later
 * ones read: the configuration check yields the channel name, the library check yields the loaded
 * IPC client, and the channel check tells who serves the pipe. The last step uses all three to
 * send real requests, starting the agent itself when nobody serves the channel. Each check returns
 * a Finding, and the list is printed as text or JSON. One "fail" among them makes the result 1
 * instead of 0.
 */
#include "Diagnose.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ExceptionHandler32.h"
#include "KxOSAL/KxCodepageString.h"
#include "RelayIpc.h"
#include "config/ConfigFiles.h"
#include "config/Placeholders.h"
#include "config/Registry.h"
#include "config/TextStore.h"
#include "framework/AgentProgram.h"
#include "ipc/IpcLoader.h"
#include "ipc/Messages.h"
#include "json/JsonText.h"
#include "shared/ServiceChannelTarget.h"
#include "shared/SuiteConfig.h"
#include "shared/TrustedFile.h"
#include "sys/Rights.h"
#include "win/SystemLibrary.h"
#include "win/Text.h"
#include "win/DiagnosticLog.h"
#include "win/Files.h"
#include "win/Thread.h"
#include "win/Unique.h"

namespace modhost {
namespace {

using Text = std::wstring;

constexpr const wchar_t* kModuleIdentifier = L"CorvidRemoteModule";
// Counted in characters, while the client counts bytes: Send passes 4096 * 2 = 8192 and allocates
// one character more for the terminator.
constexpr int kReplyChars = 4096;
constexpr int32_t kCheckWaitMs = 120000;
constexpr int32_t kQueryWaitMs = 10000;
// Time allowed for a freshly started agent to create its pipe, counted down in 100 ms steps by
// StartedAgent::Start.
constexpr DWORD kAgentReadyMs = 15000;

// The result of one check. Checks start from a presumed verdict and change it as they find
// trouble. Only "fail" affects the exit code, and an empty action means there is nothing to do and
// is left out of the text report.
struct Finding {
    Text check;
    Text verdict;  // ok, warn, info, skip, fail
    Text detail;
    Text action;
};

Text Quoted(const Text& text)
{
    return L"\"" + text + L"\"";
}

// Pads to eight digits so that error codes line up with their usual notation: 5 becomes
// 0x00000005. With prefix and terminator that takes 11 of the 16 characters.
Text Hex(DWORD value)
{
    wchar_t buffer[16];
    std::swprintf(buffer, 16, L"0x%08lX", value);
    return buffer;
}

Text Milliseconds(double ms)
{
    wchar_t buffer[32];
    std::swprintf(buffer, 32, ms < 10.0 ? L"%.2f ms" : L"%.0f ms", ms);
    return buffer;
}

// Brings a path to one form, absolute, with long names and without a trailing separator, so that
// SamePath can compare two of them as plain text. A step that fails leaves the result of the step
// before it.
Text FullPath(const Text& path)
{
    std::vector<wchar_t> buffer(32768, L'\0');
    // On a buffer that is too small the function returns the size it needs, not the length
    // written, so only a length below the buffer size is a result.
    DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    Text full = length > 0 && length < buffer.size() ? Text(buffer.data(), length) : path;
    // This fails for a path that does not exist; the full path from the first step then stands.
    length = GetLongPathNameW(full.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length > 0 && length < buffer.size())
        full.assign(buffer.data(), length);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/'))
        full.pop_back();
    return full;
}

// Goes through FullPath as the user's folder does, since Diagnose compares the two to decide
// whether this program is the suite's host.
Text OwnFolder()
{
    const Text exe = static_cast<const wchar_t*>(config::GetHostExePath());
    return FullPath(exe.substr(0, exe.find_last_of(L"\\/")));
}

bool SamePath(const Text& a, const Text& b)
{
    return win::EqualsNoCase(a, b);
}

bool Exists(const Text& path)
{
    return win::FileExists(path.c_str());
}

// The file's bytes; the platform's error when it cannot be read.
DWORD ReadBytes(const Text& path, std::string& bytes)
{
    // Sharing write access lets the open succeed while another program has the file open for
    // writing, as can happen with a log.
    win::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return GetLastError();
    // Cleared only after the open succeeded, so a failed open leaves the caller's bytes as they
    // were.
    bytes.clear();
    char chunk[65536];
    DWORD read = 0;
    while (ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0)
        bytes.append(chunk, read);
    return ERROR_SUCCESS;
}

// The file's encoding as the module's reader takes it; it reads every one,
// UTF-16 without its mark through the platform's functions.
Text EncodingOf(const std::string& bytes)
{
    switch (shared::ProfileEncodingOf(bytes)) {
    case shared::ProfileEncoding::Utf16Le:
        return L"UTF-16 LE with byte-order mark";
    case shared::ProfileEncoding::Utf16Be:
        return L"UTF-16 BE with byte-order mark";
    case shared::ProfileEncoding::Utf8Marked:
        return L"UTF-8 with byte-order mark";
    case shared::ProfileEncoding::Ascii:
        return L"ASCII";
    case shared::ProfileEncoding::Utf8:
        return L"UTF-8 without byte-order mark";
    case shared::ProfileEncoding::Ansi:
        return L"ANSI (code page " + std::to_wstring(GetACP()) + L")";
    // Leaves the switch for the return below it, which also serves any value without a case of its
    // own.
    case shared::ProfileEncoding::Unmarked16:
        break;
    }
    return L"UTF-16 without byte-order mark (read by the platform)";
}

Text Read(const wchar_t* section, const wchar_t* key, const wchar_t* fallback, const Text& file)
{
    return static_cast<const wchar_t*>(config::ReadProfileString(section, key, fallback, file.c_str()));
}

// One configuration file: present, readable, its encoding. Fills the
// finding's verdict and returns true when its values can be taken.
bool JudgeFile(const Text& path, Finding& finding, const wchar_t* missingVerdict, const Text& missingAction)
{
    // How bad a missing file is depends on the file, so the caller chooses: install.cfg and
    // product.cfg pass "warn", Texts.ini passes "fail". A file that exists but cannot be read is a
    // failure for all of them.
    if (!Exists(path)) {
        finding.verdict = missingVerdict;
        finding.detail = L"not found: " + path;
        finding.action = missingAction;
        return false;
    }
    std::string bytes;
    if (const DWORD error = ReadBytes(path, bytes)) {
        finding.verdict = L"fail";
        finding.detail = path + L" cannot be read (error " + std::to_wstring(error) + L")";
        finding.action = L"give the users of the suite read access to it";
        return false;
    }
    finding.detail = path + L", " + EncodingOf(bytes);
    finding.verdict = L"ok";
    return true;
}

// Where the suite's host is: the module's host-relative files are found
// from there. Branding and texts come through the module's own functions
// when this program is that host.
struct Suite {
    // Comes from FullPath, so apart from a drive root it has no trailing backslash, and the
    // functions below add their own.
    Text folder;
    // True when folder is where this program runs. The config functions that take no folder answer
    // for the running host, so they are used only then; for another suite the paths are built from
    // folder.
    bool ownFolder = false;
    Text ModuleFile() const { return folder + L"\\modules\\CorvidRemote\\CorvidRemoteModule.dll"; }
    Text IpcLibrary() const { return folder + L"\\modules\\common\\rly_ipc32.dll"; }
    Text Agent() const { return folder + L"\\Vigilo.exe"; }

    // The module's search: host folder, module folder, its parent, the
    // folder two above it (which is the host folder again in this layout).
    Text InstallCfg() const
    {
        // The first existing candidate wins, so the order is the rule. With none present the host
        // folder's path is returned all the same, and JudgeFile then names it as the file not
        // found.
        for (const Text& candidate : {folder + L"\\install.cfg", folder + L"\\modules\\CorvidRemote\\install.cfg",
                                      folder + L"\\modules\\install.cfg"})
            if (Exists(candidate))
                return candidate;
        return folder + L"\\install.cfg";
    }
    Text ProductCfg() const
    {
        if (ownFolder)
            return static_cast<const wchar_t*>(config::GetProductCfgPath());
        const Text product = folder + L"\\product.cfg";
        // Another suite without a product.cfg falls back to its install.cfg, so the path in the
        // product.cfg finding can end in install.cfg.
        return Exists(product) ? product : folder + L"\\install.cfg";
    }
    Text TextsIni() const
    {
        if (ownFolder)
            return config::TextFilePath();
        return folder + L"\\language\\Texts.ini";
    }
    Text Filled(Text text) const
    {
        // Filling would put this host's branding into another suite's texts. For a foreign folder
        // the placeholders therefore stay visible in the report, for example %company%.
        if (ownFolder)
            config::FillPlaceholders(text);
        return text;
    }
};

// Filled by CheckInstallCfg for the checks after it. When valid is false, name holds the refused
// text as configured, for display only; no pipe path may be built from it.
struct Channel {
    Text name;
    bool valid = false;
};

Finding CheckLayout(const Suite& suite)
{
    Finding finding{L"layout", L"ok", L"", L""};
    std::vector<Text> missing;
    // These two are required: if either is missing the check fails. The two libraries looked for
    // next are optional and change only the detail text.
    for (const Text& file : {suite.ModuleFile(), suite.folder + L"\\ExceptionHandler32.dll"})
        if (!Exists(file))
            missing.push_back(file);
    Text optional;
    for (const wchar_t* name : {L"ShLogger.dll", L"ShStyler.dll"})
        if (!Exists(suite.folder + L"\\" + name))
            optional += (optional.empty() ? L"" : L", ") + Text(name);
    if (!missing.empty()) {
        finding.verdict = L"fail";
        for (const Text& file : missing)
            finding.detail += (finding.detail.empty() ? L"missing: " : L", ") + file;
        finding.action = L"install the suite again: the module and ExceptionHandler32.dll must be where the host "
                         L"loads them";
    } else {
        finding.detail = L"module in modules\\CorvidRemote, ExceptionHandler32.dll beside the host";
    }
    if (!optional.empty())
        finding.detail += L"; optional, not installed: " + optional;
    // A foreign suite lowers "ok" to "warn" but never softens a "fail", and the hint to run the
    // suite's own host is given only when no more urgent action is set.
    if (!suite.ownFolder) {
        if (finding.verdict == L"ok")
            finding.verdict = L"warn";
        finding.detail += L"; modhost.exe is not this suite's host: branding placeholders are not filled";
        if (finding.action.empty())
            finding.action = L"run the suite's own modhost.exe --diagnose for the host's view";
    }
    return finding;
}

// Has to run before the channel and round-trip checks, which take the channel name from here.
Finding CheckInstallCfg(const Suite& suite, Channel& channel)
{
    Finding finding{L"install.cfg", L"ok", L"", L""};
    const Text path = suite.InstallCfg();
    const bool present = JudgeFile(path, finding, L"warn",
                                   L"install the suite's install.cfg in " + suite.folder);
    // Without a readable file the configured name is empty and passes through the same rule as an
    // empty entry. An empty result from SuiteChannelFor means that the name is refused.
    const Text configured = present ? Read(L"ipc", L"ServiceChannelName", L"", path) : Text();
    // The module's, the library's and the agent's one rule.
    const Text suiteChannel = shared::SuiteChannelFor(configured);
    channel.valid = !suiteChannel.empty();
    channel.name = channel.valid ? suiteChannel : configured;
    // The same default is used whether the key or the whole file is absent, so both cases report
    // en_II.
    const Text language = present ? Read(L"install", L"Language", L"en_II", path) : L"en_II";
    const Text regKey = present ? Read(L"install", L"RegKey", L"", path) : Text();
    // Only the prefix before the key goes through Filled. With RegKey=Demo in another suite's
    // folder the report reads HKEY_LOCAL_MACHINE\SOFTWARE\%company%\Demo.
    finding.detail += L"; channel " + Quoted(channel.name) +
                      (configured.empty() ? L" (none configured: the IPC library's default)" : L"") +
                      L", language " + Quoted(language) + L", registry key " +
                      (regKey.empty() ? Text(L"none (counters under HKEY_CURRENT_USER)")
                                      : Quoted(L"HKEY_LOCAL_MACHINE\\" + suite.Filled(L"SOFTWARE\\%company%\\") +
                                               regKey));
    // Comes last so that a refused name outranks the verdict and action JudgeFile set for the
    // file, such as "warn" for a missing one.
    if (!channel.valid) {
        finding.verdict = L"fail";
        finding.action = L"set [ipc] ServiceChannelName to a plain name (1 to 256 characters, no \\ / : or \"..\")";
    }
    return finding;
}

Finding CheckProductCfg(const Suite& suite)
{
    Finding finding{L"product.cfg", L"ok", L"", L""};
    const Text path = suite.ProductCfg();
    // A missing product.cfg is only a warning, since the module then works with its built-in
    // branding.
    if (!JudgeFile(path, finding, L"warn", L"install the suite's product.cfg beside the host")) {
        finding.detail += L"; the built-in branding is used";
        return finding;
    }
    finding.detail += L"; company " + Quoted(Read(L"install", L"company", L"(built-in)", path)) + L", product " +
                      Quoted(Read(L"install", L"pro1", L"(built-in)", path));
    return finding;
}

Finding CheckTexts(const Suite& suite)
{
    Finding finding{L"Texts.ini", L"ok", L"", L""};
    const Text path = suite.TextsIni();
    const Text action = L"install language\\Texts.ini beside the host: without it the module's title, "
                        L"description and buttons are empty";
    if (!JudgeFile(path, finding, L"fail", action))
        return finding;
    // Loaded from the path judged above and not from a shared store, so another suite's texts can
    // be examined as well.
    config::TextStore store;
    store.LoadFrom(path);
    // The module's own section comes first and [general] second. Only when both lack a title does
    // the check fail.
    Text title = store.Find(kModuleIdentifier, L"IDS_STRING_TITLE");
    if (title.empty())
        title = store.Find(L"general", L"IDS_STRING_TITLE");
    if (title.empty()) {
        finding.verdict = L"fail";
        finding.detail += L"; no IDS_STRING_TITLE in [CorvidRemoteModule] or [general]";
        finding.action = L"install the suite's own Texts.ini";
    } else {
        finding.detail += L"; title " + Quoted(suite.Filled(title));
    }
    return finding;
}

// The lines this process added to the diagnostic log since offset, without
// their time and process prefix.
Text LogWordsSince(const Text& logPath, size_t offset)
{
    std::string bytes;
    // A log shorter than offset was cut or replaced since it was measured, so nothing can be said
    // about what is new in it.
    if (logPath.empty() || ReadBytes(logPath, bytes) != ERROR_SUCCESS || bytes.size() < offset)
        return Text();
    // The blanks on both sides keep process 12 from matching the lines of process 123. Other
    // processes may write to the same log meanwhile, and their lines are skipped.
    const std::string mine = " pid=" + std::to_string(GetCurrentProcessId()) + " ";
    Text words;
    size_t at = offset;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(at, end - at);
        // For a last line without a line feed end is the size of the data, so this steps past it
        // and ends the loop.
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find(mine) == std::string::npos)
            continue;
        const size_t severity = line.find(" sev=");
        // Searching from severity + 1 skips the blank in front of "sev=" and finds the one after
        // its value. In "pid=12 sev=2 cannot load" the message is thus "cannot load".
        const size_t text = severity == std::string::npos ? std::string::npos : line.find(' ', severity + 1);
        if (text == std::string::npos)
            continue;
        const std::string message = line.substr(text + 1);
        // The first call measures, the second converts. The length is passed explicitly, so no
        // terminator is counted, and an empty message gives size 0 and an empty text.
        const int size = MultiByteToWideChar(CP_UTF8, 0, message.data(), static_cast<int>(message.size()),
                                             nullptr, 0);
        Text wide(static_cast<size_t>(size), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, message.data(), static_cast<int>(message.size()), wide.data(), size);
        words += (words.empty() ? L"" : L" | ") + wide;
    }
    return words;
}

Text DiagnosticLogPath()
{
    // Called without a buffer to learn the size. A size of 0 or 1 leaves no room for a path beside
    // a terminator and counts as no log.
    const DWORD size = GetDiagnosticLogPath(nullptr, 0);
    if (size <= 1)
        return Text();
    std::vector<wchar_t> buffer(size + 1, L'\0');
    GetDiagnosticLogPath(buffer.data(), size + 1);
    return buffer.data();
}

// A missing file counts as 0 bytes, so when the log is created later all of it is new to
// LogWordsSince.
size_t FileSize(const Text& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return data.nFileSizeLow;
}

// Describes the signature in words and sets signedByTrusted only when the signature verifies and
// the signer is a trusted publisher. The words name the signer even if verification failed, so a
// file can be reported as changed after signing and still show a trusted publisher; callers must
// go by the flag.
Text SignatureWords(const Text& path, bool& signedByTrusted)
{
    const LONG verdict = ipc::IpcLoader::VerifySignature(path);
    const Text signer = ipc::IpcLoader::SignerName(path);
    signedByTrusted = verdict == 0 && ipc::IpcLoader::IsTrustedPublisher(signer);
    Text words;
    if (verdict == 0)
        words = L"signature valid";
    else if (static_cast<DWORD>(verdict) == static_cast<DWORD>(TRUST_E_NOSIGNATURE))
        words = L"not signed (" + Hex(static_cast<DWORD>(verdict)) + L")";
    else if (static_cast<DWORD>(verdict) == static_cast<DWORD>(TRUST_E_BAD_DIGEST))
        words = L"changed after signing (" + Hex(static_cast<DWORD>(verdict)) + L")";
    else
        words = L"signature rejected (" + Hex(static_cast<DWORD>(verdict)) + L")";
    if (!signer.empty())
        words += L", signer " + Quoted(signer) +
                 (ipc::IpcLoader::IsTrustedPublisher(signer) ? L" (a trusted publisher)" : L" (not a trusted publisher)");
    return words;
}

// The signature words are for the report alone; the verdict depends on whether the module's own
// loader accepts the file. The loader is handed back to the caller because CheckRoundTrips sends
// through its client.
Finding CheckIpcLibrary(const Suite& suite, std::unique_ptr<ipc::IpcLoader>& loader)
{
    Finding finding{L"IPC library", L"ok", L"", L""};
    const Text path = suite.IpcLibrary();
    Text words;
    if (Exists(path)) {
        bool trusted = false;
        words = SignatureWords(path, trusted);
    } else {
        words = L"not found";
    }
    // The module's own loader judges the file and logs why it refuses it.
    const Text logBefore = DiagnosticLogPath();
    // Must be measured before the loader is built, since the loader's constructor is what may
    // write the lines wanted here.
    const size_t offset = FileSize(logBefore);
    loader = std::make_unique<ipc::IpcLoader>(path);
    const Text logAfter = DiagnosticLogPath();
    // If the log's path changed in between, the old offset means nothing for the new file, so that
    // one is read from its start. The process filter in LogWordsSince still drops foreign lines.
    const Text log = LogWordsSince(logAfter, SamePath(logBefore, logAfter) ? offset : 0);
    finding.detail = path + L": " + words;
    if (loader->IsLoaded() && loader->GetClient() != nullptr) {
        finding.detail += L"; the module loads it";
    } else {
        finding.verdict = L"fail";
        finding.detail += L"; the module does not load it, every run goes local";
        if (!log.empty())
            finding.detail += L"; log: " + log;
        finding.action = L"install the suite's rly_ipc32.dll, signed by the suite's publisher, in modules\\common";
    }
    return finding;
}

// A missing agent is a failure, while one without a trusted signature is only a warning.
Finding CheckAgent(const Suite& suite)
{
    Finding finding{L"agent", L"ok", L"", L""};
    const Text path = suite.Agent();
    if (!Exists(path)) {
        finding.verdict = L"fail";
        finding.detail = L"not found: " + path + L"; the module cannot start the agent, every run goes local";
        finding.action = L"install Vigilo.exe in the suite's folder";
        return finding;
    }
    bool trusted = false;
    finding.detail = path + L": " + SignatureWords(path, trusted);
    if (!trusted) {
        finding.verdict = L"warn";
        finding.action = L"install the agent as the suite ships it, signed by the suite's publisher";
    }
    return finding;
}

// A connection to the pipe, or none; error says why.
win::UniqueHandle OpenChannel(const Text& pipe, DWORD& error)
{
    // Only a busy pipe is worth another try; any other error ends the loop at once. Each wait
    // lasts at most 500 ms, so ten attempts take about five seconds. The result of the wait is not
    // needed: another client may take the free instance first, and the next open tells.
    for (int attempt = 0; attempt < 10; ++attempt) {
        HANDLE handle = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            error = ERROR_SUCCESS;
            return win::UniqueHandle(handle);
        }
        error = GetLastError();
        if (error != ERROR_PIPE_BUSY)
            break;
        WaitNamedPipeW(pipe.c_str(), 500);
    }
    return win::UniqueHandle();
}

// What CheckChannelServer learned for CheckRoundTrips. Without served the agent is started for the
// test, and squatted forbids sending anything. An agent of another installation sets only served,
// so the requests are still tried.
struct ChannelServer {
    bool served = false;
    bool suiteAgent = false;
    bool squatted = false;
};

Text ProcessImage(DWORD processId)
{
    using QueryImage = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);
    static const win::SystemLibrary kernel(L"kernel32.dll");
    // Looked up at run time because Windows before Vista lacks this function, and a direct import
    // would keep the program from starting there. Without it the result is empty, as it is for a
    // process that cannot be opened.
    const auto query = kernel.Function<QueryImage>("QueryFullProcessImageNameW");
    win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process || query == nullptr)
        return Text();
    std::vector<wchar_t> image(32768, L'\0');
    // Goes in as the capacity in characters and comes back as the length without the terminator.
    DWORD size = static_cast<DWORD>(image.size());
    if (!query(process.get(), 0, image.data(), &size))
        return Text();
    return FullPath(Text(image.data(), size));
}

Finding CheckChannelServer(const Suite& suite, const Channel& channel, ChannelServer& server)
{
    Finding finding{L"channel", L"ok", L"", L""};
    if (!channel.valid) {
        finding.verdict = L"skip";
        finding.detail = L"no valid channel name";
        return finding;
    }
    const Text pipe = L"\\\\.\\pipe\\" + channel.name;
    DWORD error = 0;
    // Kept open until the function returns, because the server's process is asked for through this
    // handle. It is closed again before the round trips need the pipe.
    win::UniqueHandle connection = OpenChannel(pipe, error);
    if (!connection) {
        // No pipe is a normal state, as the module starts the agent on demand. Any other error
        // means something is there but out of reach, which is a warning.
        if (error == ERROR_FILE_NOT_FOUND) {
            finding.verdict = L"info";
            finding.detail = pipe + L": nobody serves it now; the module starts the agent for its first run";
        } else {
            finding.verdict = L"warn";
            finding.detail = pipe + L" cannot be opened (error " + std::to_wstring(error) + L")";
            finding.action = L"see which program holds the channel";
        }
        return finding;
    }
    server.served = true;
    using ServerProcessId = BOOL(WINAPI*)(HANDLE, PULONG);
    static const win::SystemLibrary kernel(L"kernel32.dll");
    const auto serverProcessId = kernel.Function<ServerProcessId>("GetNamedPipeServerProcessId");
    ULONG processId = 0;
    // Also looked up at run time. When the server cannot be identified, squatted stays false and
    // the round trips still go ahead.
    if (serverProcessId == nullptr || !serverProcessId(connection.get(), &processId)) {
        finding.verdict = L"info";
        finding.detail = pipe + L" is served; this Windows does not tell by whom";
        return finding;
    }
    const Text image = ProcessImage(processId);
    finding.detail = pipe + L" served by process " + std::to_wstring(processId) + L" " +
                     (image.empty() ? Text(L"(image unreadable)") : Quoted(image));
    bool trusted = false;
    if (!image.empty())
        finding.detail += L", " + SignatureWords(image, trusted);
    // The IPC client's own verdict on the server's program.
    const shared::AgentVerdict verdict = shared::JudgeAgentImage(image, FullPath(suite.Agent()));
    // If image is empty, find_last_of returns npos, npos + 1 is 0, and name is simply empty.
    const Text name = image.substr(image.find_last_of(L"\\/") + 1);
    if (verdict == shared::AgentVerdict::kSuiteAgent) {
        server.suiteAgent = true;
        finding.detail += L": the suite's agent";
    } else if (!image.empty() && SamePath(name, L"Vigilo.exe")) {
        finding.verdict = L"warn";
        finding.detail += Text(L": an agent of another installation, refused by the module (") +
                          shared::AgentVerdictText(verdict) + L")";
        finding.action = L"end that agent if this suite's own should serve the channel";
    } else {
        server.squatted = true;
        finding.verdict = L"fail";
        finding.detail += Text(L": not the agent (") + shared::AgentVerdictText(verdict) +
                          L"); the module sends it nothing and runs locally";
        finding.action = L"end that program (or give the suite another [ipc] ServiceChannelName)";
    }
    return finding;
}

// Only describes how the module would start the agent and starts nothing, which is why the verdict
// is "info" whatever it finds.
Finding CheckStartPath(const Suite& suite)
{
    Finding finding{L"agent start", L"info", L"", L""};
    const auto version = sys::QueryPlatformVersion();
    Text entry = suite.ownFolder ? Text(framework::AgentStartEntryName().c_str()) : Text(L"%pro1% (Vigilo.exe)");
    Text platform = version ? L"platform " + std::to_wstring(version->platformId) + L" version " +
                                  std::to_wstring(version->majorVersion)
                            : Text(L"platform version unknown");
    // Windows from 2000 up to, but not including, Vista uses the Run-key entry; all others take
    // the scheduled-task branch. The "runas" verb is named only from Vista on.
    if (sys::IsWindows2000OrLater() && !sys::IsWindowsVistaOrLater()) {
        const Text command = static_cast<const wchar_t*>(config::ReadRunEntry(entry.c_str()));
        finding.detail = platform + L": the Run-key entry " + Quoted(entry) +
                         (command.empty() ? Text(L" (not registered)") : L" -> " + Quoted(command)) +
                         L", then the program file " + suite.Agent();
    } else {
        finding.detail = platform + L": the scheduled task " + Quoted(entry) +
                         L" (schtasks /RUN), then the program file " + suite.Agent() +
                         (sys::IsWindowsVistaOrLater() ? L" with the \"runas\" verb" : L"");
    }
    return finding;
}

// One request and its outcome. The first four fields are set by the caller, the rest by Send. Each
// Exchange is used by one thread at a time, so there is no lock.
struct Exchange {
    IRelayClient* client = nullptr;
    Text target;
    unsigned int kind = 0;
    int32_t waitMs = 0;
    bool answered = false;
    DWORD error = 0;
    double ms = 0.0;
    ipc::ModuleReply reply;
};

// Milliseconds on the performance counter; only differences between two calls mean anything. At
// 10,000,000 ticks per second, 25,000 ticks are 2.5 ms.
double Now()
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// One request as the module sends it: its JSON in UTF-8, a reply of at most
// 4,096 characters.
void Send(Exchange& exchange)
{
    ipc::ModuleMessage message;
    message.moduleIdentificator = kModuleIdentifier;
    message.moduleRequest = exchange.kind;
    const KxOSAL::KxString json = ipc::BuildModuleRequest(message);
    KxOSAL::KxAString bytes(static_cast<const wchar_t*>(json), KxOSAL::CodepageUTF8);
    std::vector<wchar_t> reply(kReplyChars + 1, L'\0');
    // In bytes, and used both ways: the buffer's capacity going in, the size of the reply coming
    // out.
    uint32_t replySize = kReplyChars * sizeof(wchar_t);
    const char* data = static_cast<const char*>(bytes);
    const double start = Now();
    exchange.answered = exchange.client->SendRequest(exchange.target.c_str(), data ? data : "",
                                                     static_cast<uint32_t>(bytes.GetLength()), reply.data(),
                                                     &replySize, exchange.waitMs);
    // Read before Now is called again, since a later system call could overwrite the thread's last
    // error.
    exchange.error = exchange.answered ? 0 : GetLastError();
    exchange.ms = Now() - start;
    if (exchange.answered) {
        // Turns the byte count into a character index: 10 bytes put the terminator at index 5. The
        // clamp to 8192 bytes gives index 4096 at most, which is the extra last element of the
        // buffer.
        reply[std::min<uint32_t>(replySize, kReplyChars * sizeof(wchar_t)) / 2] = L'\0';
        exchange.reply = ipc::ParseModuleReply(KxOSAL::KxString(reply.data()));
    }
}

// Asks without taking a connection. A timeout also proves that the pipe exists, so only "file not
// found" counts as absent. The 0 selects the pipe's own default wait, so the call can block while
// all instances are busy.
bool ChannelExists(const Text& pipe)
{
    return WaitNamedPipeW(pipe.c_str(), 0) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

// The agent started from its program file, as the module does when nothing
// serves the channel; ended again afterwards.
struct StartedAgent {
    win::UniqueHandle process;
    ~StartedAgent()
    {
        // Ends only the process this object created; an agent that was already serving is never
        // touched. Termination is asynchronous, hence the wait of up to five seconds for the
        // process to be gone.
        if (process) {
            TerminateProcess(process.get(), 0);
            WaitForSingleObject(process.get(), 5000);
        }
    }
    bool Start(const Suite& suite, const Text& pipe)
    {
        // A local string, because CreateProcessW may write to its command line. The quotes keep a
        // folder with blanks in one argument.
        Text command = Quoted(suite.Agent());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!CreateProcessW(suite.Agent().c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                            nullptr, suite.folder.c_str(), &startup, &started))
            return false;
        // Taken over at once, so that the destructor ends the process even when it never opens the
        // pipe.
        process.reset(started.hProcess);
        const win::UniqueHandle mainThread(started.hThread);  // not needed
        // At most 15000 / 100 = 150 rounds. The wait on the process doubles as the pause between
        // polls and ends early if the agent exits, so a crash at start is reported without sitting
        // out the whole time.
        for (DWORD waited = 0; waited < kAgentReadyMs; waited += 100) {
            if (ChannelExists(pipe))
                return true;
            if (WaitForSingleObject(process.get(), 100) == WAIT_OBJECT_0)
                return false;
        }
        return false;
    }
};

void CheckRoundTrips(const Suite& suite, const Channel& channel, const ChannelServer& server,
                     ipc::IpcLoader* loader, std::vector<Finding>& findings)
{
    Finding check{L"check", L"ok", L"", L""};
    Finding progress{L"progress query", L"ok", L"", L""};
    // Puts both findings in the list with the same reason, so that the report has the same checks
    // on every path.
    auto skip = [&](const Text& why) {
        check.verdict = progress.verdict = L"skip";
        check.detail = progress.detail = why;
        findings.push_back(check);
        findings.push_back(progress);
    };
    // The client is taken from the loader's object, so the caller must keep the loader alive for
    // as long as this function runs.
    IRelayClient* client = loader && loader->IsLoaded() ? loader->GetClient() : nullptr;
    if (client == nullptr)
        return skip(L"the IPC library is not loaded");
    if (!channel.valid)
        return skip(L"no valid channel name");
    if (server.squatted)
        return skip(L"the channel is held by another program");
    const Text pipe = L"\\\\.\\pipe\\" + channel.name;
    // Declared at function level so that a started agent keeps serving until both exchanges are
    // done, and is ended on every return after this point.
    StartedAgent agent;
    Text startedNote;
    if (!server.served) {
        if (!Exists(suite.Agent()))
            return skip(L"nobody serves the channel and there is no agent to start");
        if (!agent.Start(suite, pipe)) {
            check.verdict = progress.verdict = L"fail";
            check.detail = progress.detail = L"the agent started from " + suite.Agent() + L" did not serve " + pipe;
            check.action = L"start Vigilo.exe by hand and read what it prints";
            findings.push_back(check);
            findings.push_back(progress);
            return;
        }
        startedNote = L" (agent started for this check and ended after it)";
    }

    Exchange run;
    run.client = client;
    run.target = L".\\" + channel.name;
    run.kind = ipc::kRequestCheck;
    run.waitMs = kCheckWaitMs;
    // Copied before the check is sent, so it inherits the client and the target but no results.
    Exchange query = run;
    query.kind = ipc::kRequestProgress;
    query.waitMs = kQueryWaitMs;
    win::Thread thread;
    try {
        // The thread works on run by reference, so run may be neither read nor destroyed until the
        // thread is joined.
        thread = win::Thread([&run] { Send(run); });
    } catch (const std::system_error&) {
        win::LogCaught(L"modhost --diagnose: the check's thread");  // both are sent in turn
    }
    if (!thread.joinable()) {
        // Without a thread the two go one after the other. The progress query then no longer meets
        // a running check, but both requests are still tested.
        Send(run);
        Send(query);
    } else {
        // The progress query while the check is in flight, as the module's poller asks.
        Sleep(300);
        Send(query);
        // Can last up to the check's own limit of two minutes. From here on run's results may be
        // read.
        thread.join();
    }
    // Judges the exchange and not its content: any answer keeps "ok", whatever level it reports.
    // Without an answer the prepared text, built from an empty reply, is ignored.
    auto judge = [](Finding& finding, const Exchange& exchange, const Text& answer) {
        if (exchange.answered) {
            finding.detail = L"answered in " + Milliseconds(exchange.ms) + L": " + answer;
        } else {
            finding.verdict = L"fail";
            finding.detail = L"no answer after " + Milliseconds(exchange.ms) + L" (error " +
                             std::to_wstring(exchange.error) + L")";
            finding.action = L"see the agent's request log and the diagnostic log";
        }
    };
    wchar_t level[32];
    // Drops needless decimals: 50.0 prints as 50 and 12.5 stays 12.5. The buffer is used again for
    // the progress query once this value has been copied into the finding.
    std::swprintf(level, 32, L"%g", run.reply.resultLevel);
    judge(check, run, L"result level " + Text(level) + L", " + Quoted(run.reply.resultText) + startedNote);
    std::swprintf(level, 32, L"%g", query.reply.resultLevel);
    judge(progress, query, Text(level) + L" %");
    findings.push_back(check);
    findings.push_back(progress);
}

}  // namespace

std::wstring JsonString(const std::wstring& text)
{
    // Sized to exactly what writeQuoted will produce, so both calls must be given the same text
    // and length.
    std::wstring out(json::text::quotedLength(text.data(), text.size()), L'\0');
    json::text::writeQuoted(out.data(), text.data(), text.size());
    return out;
}

void WriteUtf8(const std::wstring& text)
{
    // The length is passed instead of -1, so no terminator is counted or written, and an empty
    // text writes nothing.
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                        nullptr);
    std::fflush(stdout);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

int Diagnose(const std::wstring& suiteFolder, bool json)
{
    Suite suite;
    const Text own = OwnFolder();
    // An empty argument means the folder of this program. A given one is normalised first, so that
    // naming the own folder in another spelling still counts as the own folder.
    suite.folder = suiteFolder.empty() ? own : FullPath(suiteFolder);
    suite.ownFolder = SamePath(suite.folder, own);

    std::vector<Finding> findings;
    Channel channel;
    ChannelServer server;
    // Lives here and not in its check, because the client used by the round trips at the end
    // belongs to it.
    std::unique_ptr<ipc::IpcLoader> loader;
    findings.push_back(CheckLayout(suite));
    findings.push_back(CheckInstallCfg(suite, channel));
    findings.push_back(CheckProductCfg(suite));
    findings.push_back(CheckTexts(suite));
    findings.push_back(CheckIpcLibrary(suite, loader));
    findings.push_back(CheckAgent(suite));
    findings.push_back(CheckChannelServer(suite, channel, server));
    findings.push_back(CheckStartPath(suite));
    CheckRoundTrips(suite, channel, server, loader.get(), findings);

    bool sound = true;
    // Warnings, skipped checks and infos leave the result sound. A skipped round trip therefore
    // does not fail by itself.
    for (const Finding& finding : findings)
        sound = sound && finding.verdict != L"fail";

    Text out;
    if (json) {
        out = L"{\"suite\":" + JsonString(suite.folder) + L",\"ok\":" + (sound ? L"true" : L"false") +
              L",\"checks\":[";
        for (size_t i = 0; i < findings.size(); ++i) {
            // The four texts go through JsonString because paths bring backslashes and signer
            // names or replies may bring quotes.
            const Finding& f = findings[i];
            out += (i ? L"," : L"") + Text(L"{\"check\":") + JsonString(f.check) + L",\"verdict\":" +
                   JsonString(f.verdict) + L",\"detail\":" + JsonString(f.detail) + L",\"action\":" +
                   JsonString(f.action) + L"}";
        }
        out += L"]}\n";
    } else {
        out = L"Suite " + suite.folder + L"\n";
        for (const Finding& f : findings) {
            // A copy is put in capitals so that problems stand out in the text report; the JSON
            // output keeps the lower-case words.
            Text verdict = f.verdict;
            if (verdict == L"fail" || verdict == L"warn")
                CharUpperBuffW(verdict.data(), static_cast<DWORD>(verdict.size()));
            wchar_t head[64];
            // Pads to fixed columns. The longest label, "progress query:", fills its 15 characters
            // exactly, and the whole head takes 22 of the 64.
            std::swprintf(head, 64, L"%-5ls %-15ls ", verdict.c_str(), (f.check + L":").c_str());
            out += head + f.detail + (f.action.empty() ? L"" : L" -> " + f.action) + L"\n";
        }
        out += sound ? L"Everything the module needs holds.\n" : L"The module will not work as installed: see FAIL above.\n";
    }
    WriteUtf8(out);
    return sound ? 0 : 1;
}

}  // namespace modhost
