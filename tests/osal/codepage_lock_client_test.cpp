// KxAString, KxWString and the KxOSAL locks through the module's exports.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KxOSAL/KxOSAL.h"
#include "support/Thread.h"

using namespace KxOSAL;

namespace {

// The objects' layouts are part of the exported interface.
static_assert(sizeof(KxAString) == 5 * sizeof(void*));  // table, text, two code pages, work buffer
static_assert(sizeof(KxWString) == 4 * sizeof(void*));  // table, text, code page, work buffer
static_assert(sizeof(KxCriticalSection) == sizeof(void*));
static_assert(sizeof(KxCriticalSectionLock) == 2 * sizeof(void*));

const wchar_t kGruesse[] = L"Gr\u00FC\u00DFe";
const char kGruesseUtf8[] = "Gr\xC3\xBC\xC3\x9F" "e";
const char kGruesseLatin1[] = "Gr\xFC\xDF" "e";

TEST(CodepageStrings, Utf8RoundTrip)
{
    KxAString utf8(kGruesse, CodepageUTF8);
    EXPECT_EQ(utf8.GetLength(), 7);
    EXPECT_STREQ(static_cast<const char*>(utf8), kGruesseUtf8);
    KxWString back(static_cast<const char*>(utf8), CodepageUTF8);
    EXPECT_EQ(back.GetLength(), 5);
    EXPECT_STREQ(static_cast<const wchar_t*>(back), kGruesse);
    // The same through the KxAString* constructor, which takes the code page along.
    KxWString fromObject(&utf8);
    EXPECT_STREQ(static_cast<const wchar_t*>(fromObject), kGruesse);
}

TEST(CodepageStrings, AsciiIsConvertedByTheLibrary)
{
    KxAString ascii(kGruesse, CodepageASCII);
    EXPECT_STREQ(static_cast<const char*>(ascii), "Gr??e");
    KxWString decoded(kGruesseLatin1, CodepageASCII);
    EXPECT_STREQ(static_cast<const wchar_t*>(decoded), L"Gr??e");
    // Re-encoding 8-bit text from UTF-8 into ASCII.
    KxAString reencoded(kGruesseUtf8, CodepageASCII, CodepageUTF8);
    EXPECT_STREQ(static_cast<const char*>(reencoded), "Gr??e");
}

// Damaged text keeps all it can: each ill-formed UTF-8 sequence (its
// longest valid beginning) and each unpaired surrogate becomes U+FFFD,
// and "?" where the target is an 8-bit code page.
TEST(CodepageStrings, DamagedInputIsReplacedNotEmptied)
{
    struct Decode {
        const char* name;
        const char* bytes;
        std::wstring expected;
        const char* asAscii;
    };
    const Decode decodes[] = {
        {"truncated sequence", "ab\xC3", L"ab\uFFFD", "ab?"},
        {"truncated three-byte sequence", "\xE2\x82x", L"\uFFFDx", "?x"},
        {"bad continuation", "\xC3\x28", L"\uFFFD(", "?("},
        {"overlong slash", "\xC0\xAF", L"\uFFFD\uFFFD", "??"},
        {"overlong three bytes", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD", "???"},
        {"lone continuation", "\x80x", L"\uFFFDx", "?x"},
        {"encoded surrogate", "a\xED\xA0\x80z", L"a\uFFFD\uFFFD\uFFFDz", "a???z"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD", "????"},
        {"bytes no text uses", "\xF5\xFF\xFE.", L"\uFFFD\uFFFD\uFFFD.", "???."},
        {"damage amid good text", "Gr\xC3\xBC\xFF\xC3\x9F" "e", L"Gr\u00FC\uFFFD\u00DFe", "Gr???e"},
        {"four-byte character", "\xF0\x9F\x98\x80!", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00), L'!'}, "??!"},
        {"highest character", "\xF4\x8F\xBF\xBF", std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}, "??"},
    };
    for (const auto& c : decodes) {
        SCOPED_TRACE(c.name);
        KxWString wide(c.bytes, CodepageUTF8);
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(wide)), c.expected);
        EXPECT_EQ(wide.GetLength(), static_cast<int>(c.expected.size()));
        KxString text(c.bytes, CodepageUTF8);
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(text)), c.expected);
        KxAString bytes(c.bytes, CodepageASCII, CodepageUTF8);
        EXPECT_STREQ(static_cast<const char*>(bytes), c.asAscii);
    }

    struct Encode {
        const char* name;
        std::wstring text;
        std::string utf8;
        const char* ansi;  // code page 1252; null: not asked (one or two "?" by platform)
    };
    const Encode encodes[] = {
        {"lone high surrogate", {L'a', wchar_t(0xD800), L'b'}, "a\xEF\xBF\xBD" "b", "a?b"},
        {"lone low surrogate", {wchar_t(0xDC00)}, "\xEF\xBF\xBD", "?"},
        {"high surrogate at the end", {L'a', wchar_t(0xDBFF)}, "a\xEF\xBF\xBD", "a?"},
        {"pair in the wrong order", {wchar_t(0xDE00), wchar_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD", "??"},
        {"pair", {wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80", nullptr},
        {"outside the code page", L"a\u0416\u00FC", "a\xD0\x96\xC3\xBC", "a?\xFC"},
    };
    for (const auto& c : encodes) {
        SCOPED_TRACE(c.name);
        KxAString utf8(c.text.c_str(), CodepageUTF8);
        EXPECT_EQ(std::string(static_cast<const char*>(utf8)), c.utf8);
        EXPECT_EQ(utf8.GetLength(), static_cast<int>(c.utf8.size()));
        if (!c.ansi)
            continue;
        KxAString ansi(c.text.c_str(), static_cast<KxCodepages>(1252));
        EXPECT_STREQ(static_cast<const char*>(ansi), c.ansi);
    }
    // The ASCII converter replaces each code unit of a lone surrogate.
    const wchar_t loneSurrogate[] = {L'a', 0xD800, L'b', 0};
    KxAString ascii(loneSurrogate, CodepageASCII);
    EXPECT_STREQ(static_cast<const char*>(ascii), "a?b");
}

TEST(CodepageStrings, EmptyAndNullInputs)
{
    KxAString a1(static_cast<const char*>(nullptr));
    KxAString a2("", CodepageUTF8);
    KxAString a3(static_cast<const wchar_t*>(nullptr), CodepageUTF8);
    KxAString a4(static_cast<KxAString*>(nullptr), CodepageUTF8);
    for (KxAString* a : {&a1, &a2, &a3, &a4}) {
        EXPECT_TRUE(a->IsEmpty());
        EXPECT_STREQ(static_cast<const char*>(*a), "");
    }
    KxWString w1(static_cast<const wchar_t*>(nullptr));
    KxWString w2("", CodepageUTF8);
    KxWString w3(static_cast<KxAString*>(nullptr));
    for (KxWString* w : {&w1, &w2, &w3})
        EXPECT_TRUE(w->IsEmpty());
}

TEST(CodepageStrings, AssignmentConvertsInTheObjectsCodepages)
{
    KxAString a(CodepageUTF8, CodepageASCII);
    a = kGruesse;  // wide input: encoded in UTF-8
    EXPECT_STREQ(static_cast<const char*>(a), kGruesseUtf8);
    a = kGruesseLatin1;  // 8-bit input: from ASCII into UTF-8
    EXPECT_STREQ(static_cast<const char*>(a), "Gr??e");

    KxWString w(CodepageUTF8);
    w = kGruesseUtf8;
    EXPECT_STREQ(static_cast<const wchar_t*>(w), kGruesse);
    w = L"plain";
    EXPECT_STREQ(static_cast<const wchar_t*>(w), L"plain");
}

TEST(CodepageStrings, CopiesKeepTheTextEvenWhenTheCodepagesDiffer)
{
    KxAString source(kGruesse, CodepageUTF8);
    KxAString mixed(CodepageUTF8, CodepageASCII);
    mixed = kGruesse;
    KxAString copy(mixed);
    EXPECT_STREQ(static_cast<const char*>(copy), kGruesseUtf8);
    KxAString assigned;
    assigned = mixed;
    EXPECT_STREQ(static_cast<const char*>(assigned), kGruesseUtf8);
    assigned = assigned;
    EXPECT_STREQ(static_cast<const char*>(assigned), kGruesseUtf8);

    KxWString wide(kGruesseUtf8, CodepageUTF8);
    KxWString wideCopy(wide);
    EXPECT_STREQ(static_cast<const wchar_t*>(wideCopy), kGruesse);
    wideCopy = KxWString(L"other");
    EXPECT_STREQ(static_cast<const wchar_t*>(wideCopy), L"other");
}

TEST(CodepageStrings, WorkBuffers)
{
    KxAString a("abc");
    char* buffer = a.GetBuffer(0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::memcmp(buffer, "abc", 4), 0);
    EXPECT_EQ(a.GetBuffer(10), buffer);
    std::strcpy(buffer, "xyz");
    a.ReleaseBuffer();
    EXPECT_STREQ(static_cast<const char*>(a), "xyz");

    // Longer than the text: zero-filled behind it.
    char* wide = a.GetBuffer(6);
    EXPECT_EQ(std::memcmp(wide, "xyz\0\0\0\0", 7), 0);
    wide[0] = 0;
    a.ReleaseBuffer();
    EXPECT_TRUE(a.IsEmpty());

    // The buffer is input in the input code page.
    KxAString converting(CodepageASCII, CodepageUTF8);
    std::strcpy(converting.GetBuffer(20), kGruesseUtf8);
    converting.ReleaseBuffer();
    EXPECT_STREQ(static_cast<const char*>(converting), "Gr??e");

    // An assignment drops an outstanding buffer (the heap check sees a leak).
    KxAString dropped("text");
    dropped.GetBuffer(100);
    dropped = KxAString("next");
    EXPECT_STREQ(static_cast<const char*>(dropped), "next");
    dropped.ReleaseBuffer();  // nothing outstanding any more
    EXPECT_STREQ(static_cast<const char*>(dropped), "next");

    KxWString w(L"abc");
    wchar_t* wbuffer = w.GetBuffer(0);
    EXPECT_EQ(std::wmemcmp(wbuffer, L"abc", 4), 0);
    EXPECT_EQ(w.GetBuffer(10), wbuffer);
    wbuffer[1] = L'\u00FC';
    w.ReleaseBuffer();
    EXPECT_STREQ(static_cast<const wchar_t*>(w), L"a\u00FCc");
}

TEST(CodepageStrings, VirtualLengthThroughTheBase)
{
    KxAString a(kGruesse, CodepageUTF8);
    KxWString w(kGruesse);
    const KxBaseString* bases[] = {&a, &w};
    EXPECT_EQ(bases[0]->GetLength(), 7);
    EXPECT_EQ(bases[1]->GetLength(), 5);
    KxBaseString* heap = new KxWString(L"x");
    EXPECT_FALSE(heap->IsEmpty());
    delete heap;
}

TEST(CodepageStrings, KxStringUsesThem)
{
    KxString fromUtf8(kGruesseUtf8, CodepageUTF8);
    EXPECT_STREQ(static_cast<const wchar_t*>(fromUtf8), kGruesse);
    KxString fromAscii(kGruesseLatin1, CodepageASCII);
    EXPECT_STREQ(static_cast<const wchar_t*>(fromAscii), L"Gr??e");
    KxString ansi("plain ansi");
    EXPECT_STREQ(static_cast<const wchar_t*>(ansi), L"plain ansi");
    KxString counted("abcdef", 3);
    EXPECT_STREQ(static_cast<const wchar_t*>(counted), L"abc");
    EXPECT_EQ(counted.GetAllocLength(), 64);
    KxString none("", 0);
    EXPECT_TRUE(none.IsEmpty());
    KxString unsignedText(reinterpret_cast<const unsigned char*>("bytes"));
    EXPECT_STREQ(static_cast<const wchar_t*>(unsignedText), L"bytes");
    unsignedText = static_cast<const char*>(nullptr);
    EXPECT_TRUE(unsignedText.IsEmpty());
}

// --- locks ---------------------------------------------------------------------

// Whether another thread can take the section right now.
bool FreeForOthers(KxCriticalSection& section)
{
    int taken = 0;
    testsupport::Thread other([&] {
        KxCriticalSectionLock guard(section, 0);
        taken = guard.TryLock();
        EXPECT_EQ(guard.IsLocked(), taken);
    });
    other.join();
    return taken != 0;
}

TEST(Locks, GuardConstructedUnlockedHoldsNothing)
{
    KxCriticalSection section;
    {
        KxCriticalSectionLock guard(section, 0);
        EXPECT_EQ(guard.IsLocked(), 0);
        EXPECT_TRUE(FreeForOthers(section));
    }
    EXPECT_TRUE(FreeForOthers(section));
}

TEST(Locks, LockTwiceTakesOnceAndOneUnlockReleases)
{
    KxCriticalSection section;
    KxCriticalSectionLock guard(section, 1);
    EXPECT_NE(guard.IsLocked(), 0);
    guard.Lock();
    EXPECT_FALSE(FreeForOthers(section));
    guard.Unlock();
    EXPECT_EQ(guard.IsLocked(), 0);
    EXPECT_TRUE(FreeForOthers(section));
    guard.Unlock();  // nothing held: no effect
    EXPECT_NE(guard.TryLock(), 0);
    EXPECT_FALSE(FreeForOthers(section));
}

TEST(Locks, TryLockWhileAnotherThreadHolds)
{
    KxCriticalSection section;
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    testsupport::Thread holder([&] {
        section.Lock();
        SetEvent(held);
        WaitForSingleObject(done, 10000);
        section.Unlock();
    });
    ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
    {
        KxCriticalSectionLock guard(section, 0);
        EXPECT_EQ(guard.TryLock(), 0);
        EXPECT_EQ(guard.IsLocked(), 0);
    }
    EXPECT_EQ(section.TryLock(), 0);
    SetEvent(done);
    holder.join();
    EXPECT_NE(section.TryLock(), 0);
    EXPECT_NE(section.TryLock(), 0);  // re-entrant for the owner
    section.Unlock();
    section.Unlock();
    section.AssertLockedByThisThread();
    section.AssertNotLockedByThisThread();
    CloseHandle(held);
    CloseHandle(done);
}

TEST(Locks, AssignmentSharesOneSectionDeletedOnce)
{
    auto* a = new KxCriticalSection;
    auto* b = new KxCriticalSection;
    *b = *a;  // b's own section goes, both use a's
    *b = *b;
    a->Lock();
    EXPECT_FALSE(FreeForOthers(*b));
    a->Unlock();
    EXPECT_TRUE(FreeForOthers(*b));
    delete a;  // b keeps the shared section alive
    b->Lock();
    EXPECT_FALSE(FreeForOthers(*b));
    b->Unlock();
    KxCriticalSection c(*b);
    delete b;
    EXPECT_TRUE(FreeForOthers(c));
}

TEST(Locks, MutualExclusion)
{
    KxCriticalSection section;
    long counter = 0;
    testsupport::Thread threads[4];
    for (auto& t : threads) {
        t = testsupport::Thread([&] {
            for (int i = 0; i < 20000; ++i) {
                KxCriticalSectionLock guard(section);
                const long seen = counter;
                counter = seen + 1;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
}

}  // namespace
