// Registry access against the real registry of the Wine prefix: a scratch
// key under HKEY_CURRENT_USER (and one under HKEY_LOCAL_MACHINE, where the
// prefix's user may write), removed again when the test ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <utility>

#include "config/Registry.h"
#include "config/SuiteRegistryKey.h"
#include "support/Paths.h"
#include "support/TempDir.h"

using config::CRegistry;
using config::CRegistrySettings;
using KxOSAL::KxString;

namespace {

// The process id separates test programs running side by side, the tick count separates runs that
// get the same id again, and the counter separates calls within one tick. A name looks like
// reg_1234_56789_1.
std::wstring UniqueName(const wchar_t* stem)
{
    static int counter = 0;
    return std::wstring(stem) + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
           std::to_wstring(GetTickCount()) + L"_" + std::to_wstring(++counter);
}

// A fresh key "Software\CorvidTests\<unique>" below a root, deleted with
// everything in it at the end.
class ScratchKey {
public:
    // A constructor cannot use the fatal assertions of the test library, so a failure leaves key_
    // null and the test has to check the object before use. The call creates missing parent keys
    // as well.
    explicit ScratchKey(HKEY root) : root_(root), path_(L"Software\\CorvidTests\\" + UniqueName(L"reg"))
    {
        HKEY key = nullptr;
        if (RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
            ERROR_SUCCESS)
            key_ = key;
    }
    ~ScratchKey()
    {
        // The handle is closed before the tree is deleted, so the key does not linger as an open
        // but deleted one.
        if (key_)
            RegCloseKey(key_);
        RegDeleteTreeW(root_, path_.c_str());
        RegDeleteKeyW(root_, L"Software\\CorvidTests");  // only when nothing else is left in it
    }
    // A copy would close the same handle and delete the same tree a second time.
    ScratchKey(const ScratchKey&) = delete;
    ScratchKey& operator=(const ScratchKey&) = delete;

    explicit operator bool() const { return key_ != nullptr; }
    const std::wstring& Path() const { return path_; }

    // Type, data and size are stored just as given, which lets tests write values that no orderly
    // program would. It returns void because ASSERT_EQ needs that; a failure ends this method
    // only, not the calling test.
    void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes)
    {
        ASSERT_EQ(RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    }
    void SetDword(const wchar_t* name, DWORD value) { SetRaw(name, REG_DWORD, &value, sizeof value); }
    void SetText(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ)
    {
        // The size is in bytes and includes the terminator: "abc" takes (3 + 1) * 2 = 8.
        SetRaw(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    // Type and bytes as stored, or type 0 when the value is missing.
    std::pair<DWORD, std::string> Raw(const wchar_t* name, const wchar_t* subKey = nullptr)
    {
        DWORD type = 0;
        std::string bytes(256, '\0');
        DWORD size = static_cast<DWORD>(bytes.size());
        // With a null subKey the value is read from the scratch key itself. The flags accept every
        // type and keep %...% references as they are. A value larger than the 256 bytes of the
        // buffer fails here and looks like a missing one.
        if (RegGetValueW(key_, subKey, name, RRF_RT_ANY | RRF_NOEXPAND, &type, bytes.data(), &size) != ERROR_SUCCESS)
            return {0, {}};
        bytes.resize(size);
        return {type, bytes};
    }
    bool SubKeyExists(const wchar_t* subKey)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(key_, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }

private:
    HKEY root_;
    std::wstring path_;
    // Stays null when the key could not be created.
    HKEY key_ = nullptr;
};

// The bytes as they lie in memory, low byte first on Windows, to compare with what Raw returns: 5
// becomes 05 00 00 00.
std::string DwordBytes(DWORD value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// A value directly under a root key, removed at the end.
class RootValue {
public:
    // Only notes the name and creates nothing. Tests make the object before the code under test
    // writes the value, so it is removed even when a check fails in between.
    RootValue(HKEY root, std::wstring name) : root_(root), name_(std::move(name)) {}
    ~RootValue() { RegDeleteValueW(root_, name_.c_str()); }
    const wchar_t* Name() const { return name_.c_str(); }
    std::optional<DWORD> Dword() const
    {
        DWORD value = 0;
        DWORD size = sizeof value;
        // Other types are refused, so nullopt means that the value is missing or is not a
        // REG_DWORD.
        if (RegGetValueW(root_, nullptr, name_.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
            return std::nullopt;
        return value;
    }

private:
    HKEY root_;
    std::wstring name_;
};

class RegistryTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with a scratch
    // key that was never made.
    void SetUp() override { ASSERT_TRUE(scratch_); }

    // A CRegistry aimed at the scratch key.
    CRegistry& Aimed()
    {
        // EXPECT_TRUE and not ASSERT_TRUE, because the method returns a value. The path must exist
        // already, as false means that nothing is created. Callers get the fixture's own object,
        // so its sub key and last error carry over between their calls.
        EXPECT_TRUE(registry_.OpenKey(scratch_.Path().c_str(), false));
        return registry_;
    }

    // The test library makes a new fixture for each test, so every test starts with an empty key
    // of its own.
    ScratchKey scratch_{HKEY_CURRENT_USER};
    CRegistry registry_{true};
};

TEST(Registry, ConstructedOnTheCurrentUserRoot)
{
    CRegistry registry(false);
    EXPECT_EQ(registry.RootKey(), HKEY_CURRENT_USER);
    EXPECT_TRUE(registry.SubKey().IsEmpty());
    EXPECT_EQ(registry.LastError(), ERROR_SUCCESS);
}

TEST(Registry, OnlyTheFourRootsAreAccepted)
{
    CRegistry registry(true);
    // HKEY_CURRENT_USER comes last because the checks of refused roots below expect it to be still
    // in place.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_USERS, HKEY_CURRENT_USER}) {
        EXPECT_TRUE(registry.SetRootKey(root));
        EXPECT_EQ(registry.RootKey(), root);
    }
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &software), ERROR_SUCCESS);
    // Other predefined roots, a null handle and an ordinary open key are all turned down, and a
    // refusal leaves the former root as it was.
    for (HKEY refused : {HKEY_CURRENT_CONFIG, HKEY_PERFORMANCE_DATA, static_cast<HKEY>(nullptr), software}) {
        EXPECT_FALSE(registry.SetRootKey(refused));
        EXPECT_EQ(registry.RootKey(), HKEY_CURRENT_USER);
    }
    RegCloseKey(software);
}

TEST_F(RegistryTest, OpenKeyIgnoresLeadingBackslashes)
{
    scratch_.SetDword(L"Counter", 17);
    // The path is tried with none, two and one leading backslash; SubKey must give it back without
    // them each time.
    for (const std::wstring& path : {scratch_.Path(), L"\\\\" + scratch_.Path(), L"\\" + scratch_.Path()}) {
        SCOPED_TRACE(testsupport::Narrow(path));
        CRegistry registry(false);
        EXPECT_TRUE(registry.OpenKey(path.c_str(), false));
        EXPECT_EQ(std::wstring(registry.SubKey()), scratch_.Path());
        // Reading 17 rather than the default 0 shows that the right key is in use, not just that
        // its name was stored correctly.
        EXPECT_EQ(registry.ReadDword(L"Counter", 0), 17u);
    }
}

TEST_F(RegistryTest, OpenKeyOfAMissingKeyFailsOrCreatesIt)
{
    CRegistry& registry = Aimed();
    const std::wstring missing = scratch_.Path() + L"\\Missing";
    // A failed open must not lose the key chosen before: the object still points at the scratch
    // key.
    EXPECT_FALSE(registry.OpenKey(missing.c_str(), false));
    EXPECT_EQ(registry.LastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(std::wstring(registry.SubKey()), scratch_.Path());  // unchanged
    EXPECT_FALSE(scratch_.SubKeyExists(L"Missing"));

    EXPECT_TRUE(registry.OpenKey(missing.c_str(), true));
    EXPECT_EQ(std::wstring(registry.SubKey()), missing);
    EXPECT_TRUE(scratch_.SubKeyExists(L"Missing"));
    EXPECT_TRUE(registry.WriteDword(L"Made", 5));
    // Read through the scratch handle and not through the registry object, so the check does not
    // rest on the code it tests.
    EXPECT_EQ(scratch_.Raw(L"Made", L"Missing"), std::make_pair(DWORD{REG_DWORD}, DwordBytes(5)));
}

TEST_F(RegistryTest, EmptyPathWorksOnTheRootItself)
{
    RootValue value(HKEY_CURRENT_USER, UniqueName(L"CorvidTestsRootValue"));
    CRegistry& registry = Aimed();
    // Once leading backslashes are dropped, all three paths are empty. The object pointed at the
    // scratch key before, so an empty SubKey is a real change.
    for (const wchar_t* empty : {L"", L"\\", L"\\\\"}) {
        EXPECT_TRUE(registry.OpenKey(empty, false));
        EXPECT_TRUE(registry.SubKey().IsEmpty());
    }
    // The default shows that the value does not exist yet, so what is read later must come from
    // the write below.
    EXPECT_EQ(registry.ReadDword(value.Name(), 99), 99u);
    EXPECT_TRUE(registry.WriteDword(value.Name(), 0x12345678));
    EXPECT_EQ(value.Dword(), std::optional<DWORD>(0x12345678));
    EXPECT_EQ(registry.ReadDword(value.Name(), 99), 0x12345678u);
    EXPECT_EQ(registry.GetValueType(value.Name()), DWORD{REG_DWORD});
}

TEST_F(RegistryTest, ValueTypes)
{
    scratch_.SetText(L"Text", L"abc");
    scratch_.SetText(L"Expand", L"%SystemRoot%\\x", REG_EXPAND_SZ);
    scratch_.SetDword(L"Number", 1);
    const char bytes[] = {1, 2, 3};
    scratch_.SetRaw(L"Bytes", REG_BINARY, bytes, sizeof bytes);
    CRegistry& registry = Aimed();
    EXPECT_EQ(registry.GetValueType(L"Text"), DWORD{REG_SZ});
    EXPECT_EQ(registry.GetValueType(L"Expand"), DWORD{REG_EXPAND_SZ});
    EXPECT_EQ(registry.GetValueType(L"Number"), DWORD{REG_DWORD});
    EXPECT_EQ(registry.GetValueType(L"Bytes"), DWORD{REG_BINARY});
    // 0 is also the number of REG_NONE, so only LastError tells a missing value from one of that
    // type.
    EXPECT_EQ(registry.GetValueType(L"Missing"), 0u);
    EXPECT_EQ(registry.LastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ReadDwordGivesTheDefaultForWhatIsNoDword)
{
    scratch_.SetDword(L"Number", 0xCAFEF00D);
    scratch_.SetText(L"LongText", L"longer than four bytes");
    const char two[] = {1, 2};
    scratch_.SetRaw(L"TwoBytes", REG_BINARY, two, sizeof two);
    // The type says DWORD but there is no data. The size decides, so this counts as no number.
    scratch_.SetRaw(L"NoBytes", REG_DWORD, nullptr, 0);
    const DWORD four = 0x01020304;
    scratch_.SetRaw(L"FourBytes", REG_BINARY, &four, sizeof four);
    CRegistry& registry = Aimed();
    struct Case {
        const wchar_t* name;
        DWORD expected;
    };
    // The default 7 occurs in none of the stored values, so a 7 can only come from the default.
    const Case cases[] = {
        {L"Number", 0xCAFEF00D}, {L"Missing", 7}, {L"LongText", 7}, {L"TwoBytes", 7}, {L"NoBytes", 7},
        {L"FourBytes", 0x01020304},  // four bytes of any type are read as they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testsupport::Narrow(c.name));
        EXPECT_EQ(registry.ReadDword(c.name, 7), c.expected);
    }
}

TEST_F(RegistryTest, ReadStringCases)
{
    scratch_.SetText(L"Text", L"Hello, world");
    scratch_.SetText(L"Expand", L"%SystemRoot%\\system32", REG_EXPAND_SZ);
    scratch_.SetDword(L"Number", 3);
    // A value without a single byte gives the default, whereas the one below, holding just a
    // terminator, is a valid empty text.
    scratch_.SetRaw(L"NoData", REG_SZ, nullptr, 0);
    scratch_.SetRaw(L"OnlyTerminator", REG_SZ, L"", sizeof(wchar_t));
    // Six bytes and no terminator. The registry does not add one, so the reader has to end the
    // text itself.
    scratch_.SetRaw(L"Unterminated", REG_SZ, L"abc", 3 * sizeof(wchar_t));
    // Seven bytes hold a, b, c and the low byte of d. With a zero as the missing high byte the
    // last character is 0x0064, which is d again, hence the expected abcd.
    scratch_.SetRaw(L"OddSize", REG_SZ, L"abcd", 7);  // the last character half stored
    // Twelve bytes: a, b, zero, c, d, zero. The text ends at the first zero.
    scratch_.SetRaw(L"InnerZero", REG_SZ, L"ab\0cd", 6 * sizeof(wchar_t));
    // 10,000 characters in a running alphabet, so that a lost or shifted block would show, where a
    // single repeated letter would hide a shift.
    const std::wstring longText = [] {
        std::wstring text;
        for (int i = 0; i < 10000; ++i)
            text += static_cast<wchar_t>(L'a' + i % 26);
        return text;
    }();
    scratch_.SetText(L"Long", longText);
    CRegistry& registry = Aimed();

    struct Case {
        const wchar_t* name;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"Text", L"Hello, world"},
        {L"Expand", L"%SystemRoot%\\system32"},  // not expanded
        {L"Number", L"<default>"},
        {L"Missing", L"<default>"},
        {L"NoData", L"<default>"},
        {L"OnlyTerminator", L""},
        {L"Unterminated", L"abc"},
        {L"OddSize", L"abcd"},
        {L"InnerZero", L"ab"},
        {L"Long", longText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testsupport::Narrow(c.name));
        KxString text = registry.ReadString(c.name, L"<default>");
        EXPECT_EQ(std::wstring(text), c.expected);
        // The length is checked apart from the characters, so a terminator counted as part of the
        // text is noticed.
        EXPECT_EQ(text.GetLength(), static_cast<int>(c.expected.size()));
    }
}

TEST_F(RegistryTest, WriteDwordStoresFourBytes)
{
    scratch_.SetText(L"WasText", L"text");
    // The flag must make no difference to what is stored. The passes write 1 and then 2, so the
    // second cannot succeed on the value left by the first.
    for (bool noFlush : {false, true}) {
        SCOPED_TRACE(noFlush);
        CRegistry registry(noFlush);
        ASSERT_TRUE(registry.OpenKey(scratch_.Path().c_str(), false));
        EXPECT_TRUE(registry.WriteDword(L"Counter", noFlush ? 2 : 1));
        EXPECT_EQ(scratch_.Raw(L"Counter"), std::make_pair(DWORD{REG_DWORD}, DwordBytes(noFlush ? 2 : 1)));
        // On the first pass the value is still a REG_SZ; writing replaces its type along with its
        // data.
        EXPECT_TRUE(registry.WriteDword(L"WasText", 0));
        EXPECT_EQ(scratch_.Raw(L"WasText"), std::make_pair(DWORD{REG_DWORD}, DwordBytes(0)));
    }
}

TEST_F(RegistryTest, KeyRemovedByOthersAfterOpening)
{
    // Each operation opens the key afresh, so a key gone in between is seen.
    const std::wstring inner = scratch_.Path() + L"\\Inner";
    CRegistry registry(false);
    // Here true lets the call create the inner key.
    ASSERT_TRUE(registry.OpenKey(inner.c_str(), true));
    ASSERT_TRUE(registry.WriteDword(L"Counter", 4));
    EXPECT_EQ(registry.ReadDword(L"Counter", 0), 4u);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, inner.c_str()), ERROR_SUCCESS);
    // Writing does not bring the key back, even though opening it was allowed to create it. Only
    // OpenKey creates keys.
    EXPECT_FALSE(registry.WriteDword(L"Counter", 5));
    EXPECT_EQ(registry.ReadDword(L"Counter", 9), 9u);
    EXPECT_EQ(registry.GetValueType(L"Counter"), 0u);
    // This is the error of the GetValueType call just before; each operation leaves its own.
    EXPECT_EQ(registry.LastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(std::wstring(registry.ReadString(L"Counter", L"gone")), L"gone");
}

// ---- CRegistrySettings --------------------------------------------------

TEST(RegistrySettings, WithAKeyNameWorksBelowTheMachineRoot)
{
    // Declared first and so destroyed last, after the settings objects that use keys below it.
    ScratchKey parent(HKEY_LOCAL_MACHINE);  // removes what the settings create below it
    ASSERT_TRUE(parent);
    const std::wstring name = parent.Path() + L"\\Suite";
    {
        // The leading backslash is dropped from the name, and the constructor itself creates the
        // key, as the checks below show.
        CRegistrySettings settings((L"\\" + name).c_str());
        EXPECT_EQ(settings.RootKey(), HKEY_LOCAL_MACHINE);
        EXPECT_EQ(std::wstring(settings.SubKey()), name);
        EXPECT_TRUE(parent.SubKeyExists(L"Suite"));
        EXPECT_TRUE(settings.WriteDword(L"CHECKS", 3));
        EXPECT_EQ(settings.ReadDword(L"CHECKS", 0), 3u);
    }
    // The first settings object is gone by now, so the value is really in the registry and not
    // just held by the object.
    EXPECT_EQ(parent.Raw(L"CHECKS", L"Suite"), std::make_pair(DWORD{REG_DWORD}, DwordBytes(3)));
    // A second object finds what the first stored.
    CRegistrySettings again(name.c_str());
    EXPECT_EQ(again.ReadDword(L"CHECKS", 0), 3u);
}

TEST(RegistrySettings, WithoutAKeyNameWorksDirectlyUnderTheCurrentUser)
{
    RootValue value(HKEY_CURRENT_USER, UniqueName(L"CORVIDTESTS_COUNTER"));
    // An empty name selects the current user's root, where the value lies beside the user's own
    // keys; RootValue takes it away again.
    CRegistrySettings settings(KxString{});
    EXPECT_EQ(settings.RootKey(), HKEY_CURRENT_USER);
    EXPECT_TRUE(settings.SubKey().IsEmpty());
    EXPECT_TRUE(settings.WriteDword(value.Name(), 11));
    EXPECT_EQ(value.Dword(), std::optional<DWORD>(11));
}

TEST(RegistrySettings, DefaultConstructionFollowsTheSuiteKeyName)
{
    const KxString name(config::SuiteRegistryKeyName().c_str());
    CRegistrySettings settings;
    // Which branch runs depends on the machine: the default constructor must act like the one
    // given this name, so both outcomes are valid.
    if (name.IsEmpty()) {
        EXPECT_EQ(settings.RootKey(), HKEY_CURRENT_USER);
        EXPECT_TRUE(settings.SubKey().IsEmpty());
    } else {
        EXPECT_EQ(settings.RootKey(), HKEY_LOCAL_MACHINE);
        EXPECT_EQ(std::wstring(settings.SubKey()), std::wstring(name));
    }
}

// ---- ReadRunEntry --------------------------------------------------------

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A value of the machine-wide Run key, removed at the end.
class RunValue {
public:
    RunValue(const std::wstring& name, const std::wstring& text) : name_(name)
    {
        // Writing below HKEY_LOCAL_MACHINE can be refused. Then stored_ stays false and the test
        // stops at its ASSERT_TRUE instead of blaming ReadRunEntry.
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
            ERROR_SUCCESS)
            return;
        stored_ = RegSetValueExW(key, name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        RegCloseKey(key);
    }
    // Runs even when nothing was stored; deleting a missing value just returns an error, which is
    // ignored.
    ~RunValue() { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kRunKey, name_.c_str()); }
    explicit operator bool() const { return stored_; }
    const wchar_t* Name() const { return name_.c_str(); }

private:
    std::wstring name_;
    bool stored_ = false;
};

TEST(RunEntry, Cases)
{
    struct Case {
        std::wstring stored;
        std::wstring expected;
        std::wstring arguments;
    };
    // A quoted program ends at the closing quote, and what follows are the arguments without the
    // leading blank. No blank is needed there: "..."/autostart -x still gives /autostart -x.
    // Without quotes the text is split at the blank, so C:\Corvid\Vigilo.exe /autostart gives the
    // path and /autostart.
    const Case cases[] = {
        {L"\"C:\\Program Files\\Corvid\\Vigilo.exe\"", L"C:\\Program Files\\Corvid\\Vigilo.exe", L""},
        {L"\"C:\\Suite\\Vigilo.exe\" /autostart", L"C:\\Suite\\Vigilo.exe", L"/autostart"},
        {L"\"C:\\Suite\\Vigilo.exe\"/autostart -x", L"C:\\Suite\\Vigilo.exe", L"/autostart -x"},
        {L"C:\\Corvid\\Vigilo.exe", L"C:\\Corvid\\Vigilo.exe", L""},
        {L"C:\\Corvid\\Vigilo.exe /autostart", L"C:\\Corvid\\Vigilo.exe", L"/autostart"},
        {L"\"\"", L"", L""},
        {L"\"", L"", L""},  // an unclosed quote names no program
        {L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testsupport::Narrow(c.stored));
        // A new name in every pass, with blanks and brackets in it, removed again at the end of
        // the pass.
        RunValue value(UniqueName(L"Corvid Tests") + L" (Vigilo.exe)", c.stored);
        ASSERT_TRUE(value);
        EXPECT_EQ(std::wstring(config::ReadRunEntry(value.Name())), c.expected);
        // Starts with a text so that cases without arguments prove that the string is emptied and
        // not just left alone.
        KxString arguments(L"previous");
        EXPECT_EQ(std::wstring(config::ReadRunEntry(value.Name(), &arguments)), c.expected);
        EXPECT_EQ(std::wstring(arguments), c.arguments);
    }
    // A missing entry gives an empty string, the same as an entry that names no program.
    EXPECT_TRUE(config::ReadRunEntry(UniqueName(L"Corvid Tests missing").c_str()).IsEmpty());
}

// An unquoted program path with blanks that names an existing file is the
// program as a whole, as it was always run.
TEST(RunEntry, AnUnquotedExistingProgramWithBlanksIsKeptWhole)
{
    testsupport::ScopedTempDir dir(L"run entry");
    const std::wstring program = dir / L"Vigilo Stand In.exe";
    // Only the existence of the file matters here, nothing runs it, so two bytes are enough.
    testsupport::WriteFileBytes(program, "MZ");
    RunValue value(UniqueName(L"Corvid Tests") + L" (Vigilo.exe)", program);
    ASSERT_TRUE(value);
    KxString arguments(L"previous");
    // Splitting at a blank would leave a path that stops at Vigilo or earlier. The existing file
    // decides that the blanks belong to the name.
    EXPECT_EQ(std::wstring(config::ReadRunEntry(value.Name(), &arguments)), program);
    EXPECT_TRUE(arguments.IsEmpty());
}

}  // namespace
