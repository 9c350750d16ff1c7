#include "Target.h"

#include <windows.h>

#include "RelayIpc.h"
#include "win/Files.h"

namespace rly {
namespace {

// Folder part of a path, with its trailing backslash; empty at the root.
std::wstring ParentFolder(const std::wstring& folder)
{
    if (folder.size() < 2)
        return std::wstring();
    size_t cut = folder.find_last_of(L"\\/", folder.size() - 2);
    if (cut == std::wstring::npos)
        return std::wstring();
    return folder.substr(0, cut + 1);
}

std::wstring FolderOfModule(HMODULE module)
{
    std::wstring path(32780, L'\0');
    DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size())
        return std::wstring();
    path.resize(length);
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

HMODULE ThisModule()
{
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<const void*>(&ThisModule), &info, sizeof info) == 0)
        return nullptr;
    return static_cast<HMODULE>(info.AllocationBase);
}

bool IsFile(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA& data)
{
    return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
           !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

constexpr DWORD kRecheckMs = 1000;

// What the last look at install.cfg found.
class ChannelCache {
public:
    ChannelCache() { InitializeCriticalSection(&lock_); }
    ~ChannelCache() { DeleteCriticalSection(&lock_); }
    ChannelCache(const ChannelCache&) = delete;
    ChannelCache& operator=(const ChannelCache&) = delete;

    std::wstring Get()
    {
        EnterCriticalSection(&lock_);
        try {
            const DWORD now = GetTickCount();
            if (!known_ || now - checkedAt_ >= kRecheckMs) {
                Refresh();
                checkedAt_ = now;
                known_ = true;
            }
            std::wstring value = channel_;
            LeaveCriticalSection(&lock_);
            return value;
        } catch (...) {
            LeaveCriticalSection(&lock_);
            throw;
        }
    }

private:
    void Refresh()
    {
        if (folders_.empty())
            folders_ = InstallCfgFolders();
        for (const auto& folder : folders_) {
            if (folder.empty())
                continue;
            const std::wstring file = folder + L"install.cfg";
            WIN32_FILE_ATTRIBUTE_DATA data{};
            if (!IsFile(file, data))
                continue;
            // The first file found decides, as it does for the suite's modules.
            if (file != file_ || CompareFileTime(&data.ftLastWriteTime, &written_) != 0 ||
                data.nFileSizeLow != size_) {
                channel_ = config::ConfiguredChannel(file);
                // A file written within the clock's last ticks may be written
                // again without its time changing: it is read again next time.
                file_ = win::RecentlyWritten(data.ftLastWriteTime) ? std::wstring() : file;
                written_ = data.ftLastWriteTime;
                size_ = data.nFileSizeLow;
            }
            return;
        }
        file_.clear();
        channel_ = config::kDefaultServiceChannel;
    }

    CRITICAL_SECTION lock_;
    bool known_ = false;
    DWORD checkedAt_ = 0;
    std::vector<std::wstring> folders_;
    std::wstring file_;
    FILETIME written_{};
    DWORD size_ = 0;
    std::wstring channel_;
};

ChannelCache g_channel;

}  // namespace

bool IsValidChannelName(const std::wstring& name)
{
    return config::IsPlainChannelName(name);
}

std::wstring LocalPipePath(const std::wstring& channel)
{
    return L"\\\\.\\pipe\\" + channel;
}

std::optional<std::wstring> ResolveTarget(const std::wstring& target, const std::wstring& suiteChannel,
                                          const std::vector<std::wstring>& localNames)
{
    config::ChannelTarget resolved = config::ResolveChannelTarget(target, suiteChannel, localNames);
    if (!resolved.valid)
        return std::nullopt;
    return resolved.pipe;
}

std::optional<std::wstring> ResolveClientTarget(const std::wstring& target)
{
    // A target that names its channel needs no install.cfg.
    if (auto pipe = ResolveTarget(target, std::wstring(), LocalHostNames()))
        return pipe;
    return ResolveTarget(target, SuiteChannelName(), LocalHostNames());
}

std::wstring ChannelFromInstallCfg(const std::vector<std::wstring>& candidateFolders)
{
    for (const auto& folder : candidateFolders) {
        if (folder.empty())
            continue;
        const std::wstring file = folder + L"install.cfg";
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (IsFile(file, data))
            return config::ConfiguredChannel(file);
    }
    return config::kDefaultServiceChannel;
}

std::vector<std::wstring> InstallCfgFolders()
{
    HMODULE self = ThisModule();
    std::wstring own = self ? FolderOfModule(self) : std::wstring();
    std::wstring parent = ParentFolder(own);
    return {FolderOfModule(nullptr), own, parent, ParentFolder(parent)};
}

std::wstring SuiteChannelName()
{
    return g_channel.Get();
}

}  // namespace rly
