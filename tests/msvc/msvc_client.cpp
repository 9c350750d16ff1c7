// A client as Microsoft's x86 compiler builds it (clang in MSVC mode, no C
// runtime): links the module's exports through the SDK's .lib and uses the
// KxOSAL classes through their decorated names. Exit code: failed checks.
#include "CorvidRemoteModule.h"
#include "KxOSAL/KxOSAL.h"

// The few Win32 functions this client needs, declared here: the platform
// headers this machine has are MinGW's, which do not build in this mode.
extern "C" {
typedef void* HANDLE;
// The struct tag is part of the decorated names of functions that return this type, so it must
// stay _FILETIME for the KxOSAL time getters to link.
struct _FILETIME {
    unsigned long dwLowDateTime;
    unsigned long dwHighDateTime;
};
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) HANDLE __stdcall CreateThread(void* security, unsigned long stack,
                                                    unsigned long(__stdcall* start)(void*), void* parameter,
                                                    unsigned long flags, unsigned long* id);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(HANDLE handle, unsigned long ms);
__declspec(dllimport) HANDLE __stdcall CreateEventW(void* security, int manual, int initial, const wchar_t* name);
__declspec(dllimport) int __stdcall SetEvent(HANDLE event);
__declspec(dllimport) unsigned long __stdcall GetTempPathW(unsigned long size, wchar_t* buffer);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) HANDLE __stdcall CreateFileW(const wchar_t* name, unsigned long access, unsigned long share,
                                                   void* security, unsigned long disposition,
                                                   unsigned long flags, HANDLE templ);
__declspec(dllimport) int __stdcall CloseHandle(HANDLE handle);
__declspec(dllimport) int __stdcall RemoveDirectoryW(const wchar_t* path);
__declspec(dllimport) int __stdcall DeleteFileW(const wchar_t* path);
// The compiler refers to this symbol as soon as floating point is used. The C runtime normally
// defines it, and none is linked here.
int _fltused = 0;
}

using namespace KxOSAL;

namespace {

// The value of STD_OUTPUT_HANDLE, which is -11 as an unsigned number.
const unsigned long kStdOutput = static_cast<unsigned long>(-11);
// Volatile because the watchdog thread reads it while the main thread moves from case to case.
const char* volatile g_case = "start";
int g_failures = 0;

unsigned Length(const char* text)
{
    unsigned n = 0;
    while (text[n])
        ++n;
    return n;
}

void Print(const char* text)
{
    unsigned long written = 0;
    WriteFile(GetStdHandle(kStdOutput), text, Length(text), &written, nullptr);
}

// Two null pointers are equal, and a null differs from any text. The loop stops at the first
// difference or at the end of a, so the last comparison also catches one text being a prefix of
// the other.
bool Same(const wchar_t* a, const wchar_t* b)
{
    if (!a || !b)
        return a == b;
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// Counts and prints a failure and then carries on, so one run reports every failed check. A
// passing check prints nothing.
void Check(bool ok, const char* what, int line)
{
    if (ok)
        return;
    ++g_failures;
    char number[12];
    int n = 0;
    char digits[12];
    // The digits come out lowest first and are reversed below: 105 is stored as 5, 0, 1 and
    // printed as 105. The limit of 11 leaves room for the terminator.
    for (int v = line; v > 0 && n < 11; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    for (int i = 0; i < n; ++i)
        number[i] = digits[n - 1 - i];
    number[n] = 0;
    Print("FAILED in ");
    Print(g_case);
    Print(" (line ");
    Print(number);
    Print("): ");
    Print(what);
    Print("\n");
}

#define CHECK(x) Check((x), #x, __LINE__)
// A comma expression, so it works as one statement. The name is stored before it is printed, which
// lets failure and hang messages name the current case.
#define CASE(name) (g_case = (name), Print("case: "), Print(name), Print("\n"))

// A hang fails with the stuck case's name instead of waiting for the test driver.
HANDLE g_done;
unsigned long __stdcall Watchdog(void*)
{
    // Zero means that g_done was set in time. After two minutes the wait returns something else
    // and the process ends with 99, although the main thread is still stuck.
    if (WaitForSingleObject(g_done, 120000) != 0) {
        Print("HANG in ");
        Print(g_case);
        Print("\n");
        ExitProcess(99);
    }
    return 0;
}

// The client's own progress callback, counted so that destruction shows.
int g_callbacksAlive = 0;
// Crosses the DLL boundary as an IKxProgressCallback. The counter shows when its destructor runs,
// and the tag shows whether the object came back intact.
class CountingCallback : public IKxProgressCallback {
public:
    CountingCallback() { ++g_callbacksAlive; }
    ~CountingCallback() override { --g_callbacksAlive; }
    int tag = 0x5A5A;
};

// Volatile so that the value is read afresh after the module has called back.
volatile long g_progressCalls = 0;
CorvidBool __stdcall OnProgress(void*, const double*, const wchar_t*, int)
{
    g_progressCalls = g_progressCalls + 1;
    // True lets the run continue; false would cancel it.
    return true;
}

void ByValueArguments()
{
    CASE("class argument by value");
    // The callee owns the copy built in the argument area: the client's string
    // must stay intact and be freed exactly once.
    KxString hay(L"Alpha Beta Gamma");
    KxString needle(L"BETA");
    // The search ignores case: BETA matches Beta at index 6. Started at 7, it is already past that
    // match and gives -1.
    CHECK(hay.FindNoCase(needle) == 6);
    CHECK(hay.FindNoCase(needle, 7) == -1);
    // A temporary as the argument: Gamma starts at index 11, and a start of 2 still counts from
    // the beginning of the text.
    CHECK(hay.FindNoCase(KxString(L"gamma"), 2) == 11);
    // Repeated so that a small error per call, such as a copy freed twice or a stack pointer left
    // off balance, adds up to something visible.
    for (int i = 0; i < 1000; ++i)
        CHECK(hay.FindNoCase(needle) == 6);
    CHECK(Same(needle, L"BETA"));
}

void ResultsByValue()
{
    CASE("results by value");
    KxString text(L"0123456789");
    // Positions outside the text are clamped instead of failing: a start past the end and a
    // negative count both give an empty string.
    CHECK(Same(text.Mid(100), L""));
    CHECK(Same(text.Left(-5), L""));
    CHECK(Same(text.Mid(3), L"3456789"));
    CHECK(Same(text.Mid(2, 3), L"234"));
    CHECK(Same(text.Left(4), L"0123"));
    CHECK(Same(text.Right(2), L"89"));
    // SpanIncluding keeps the leading characters that are in the set and stops at 4. SpanExcluding
    // keeps those before the first one in the set, so it stops at 5.
    CHECK(Same(text.SpanIncluding(L"0123"), L"0123"));
    CHECK(Same(text.SpanExcluding(L"5"), L"01234"));

    CASE("free operators by value");
    KxString a(L"ab");
    KxString sum = a + L"cd";
    CHECK(Same(sum, L"abcd"));
    CHECK(Same(L"x" + a, L"xab"));
    CHECK(Same(a + a, L"abab"));
    CHECK(Same(a + L'!', L"ab!"));
    // The narrow character on the left picks a different overload from the wide one in the line
    // above.
    CHECK(Same('<' + a, L"<ab"));
    CHECK(a == L"ab");
    CHECK(a != sum);
    // A prefix sorts before the longer text, so ab is less than abcd.
    CHECK(a < sum);
    CHECK(sum >= a);

    CASE("list results by value");
    KxStringList list;
    list.AddTail(KxString(L"one"));
    list.AddTail(KxString(L"two"));
    // The order is now zero, one, two, so removing the head and then the tail leaves only one.
    list.AddHead(KxString(L"zero"));
    CHECK(list.GetCount() == 3);
    KxString head = list.RemoveHead();
    KxString tail = list.RemoveTail();
    CHECK(Same(head, L"zero"));
    CHECK(Same(tail, L"two"));
    CHECK(list.GetCount() == 1);
    CHECK(Same(list.GetHead(), L"one"));
    KxStringList copy(list);
    copy.AddTail(KxString(L"more"));
    // The copy has its own nodes: adding to it leaves the source at one element.
    CHECK(copy.GetCount() == 2 && list.GetCount() == 1);
    list = copy;
    CHECK(list.GetCount() == 2 && Same(list.GetTail(), L"more"));
}

void Strings()
{
    CASE("construction of every kind");
    KxString empty;
    CHECK(empty.IsEmpty() && empty.GetLength() == 0);
    KxString wide(L"wide");
    // The count limits how much is taken, so only the first three characters arrive.
    KxString counted(L"counted", 3);
    KxString repeated(L'z', 4);
    KxString narrow("narrow");
    KxString bytes(reinterpret_cast<const unsigned char*>("bytes"));
    KxString narrowCounted("abcdef", 2);
    // These two bytes are the UTF-8 form of U+00FC, so the result must be one character and not
    // two.
    KxString utf8("\xC3\xBC", CodepageUTF8);
    CHECK(Same(wide, L"wide"));
    CHECK(Same(counted, L"cou"));
    CHECK(Same(repeated, L"zzzz"));
    CHECK(Same(narrow, L"narrow"));
    CHECK(Same(bytes, L"bytes"));
    CHECK(Same(narrowCounted, L"ab"));
    CHECK(Same(utf8, L"\u00FC"));

    CASE("copy and assignment");
    KxString copy(wide);
    CHECK(Same(copy, L"wide"));
    copy = L"other";
    // Each change to copy is paired with a look at wide, because a buffer shared between the two
    // would show up there.
    CHECK(Same(copy, L"other") && Same(wide, L"wide"));
    copy = wide;
    copy += L"r";
    copy += L'!';
    CHECK(Same(copy, L"wider!") && Same(wide, L"wide"));
    copy = 'c';
    CHECK(Same(copy, L"c"));

    CASE("Format");
    KxString formatted;
    // Arguments of mixed sizes travel through one variable argument list, so a misread size would
    // spoil those after it. %S takes narrow text in a wide format, %5.2f pads 3.14 to five
    // characters, and the last number is too large for a signed 64-bit value.
    formatted.Format(L"%s=%d, %S|%5.2f|%I64u", L"key", -42, "narrow", 3.14159, 18000000000000000000ULL);
    CHECK(Same(formatted, L"key=-42, narrow| 3.14|18000000000000000000"));
    formatted.Format(L"%c%x", L'w', 255);
    CHECK(Same(formatted, L"wff"));

    CASE("code-page strings");
    KxAString ansi("abc");
    KxWString utf16(L"\u00FC\u00FC");
    KxAString fromWide(L"\u00FC", CodepageUTF8);
    CHECK(ansi.GetLength() == 3);
    // Length counts code units, not characters: U+00FC takes two bytes in UTF-8, while the two
    // characters of utf16 count as two.
    CHECK(fromWide.GetLength() == 2);
    // The same objects seen through their common base must report the same lengths, whether they
    // hold narrow or wide text.
    KxBaseString* bases[] = {&ansi, &utf16, &fromWide};
    CHECK(bases[0]->GetLength() == 3);
    CHECK(bases[1]->GetLength() == 2);
    CHECK(!bases[2]->IsEmpty());
    KxWString copied(utf16);
    CHECK(Same(copied, L"\u00FC\u00FC"));
    // Static data members are imported as data and not as functions, so reading them tests a
    // different kind of link.
    CHECK(KxAString::m_gszEmpty[0] == 0 && KxWString::m_gwszEmpty[0] == 0);
}

void Paths()
{
    CASE("path splitting");
    KxPath path(L"C:\\a\\b\\file.txt");
    // The parts join up without gaps: the root has no backslash, the directory has one at both
    // ends and the extension keeps its dot.
    CHECK(Same(path.GetRoot(), L"C:"));
    CHECK(Same(path.GetDir(), L"\\a\\b\\"));
    CHECK(Same(path.GetFileName(), L"file"));
    CHECK(Same(path.GetExt(), L".txt"));
    CHECK(Same(path.GetFileNameAndExt(), L"file.txt"));
    CHECK(Same(path.GetDirLastComponent(), L"b"));
    CHECK(Same(path.GetRootAndDir(), L"C:\\a\\b\\"));
    CHECK(Same(path.GetCommonPath(KxString(L"C:\\a\\x")), L"C:\\a\\"));
    CHECK(Same(path.GetCommonPath(L"D:\\a"), L""));
    CHECK(Same(KxPath::GetCommonPath(KxString(L"C:\\a\\b\\"), KxString(L"C:\\a\\c\\")), L"C:\\a\\"));
    CHECK(Same(KxPath::GetRootFromDriveNumber(DriveC), L"C:"));
    CHECK(Same(KxPath::PathSeparator, L"\\"));
    CHECK(KxPath::m_eSplitMethod == KxPath::SplitOnDemand);
    KxString root, dir, name, ext;
    CHECK(path.SplitPath(root, dir, name, ext));
    CHECK(Same(root, L"C:") && Same(dir, L"\\a\\b\\") && Same(name, L"file") && Same(ext, L".txt"));

    CASE("path construction of every kind");
    KxPath none;
    CHECK(none.IsEmpty());
    // A path built from a drive number ends in a backslash, unlike the bare root that
    // GetRootFromDriveNumber returns above.
    CHECK(Same(KxPath(DriveC), L"C:\\"));
    KxPath copied(path);
    CHECK(Same(copied, L"C:\\a\\b\\file.txt") && copied == path);
    KxPath fromText(KxString(L"D:\\x\\y.z"));
    CHECK(Same(fromText.GetExt(), L".z"));
    wchar_t temp[260];
    const unsigned long n = GetTempPathW(250, temp);
    // When the buffer is too small, GetTempPathW returns the size it needs, so a value under 250
    // also proves that the text fits.
    CHECK(n > 0 && n < 250);
    KxString tempText(temp);
    // KxPath folders end in a backslash, so the expected text is brought to the same form before
    // the comparison.
    if (tempText.Right(1) != L"\\")
        tempText += L'\\';
    CHECK(Same(KxPath(KxPath::FolderTemp), tempText));
    CHECK(Same(KxPath(KxPath::FolderTemp, L"sub"), tempText + L"sub\\"));

    CASE("virtual operator= through a base pointer");
    KxPath target(L"D:\\old\\x.bin");
    // The assignments go through this base pointer and the results are read from target, so each
    // overload must reach the same object and split the new path again.
    KxPath* base = &target;
    *base = L"E:\\n\\one.a";
    CHECK(Same(target.GetRoot(), L"E:") && Same(target.GetExt(), L".a"));
    *base = KxString(L"F:\\two.b");
    CHECK(Same(target.GetRoot(), L"F:") && Same(target.GetFileName(), L"two"));
    *base = path;
    CHECK(Same(target, L"C:\\a\\b\\file.txt"));
    // Slots 1 to 3 in Microsoft's order, called through the table.
    typedef KxPath& (KxPath::*AssignText)(const wchar_t* const);
    // The type of assign selects the overload that takes plain text; operator= alone would be
    // ambiguous.
    AssignText assign = &KxPath::operator=;
    (base->*assign)(L"G:\\three.c");
    CHECK(Same(target.GetRoot(), L"G:"));

    CASE("delete through a base pointer");
    KxPath* heap = new KxPath(L"C:\\heap\\p.q");
    CHECK(heap != nullptr && Same(heap->GetExt(), L".q"));
    delete heap;
    KxBaseString* text = new KxWString(L"x");
    CHECK(text->GetLength() == 1);
    // The static type is only the base, so the virtual destructor has to find the right class and
    // free the object with the matching heap.
    delete text;
    KxBaseString* narrow = new KxAString("xyz");
    CHECK(narrow->GetLength() == 3);
    delete narrow;
}

void FileItems()
{
    CASE("file-system item copy with the client's callback");
    wchar_t temp[260];
    unsigned long n = GetTempPathW(260, temp);
    CHECK(n > 0 && n < 200);
    KxString dir(temp);
    KxString suffix;
    // The process id keeps parallel runs out of each other's folder. The trailing backslash makes
    // the path a folder, to which file names can be added directly.
    suffix.Format(L"msvc-client-%lu\\", GetCurrentProcessId());
    dir += suffix;
    KxPath folder(dir);
    CHECK(KxFileSystemItem::CreateDirectoryAndIntermediate(folder) == KxFileSystemItem::ErrorFileOperationNone);
    KxString sourceName = dir + L"source.txt";
    // The file is opened without sharing, so it must be closed before the item below reads or
    // copies it.
    HANDLE file = CreateFileW(sourceName, 0x40000000 /* write */, 0, nullptr, 2 /* create always */, 0x80, nullptr);
    CHECK(file != reinterpret_cast<HANDLE>(-1));
    unsigned long written = 0;
    WriteFile(file, "0123456789", 10, &written, nullptr);
    CloseHandle(file);

    // The braces matter: with parentheses this line would declare a function that takes a KxPath.
    KxFileSystemItem source{KxPath(sourceName)};
    CHECK(source.IsValid());
    CHECK(source.GetFileSize() == 10);
    // The struct comes back by value, so client and library must agree on how eight bytes are
    // returned.
    _FILETIME written1 = source.GetLastWriteTime();
    CHECK(written1.dwLowDateTime != 0 || written1.dwHighDateTime != 0);
    _FILETIME created = source.GetCreationTime();
    _FILETIME accessed = source.GetLastAccessTime();
    // The high half of a present-day file time is never zero, so zero would mean that the value
    // was not filled in.
    CHECK(created.dwHighDateTime != 0 && accessed.dwHighDateTime != 0);
    CHECK(Same(source.GetFullPath(), sourceName));

    IKxProgressCallback* callback = new CountingCallback;
    CHECK(g_callbacksAlive == 1);
    KxPath copyPath(dir + L"copy.txt");
    CHECK(source.Copy(copyPath, callback) == KxFileSystemItem::ErrorFileOperationNone);
    KxFileSystemItem copied{copyPath};
    CHECK(copied.IsValid() && copied.GetFileSize() == 10);
    KxFileSystemItem duplicate(copied);
    CHECK(duplicate == copied);
    // Copy only borrows the callback: it must still be alive and unchanged here, because the
    // client deletes it on the next line.
    CHECK(static_cast<CountingCallback*>(callback)->tag == 0x5A5A);
    delete callback;
    // The delete went through the interface pointer, so a count of zero shows that the client's
    // own destructor ran.
    CHECK(g_callbacksAlive == 0);

    KxFileSystemItemList list;
    list.AddTail(source);
    list.AddTail(copied);
    CHECK(list.GetCount() == 2 && list.GetTail() == copied);
    KxFileSystemItem* heapItem = new KxFileSystemItem(copied);
    CHECK(heapItem->GetFileSize() == 10);
    delete heapItem;

    CHECK(KxFileSystemItem::Delete(copyPath) == KxFileSystemItem::ErrorFileOperationNone);
    // A new item is built for the path, so this looks at the disk and not at what copied
    // remembers.
    CHECK(!KxFileSystemItem(copyPath).IsValid());
    DeleteFileW(sourceName);
    // RemoveDirectoryW removes only an empty folder, so both files have to be gone first.
    RemoveDirectoryW(dir);
}

void Locks()
{
    CASE("locks");
    KxCriticalSection section;
    {
        KxCriticalSectionLock lock(section);
        CHECK(lock.IsLocked());
        // The thread now holds the section twice and must leave it twice: once directly and once
        // through the lock object.
        CHECK(section.TryLock());  // re-entrant for this thread
        section.Unlock();
        lock.Unlock();
        CHECK(!lock.IsLocked());
    }
    KxCriticalSection shared(section);
    // The second argument of 0 builds the lock object without entering the section, so it starts
    // unlocked until Lock is called.
    KxCriticalSectionLock later(shared, 0);
    CHECK(!later.IsLocked());
    later.Lock();
    CHECK(later.IsLocked());
}

void ModuleExports()
{
    CASE("the fifteen exports by import");
    CorvidModule* module = CreateInstanceOfModule();
    CHECK(module != nullptr);
    if (!module)
        return;
    wchar_t text[64];
    // The count includes the terminator: 18 characters and the null make 19. The JSON getter below
    // counts only the text, so [] gives 2.
    CHECK(GetIdentifierOfModule(module, text, 64) == 19 && Same(text, L"CorvidRemoteModule"));
    CHECK(GetModuleTypeOfModule(module) == 783);
    CHECK(GetResultLevelOfModule(module) == 0.0);
    CHECK(GetSubResultsAsJSONOfModule(module, text, 64) == 2 && Same(text, L"[]"));
    // Texts come from the suite's language file, absent here: the buffer
    // protocol still holds for each.
    typedef int(__stdcall * TextExport)(CorvidModule*, wchar_t*, int);
    const TextExport texts[] = {GetTitleOfModule, GetDescriptionOfModule, GetResultTextOfModule,
                                GetCheckBtnTitleOfModule, GetResolveBtnTitleOfModule};
    for (TextExport get : texts) {
        // A null buffer of size 0 asks only for the size needed, including the terminator.
        const int needed = get(module, nullptr, 0);
        // Marks the buffer so that an empty text, where written is 1, passes only if the call
        // really stored its terminator.
        text[0] = L'x';
        const int written = get(module, text, 64);
        // A longer text is cut to the buffer and still terminated: a need of 100 would give 64,
        // with the null at index 63.
        CHECK(needed >= 1 && written == (needed < 64 ? needed : 64) && text[written - 1] == 0);
    }
    SetProgressCallbackOfModule(module, OnProgress, nullptr);
    ExecuteCheckOfModule(module, nullptr, 0, 0);
    // The callback is set before the check, so at least one report must have arrived by the time
    // the call returns.
    CHECK(g_progressCalls >= 1);
    CHECK(GetSubResultsAsJSONOfModule(module, text, 64) >= 2 && text[0] == L'[');
    // No result is compared for this call or the next: they must link, return and leave the stack
    // in order.
    ExecuteResolveOfModule(module, 0);
    GetSwitchStateOfModule(module, nullptr, 0, 0);
    DestroyInstanceOfModule(module);
}

}  // namespace

// Serves as the entry point in place of the C runtime's startup code. There is no caller to return
// to, so it has to end through ExitProcess.
extern "C" void __cdecl ClientMain()
{
    // The event must exist before the watchdog starts, because that thread waits on it at once.
    g_done = CreateEventW(nullptr, 1, 0, nullptr);
    HANDLE watchdog = CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr);
    ByValueArguments();
    ResultsByValue();
    Strings();
    Paths();
    FileItems();
    Locks();
    ModuleExports();
    SetEvent(g_done);
    // Gives the watchdog time to see the event and finish before the result is printed and the
    // process ends.
    WaitForSingleObject(watchdog, 5000);
    Print(g_failures ? "msvc client: failures\n" : "msvc client: all checks passed\n");
    ExitProcess(static_cast<unsigned>(g_failures));
}
