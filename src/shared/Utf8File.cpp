/*
 * Decides whether a profile file is UTF-8 and, if it is, looks up one value in it.
 * ReadUtf8ProfileValue has ReadUtf8FileBytes load the file, which passes the bytes to
 * IsUtf8ProfileBytes for the encoding test; only then is the text decoded and scanned line by
 * line. Nothing is kept between calls, so a lookup reads the file afresh. False leaves the file to
 * the platform, while a missing key gives true with an empty value.
 */
#include "shared/Utf8File.h"

#include <windows.h>

#include "win/Unique.h"

namespace shared {
namespace {

// Larger files are left to the platform: a profile file is small.
constexpr DWORD kLargestUtf8Profile = 64u * 1024u * 1024u;

// Whether the bytes are UTF-8 throughout (no over-long forms, surrogates or
// values past U+10FFFF) and not the zero-byte-laden form of UTF-16; with
// ascii set, when no byte is above 127.
bool IsValidUtf8(const std::string& bytes, size_t from, bool& ascii)
{
    ascii = true;
    const size_t size = bytes.size();
    for (size_t i = from; i < size;) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        if (lead == 0)
            return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        ascii = false;
        int length = 0;
        // The second byte has a narrower range after some leads. E0 80 80 would be an over-long
        // zero, so E0 needs A0 or more; ED A0 80 would be the surrogate U+D800, so ED stops at 9F;
        // F4 90 80 80 would be U+110000, so F4 stops at 8F.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // A sequence cut off by the end of the file is invalid; i is below size here, so the
        // subtraction cannot wrap.
        if (size - i < static_cast<size_t>(length))
            return false;
        for (int n = 1; n < length; ++n) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + n]);
            if (next < (n == 1 ? low : 0x80) || next > (n == 1 ? high : 0xBF))
                return false;
        }
        i += static_cast<size_t>(length);
    }
    return true;
}

std::wstring Trimmed(const std::wstring& text)
{
    const wchar_t* blanks = L" \t\r\n\f\v";
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::wstring::npos)
        return std::wstring();
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

}  // namespace

bool IsUtf8ProfileBytes(std::string& bytes)
{
    if (bytes.size() < 2)
        return false;
    if ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'))
        return false;
    const bool bom = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
    bool ascii = true;
    // Behind the mark damaged bytes are replaced; without it only text
    // that is UTF-8 throughout is taken for UTF-8.
    if (!bom && (!IsValidUtf8(bytes, 0, ascii) || ascii))
        return false;
    // A file holding just the mark leaves bytes empty and still counts as UTF-8.
    if (bom)
        bytes.erase(0, 3);
    return true;
}

bool ReadUtf8FileBytes(const wchar_t* path, std::string& bytes)
{
    win::UniqueHandle handle(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle)
        return false;
    bytes.clear();
    DWORD high = 0;
    const DWORD size = GetFileSize(handle.get(), &high);
    // The limit also makes the size fit the int that the decoding call takes.
    bool read = size != INVALID_FILE_SIZE && high == 0 && size <= kLargestUtf8Profile;
    if (read) {
        bytes.resize(size);
        DWORD got = 0;
        read = size == 0 || (ReadFile(handle.get(), &bytes[0], size, &got, nullptr) && got == size);
    }
    return read && IsUtf8ProfileBytes(bytes);
}

bool ReadUtf8ProfileValue(const wchar_t* path, const wchar_t* section, const wchar_t* key, std::wstring& value)
{
    std::string bytes;
    if (!ReadUtf8FileBytes(path, bytes))
        return false;
    value.clear();
    std::wstring text;
    if (!bytes.empty()) {
        const int size = static_cast<int>(bytes.size());
        // The first call measures, the second fills. Flags of 0 turn damaged sequences into
        // replacement characters instead of failing the call.
        const int length = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
        text.resize(static_cast<size_t>(length > 0 ? length : 0));
        if (length > 0)
            MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, text.data(), length);
    }
    bool inSection = false, seenSection = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(L"\r\n", at);
        if (end == std::wstring::npos)
            end = text.size();
        const std::wstring line = Trimmed(text.substr(at, end - at));
        // For \r\n the next round sees an empty line and skips it; after the last line, at passes
        // the size and the loop ends.
        at = end + 1;
        if (line.empty() || line[0] == L';')
            continue;
        if (line[0] == L'[' && line.find(L']') != std::wstring::npos) {
            if (inSection)
                return true;  // only the first section of the name counts
            inSection = !seenSection && lstrcmpiW(Trimmed(line.substr(1, line.find(L']') - 1)).c_str(), section) == 0;
            seenSection = seenSection || inSection;
            continue;
        }
        // The first equals sign divides: a=b=c gives key a and value b=c.
        const size_t equals = line.find(L'=');
        if (!inSection || equals == std::wstring::npos || lstrcmpiW(Trimmed(line.substr(0, equals)).c_str(), key) != 0)
            continue;
        value = Trimmed(line.substr(equals + 1));
        // Blanks were trimmed before this, so blanks inside the quotes stay; the length test keeps
        // a lone quote as it is.
        if (value.size() >= 2 && (value[0] == L'"' || value[0] == L'\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        return true;
    }
    return true;
}

}  // namespace shared
