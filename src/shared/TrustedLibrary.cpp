#include "shared/TrustedLibrary.h"

#include <cstddef>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/TrustedFile.h"
#include "win/DiagnosticLog.h"
#include "win/SystemLibrary.h"
#include "win/Thread.h"
#include "win/Unique.h"

namespace shared {
namespace {

// ---- The verified file as the loader lays it out -------------------------

constexpr ULONGLONG kMaxImageFile = 64ull * 1024 * 1024;

bool ReadAt(HANDLE file, ULONGLONG offset, void* into, DWORD size)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(file, into, size, &got, &at) && got == size;
}

template <class T>
const T* At(const std::vector<BYTE>& image, size_t offset)
{
    if (offset > image.size() || image.size() - offset < sizeof(T))
        return nullptr;
    return reinterpret_cast<const T*>(image.data() + offset);
}

const IMAGE_NT_HEADERS32* NtHeaders(const std::vector<BYTE>& image)
{
    const auto* dos = At<IMAGE_DOS_HEADER>(image, 0);
    if (dos == nullptr || dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0)
        return nullptr;
    const auto* nt = At<IMAGE_NT_HEADERS32>(image, static_cast<size_t>(dos->e_lfanew));
    if (nt == nullptr || nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        return nullptr;
    return nt;
}

struct Range {
    size_t from;
    size_t size;
};

struct Section {
    Range range;
    bool writable;
};

// The file laid out at base: what the mapping must hold, the ranges to
// compare, and the ranges the loader writes (taken from the mapping).
struct ExpectedImage {
    std::vector<BYTE> bytes;
    size_t headerSize = 0;
    std::vector<Section> sections;
    std::vector<Range> loaderWritten;
};

bool Relocate(ExpectedImage& expected, const IMAGE_NT_HEADERS32& nt, DWORD delta)
{
    if (delta == 0)
        return true;
    const IMAGE_DATA_DIRECTORY& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
    if ((nt.FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) || dir.Size == 0)
        return false;
    std::vector<BYTE>& image = expected.bytes;
    size_t offset = dir.VirtualAddress;
    const size_t end = static_cast<size_t>(dir.VirtualAddress) + dir.Size;
    if (end > image.size())
        return false;
    while (offset + sizeof(IMAGE_BASE_RELOCATION) <= end) {
        const auto* block = At<IMAGE_BASE_RELOCATION>(image, offset);
        if (block == nullptr || block->SizeOfBlock < sizeof(IMAGE_BASE_RELOCATION) || offset + block->SizeOfBlock > end)
            return false;
        const DWORD page = block->VirtualAddress;
        const size_t count = (block->SizeOfBlock - sizeof(IMAGE_BASE_RELOCATION)) / sizeof(WORD);
        const auto* entries = reinterpret_cast<const WORD*>(image.data() + offset + sizeof(IMAGE_BASE_RELOCATION));
        for (size_t i = 0; i < count; ++i) {
            const int type = entries[i] >> 12;
            const size_t at = static_cast<size_t>(page) + (entries[i] & 0x0FFF);
            if (type == IMAGE_REL_BASED_ABSOLUTE)
                continue;
            if (type != IMAGE_REL_BASED_HIGHLOW || at + sizeof(DWORD) > image.size())
                return false;
            DWORD value;
            std::memcpy(&value, image.data() + at, sizeof value);
            value += delta;
            std::memcpy(image.data() + at, &value, sizeof value);
        }
        offset += block->SizeOfBlock;
    }
    return true;
}

// The import slots the loader fills. Bound imports (slots the loader may
// leave as the file has them) and imports named only through their slots
// are refused: the library is built with neither.
bool ImportSlots(ExpectedImage& expected, const IMAGE_NT_HEADERS32& nt)
{
    const IMAGE_DATA_DIRECTORY& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.Size == 0)
        return true;
    if (nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT].Size != 0)
        return false;
    const std::vector<BYTE>& image = expected.bytes;
    for (size_t offset = dir.VirtualAddress;; offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* entry = At<IMAGE_IMPORT_DESCRIPTOR>(image, offset);
        if (entry == nullptr)
            return false;
        if (entry->Name == 0 && entry->FirstThunk == 0)
            return true;
        if (entry->OriginalFirstThunk == 0 || entry->TimeDateStamp != 0)
            return false;
        size_t names = entry->OriginalFirstThunk;
        size_t count = 0;
        for (;; names += sizeof(DWORD), ++count) {
            const auto* name = At<DWORD>(image, names);
            if (name == nullptr)
                return false;
            if (*name == 0)
                break;
        }
        if (At<DWORD>(image, entry->FirstThunk + count * sizeof(DWORD)) == nullptr && count > 0)
            return false;
        expected.loaderWritten.push_back({entry->FirstThunk, count * sizeof(DWORD)});
    }
}

// A field that holds an address inside the image; the slot it names.
bool SlotNamedBy(const std::vector<BYTE>& image, size_t field, DWORD base, Range& slot)
{
    const auto* address = At<DWORD>(image, field);
    if (address == nullptr || *address == 0)
        return false;
    if (*address < base || *address - base + sizeof(DWORD) > image.size())
        return false;
    slot = {*address - base, sizeof(DWORD)};
    return true;
}

bool BuildExpected(HANDLE file, DWORD base, ExpectedImage& expected)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || static_cast<ULONGLONG>(size.QuadPart) > kMaxImageFile)
        return false;
    std::vector<BYTE> raw(static_cast<size_t>(size.QuadPart));
    if (!ReadAt(file, 0, raw.data(), static_cast<DWORD>(raw.size())))
        return false;
    const IMAGE_NT_HEADERS32* fileNt = NtHeaders(raw);
    if (fileNt == nullptr)
        return false;
    const IMAGE_OPTIONAL_HEADER32& optional = fileNt->OptionalHeader;
    if (optional.SizeOfImage == 0 || optional.SizeOfImage > kMaxImageFile || optional.SizeOfHeaders == 0 ||
        optional.SizeOfHeaders > raw.size() || optional.SizeOfHeaders > optional.SizeOfImage)
        return false;

    expected.bytes.assign(optional.SizeOfImage, 0);
    expected.headerSize = optional.SizeOfHeaders;
    std::memcpy(expected.bytes.data(), raw.data(), optional.SizeOfHeaders);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(raw.data());
    const size_t sectionTable = static_cast<size_t>(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                                fileNt->FileHeader.SizeOfOptionalHeader;
    for (WORD i = 0; i < fileNt->FileHeader.NumberOfSections; ++i) {
        const auto* section = At<IMAGE_SECTION_HEADER>(raw, sectionTable + i * sizeof(IMAGE_SECTION_HEADER));
        if (section == nullptr || sectionTable + (i + 1) * sizeof(IMAGE_SECTION_HEADER) > optional.SizeOfHeaders)
            return false;
        const size_t extent = section->Misc.VirtualSize != 0 ? section->Misc.VirtualSize : section->SizeOfRawData;
        if (section->VirtualAddress > expected.bytes.size() || expected.bytes.size() - section->VirtualAddress < extent)
            return false;
        const size_t fromFile = section->SizeOfRawData < extent ? section->SizeOfRawData : extent;
        if (fromFile > 0) {
            if (section->PointerToRawData > raw.size() || raw.size() - section->PointerToRawData < fromFile)
                return false;
            std::memcpy(expected.bytes.data() + section->VirtualAddress, raw.data() + section->PointerToRawData,
                        fromFile);
        }
        if (extent > 0)
            expected.sections.push_back(
                {{section->VirtualAddress, extent}, (section->Characteristics & IMAGE_SCN_MEM_WRITE) != 0});
    }

    // From here on the layout is read from the laid-out copy.
    const IMAGE_NT_HEADERS32 nt = *NtHeaders(expected.bytes);
    if (!Relocate(expected, nt, base - nt.OptionalHeader.ImageBase))
        return false;
    const size_t imageBaseField = static_cast<size_t>(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                                  offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase);
    expected.loaderWritten.push_back({imageBaseField, sizeof(DWORD)});
    if (!ImportSlots(expected, nt))
        return false;
    Range slot{};
    const IMAGE_DATA_DIRECTORY& tls = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (tls.Size != 0 && SlotNamedBy(expected.bytes, tls.VirtualAddress + offsetof(IMAGE_TLS_DIRECTORY32, AddressOfIndex),
                                     base, slot))
        expected.loaderWritten.push_back(slot);
    const IMAGE_DATA_DIRECTORY& config = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
    if (config.Size != 0) {
        const auto* declared = At<DWORD>(expected.bytes, config.VirtualAddress);
        const DWORD length = declared ? *declared : 0;
        // The security cookie, then the two guard-check pointers of newer
        // layouts (offsets 72 and 76 of the 32-bit directory).
        for (size_t field : {size_t(offsetof(IMAGE_LOAD_CONFIG_DIRECTORY32, SecurityCookie)), size_t(72), size_t(76)}) {
            if (field + sizeof(DWORD) <= length && SlotNamedBy(expected.bytes, config.VirtualAddress + field, base, slot))
                expected.loaderWritten.push_back(slot);
        }
    }
    return true;
}

bool Readable(const BYTE* from, size_t size)
{
    const BYTE* end = from + size;
    while (from < end) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(from, &info, sizeof info) == 0 || info.State != MEM_COMMIT ||
            (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0 || info.Protect == 0)
            return false;
        from = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

// ---- Disarming a mapping that is not the verified file --------------------

void Overwrite(BYTE* at, const void* bytes, size_t size)
{
    DWORD old = 0;
    if (!VirtualProtect(at, size, PAGE_EXECUTE_READWRITE, &old))
        return;
    std::memcpy(at, bytes, size);
    VirtualProtect(at, size, old, &old);
    // No instruction-cache flush: x86 keeps it coherent with such writes.
}

// Its entry point returns FALSE at once (the load fails) and it has no TLS
// callbacks left, so none of its code runs.
void Disarm(BYTE* base, size_t size)
{
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (size < sizeof(IMAGE_DOS_HEADER) || dos->e_lfanew < 0 ||
        static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > size)
        return;
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const DWORD entry = nt->OptionalHeader.AddressOfEntryPoint;
    if (entry != 0 && entry + 8 <= size) {
        static const BYTE kReturnFalse[] = {0x31, 0xC0, 0xC2, 0x0C, 0x00};  // xor eax,eax; ret 12
        Overwrite(base + entry, kReturnFalse, sizeof kReturnFalse);
    }
    const IMAGE_DATA_DIRECTORY& tls = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (tls.Size != 0 && tls.VirtualAddress + sizeof(IMAGE_TLS_DIRECTORY32) <= size) {
        auto* directory = reinterpret_cast<IMAGE_TLS_DIRECTORY32*>(base + tls.VirtualAddress);
        const DWORD callbacks = directory->AddressOfCallBacks;
        const DWORD none = 0;
        if (callbacks >= reinterpret_cast<DWORD>(base) && callbacks - reinterpret_cast<DWORD>(base) + 4 <= size)
            Overwrite(reinterpret_cast<BYTE*>(callbacks), &none, sizeof none);
        Overwrite(reinterpret_cast<BYTE*>(&directory->AddressOfCallBacks), &none, sizeof none);
    }
    // With the header's TLS entry gone no loader looks for callbacks at all.
    IMAGE_DATA_DIRECTORY empty{};
    Overwrite(reinterpret_cast<BYTE*>(&nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS]), &empty,
              sizeof empty);
}

// ---- The load notification -------------------------------------------------

struct CountedText {
    USHORT length;
    USHORT maximumLength;
    const wchar_t* buffer;
};
struct LoadNotice {
    ULONG flags;
    const CountedText* fullName;
    const CountedText* baseName;
    void* base;
    ULONG size;
};
constexpr ULONG kNoticeLoaded = 1;
using NoticeFn = VOID(CALLBACK*)(ULONG, const LoadNotice*, void*);
using RegisterFn = LONG(NTAPI*)(ULONG, NoticeFn, void*, void**);
using UnregisterFn = LONG(NTAPI*)(void*);

// What one load on one thread expects to be mapped.
struct Expectation {
    DWORD thread = 0;
    std::wstring name;  // the file name of the path, lower case
    HANDLE file = nullptr;
    bool seen = false;
    bool matched = false;
};

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

VOID CALLBACK OnLoad(ULONG reason, const LoadNotice* notice, void* context)
{
    auto* expected = static_cast<Expectation*>(context);
    // Runs under the system's loader lock for every load in the process:
    // only the expected file, on the thread loading it.
    if (reason != kNoticeLoaded || notice == nullptr || GetCurrentThreadId() != expected->thread || expected->seen)
        return;
    if (notice->baseName == nullptr || notice->baseName->buffer == nullptr)
        return;
    try {
        if (Lower(std::wstring(notice->baseName->buffer, notice->baseName->length / sizeof(wchar_t))) != expected->name)
            return;
        expected->seen = true;
        expected->matched = MappingMatchesFile(expected->file, notice->base, true);
    } catch (...) {
        // Not logged: this runs under the loader lock. The load is refused.
        expected->seen = true;
        expected->matched = false;
    }
    if (!expected->matched)
        Disarm(static_cast<BYTE*>(notice->base), notice->size);
}

struct LoadNotices {
    RegisterFn registerFn = nullptr;
    UnregisterFn unregisterFn = nullptr;
};

// The system's load notices; none before Vista.
const LoadNotices& Notices()
{
    static const LoadNotices notices = [] {
        LoadNotices found;
        if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
            found.registerFn = win::Export<RegisterFn>(ntdll, "LdrRegisterDllNotification");
            found.unregisterFn = win::Export<UnregisterFn>(ntdll, "LdrUnregisterDllNotification");
        }
        if (!found.registerFn || !found.unregisterFn)
            found = LoadNotices();
        return found;
    }();
    return notices;
}

// The notice for one load, watched on the loading thread.
class LoadWatch {
public:
    explicit LoadWatch(Expectation& expected)
    {
        if (Notices().registerFn && Notices().registerFn(0, OnLoad, &expected, &cookie_) != 0)
            cookie_ = nullptr;
    }
    ~LoadWatch()
    {
        if (cookie_)
            Notices().unregisterFn(cookie_);
    }
    LoadWatch(const LoadWatch&) = delete;
    LoadWatch& operator=(const LoadWatch&) = delete;

private:
    void* cookie_ = nullptr;
};

// The folders above a file, each held open without delete sharing, so that
// (where the system enforces it) none of them can be renamed while held.
class PinnedFolders {
public:
    explicit PinnedFolders(const std::wstring& path)
    {
        size_t cut = path.find_last_of(L"\\/");
        while (cut != std::wstring::npos && cut > 0) {
            const std::wstring folder = path.substr(0, cut);
            // "C:" is the drive, not a folder of ours; a share's root fails to open.
            if (folder.size() <= 2)
                break;
            win::UniqueHandle held(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            if (held)
                folders_.push_back(std::move(held));
            cut = path.find_last_of(L"\\/", cut - 1);
        }
    }

private:
    std::vector<win::UniqueHandle> folders_;
};

// ---- Verdicts held for the process ----------------------------------------

struct HeldVerdict {
    FileIdentity identity;
    win::UniqueHandle holder;  // denies writing while any caller holds the verdict
    long holds = 0;
    // The mapping a load of this file compared, kept mapped by a reference
    // of its own while mappedHolds of the holds have it loaded.
    HMODULE mapped = nullptr;
    win::UniqueModule mappedReference;
    long mappedHolds = 0;
};

using ModuleHandleExFn = BOOL(WINAPI*)(DWORD, LPCWSTR, HMODULE*);

// One more reference of the image at base (none before XP: nothing is kept).
win::UniqueModule ReferenceOf(HMODULE base)
{
    static const auto handleEx = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return kernel ? win::Export<ModuleHandleExFn>(kernel, "GetModuleHandleExW") : nullptr;
    }();
    HMODULE reference = nullptr;
    if (handleEx == nullptr ||
        !handleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(base), &reference) ||
        reference != base)
        return win::UniqueModule();
    return win::UniqueModule(reference);
}

class Verdicts {
public:
    Verdicts() = default;
    Verdicts(const Verdicts&) = delete;
    Verdicts& operator=(const Verdicts&) = delete;

    // A held verdict for the file, with one more hold; null when none.
    HeldVerdict* Find(const FileIdentity& identity)
    {
        std::lock_guard<win::Lock> hold(lock_);
        for (const auto& entry : entries_)
            if (entry->identity == identity) {
                ++entry->holds;
                ++counts_.verdictsReused;
                return entry.get();
            }
        return nullptr;
    }

    // Keeps holder for a newly verified file; returns the entry with one hold.
    HeldVerdict* Add(const FileIdentity& identity, win::UniqueHandle holder)
    {
        std::lock_guard<win::Lock> hold(lock_);
        HeldVerdict* result = nullptr;
        try {
            for (const auto& entry : entries_)
                if (entry->identity == identity)
                    result = entry.get();
            if (result == nullptr) {
                auto added = std::make_unique<HeldVerdict>();
                added->identity = identity;
                added->holder = std::move(holder);
                entries_.push_back(std::move(added));
                result = entries_.back().get();
            }
            ++result->holds;
        } catch (...) {
            win::LogCaught(L"Trusted load: keeping a verdict");
            result = nullptr;
        }
        return result;
    }

    // The load got back the mapping another load of this file compared and
    // that stayed mapped since: one more hold of it, and no comparison.
    bool ReuseMapping(HeldVerdict* entry, HMODULE module)
    {
        std::lock_guard<win::Lock> hold(lock_);
        if (entry->mappedHolds == 0 || entry->mapped != module)
            return false;
        ++entry->mappedHolds;
        ++counts_.mappingsReused;
        return true;
    }

    // The load compared module with the file: kept for the next load of the
    // file, unless another mapping of it is kept already.
    bool KeepMapping(HeldVerdict* entry, HMODULE module)
    {
        // Taken and, when not kept, given back outside the lock.
        win::UniqueModule reference(ReferenceOf(module));
        if (!reference)
            return false;
        std::lock_guard<win::Lock> hold(lock_);
        if (entry->mappedHolds == 0) {
            entry->mapped = module;
            entry->mappedReference = std::move(reference);
            entry->mappedHolds = 1;
            return true;
        }
        if (entry->mapped != module)
            return false;
        ++entry->mappedHolds;
        return true;
    }

    void Release(HeldVerdict* entry, bool mapping)
    {
        // The last hold of the mapping lets it go, outside the lock: it may
        // be unloaded, and a new mapping is compared again.
        win::UniqueModule unmapped;
        std::lock_guard<win::Lock> hold(lock_);
        if (mapping && --entry->mappedHolds == 0) {
            unmapped = std::move(entry->mappedReference);
            entry->mapped = nullptr;
        }
        if (--entry->holds == 0) {
            for (size_t i = 0; i < entries_.size(); ++i)
                if (entries_[i].get() == entry) {
                    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
        }
    }

    void Count(long TrustedLoadCounts::*which)
    {
        std::lock_guard<win::Lock> hold(lock_);
        ++(counts_.*which);
    }

    TrustedLoadCounts Counts()
    {
        std::lock_guard<win::Lock> hold(lock_);
        return counts_;
    }

private:
    win::Lock lock_;
    std::vector<std::unique_ptr<HeldVerdict>> entries_;
    TrustedLoadCounts counts_;
};

Verdicts g_verdicts;

std::wstring FileNameOf(const std::wstring& path)
{
    const size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

}  // namespace

bool MappingMatchesFile(HANDLE file, const void* base, bool writtenToo)
{
    if (file == nullptr || file == INVALID_HANDLE_VALUE || base == nullptr)
        return false;
    ExpectedImage expected;
    if (!BuildExpected(file, static_cast<DWORD>(reinterpret_cast<uintptr_t>(base)), expected))
        return false;
    const BYTE* mapped = static_cast<const BYTE*>(base);
    // The mapping's own values where the loader writes.
    for (const Range& range : expected.loaderWritten) {
        if (range.from + range.size > expected.bytes.size() || !Readable(mapped + range.from, range.size))
            return false;
        std::memcpy(expected.bytes.data() + range.from, mapped + range.from, range.size);
    }
    if (!Readable(mapped, expected.headerSize) || std::memcmp(mapped, expected.bytes.data(), expected.headerSize) != 0)
        return false;
    for (const Section& section : expected.sections) {
        if (section.writable && !writtenToo)
            continue;
        if (!Readable(mapped + section.range.from, section.range.size) ||
            std::memcmp(mapped + section.range.from, expected.bytes.data() + section.range.from, section.range.size) !=
                0)
            return false;
    }
    return true;
}

VerdictHold::~VerdictHold()
{
    reset();
}

VerdictHold& VerdictHold::operator=(VerdictHold&& other) noexcept
{
    if (this != &other) {
        reset();
        entry_ = other.entry_;
        mapping_ = other.mapping_;
        other.entry_ = nullptr;
        other.mapping_ = false;
    }
    return *this;
}

void VerdictHold::reset()
{
    if (entry_ != nullptr)
        g_verdicts.Release(static_cast<HeldVerdict*>(entry_), mapping_);
    entry_ = nullptr;
    mapping_ = false;
}

TrustedLoad LoadTrustedLibrary(const std::wstring& path, HMODULE& module, VerdictHold& hold)
{
    module = nullptr;
    hold.reset();
    // The folders and the file stay held from the checks to the load; the
    // checks read the held file, never the path again. Where the mapping is
    // compared with the file before its code runs, the file may be renamed
    // meanwhile (what is mapped then fails the comparison): so a loaded
    // library can still be moved aside for an update while its verdict is
    // held. Elsewhere the held file cannot be renamed, and no verdict is kept.
    const bool compared = Notices().registerFn != nullptr;
    PinnedFolders folders(path);
    win::UniqueHandle pinned(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | (compared ? FILE_SHARE_DELETE : 0),
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pinned) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? TrustedLoad::kNotFound
                                                                               : TrustedLoad::kNotTrusted;
    }
    const FileIdentity identity = IdentityOf(pinned.get());
    if (!identity.valid)
        return TrustedLoad::kNotTrusted;

    // A held verdict: its holder has denied writing since the file was checked.
    VerdictHold verdict;
    if (HeldVerdict* known = compared ? g_verdicts.Find(identity) : nullptr) {
        verdict.entry_ = known;
    } else {
        g_verdicts.Count(&TrustedLoadCounts::signatureChecks);
        if (!IsTrustedFile(pinned.get(), path))
            return TrustedLoad::kNotTrusted;
    }

    Expectation expected;
    expected.thread = GetCurrentThreadId();
    expected.name = Lower(FileNameOf(path));
    expected.file = pinned.get();
    win::UniqueModule loaded;
    DWORD loadError = 0;
    {
        LoadWatch watch(expected);
        loaded.reset(LoadLibraryW(path.c_str()));
        loadError = GetLastError();
    }
    if (expected.seen)
        g_verdicts.Count(&TrustedLoadCounts::mappingComparisons);
    if (expected.seen && !expected.matched) {
        // Mapped, compared and disarmed before any of its code ran.
        g_verdicts.Count(&TrustedLoadCounts::mappingsRefused);
        return TrustedLoad::kNotTrusted;
    }
    if (!loaded) {
        SetLastError(loadError);
        return TrustedLoad::kLoadFailed;
    }
    // Not mapped by this load (it was loaded before, or the system sends no
    // notices): the code and read-only data must still be the held file's.
    // A load of this same held file that compared this very mapping and has
    // kept it mapped ever since has shown that already.
    if (!expected.seen) {
        verdict.mapping_ =
            verdict.held() && g_verdicts.ReuseMapping(static_cast<HeldVerdict*>(verdict.entry_), loaded.get());
        if (!verdict.mapping_) {
            g_verdicts.Count(&TrustedLoadCounts::mappingComparisons);
            if (!MappingMatchesFile(pinned.get(), loaded.get(), false)) {
                g_verdicts.Count(&TrustedLoadCounts::mappingsRefused);
                return TrustedLoad::kNotTrusted;
            }
        }
    }
    if (compared && !verdict.held()) {
        win::UniqueHandle holder;
        if (DuplicateHandle(GetCurrentProcess(), pinned.get(), GetCurrentProcess(), holder.put(), 0, FALSE,
                            DUPLICATE_SAME_ACCESS))
            verdict.entry_ = g_verdicts.Add(identity, std::move(holder));
    }
    if (verdict.held() && !verdict.mapping_)
        verdict.mapping_ = g_verdicts.KeepMapping(static_cast<HeldVerdict*>(verdict.entry_), loaded.get());
    module = loaded.release();
    hold = std::move(verdict);
    return TrustedLoad::kLoaded;
}

void VerifyAhead(const std::wstring& path, VerdictHold& hold)
{
    hold.reset();
    if (Notices().registerFn == nullptr)
        return;
    // Opened as the load opens it: writing is denied from before the check
    // for as long as the verdict is held.
    win::UniqueHandle pinned(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pinned)
        return;
    const FileIdentity identity = IdentityOf(pinned.get());
    if (!identity.valid)
        return;
    if (HeldVerdict* known = g_verdicts.Find(identity)) {
        hold.entry_ = known;
        return;
    }
    g_verdicts.Count(&TrustedLoadCounts::signatureChecks);
    if (IsTrustedFile(pinned.get(), path))
        hold.entry_ = g_verdicts.Add(identity, std::move(pinned));
}

TrustedLoadCounts TrustedLoadStatistics()
{
    return g_verdicts.Counts();
}

}  // namespace shared
