// KxString: buffers, copy-on-write, access, search, extraction and
// modification, and the free comparison and concatenation operators.
#include "KxOSAL/KxString.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "osal/KxStringBlockPool.h"
#include "osal/KxStringInternal.h"
#include "appframe/Exceptions.h"
#include "win/AllocFailure.h"

namespace KxOSAL {

using namespace detail;

namespace {

// The shared empty string: never counted, written, copied into or freed.
// Kept in read-only storage so that a stray write faults at once.
const struct {
    // The count of -1 is also the mark LockBuffer sets, so a negative count alone does not tell a
    // locked buffer from this one. Code that writes has to ask IsSharedEmpty as well. The capacity
    // of 0 sends any request for room to a new buffer.
    KxStringData header;
    wchar_t chars[2];
} sharedEmpty = {{-1, 0, 0}, {0, 0}};

// GetData steps back by exactly this size from the text to its header, so the characters must
// follow the header without a gap.
static_assert(sizeof(KxStringData) == 12, "the header is three 32-bit integers");

// Tells whether ch occurs in a zero-terminated set. A null set counts as empty, and a zero
// character is never found, since it ends the set.
bool InSet(const wchar_t* set, wchar_t ch)
{
    if (!set)
        return false;
    for (; *set; ++set) {
        if (*set == ch)
            return true;
    }
    return false;
}

bool IsSpace(wchar_t ch)
{
    // What counts as white space follows the C locale in force.
    return std::iswspace(ch) != 0;
}

}  // namespace

KxStringData* detail::EmptyData()
{
    // The cast only fits the type of m_pszData's owners; the memory stays read-only, so callers
    // may read through this pointer but not write.
    return const_cast<KxStringData*>(&sharedEmpty.header);
}

// --- buffers ----------------------------------------------------------------

void KxString::Init()
{
    // Overwrites the pointer without releasing what it held. It is meant for a string under
    // construction or one whose buffer has been released or remembered elsewhere.
    m_pszData = Chars(EmptyData());
}

KxStringData* KxString::GetData() const
{
    // The string holds just one pointer, to its characters, and the header lies directly in front
    // of them. This works because m_pszData is never null: even an empty string points into the
    // shared block.
    return reinterpret_cast<KxStringData*>(reinterpret_cast<char*>(m_pszData) - sizeof(KxStringData));
}

int KxString::SafeStrlen(const wchar_t* text)
{
    return text ? static_cast<int>(std::wcslen(text)) : 0;
}

// Gives the string a new buffer with one owner, the length set and the terminator written, but the
// characters themselves left undefined. The old buffer is not released: callers that still need it
// keep its header and release it after copying.
void KxString::AllocBuffer(int length)
{
    if (length <= 0) {
        Init();
        return;
    }
    const int capacity = CapacityFor(length);
    void* block;
    // Small blocks come from the pool, larger ones from the process heap. FreeData repeats this
    // test on the stored capacity, so the two limits must change together or a block goes back to
    // the wrong place.
    if (capacity <= 512) {
        block = KxStringBlockPool::AllocateBlock(capacity);
    } else {
        // Keeps the byte count within an int. The longest length let through is 1073741816, which
        // needs 12 + 2 * 1073741817 = 2147483646 bytes, one below INT_MAX.
        if (length > (INT_MAX - static_cast<int>(sizeof(KxStringData))) / 2 - 1)
            throw appframe::MemoryException();
        // Header, two bytes per character and the terminator: 600 characters take 12 + 2 * 601 =
        // 1214 bytes.
        const size_t bytes = sizeof(KxStringData) + 2 * (static_cast<size_t>(length) + 1);
        block = win::AllocationFails() ? nullptr : HeapAlloc(GetProcessHeap(), 0, bytes);
        if (!block)
            throw appframe::MemoryException();
    }
    KxStringData* data = static_cast<KxStringData*>(block);
    // The object is changed only at the end, so a throw above leaves m_pszData pointing at its
    // former buffer.
    data->nRefCount = 1;
    data->nLength = length;
    data->nCapacity = capacity;
    Chars(data)[length] = 0;
    m_pszData = Chars(data);
}

// Frees the block without looking at its count; whether this was the last owner is decided in
// Release.
void KxString::FreeData(KxStringData* data)
{
    if (!data || IsSharedEmpty(data))
        return;
    if (data->nCapacity <= 512)
        KxStringBlockPool::FreeBlock(data, data->nCapacity);
    else
        HeapFree(GetProcessHeap(), 0, data);
}

void KxString::Release(KxStringData* data)
{
    if (!IsSharedEmpty(data) && DropRef(data))
        FreeData(data);
}

// Ends on the shared empty string, so the object stays usable afterwards and can be released again
// without effect.
void KxString::Release()
{
    Release(GetData());
    Init();
}

// Must run before any write to existing text, and pointers into the buffer taken earlier may be
// stale afterwards. Locked buffers and the shared empty string have a negative count and pass
// through unchanged, so callers rule out the empty one themselves.
void KxString::CopyBeforeWrite()
{
    KxStringData* old = GetData();
    if (RefCount(old) > 1) {
        // Copy first: the other owners keep the old buffer alive meanwhile.
        AllocBuffer(old->nLength);
        // One more than the length, to take the terminator along.
        std::wmemcpy(m_pszData, Chars(old), old->nLength + 1);
        Release(old);
    }
}

// Makes room for text that will be replaced entirely: when a new buffer is needed, the old
// contents are gone. Callers that want to keep them use CopyBeforeWrite or GetBuffer.
void KxString::AllocBeforeWrite(int length)
{
    KxStringData* data = GetData();
    if (RefCount(data) > 1 || length > data->nCapacity) {
        Release();
        AllocBuffer(length);
    }
}

// Copies count characters from index into dest, with room for extra more. The range is not checked
// here, so callers cut it first. dest must be another string, because its buffer is released
// before the copy.
void KxString::AllocCopy(KxString& dest, int count, int index, int extra) const
{
    if (count + extra == 0) {
        dest.Release();
        return;
    }
    dest.Release();
    dest.AllocBuffer(count + extra);
    std::wmemcpy(dest.m_pszData, m_pszData + index, count);
    // AllocBuffer set the length to count + extra; only count characters are filled.
    dest.GetData()->nLength = count;
    dest.m_pszData[count] = 0;
}

// The common end of the assignments. It writes into the present buffer when that is unshared and
// large enough, so the address of a locked buffer survives as long as the text fits.
void KxString::AssignCopy(int length, const wchar_t* text)
{
    KxStringData* data = GetData();
    if (length <= 0 || !text) {
        // Assigning nothing lets go of a shared buffer, but keeps an unshared or locked one and
        // only sets its length to 0.
        if (!IsSharedEmpty(data) && RefCount(data) > 1) {
            Release();
        } else if (!IsSharedEmpty(data)) {
            data->nLength = 0;
            m_pszData[0] = 0;
        }
        return;
    }
    // Finds assignments from the string's own text, such as a pointer to its fourth character.
    const bool inside = text >= m_pszData && text <= m_pszData + data->nCapacity;
    if (inside && (RefCount(data) > 1 || length > data->nCapacity)) {
        // The source lives in the buffer about to be dropped: copy it out.
        KxString copy(text, length);
        // Runs one level deep, since the copy has a buffer of its own.
        AssignCopy(length, copy.m_pszData);
        return;
    }
    AllocBeforeWrite(length);
    // Source and target may overlap when a string is assigned a part of itself in place, which a
    // plain copy would not allow.
    std::wmemmove(m_pszData, text, length);
    GetData()->nLength = length;
    m_pszData[length] = 0;
}

// Puts two texts into a new buffer and does not release the old one; ConcatInPlace relies on that
// to read from it. With nothing to join the string stays as it was.
void KxString::ConcatCopy(int length1, const wchar_t* text1, int length2, const wchar_t* text2)
{
    // Added in 64 bits, because the sum of two valid lengths can exceed an int.
    const long long total = static_cast<long long>(length1) + length2;
    if (total == 0)
        return;
    if (total > INT_MAX / 2)
        throw appframe::MemoryException();
    AllocBuffer(static_cast<int>(total));
    // A length of 0 can come with a null pointer, which must not reach the copy.
    if (length1)
        std::wmemcpy(m_pszData, text1, length1);
    if (length2)
        std::wmemcpy(m_pszData + length1, text2, length2);
}

void KxString::ConcatInPlace(int length, const wchar_t* text)
{
    if (length <= 0 || !text)
        return;
    KxStringData* data = GetData();
    // A text of 60 in an unshared buffer of 64 takes 4 more characters in place, while a fifth
    // calls for a new buffer. The shared empty string has no room and takes this way too.
    if (RefCount(data) > 1 || data->nLength + static_cast<long long>(length) > data->nCapacity) {
        ConcatCopy(data->nLength, m_pszData, length, text);
        // Released only after the copy, since text may point into this very buffer, as in s += s.
        Release(data);
        return;
    }
    std::wmemmove(m_pszData + data->nLength, text, length);
    data->nLength += length;
    m_pszData[data->nLength] = 0;
}

// Returns the length after the insertion, or the present length when there is nothing to insert.
int KxString::InsertText(int index, const wchar_t* text, int count)
{
    KxStringData* data = GetData();
    const int length = data->nLength;
    if (count <= 0 || !text)
        return length;
    // An index below 0 inserts at the front and one past the end appends.
    index = std::clamp(index, 0, length);
    const long long total = static_cast<long long>(length) + count;
    if (total > INT_MAX / 2)
        throw appframe::MemoryException();
    // A fresh buffer also covers a source inside our own text.
    KxString result;
    result.AllocBuffer(static_cast<int>(total));
    std::wmemcpy(result.m_pszData, m_pszData, index);
    std::wmemcpy(result.m_pszData + index, text, count);
    std::wmemcpy(result.m_pszData + index + count, m_pszData + index, length - index);
    // Copied back instead of exchanging the buffers, so that an unshared or locked buffer with
    // enough room keeps its address.
    AssignCopy(result.GetLength(), result.m_pszData);
    return GetLength();
}

// --- construction and assignment --------------------------------------------

KxString::KxString()
{
    Init();
}

KxString::KxString(const KxString& other)
{
    KxStringData* data = other.GetData();
    // An ordinary buffer is shared by raising its count. A locked one may change under its
    // holder's hands, so its text is copied up to the first zero character; the shared empty
    // string takes the same branch and yields an empty string.
    if (RefCount(data) >= 0) {
        AddRef(data);
        m_pszData = other.m_pszData;
    } else {
        Init();
        *this = other.m_pszData;
    }
}

KxString::KxString(const wchar_t* text)
{
    // Assignment reads the header of the present buffer, so the pointer has to be valid before it
    // is used. The other constructors start this way for the same reason.
    Init();
    const auto value = reinterpret_cast<uintptr_t>(text);
    // Windows passes resource numbers in place of pointers, in the manner of MAKEINTRESOURCE: a
    // value below 65536 is taken as the number of a string resource. Zero is an ordinary null and
    // gives an empty string.
    if (text && value < 0x10000)
        LoadStringW(static_cast<unsigned int>(value));
    else
        *this = text;
}

// Takes exactly length characters, so the source needs no terminator and zeros inside it are kept.
// The caller guarantees that so many can be read.
KxString::KxString(const wchar_t* text, int length)
{
    Init();
    if (length > 0 && text) {
        AllocBuffer(length);
        std::wmemcpy(m_pszData, text, length);
    }
}

KxString::KxString(wchar_t ch, int repeat)
{
    Init();
    if (repeat > 0) {
        AllocBuffer(repeat);
        std::wmemset(m_pszData, ch, repeat);
    }
}

KxString::KxString(const char* text)
{
    Init();
    *this = text;
}

KxString::KxString(const unsigned char* text)
{
    Init();
    *this = text;
}

KxString::KxString(const char* text, int length)
{
    Init();
    if (!text || length <= 0)
        return;
    // Reserves one code unit per byte. In a double-byte code page four bytes may yield just two
    // characters, so the true length is set after the conversion.
    AllocBuffer(length);
    const int produced = MultiByteToWideChar(CP_ACP, 0, text, length, m_pszData, length + 1);
    if (produced <= 0) {
        // A failed conversion gives an empty string rather than undefined characters.
        Release();
        return;
    }
    GetData()->nLength = std::min(produced, GetData()->nCapacity);
    // With an explicit length the conversion adds no terminator of its own.
    m_pszData[GetData()->nLength] = 0;
}

KxString::KxString(const char* text, KxCodepages codepage)
{
    Init();
    // The converted text belongs to this temporary object, so it is copied before the constructor
    // returns.
    KxWString wide(text, codepage);
    *this = static_cast<const wchar_t*>(wide);
}

KxString::~KxString()
{
    Release();
}

const KxString& KxString::operator=(const KxString& other)
{
    // Covers self-assignment and two strings that already share a buffer.
    if (m_pszData == other.m_pszData)
        return *this;
    KxStringData* own = GetData();
    KxStringData* source = other.GetData();
    // Text is copied instead of shared in two cases: our own buffer is locked and its holder
    // expects to see the new text there, or the source is locked or is the shared empty string and
    // may not gain owners.
    if ((RefCount(own) < 0 && !IsSharedEmpty(own)) || RefCount(source) < 0) {
        AssignCopy(source->nLength, other.m_pszData);
    } else {
        AddRef(source);
        Release();
        m_pszData = other.m_pszData;
    }
    return *this;
}

const KxString& KxString::operator=(const wchar_t* text)
{
    AssignCopy(SafeStrlen(text), text);
    return *this;
}

const KxString& KxString::operator=(wchar_t ch)
{
    // The length is passed because a single character has no terminator behind it. A zero
    // character therefore gives a string of length 1, not an empty one.
    AssignCopy(1, &ch);
    return *this;
}

const KxString& KxString::operator=(char ch)
{
    return *this = Widen(ch);
}

const KxString& KxString::operator=(const char* text)
{
    // Narrow text is read in the system's ANSI code page; the constructor with a code page serves
    // other encodings.
    KxWString wide(text, CodepageAnsi);
    return *this = static_cast<const wchar_t*>(wide);
}

const KxString& KxString::operator=(const unsigned char* text)
{
    return *this = reinterpret_cast<const char*>(text);
}

const KxString& KxString::operator=(const std::wstring& text)
{
    // Goes through a plain pointer, so the text ends at the first zero even if the source is
    // longer.
    return *this = text.c_str();
}

const KxString& KxString::operator+=(const KxString& text)
{
    // Appending a string to itself works, because its length is read before anything changes.
    ConcatInPlace(text.GetData()->nLength, text.m_pszData);
    return *this;
}

const KxString& KxString::operator+=(const wchar_t* text)
{
    ConcatInPlace(SafeStrlen(text), text);
    return *this;
}

const KxString& KxString::operator+=(wchar_t ch)
{
    ConcatInPlace(1, &ch);
    return *this;
}

const KxString& KxString::operator+=(char ch)
{
    return *this += Widen(ch);
}

// The pointer is never null, but it holds only until the string is changed or destroyed.
KxString::operator const wchar_t*() const
{
    return m_pszData;
}

// --- size and access ----------------------------------------------------------

int KxString::GetLength() const
{
    // Read from the header, so it is cheap and counts zeros inside the text. The unit is the
    // UTF-16 code unit.
    return GetData()->nLength;
}

int KxString::IsEmpty() const
{
    return GetData()->nLength == 0;
}

int KxString::GetAllocLength() const
{
    // The number of characters that fit without a new buffer, not counting the terminator.
    return GetData()->nCapacity;
}

// Out-of-range indices read as 0 rather than outside the buffer.
wchar_t KxString::GetAt(int index) const
{
    // An index equal to the length is allowed and reads the terminator.
    return index >= 0 && index <= GetLength() ? m_pszData[index] : 0;
}

wchar_t KxString::operator[](int index) const
{
    return GetAt(index);
}

unsigned int KxString::GetCharAt(int index) const
{
    return IsEmpty() ? 0 : GetAt(index);
}

int KxString::GetCharCount() const
{
    // Counts up to the first zero, so it can be less than GetLength: four characters with a zero
    // in third place give 2.
    return IsEmpty() ? 0 : static_cast<int>(std::wcslen(m_pszData));
}

void KxString::SetAt(int index, wchar_t ch)
{
    // Unlike reading, writing stops before the terminator, which must remain in place. This also
    // keeps an empty string from reaching the shared block.
    if (index < 0 || index >= GetLength())
        return;
    CopyBeforeWrite();
    m_pszData[index] = ch;
}

void KxString::Empty()
{
    KxStringData* data = GetData();
    if (data->nLength == 0)
        return;
    // A locked buffer is emptied in place, so its holder's pointer stays valid; otherwise the
    // buffer is given up.
    if (RefCount(data) < 0) {
        data->nLength = 0;
        m_pszData[0] = 0;
    } else {
        Release();
    }
}

// --- buffer access ------------------------------------------------------------

wchar_t* KxString::GetBuffer(int minLength)
{
    // Returns an unshared buffer with room for minLength characters and the old text still in it.
    // After writing, the caller calls ReleaseBuffer to set the length. An empty string asked for
    // no room returns the read-only shared block, which must not be written.
    minLength = std::max(minLength, 0);
    KxStringData* old = GetData();
    if (RefCount(old) > 1 || old->nCapacity < minLength) {
        const int length = old->nLength;
        AllocBuffer(std::max(minLength, length));
        std::wmemcpy(m_pszData, Chars(old), length + 1);
        // AllocBuffer recorded the room asked for as the length; the text is still as long as
        // before.
        GetData()->nLength = length;
        Release(old);
    }
    return m_pszData;
}

// For callers that know the final length beforehand. Characters added beyond the old text are
// undefined until the caller fills them.
wchar_t* KxString::GetBufferSetLength(int length)
{
    length = std::max(length, 0);
    GetBuffer(length);
    // Length 0 can leave the string on the shared empty block, which already ends correctly and
    // cannot be written.
    if (!IsSharedEmpty(GetData())) {
        GetData()->nLength = length;
        m_pszData[length] = 0;
    }
    return m_pszData;
}

void KxString::ReleaseBuffer(int length)
{
    // Another string may have started sharing the buffer since GetBuffer; the new length must not
    // reach it.
    CopyBeforeWrite();
    KxStringData* data = GetData();
    if (IsSharedEmpty(data))
        return;
    // Never past the buffer, whatever the caller passes.
    if (length < 0)
        length = static_cast<int>(wcsnlen(m_pszData, data->nCapacity));
    length = std::min(length, data->nCapacity);
    data->nLength = length;
    m_pszData[length] = 0;
}

wchar_t* KxString::LockBuffer()
{
    // Asked for no extra room, this still separates the string from other owners, so the mark
    // below affects this string alone.
    wchar_t* buffer = GetBuffer(0);
    if (!IsSharedEmpty(GetData()))
        SetRefCount(GetData(), -1);
    return buffer;
}

void KxString::UnlockBuffer()
{
    // One owner is right here because a locked buffer is not shared by copying or assignment. The
    // length is not updated, so after direct writes that change it, ReleaseBuffer is needed as
    // well.
    if (!IsSharedEmpty(GetData()))
        SetRefCount(GetData(), 1);
}

void KxString::FreeExtra()
{
    KxStringData* old = GetData();
    // A locked buffer stays where its holder expects it.
    if (IsSharedEmpty(old) || RefCount(old) < 0 || old->nLength == old->nCapacity)
        return;
    // Capacities come in steps, so a new buffer could turn out as large as the old one and the
    // copy would gain nothing.
    if (CapacityFor(old->nLength) == old->nCapacity)
        return;
    const int length = old->nLength;
    AllocBuffer(length);
    // With length 0 the string now stands on the shared empty block, which takes no writes.
    if (length)
        std::wmemcpy(m_pszData, Chars(old), length);
    Release(old);
}

// --- comparison -----------------------------------------------------------------

int KxString::Compare(const wchar_t* text) const
{
    // Compares by code unit value, without regard to language, and stops at the first zero. Null
    // counts as empty. "Zebra" comes before "apple", since Z is 90 and a is 97. The free operators
    // rest on this order.
    const wchar_t* a = m_pszData;
    const wchar_t* b = text ? text : L"";
    for (;; ++a, ++b) {
        const unsigned int x = static_cast<unsigned short>(*a);
        const unsigned int y = static_cast<unsigned short>(*b);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

int KxString::CompareNoCase(const wchar_t* text) const
{
    return _wcsicmp(m_pszData, text ? text : L"");
}

int KxString::Collate(const wchar_t* text) const
{
    // Orders by the collation rules of the C locale, so the result can differ from Compare and
    // change with the locale.
    return std::wcscoll(m_pszData, text ? text : L"");
}

int KxString::CollateNoCase(const wchar_t* text) const
{
    return _wcsicoll(m_pszData, text ? text : L"");
}

// --- searching --------------------------------------------------------------------

int KxString::Find(const wchar_t* sub) const
{
    return Find(sub, 0);
}

namespace {

// The first place in [from, end) where sub (subLength > 0) starts: its first
// code unit is looked for first, the rest compared only there.
const wchar_t* Search(const wchar_t* from, const wchar_t* end, const wchar_t* sub, int subLength)
{
    // Needed before the next step, which would otherwise point in front of the text.
    if (end - from < subLength)
        return nullptr;
    const wchar_t* const last = end - subLength;  // the last place it can start
    while (from <= last) {
        // The last start is included, hence the + 1: a needle of 3 in a text of 5 can start at 0,
        // 1 or 2, so three places are searched. With a one-character needle the comparison below
        // covers nothing and the hit stands.
        from = std::wmemchr(from, sub[0], static_cast<size_t>(last - from) + 1);
        if (!from)
            return nullptr;
        if (std::wmemcmp(from + 1, sub + 1, static_cast<size_t>(subLength - 1)) == 0)
            return from;
        ++from;
    }
    return nullptr;
}

}  // namespace

int KxString::Find(const wchar_t* sub, int start) const
{
    const int length = GetLength();
    start = std::max(start, 0);
    // A start equal to the length is let through, so that an empty needle is found there; any
    // other needle gets -1.
    if (start > length)
        return -1;
    int subLength = 0;  // needles are short: counted here, not by a call
    if (sub)
        while (sub[subLength])
            ++subLength;
    if (subLength == 0)
        return start;
    // Bounded by the stored length, so zeros inside the text do not end the search.
    const wchar_t* hit = Search(m_pszData + start, m_pszData + length, sub, subLength);
    return hit ? static_cast<int>(hit - m_pszData) : -1;
}

int KxString::Find(wchar_t ch) const
{
    return Find(ch, 0);
}

int KxString::Find(wchar_t ch, int start) const
{
    const int length = GetLength();
    start = std::max(start, 0);
    // The terminator is outside the search, so looking for 0 finds only zeros within the text.
    if (start >= length)
        return -1;
    const wchar_t* hit = std::wmemchr(m_pszData + start, ch, length - start);
    return hit ? static_cast<int>(hit - m_pszData) : -1;
}

int KxString::FindNoCase(KxString sub) const
{
    return FindNoCase(sub, 0);
}

int KxString::FindNoCase(KxString sub, int start) const
{
    // The copy shares the buffer until MakeLower separates it, so this string stays unchanged. sub
    // arrives by value and can be lowered directly. Lowering works in place and keeps positions,
    // so the index found also fits the original text.
    KxString text(*this);
    text.MakeLower();
    sub.MakeLower();
    return text.Find(sub.m_pszData, start);
}

// Returns the first position holding any character of the set, or -1; a null set matches nothing.
int KxString::FindOneOf(const wchar_t* set) const
{
    const int length = GetLength();
    for (int i = 0; i < length; ++i) {
        if (InSet(set, m_pszData[i]))
            return i;
    }
    return -1;
}

int KxString::ReverseFind(wchar_t ch) const
{
    for (int i = GetLength() - 1; i >= 0; --i) {
        if (m_pszData[i] == ch)
            return i;
    }
    return -1;
}

int KxString::ReverseFindOneOf(const wchar_t* set) const
{
    for (int i = GetLength() - 1; i >= 0; --i) {
        if (InSet(set, m_pszData[i]))
            return i;
    }
    return -1;
}

bool KxString::StartsWith(const wchar_t* prefix) const
{
    const int n = SafeStrlen(prefix);
    // An empty or null prefix is answered with false, unlike Find, which reports an empty needle
    // as found. EndsWith does the same.
    return n > 0 && n <= GetLength() && std::wmemcmp(m_pszData, prefix, n) == 0;
}

bool KxString::EndsWith(const wchar_t* suffix) const
{
    const int n = SafeStrlen(suffix);
    const int length = GetLength();
    // For "a.txt" and ".txt" the comparison starts at 5 - 4 = 1.
    return n > 0 && n <= length && std::wmemcmp(m_pszData + length - n, suffix, n) == 0;
}

// --- extraction -------------------------------------------------------------------

KxString KxString::Left(int count) const
{
    count = std::max(count, 0);
    // Asking for the whole text or more returns a copy that normally shares the buffer, without
    // moving characters.
    if (count >= GetLength())
        return *this;
    KxString result;
    AllocCopy(result, count, 0, 0);
    return result;
}

KxString KxString::Right(int count) const
{
    count = std::max(count, 0);
    const int length = GetLength();
    if (count >= length)
        return *this;
    KxString result;
    // The last two of six characters start at index 4.
    AllocCopy(result, count, length - count, 0);
    return result;
}

KxString KxString::Mid(int first) const
{
    first = std::max(first, 0);
    // With first past the end the count turns negative, which the other overload treats as 0 and
    // answers with an empty string.
    return Mid(first, GetLength() - first);
}

KxString KxString::Mid(int first, int count) const
{
    const int length = GetLength();
    first = std::max(first, 0);
    count = std::max(count, 0);
    if (first > length)
        return KxString();
    // Cut by subtraction, because first + count could overflow when a caller passes a huge count
    // to mean the rest.
    count = std::min(count, length - first);
    if (first == 0 && count == length)
        return *this;
    KxString result;
    AllocCopy(result, count, first, 0);
    return result;
}

// Returns the leading run of characters from the set. A null set gives an empty string here, and
// the whole text in SpanExcluding.
KxString KxString::SpanIncluding(const wchar_t* set) const
{
    const int length = GetLength();
    int n = 0;
    while (n < length && InSet(set, m_pszData[n]))
        ++n;
    return Left(n);
}

KxString KxString::SpanExcluding(const wchar_t* set) const
{
    const int length = GetLength();
    int n = 0;
    while (n < length && !InSet(set, m_pszData[n]))
        ++n;
    return Left(n);
}

// --- modification -------------------------------------------------------------------

void KxString::MakeUpper()
{
    // An empty string may stand on the read-only shared block, so it has to leave before the
    // conversion writes.
    if (IsEmpty())
        return;
    CopyBeforeWrite();
    _wcsupr(m_pszData);
}

void KxString::MakeLower()
{
    if (IsEmpty())
        return;
    CopyBeforeWrite();
    _wcslwr(m_pszData);
}

void KxString::MakeReverse()
{
    // Fewer than two characters read the same both ways, and leaving early avoids an unneeded
    // copy.
    if (GetLength() < 2)
        return;
    CopyBeforeWrite();
    std::reverse(m_pszData, m_pszData + GetLength());
}

int KxString::Insert(int index, const wchar_t* text)
{
    return InsertText(index, text, SafeStrlen(text));
}

int KxString::Insert(int index, wchar_t ch)
{
    return InsertText(index, &ch, 1);
}

int KxString::Delete(int index, int count)
{
    const int length = GetLength();
    index = std::max(index, 0);
    // A count of 0 or an index past the end changes nothing. The trim methods rely on this and
    // call without checking whether they found anything.
    if (count > 0 && index < length) {
        // A range past the end is cut at the end.
        count = std::min(count, length - index);
        CopyBeforeWrite();
        // Moves the tail together with its terminator. Deleting two characters at index 1 of
        // "abcdef" moves 6 - 1 - 2 + 1 = 4 units and leaves "adef".
        std::wmemmove(m_pszData + index, m_pszData + index + count, length - index - count + 1);
        GetData()->nLength = length - count;
    }
    return length;
}

int KxString::Remove(wchar_t ch)
{
    const int length = GetLength();
    // Looks first, so a string without the character keeps sharing its buffer.
    if (Find(ch) < 0)
        return 0;
    CopyBeforeWrite();
    int kept = 0;
    // Packs the kept characters towards the front in one pass. The write position never passes the
    // read position, so nothing is overwritten unread.
    for (int i = 0; i < length; ++i) {
        if (m_pszData[i] != ch)
            m_pszData[kept++] = m_pszData[i];
    }
    m_pszData[kept] = 0;
    GetData()->nLength = kept;
    return length - kept;
}

int KxString::Replace(wchar_t oldCh, wchar_t newCh)
{
    if (oldCh == newCh)
        return 0;
    const int length = GetLength();
    int count = 0;
    // Counted before the copy, so a string without a hit stays shared.
    for (int i = 0; i < length; ++i)
        count += m_pszData[i] == oldCh;
    if (count == 0)
        return 0;
    CopyBeforeWrite();
    for (int i = 0; i < length; ++i) {
        if (m_pszData[i] == oldCh)
            m_pszData[i] = newCh;
    }
    return count;
}

int KxString::Replace(const wchar_t* oldText, const wchar_t* newText)
{
    const int oldLength = SafeStrlen(oldText);
    if (oldLength == 0)
        return 0;
    const int newLength = SafeStrlen(newText);
    const int length = GetLength();
    int count = 0;
    const wchar_t* const end = m_pszData + length;
    // The search goes on behind each hit, so hits do not overlap: "aa" occurs twice in "aaaa". The
    // second pass below steps in the same way and must keep doing so, because the buffer is sized
    // from this count.
    for (const wchar_t* at = Search(m_pszData, end, oldText, oldLength); at;
         at = Search(at + oldLength, end, oldText, oldLength))
        ++count;
    if (count == 0)
        return 0;
    // Two hits in a text of 10 that grow from 2 to 5 characters give 10 + 2 * 3 = 16. The product
    // is taken in 64 bits, as many hits with a long replacement can exceed an int.
    const long long total = length + static_cast<long long>(count) * (newLength - oldLength);
    if (total > INT_MAX / 2)
        throw appframe::MemoryException();
    // Built apart from the old text, so either argument may point into this string.
    KxString result;
    result.AllocBuffer(static_cast<int>(total));
    wchar_t* out = result.m_pszData;
    const wchar_t* from = m_pszData;
    for (const wchar_t* at = Search(from, end, oldText, oldLength); at; at = Search(from, end, oldText, oldLength)) {
        std::wmemcpy(out, from, static_cast<size_t>(at - from));
        out += at - from;
        if (newLength)
            std::wmemcpy(out, newText, newLength);
        out += newLength;
        from = at + oldLength;
    }
    // Adds what follows the last hit; AllocBuffer has already written the terminator at the end.
    std::wmemcpy(out, from, static_cast<size_t>(end - from));
    AssignCopy(result.GetLength(), result.m_pszData);
    return count;
}

void KxString::Trim()
{
    TrimLeft();
    TrimRight();
}

void KxString::TrimLeft()
{
    int n = 0;
    while (n < GetLength() && IsSpace(m_pszData[n]))
        ++n;
    Delete(0, n);
}

void KxString::TrimRight()
{
    const int length = GetLength();
    int n = 0;
    // Counts from the end and stops at the front, so a text of nothing but spaces is removed
    // completely. For "ab" with two spaces behind it n becomes 2, and the deletion starts at index
    // 2.
    while (n < length && IsSpace(m_pszData[length - 1 - n]))
        ++n;
    Delete(length - n, n);
}

void KxString::Trim(wchar_t ch)
{
    TrimLeft(ch);
    TrimRight(ch);
}

void KxString::TrimLeft(wchar_t ch)
{
    // Zero means that there is nothing to trim; zeros stored in the text are kept.
    if (ch == 0)
        return;
    int n = 0;
    while (n < GetLength() && m_pszData[n] == ch)
        ++n;
    Delete(0, n);
}

void KxString::TrimRight(wchar_t ch)
{
    if (ch == 0)
        return;
    const int length = GetLength();
    int n = 0;
    while (n < length && m_pszData[length - 1 - n] == ch)
        ++n;
    Delete(length - n, n);
}

void KxString::Trim(const wchar_t* set)
{
    TrimLeft(set);
    TrimRight(set);
}

void KxString::TrimLeft(const wchar_t* set)
{
    int n = 0;
    // A null set matches nothing, so the text stays as it is.
    while (n < GetLength() && InSet(set, m_pszData[n]))
        ++n;
    Delete(0, n);
}

void KxString::TrimRight(const wchar_t* set)
{
    const int length = GetLength();
    int n = 0;
    while (n < length && InSet(set, m_pszData[length - 1 - n]))
        ++n;
    Delete(length - n, n);
}

// --- free operators -------------------------------------------------------------------

bool operator==(const KxString& a, const KxString& b) { return a.Compare(b) == 0; }
bool operator==(const KxString& a, const wchar_t* b) { return a.Compare(b) == 0; }
// Compare needs the string on its left, so the operands change places. Equality does not mind, but
// the ordering operators of this form must turn the relation round: a < b becomes b.Compare(a) >
// 0.
bool operator==(const wchar_t* a, const KxString& b) { return b.Compare(a) == 0; }
bool operator!=(const KxString& a, const KxString& b) { return a.Compare(b) != 0; }
bool operator!=(const KxString& a, const wchar_t* b) { return a.Compare(b) != 0; }
bool operator!=(const wchar_t* a, const KxString& b) { return b.Compare(a) != 0; }
bool operator<(const KxString& a, const KxString& b) { return a.Compare(b) < 0; }
bool operator<(const KxString& a, const wchar_t* b) { return a.Compare(b) < 0; }
bool operator<(const wchar_t* a, const KxString& b) { return b.Compare(a) > 0; }
bool operator<=(const KxString& a, const KxString& b) { return a.Compare(b) <= 0; }
bool operator<=(const KxString& a, const wchar_t* b) { return a.Compare(b) <= 0; }
bool operator<=(const wchar_t* a, const KxString& b) { return b.Compare(a) >= 0; }
bool operator>(const KxString& a, const KxString& b) { return a.Compare(b) > 0; }
bool operator>(const KxString& a, const wchar_t* b) { return a.Compare(b) > 0; }
bool operator>(const wchar_t* a, const KxString& b) { return b.Compare(a) < 0; }
bool operator>=(const KxString& a, const KxString& b) { return a.Compare(b) >= 0; }
bool operator>=(const KxString& a, const wchar_t* b) { return a.Compare(b) >= 0; }
bool operator>=(const wchar_t* a, const KxString& b) { return b.Compare(a) <= 0; }

// The sum always gets its own buffer when it has any text, even if one side is empty. ConcatCopy
// fits here because the new result has no buffer to release.
KxString operator+(const KxString& a, const KxString& b)
{
    KxString result;
    result.ConcatCopy(a.GetLength(), a.m_pszData, b.GetLength(), b.m_pszData);
    return result;
}

KxString operator+(const KxString& a, const wchar_t* b)
{
    KxString result;
    // A null pointer counts as length 0, so the sum is then simply the other side.
    result.ConcatCopy(a.GetLength(), a.m_pszData, KxString::SafeStrlen(b), b);
    return result;
}

KxString operator+(const wchar_t* a, const KxString& b)
{
    KxString result;
    result.ConcatCopy(KxString::SafeStrlen(a), a, b.GetLength(), b.m_pszData);
    return result;
}

KxString operator+(const KxString& a, wchar_t b)
{
    KxString result;
    // The character's address serves as a text of length 1, without a terminator.
    result.ConcatCopy(a.GetLength(), a.m_pszData, 1, &b);
    return result;
}

KxString operator+(wchar_t a, const KxString& b)
{
    KxString result;
    result.ConcatCopy(1, &a, b.GetLength(), b.m_pszData);
    return result;
}

KxString operator+(const KxString& a, char b)
{
    // The narrow character is widened first, so the wide overload does the work.
    return a + Widen(b);
}

KxString operator+(char a, const KxString& b)
{
    return Widen(a) + b;
}

}  // namespace KxOSAL
