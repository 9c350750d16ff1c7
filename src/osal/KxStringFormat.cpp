// KxString: formatting, string resources, system messages, numbers, tokens.
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <utility>

#include "KxOSAL/KxString.h"
#include "osal/KxStringInternal.h"
#include "appframe/Exceptions.h"
#include "appframe/ModuleState.h"
#include "win/Crt.h"
#include "win/Unique.h"

namespace KxOSAL {

using namespace detail;

namespace {

// Formats with the system message formatter; throws MemoryException when it
// fails or hands back no buffer, as the platform framework does.
void SystemFormat(KxString& target, const wchar_t* format, va_list* args)
{
    if (!format || !*format) {
        target.Empty();
        return;
    }
    win::UniqueLocalMemory text;  // the system formatter's own buffer
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, format, 0, 0,
                                          reinterpret_cast<LPWSTR>(text.put()), 0, args);
    if (length == 0 || !text)
        throw appframe::MemoryException();
    target = static_cast<const wchar_t*>(text.get());
}

}  // namespace

void KxString::Format(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void KxString::Format(unsigned int formatId, ...)
{
    KxString format;
    format.LoadStringW(formatId);
    va_list args;
    va_start(args, formatId);
    FormatV(format, args);
    va_end(args);
}

// Measures the result exactly with the runtime's own formatter, then writes
// it into a fresh buffer of that size: the write can never pass the buffer,
// and a format or argument inside our own text stays readable throughout.
void KxString::FormatV(const wchar_t* format, va_list args)
{
    if (!format) {
        Empty();
        return;
    }
    va_list measure;
    va_copy(measure, args);
    int length = win::crt::FormattedLength(format, measure);
    va_end(measure);
    if (length <= 0) {
        Empty();
        return;
    }
    KxString result;
    for (;;) {
        result.AllocBuffer(length);
        va_list write;
        va_copy(write, args);
        const int written = _vsnwprintf(result.m_pszData, static_cast<size_t>(length) + 1, format, write);
        va_end(write);
        if (written >= 0 && written <= length)
            break;
        // The measurement was short (the locale changed in between?): grow.
        result.Release();
        if (length > INT_MAX / 4)
            throw appframe::MemoryException();
        length *= 2;
    }
    result.m_pszData[result.GetData()->nCapacity] = 0;
    result.ReleaseBuffer(-1);
    KxStringData* own = GetData();
    if (RefCount(own) < 0 && !IsSharedEmpty(own)) {
        AssignCopy(result.GetLength(), result.m_pszData);  // keeps the lock
    } else {
        std::swap(m_pszData, result.m_pszData);
    }
}

void KxString::FormatMessageW(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    SystemFormat(*this, format, &args);
    va_end(args);
}

void KxString::FormatMessageW(unsigned int formatId, ...)
{
    KxString format;
    format.LoadStringW(formatId);
    va_list args;
    va_start(args, formatId);
    SystemFormat(*this, format, &args);
    va_end(args);
}

bool KxString::FormatErrorCode(unsigned long code)
{
    win::UniqueLocalMemory text;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(text.put()), 0, nullptr);
    if (length == 0 || !text)
        return false;
    *this = static_cast<const wchar_t*>(text.get());
    return true;
}

// Strings come from the library's own resources, whatever module state the
// caller is in.
int KxString::LoadStringW(unsigned int id)
{
    appframe::ModuleStateGuard state;
    const HINSTANCE instance = appframe::CurrentResourceInstance();
    wchar_t first[256];
    const int loaded = ::LoadStringW(instance, id, first, 256);
    if (loaded < 255) {
        *this = loaded > 0 ? first : L"";
        return !IsEmpty();
    }
    // Resource strings hold at most 65535 code units, which ends the loop.
    for (int size = 512;; size += 256) {
        wchar_t* buffer = GetBuffer(size - 1);
        const int count = ::LoadStringW(instance, id, buffer, size);
        if (count <= size - 2 || size > 0x10000) {
            ReleaseBuffer(-1);
            break;
        }
    }
    return !IsEmpty();
}

void KxString::FromInt(int value)
{
    Format(L"%i", value);
}

void KxString::FromUInt(unsigned int value)
{
    Format(L"%u", value);
}

void KxString::FromInt64(long long value)
{
    Format(L"%I64i", value);
}

void KxString::FromDouble(double value)
{
    Format(L"%f", value);
}

void KxString::FromFloat(float value)
{
    Format(L"%f", static_cast<double>(value));
}

int KxString::ToInt(int base) const
{
    return static_cast<int>(std::wcstol(m_pszData, nullptr, base));
}

unsigned int KxString::ToUInt(int base) const
{
    return static_cast<unsigned int>(std::wcstoul(m_pszData, nullptr, base));
}

long long KxString::ToInt64() const
{
    return win::crt::ToInt64(m_pszData, nullptr, 10);
}

double KxString::ToDouble() const
{
    return std::wcstod(m_pszData, nullptr);
}

float KxString::ToFloat() const
{
    return static_cast<float>(std::wcstod(m_pszData, nullptr));
}

// A delimiter of several code units is skipped whole; an empty one does
// not split.
bool KxString::Tokenize(const wchar_t* delimiter, KxStringList& tokens) const
{
    tokens.RemoveAll();
    const int length = GetLength();
    const int step = SafeStrlen(delimiter);
    if (step == 0) {
        if (length > 0)
            tokens.AddTail(*this);
        return true;
    }
    int position = 0;
    int match = Find(delimiter, 0);
    while (match != -1) {
        if (!(match == 0 && position == 0))
            tokens.AddTail(Mid(position, match - position));
        position = match + step;
        match = Find(delimiter, position);
    }
    if (position < length)
        tokens.AddTail(Mid(position));
    return true;
}

}  // namespace KxOSAL
