// Reading private-profile files: values of any length, UTF-16 and 8-bit
// files, and the text store filled from one file.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "config/ConfigFiles.h"
#include "config/TextStore.h"
#include "support/TempDir.h"

namespace {

using KxOSAL::KxString;

// The result is copied into a std::wstring within the same expression, so no pointer into a
// temporary outlives the call.
std::wstring Read(const std::wstring& section, const std::wstring& key, const std::wstring& defaultValue,
                  const std::wstring& file)
{
    return std::wstring(static_cast<const wchar_t*>(
        config::ReadProfileString(section.c_str(), key.c_str(), defaultValue.c_str(), file.c_str())));
}

// Writes the byte order mark FF FE and then each character with its low byte first, so U+00C4
// becomes C4 00. Without the mark the platform would read the file as 8-bit text. Characters
// beyond U+FFFF are already two units in a Windows wstring and need no extra step.
std::string Utf16File(const std::wstring& text)
{
    std::string bytes = "\xFF\xFE";
    for (wchar_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

TEST(ProfileRead, ValuesOfEveryLengthComeBackWhole)
{
    testsupport::ScopedTempDir dir;
    const std::wstring file = dir / L"values.cfg";
    // Around the first buffer (255) and its doublings, and far beyond.
    for (size_t length : {0u, 1u, 253u, 254u, 255u, 256u, 509u, 510u, 1000u, 100000u}) {
        // The letter depends on the length: 253 gives t, 254 u, 255 v and 256 w. The file is
        // rewritten under one name in every pass, so a value kept from the pass before would
        // differ in its letters as well as its length.
        const std::string value(length, 'a' + static_cast<char>(length % 26));
        testsupport::WriteFileBytes(file, "[install]\r\nvalue=" + value + "\r\n");
        // For length 0 the key is there with nothing after the equals sign, and that must give an
        // empty string, not the default.
        EXPECT_EQ(Read(L"install", L"value", L"default", file), std::wstring(value.begin(), value.end()))
            << "length " << length;
    }
}

TEST(ProfileRead, MissingFileSectionOrKeyGivesTheDefault)
{
    testsupport::ScopedTempDir dir;
    const std::wstring file = dir / L"install.cfg";
    testsupport::WriteFileBytes(file, "[install]\r\nLanguage=de_DE\r\n");
    EXPECT_EQ(Read(L"install", L"Language", L"en_II", file), L"de_DE");
    // Section and key names are matched without regard to case.
    EXPECT_EQ(Read(L"INSTALL", L"language", L"en_II", file), L"de_DE");
    EXPECT_EQ(Read(L"install", L"Module", L"", file), L"");
    EXPECT_EQ(Read(L"ipc", L"Language", L"en_II", file), L"en_II");
    EXPECT_EQ(Read(L"install", L"Language", L"en_II", dir / L"none.cfg"), L"en_II");
    // The platform copies a default into the caller's buffer just as it does a value, so one of
    // 3,000 characters must make the buffer grow too.
    const std::wstring longDefault(3000, L'x');
    EXPECT_EQ(Read(L"install", L"absent", longDefault, file), longDefault);
}

TEST(ProfileRead, Utf16AndAnsiFiles)
{
    testsupport::ScopedTempDir dir;
    // The last character lies beyond U+FFFF and is stored as the pair D83D DE00, so it also shows
    // that neither half is lost.
    const std::wstring text = L"Pr\u00FCfung \u2013 \u691C\u67FB \U0001F600";
    testsupport::WriteFileBytes(dir / L"wide.cfg", Utf16File(L"[install]\r\npro1=" + text + L"\r\n"));
    EXPECT_EQ(Read(L"install", L"pro1", L"", dir / L"wide.cfg"), text);
    // Pure ASCII without a byte order mark, so the result does not depend on the code page of the
    // system.
    testsupport::WriteFileBytes(dir / L"plain.cfg", "[install]\r\npro1=Plain Suite\r\n");
    EXPECT_EQ(Read(L"install", L"pro1", L"", dir / L"plain.cfg"), L"Plain Suite");
}

TEST(TextStoreFile, NamesInLowerCaseTextsUnescaped)
{
    testsupport::ScopedTempDir dir;
    const std::wstring file = dir / L"Texts.ini";
    // In the file, Some_Key holds a backslash and an n between the words, and K ends in two
    // backslashes and an n.
    testsupport::WriteFileBytes(file, Utf16File(L"[MixedCase Section]\r\nSome_Key=one\\ntwo\r\nEmpty=\r\n"
                                                L"[general]\r\nK=\u00C4rger \\\\n\r\n"
                                                L"[Other]\r\nlong=" + std::wstring(5000, L'z') + L"\r\n"));
    config::TextStore store;
    store.LoadFrom(file);
    EXPECT_EQ(store.SectionCount(), 3u);
    EXPECT_EQ(store.Find(L"mixedcase section", L"SOME_KEY"), L"one\ntwo");
    EXPECT_EQ(store.Find(L"MIXEDCASE SECTION", L"some_key"), L"one\ntwo");
    // An empty text and a missing one both come back as an empty string; Find does not tell them
    // apart.
    EXPECT_EQ(store.Find(L"MixedCase Section", L"Empty"), L"");
    // Only the last backslash and the n become a line feed, and the first backslash stays. A
    // doubled backslash is therefore no way to write a literal \n in these files.
    EXPECT_EQ(store.Find(L"General", L"k"), L"\u00C4rger \\\n");
    EXPECT_EQ(store.Find(L"other", L"long"), std::wstring(5000, L'z'));
    // Some_Key exists in the first section only. Find looks in the section it is given and nowhere
    // else.
    EXPECT_EQ(store.Find(L"general", L"Some_Key"), L"");
    EXPECT_EQ(store.Find(L"absent", L"k"), L"");
}

TEST(TextStoreFile, ManyKeysAndSectionsAreAllRead)
{
    // Lists far beyond the first list buffer of 10,024 characters.
    testsupport::ScopedTempDir dir;
    const std::wstring file = dir / L"Texts.ini";
    std::string content;
    // The 400 section names need 13,890 characters plus a terminator each, 14,290 in all. The
    // 2,000 key names of the last section need 68,890, so both lists outgrow the first buffer, the
    // second one several times over.
    for (int s = 0; s < 400; ++s) {
        content += "[section_with_a_rather_long_name_" + std::to_string(s) + "]\r\n";
        if (s == 399)
            for (int k = 0; k < 2000; ++k)
                content += "a_rather_long_key_name_number_" + std::to_string(k) + "=text " + std::to_string(k) + "\r\n";
        else
            content += "k=v" + std::to_string(s) + "\r\n";
    }
    testsupport::WriteFileBytes(file, content);
    config::TextStore store;
    store.LoadFrom(file);
    EXPECT_EQ(store.SectionCount(), 400u);
    EXPECT_EQ(store.Find(L"section_with_a_rather_long_name_0", L"k"), L"v0");
    EXPECT_EQ(store.Find(L"section_with_a_rather_long_name_398", L"k"), L"v398");
    // A list cut short loses its end, so the last section is asked for its first and its last key:
    // one proves the section list whole, the other the key list.
    EXPECT_EQ(store.Find(L"section_with_a_rather_long_name_399", L"a_rather_long_key_name_number_0"), L"text 0");
    EXPECT_EQ(store.Find(L"section_with_a_rather_long_name_399", L"A_RATHER_LONG_KEY_NAME_NUMBER_1999"), L"text 1999");
}

TEST(TextStoreFile, MissingOrGarbageFiles)
{
    testsupport::ScopedTempDir dir;
    config::TextStore store;
    // A file that is not there is no error, it just leaves the store without sections.
    store.LoadFrom(dir / L"none.ini");
    EXPECT_EQ(store.SectionCount(), 0u);
    EXPECT_EQ(store.Find(L"general", L"x"), L"");

    std::string garbage;
    unsigned seed = 7;
    for (int i = 0; i < 100000; ++i) {
        seed = seed * 1103515245u + 12345u;
        garbage += static_cast<char>(seed >> 24);
    }
    // The line break ends whatever line the noise has left open, so that [Tail] starts a line of
    // its own.
    testsupport::WriteFileBytes(dir / L"garbage.ini", garbage + "\r\n[Tail]\r\nkey=value\r\n");
    store.LoadFrom(dir / L"garbage.ini");
    // Whatever the platform makes of the noise, the clean tail is read.
    EXPECT_EQ(store.Find(L"tail", L"key"), L"value");
}

}  // namespace
