/*
 * Converts text between narrow code pages and UTF-16 and holds it in two owning classes, KxAString
 * for narrow and KxWString for wide text. Input is turned into a fresh heap copy by a Convert
 * overload, and SetText swaps it in. Empty text, null and text whose conversion fails all end up
 * as a null pointer, which the conversion operators replace by a shared empty string. GetBuffer
 * opens a separate writable copy, and what is written there becomes the text only at
 * ReleaseBuffer.
 */
#include "KxOSAL/KxCodepageString.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

namespace KxOSAL {
namespace {

bool IsNullOrEmpty(const char* text)
{
    return !text || !*text;
}

bool IsNullOrEmpty(const wchar_t* text)
{
    return !text || !*text;
}

char* CopyOf(const char* text)
{
    if (IsNullOrEmpty(text))
        return nullptr;
    const size_t size = std::strlen(text) + 1;
    char* copy = new char[size];
    std::memcpy(copy, text, size);
    return copy;
}

wchar_t* CopyOf(const wchar_t* text)
{
    if (IsNullOrEmpty(text))
        return nullptr;
    const size_t size = std::wcslen(text) + 1;
    wchar_t* copy = new wchar_t[size];
    std::wmemcpy(copy, text, size);
    return copy;
}

// Invalid UTF-8 or unpaired surrogates must give the empty text rather
// than replacement characters. Systems without these flags reject them
// with ERROR_INVALID_FLAGS; then the conversion runs without.
#ifndef WC_ERR_INVALID_CHARS
#define WC_ERR_INVALID_CHARS 0x80  // Vista's flag; the headers are held to older systems
#endif

// Only UTF-8 is decoded strictly: the bytes C3 28, for instance, are no valid sequence and make
// the call fail instead of giving U+FFFD.
DWORD DecodeFlags(UINT codepage)
{
    return codepage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
}

DWORD EncodeFlags(UINT codepage)
{
    return codepage == CP_UTF8 ? WC_ERR_INVALID_CHARS : 0;
}

// The size includes the terminating null, since the length -1 makes the call read that too: "abc"
// gives 4. flags is changed in place so that the caller's second call uses what the system
// accepted; any other error stays a failure.
int Measure(UINT codepage, DWORD& flags, const char* text)
{
    int size = MultiByteToWideChar(codepage, flags, text, -1, nullptr, 0);
    if (size <= 0 && flags && GetLastError() == ERROR_INVALID_FLAGS) {
        flags = 0;
        size = MultiByteToWideChar(codepage, flags, text, -1, nullptr, 0);
    }
    return size;
}

int Measure(UINT codepage, DWORD& flags, const wchar_t* text)
{
    int size = WideCharToMultiByte(codepage, flags, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0 && flags && GetLastError() == ERROR_INVALID_FLAGS) {
        flags = 0;
        size = WideCharToMultiByte(codepage, flags, text, -1, nullptr, 0, nullptr, nullptr);
    }
    return size;
}

// The stored form of a conversion result: an empty text is null.
template <class Char>
Char* NullIfEmpty(Char* text)
{
    if (text && !*text) {
        delete[] text;
        return nullptr;
    }
    return text;
}

}  // namespace

char KxAString::m_gszEmpty[4] = {};
wchar_t KxWString::m_gwszEmpty[2] = {};

// --- KxBaseString -----------------------------------------------------------

KxBaseString::KxBaseString() = default;

KxBaseString::KxBaseString(const KxBaseString&) {}

KxBaseString::~KxBaseString() = default;

KxBaseString& KxBaseString::operator=(const KxBaseString&)
{
    return *this;
}

bool KxBaseString::IsEmpty() const
{
    return GetLength() < 1;
}

// --- KxAString --------------------------------------------------------------

char* KxAString::Convert(const wchar_t* text, KxCodepages codepage)
{
    if (IsNullOrEmpty(text))
        return nullptr;
    // Each UTF-16 unit is judged alone, so é gives one question mark and a surrogate pair gives
    // two. The length stays the same and needs no measuring call.
    if (codepage == CodepageASCII) {
        const size_t length = std::wcslen(text);
        char* result = new char[length + 1];
        for (size_t i = 0; i < length; ++i)
            result[i] = text[i] < 128 ? static_cast<char>(text[i]) : '?';
        result[length] = 0;
        return result;
    }
    const UINT cp = static_cast<UINT>(codepage);
    DWORD flags = EncodeFlags(cp);
    const int size = Measure(cp, flags, text);
    if (size <= 0)
        return nullptr;
    char* result = new char[size];
    if (WideCharToMultiByte(cp, flags, text, -1, result, size, nullptr, nullptr) <= 0) {
        delete[] result;
        return nullptr;
    }
    result[size - 1] = 0;
    return NullIfEmpty(result);
}

// Goes through UTF-16, as the system converts only to and from it. If decoding fails, wide is null
// and the second step passes that on as null. Equal code pages give a plain copy, whose bytes are
// not checked.
char* KxAString::Convert(const char* text, KxCodepages from, KxCodepages to)
{
    if (IsNullOrEmpty(text))
        return nullptr;
    if (from == to)
        return CopyOf(text);
    wchar_t* wide = KxWString::Convert(text, from);
    char* result = Convert(wide, to);
    delete[] wide;
    return result;
}

// Takes ownership of text, which must come from new[] or be null. Callers build it before the old
// text is freed here, so assigning a pointer into the object's own text works.
void KxAString::SetText(char* text)
{
    delete[] m_pszText;
    m_pszText = text;
}

void KxAString::DropBuffer()
{
    delete[] m_pszBuffer;
    m_pszBuffer = nullptr;
}

// m_eCodepage is the encoding of the stored text, m_eInputCodepage the one in which narrow input
// is read.
KxAString::KxAString(KxCodepages codepage, KxCodepages inputCodepage)
    : m_pszText(nullptr), m_eCodepage(codepage), m_eInputCodepage(inputCodepage), m_pszBuffer(nullptr)
{
}

KxAString::KxAString(const char* text, KxCodepages codepage, KxCodepages inputCodepage)
    : KxAString(codepage, inputCodepage)
{
    m_pszText = Convert(text, inputCodepage, codepage);
}

KxAString::KxAString(const wchar_t* text, KxCodepages codepage) : KxAString(codepage, codepage)
{
    m_pszText = Convert(text, codepage);
}

KxAString::KxAString(KxAString* other, KxCodepages codepage) : KxAString(codepage, codepage)
{
    if (other)
        m_pszText = Convert(other->m_pszText, other->m_eCodepage, codepage);
}

// The default constructor has to run first: the assignment frees both pointers, so they must
// already be null.
KxAString::KxAString(const KxAString& other) : KxAString()
{
    *this = other;
}

KxAString::~KxAString()
{
    delete[] m_pszText;
    delete[] m_pszBuffer;
}

KxAString& KxAString::operator=(const KxAString& other)
{
    // Without this test a self-assignment would drop the object's own open buffer.
    if (this == &other)
        return *this;
    DropBuffer();
    // The other text is already in the code page copied here, so it is
    // taken over unchanged rather than converted a second time.
    m_eCodepage = other.m_eCodepage;
    m_eInputCodepage = other.m_eInputCodepage;
    SetText(CopyOf(other.m_pszText));
    return *this;
}

KxAString& KxAString::operator=(const char* text)
{
    SetText(Convert(text, m_eInputCodepage, m_eCodepage));
    return *this;
}

KxAString& KxAString::operator=(const wchar_t* text)
{
    SetText(Convert(text, m_eCodepage));
    return *this;
}

KxAString::operator const char*() const
{
    return m_pszText ? m_pszText : m_gszEmpty;
}

// Counts bytes, not characters, and walks the text on each call: é stored as UTF-8 gives 2.
int KxAString::GetLength() const
{
    return m_pszText ? static_cast<int>(std::strlen(m_pszText)) : 0;
}

char* KxAString::GetBuffer(unsigned int n)
{
    // Until ReleaseBuffer, further calls give the same buffer in its first size, whatever n they
    // pass.
    if (m_pszBuffer)
        return m_pszBuffer;
    const size_t length = static_cast<size_t>(GetLength());
    // n leaves out the terminating null, and 0 means the current length. With "hello", n = 3
    // allocates 4 and copies "hel"; n = 8 allocates 9, and the zeros from the () end the text
    // after "hello".
    const size_t size = n == 0 ? length : n;
    m_pszBuffer = new char[size + 1]();
    if (m_pszText)
        std::memcpy(m_pszBuffer, m_pszText, length < size ? length : size);
    return m_pszBuffer;
}

// Stores the buffer up to its first null as the new text and frees it, so pointers from GetBuffer
// are invalid afterwards. Without an open buffer nothing happens.
void KxAString::ReleaseBuffer()
{
    if (!m_pszBuffer)
        return;
    char* buffer = m_pszBuffer;
    m_pszBuffer = nullptr;
    SetText(Convert(buffer, m_eInputCodepage, m_eCodepage));
    delete[] buffer;
}

// --- KxWString --------------------------------------------------------------

wchar_t* KxWString::Convert(const char* text, KxCodepages codepage)
{
    if (IsNullOrEmpty(text))
        return nullptr;
    if (codepage == CodepageASCII) {
        const size_t length = std::strlen(text);
        wchar_t* result = new wchar_t[length + 1];
        for (size_t i = 0; i < length; ++i) {
            // char may be signed: without the cast the byte E9 would be -23, pass the test below
            // 0x80 and come out as a wrong character.
            const unsigned char byte = static_cast<unsigned char>(text[i]);
            result[i] = byte < 0x80 ? byte : L'?';
        }
        result[length] = 0;
        return result;
    }
    const UINT cp = static_cast<UINT>(codepage);
    DWORD flags = DecodeFlags(cp);
    const int size = Measure(cp, flags, text);
    if (size <= 0)
        return nullptr;
    wchar_t* result = new wchar_t[size];
    if (MultiByteToWideChar(cp, flags, text, -1, result, size) <= 0) {
        delete[] result;
        return nullptr;
    }
    result[size - 1] = 0;
    return NullIfEmpty(result);
}

wchar_t* KxWString::Convert(const wchar_t* text)
{
    return CopyOf(text);
}

void KxWString::SetText(wchar_t* text)
{
    delete[] m_pwszText;
    m_pwszText = text;
}

void KxWString::DropBuffer()
{
    delete[] m_pwszBuffer;
    m_pwszBuffer = nullptr;
}

// The stored text is UTF-16; the code page only says how narrow input is decoded.
KxWString::KxWString(KxCodepages codepage) : m_pwszText(nullptr), m_eCodepage(codepage), m_pwszBuffer(nullptr) {}

KxWString::KxWString(const char* text, KxCodepages codepage) : KxWString(codepage)
{
    m_pwszText = Convert(text, codepage);
}

KxWString::KxWString(const wchar_t* text) : KxWString(CodepageAnsi)
{
    m_pwszText = Convert(text);
}

// A null source keeps the default code page.
KxWString::KxWString(KxAString* text) : KxWString(text ? text->m_eCodepage : CodepageAnsi)
{
    if (text)
        m_pwszText = Convert(text->m_pszText, m_eCodepage);
}

KxWString::KxWString(const KxWString& other) : KxWString()
{
    *this = other;
}

KxWString::~KxWString()
{
    delete[] m_pwszText;
    delete[] m_pwszBuffer;
}

KxWString& KxWString::operator=(const KxWString& other)
{
    if (this == &other)
        return *this;
    DropBuffer();
    m_eCodepage = other.m_eCodepage;
    SetText(Convert(other.m_pwszText));
    return *this;
}

KxWString& KxWString::operator=(const char* text)
{
    SetText(Convert(text, m_eCodepage));
    return *this;
}

KxWString& KxWString::operator=(const wchar_t* text)
{
    SetText(Convert(text));
    return *this;
}

KxWString::operator const wchar_t*() const
{
    return m_pwszText ? m_pwszText : m_gwszEmpty;
}

int KxWString::GetLength() const
{
    return m_pwszText ? static_cast<int>(std::wcslen(m_pwszText)) : 0;
}

wchar_t* KxWString::GetBuffer(unsigned int n)
{
    if (m_pwszBuffer)
        return m_pwszBuffer;
    const size_t length = static_cast<size_t>(GetLength());
    const size_t size = n == 0 ? length : n;
    m_pwszBuffer = new wchar_t[size + 1]();
    if (m_pwszText)
        std::wmemcpy(m_pwszBuffer, m_pwszText, length < size ? length : size);
    return m_pwszBuffer;
}

void KxWString::ReleaseBuffer()
{
    if (!m_pwszBuffer)
        return;
    wchar_t* buffer = m_pwszBuffer;
    m_pwszBuffer = nullptr;
    // A fresh copy is stored rather than the buffer itself, so that an empty buffer becomes null
    // and spare room is not kept.
    SetText(Convert(buffer));
    delete[] buffer;
}

}  // namespace KxOSAL
