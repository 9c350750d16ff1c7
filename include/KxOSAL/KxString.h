// KxOSAL wide string: reference-counted, copy-on-write, one pointer wide.
#pragma once

#include <stdarg.h>

#include "KxOSAL/KxCodepageString.h"

#if !defined(KXOSAL_MSVC_CLIENT)
#include <string>
#endif

namespace KxOSAL {

// Header in front of every text buffer; the characters follow it directly.
struct KxStringData {
    // Two strings sharing a buffer give 2. A negative value is a mark and not a number of owners,
    // so test for it before counting up or down.
    int nRefCount;  // 1 = sole owner, -1 = locked or the shared empty string
    int nLength;    // code units, terminator not counted
    // Must be at least nLength. With 2-byte characters and the 12-byte header, a capacity of 10
    // needs 12 + (10 + 1) * 2 = 34 bytes.
    int nCapacity;  // code units the array holds, terminator not counted
};

class KxStringList;

// Has no virtual functions and a single data member, so it is 4 bytes on x86; adding either would
// shift the fields of every class that embeds one.
class KXOSAL_CLASS KxString {
public:
    KxString();
    KxString(const KxString& other);
    // A non-null value below 0x10000 is a string resource identifier.
    KxString(const wchar_t* text);
    KxString(const wchar_t* text, int length);
    // An integer converts to wchar_t here: KxString(65) holds "A", not "65". Use FromInt for
    // digits.
    KxString(wchar_t ch, int repeat = 1);
    KxString(const char* text);
    KxString(const unsigned char* text);
    KxString(const char* text, int length);
    // The enum type alone separates this from the length overload: KxString(s, CodepageUTF8)
    // converts from UTF-8, while KxString(s, 65001) means 65001 bytes.
    KxString(const char* text, KxCodepages codepage);
    ~KxString();

    const KxString& operator=(const KxString& other);
    const KxString& operator=(const wchar_t* text);
    const KxString& operator=(wchar_t ch);
    // Beside the wchar_t form this makes s = 65 ambiguous, so a character has to be written as a
    // character literal or cast.
    const KxString& operator=(char ch);
    const KxString& operator=(const char* text);
    const KxString& operator=(const unsigned char* text);
#if !defined(KXOSAL_MSVC_CLIENT)
    // GCC clients only: std::wstring differs between the compilers' libraries.
    // An MSVC-built client assigns text.c_str() instead.
    const KxString& operator=(const std::wstring& text);
#endif

    const KxString& operator+=(const KxString& text);
    const KxString& operator+=(const wchar_t* text);
    const KxString& operator+=(wchar_t ch);
    const KxString& operator+=(char ch);

    // Borrowed pointer: a change to the string may move or free the buffer behind it.
    operator const wchar_t*() const;

    int GetLength() const;
    int IsEmpty() const;
    int GetAllocLength() const;
    wchar_t GetAt(int index) const;
    wchar_t operator[](int index) const;
    // Wider than wchar_t because a character above U+FFFF does not fit one code unit; U+1F600 is
    // stored as D83D DE00 and counts 2 in nLength.
    unsigned int GetCharAt(int index) const;
    int GetCharCount() const;
    void SetAt(int index, wchar_t ch);
    void Empty();

    wchar_t* GetBuffer(int minLength);
    wchar_t* GetBufferSetLength(int length);
    // Ends direct writing through GetBuffer. Until then nLength does not reflect what was written,
    // so calls that rely on the length have to wait. Pass the length when the text contains
    // embedded zeros.
    void ReleaseBuffer(int length = -1);
    // Pair with UnlockBuffer; while locked, the count is -1 and does not count owners.
    wchar_t* LockBuffer();
    void UnlockBuffer();
    void FreeExtra();

    int Compare(const wchar_t* text) const;
    int CompareNoCase(const wchar_t* text) const;
    int Collate(const wchar_t* text) const;
    int CollateNoCase(const wchar_t* text) const;

    int Find(const wchar_t* sub) const;
    int Find(const wchar_t* sub, int start) const;
    int Find(wchar_t ch) const;
    int Find(wchar_t ch, int start) const;
    // Taken by value, so the search can change its own copy; copy-on-write keeps the caller's text
    // intact.
    int FindNoCase(KxString sub) const;
    int FindNoCase(KxString sub, int start) const;
    int FindOneOf(const wchar_t* set) const;
    int ReverseFind(wchar_t ch) const;
    int ReverseFindOneOf(const wchar_t* set) const;
    bool StartsWith(const wchar_t* prefix) const;
    bool EndsWith(const wchar_t* suffix) const;

    KxString Left(int count) const;
    KxString Right(int count) const;
    KxString Mid(int first) const;
    KxString Mid(int first, int count) const;
    KxString SpanIncluding(const wchar_t* set) const;
    KxString SpanExcluding(const wchar_t* set) const;

    void MakeUpper();
    void MakeLower();
    void MakeReverse();
    int Insert(int index, const wchar_t* text);
    int Insert(int index, wchar_t ch);
    // Returns the length before the call.
    int Delete(int index, int count = 1);
    int Remove(wchar_t ch);
    int Replace(wchar_t oldCh, wchar_t newCh);
    int Replace(const wchar_t* oldText, const wchar_t* newText);
    void Trim();
    void TrimLeft();
    void TrimRight();
    void Trim(wchar_t ch);
    void TrimLeft(wchar_t ch);
    void TrimRight(wchar_t ch);
    void Trim(const wchar_t* set);
    void TrimLeft(const wchar_t* set);
    void TrimRight(const wchar_t* set);

    // Microsoft wide printf semantics: %s/%c wide, %S/%C 8-bit, I64 prefix.
    void Format(const wchar_t* format, ...);
    // Arguments after the identifier get no implicit conversion, so cast a KxString to const
    // wchar_t* for %s.
    void Format(unsigned int formatId, ...);
    // Reading args uses it up; a caller that needs the list again must va_copy it first.
    void FormatV(const wchar_t* format, va_list args);
    // The system message formatter (%1 style inserts).
    void FormatMessageW(const wchar_t* format, ...);
    // The W is part of the name: <windows.h> defines FormatMessage as a macro, and this spelling
    // stays the same with or without that header.
    void FormatMessageW(unsigned int formatId, ...);
    bool FormatErrorCode(unsigned long code);
    // Nonzero when the loaded text is not empty.
    int LoadStringW(unsigned int id);

    void FromInt(int value);
    void FromUInt(unsigned int value);
    void FromInt64(long long value);
    void FromDouble(double value);
    void FromFloat(float value);
    int ToInt(int base = 10) const;
    // Needed for values above 2147483647: 3000000000 fits an unsigned int but not an int.
    unsigned int ToUInt(int base = 10) const;
    long long ToInt64() const;
    double ToDouble() const;
    float ToFloat() const;

    bool Tokenize(const wchar_t* delimiter, KxStringList& tokens) const;

protected:
    // Points at the first character, not at the allocation; the KxStringData header lies directly
    // before it, 12 bytes back.
    wchar_t* m_pszData;

    void Init();
    KxStringData* GetData() const;
    static int SafeStrlen(const wchar_t* text);
    void AllocBuffer(int length);
    void AllocCopy(KxString& dest, int count, int index, int extra) const;
    void AssignCopy(int length, const wchar_t* text);
    void AllocBeforeWrite(int length);
    // Any write to the characters needs an unshared buffer first. After b = a both use one buffer
    // with count 2; changing b without this step would change a as well.
    void CopyBeforeWrite();
    void ConcatCopy(int length1, const wchar_t* text1, int length2, const wchar_t* text2);
    void ConcatInPlace(int length, const wchar_t* text);
    void Release();
    // Works on a header rather than on an object, so an old buffer can be released after m_pszData
    // already points to a new one.
    static void Release(KxStringData* data);
    static void FreeData(KxStringData* data);
    // Splices count code units in at index (clamped); returns the new length.
    int InsertText(int index, const wchar_t* text, int count);

    friend KxString operator+(const KxString&, const KxString&);
    friend KxString operator+(const KxString&, const wchar_t*);
    friend KxString operator+(const wchar_t*, const KxString&);
    friend KxString operator+(const KxString&, wchar_t);
    friend KxString operator+(wchar_t, const KxString&);
    friend KxString operator+(const KxString&, char);
    friend KxString operator+(char, const KxString&);
};

bool operator==(const KxString& a, const KxString& b);
// An exact match for mixed operands; otherwise the conversion to const wchar_t* would bring in the
// built-in comparison of addresses and make the call ambiguous.
bool operator==(const KxString& a, const wchar_t* b);
bool operator==(const wchar_t* a, const KxString& b);
bool operator!=(const KxString& a, const KxString& b);
bool operator!=(const KxString& a, const wchar_t* b);
bool operator!=(const wchar_t* a, const KxString& b);
bool operator<(const KxString& a, const KxString& b);
bool operator<(const KxString& a, const wchar_t* b);
bool operator<(const wchar_t* a, const KxString& b);
bool operator<=(const KxString& a, const KxString& b);
bool operator<=(const KxString& a, const wchar_t* b);
bool operator<=(const wchar_t* a, const KxString& b);
bool operator>(const KxString& a, const KxString& b);
bool operator>(const KxString& a, const wchar_t* b);
bool operator>(const wchar_t* a, const KxString& b);
bool operator>=(const KxString& a, const KxString& b);
bool operator>=(const KxString& a, const wchar_t* b);
bool operator>=(const wchar_t* a, const KxString& b);

KxString operator+(const KxString& a, const KxString& b);
KxString operator+(const KxString& a, const wchar_t* b);
KxString operator+(const wchar_t* a, const KxString& b);
KxString operator+(const KxString& a, wchar_t b);
KxString operator+(wchar_t a, const KxString& b);
KxString operator+(const KxString& a, char b);
KxString operator+(char a, const KxString& b);

// Ordered list of string copies (doubly linked).
class KXOSAL_CLASS KxStringList {
public:
    // Only declared here, so a client can hold a Position, test it for null and pass it back, but
    // not look inside.
    struct Node;
    typedef Node* Position;

    KxStringList();
    KxStringList(const KxStringList& other);
    ~KxStringList();
    KxStringList& operator=(const KxStringList& other);

    int GetCount() const;
    int IsEmpty() const;
    void AddHead(const KxString& text);
    void AddTail(const KxString& text);
    void RemoveAll();
    // The list must not be empty.
    KxString RemoveHead();
    // Returns a copy since the node goes away, whereas GetHead and GetTail return references that
    // last only as long as their node.
    KxString RemoveTail();
    const KxString& GetHead() const;
    const KxString& GetTail() const;

    // Positions: null past either end.
    Position GetHeadPosition() const;
    Position GetTailPosition() const;
    // A linked list has no direct access by index, so walk it with GetNext rather than calling
    // this in a loop.
    Position FindIndex(int index) const;
    // Answers the text at position and then advances position. With two items the first call
    // leaves it at the second, the next call leaves null; test for null before each call.
    const KxString& GetNext(Position& position) const;
    const KxString& GetPrev(Position& position) const;
    const KxString& GetAt(Position position) const;
    void SetAt(Position position, const KxString& text);

private:
    // Head, tail and count change together: an empty list has null, null and 0, and a single item
    // is both head and tail.
    Node* m_pHead;
    Node* m_pTail;
    int m_nCount;
};

}  // namespace KxOSAL
