// KxString through the module's exports: layout, capacity classes, sharing,
// the member tables, formatting, resources, conversions and threads.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "KxOSAL/KxOSAL.h"
#include "KxStringResources.h"
#include "support/Thread.h"

using namespace KxOSAL;

namespace {

// Gets from a string to its bookkeeping: the conversion to const wchar_t* yields the address of
// the text, and the header ends exactly there. The 12 must stay equal to sizeof(KxStringData),
// which the layout test asserts at build time.
const KxStringData* Header(const KxString& s)
{
    return reinterpret_cast<const KxStringData*>(reinterpret_cast<const char*>(static_cast<const wchar_t*>(s)) - 12);
}

// A count of 1 or more is the number of strings sharing the buffer. The tests below expect -1 both
// for a locked buffer and for the shared empty one, so -1 alone does not tell those two apart.
int Refs(const KxString& s)
{
    return Header(s)->nRefCount;
}

// Passes the stored length explicitly, so a zero inside the string is kept. Building from the
// pointer alone would stop at the first zero and hide everything behind it from the comparisons.
std::wstring Text(const KxString& s)
{
    return std::wstring(static_cast<const wchar_t*>(s), s.GetLength());
}

// Cycles through A to Z, so character 27 is 'A' again and Pattern(28) ends in "ZAB". Unlike a run
// of one letter, the result shows a copy that was shifted or had characters swapped. A count of 0
// gives an empty text.
std::wstring Pattern(int n)
{
    std::wstring text;
    for (int i = 0; i < n; ++i)
        text += static_cast<wchar_t>(L'A' + i % 26);
    return text;
}

// Exposes the protected helpers a derived class may use.
struct Probe : KxString {
    using KxString::KxString;
    // The inherited constructors let a test build a Probe just like a KxString and then read the
    // header through the class's own accessor instead of through pointer arithmetic.
    KxStringData* Data() const { return GetData(); }
    static int Strlen(const wchar_t* s) { return SafeStrlen(s); }
};

// Flattens a list into a vector so that the order and content can be compared in one expectation.
std::vector<std::wstring> Tokens(const KxStringList& list)
{
    std::vector<std::wstring> out;
    // GetNext returns the current element and moves pos forward in the same call. pos becomes null
    // after the tail, which ends the loop; an empty list starts with null and gives an empty
    // vector.
    for (auto pos = list.GetHeadPosition(); pos;)
        out.push_back(Text(list.GetNext(pos)));
    return out;
}

// --- layout and buffers -----------------------------------------------------

TEST(KxStringLayout, OnePointerWithAHeaderInFront)
{
    // The object holds nothing but the text pointer; count, length and capacity sit in the 12
    // bytes before the text. Header() and the pointer comparisons in the later tests depend on
    // this layout.
    static_assert(sizeof(KxString) == sizeof(void*));
    static_assert(sizeof(KxStringData) == 12);
    Probe p(L"abc");
    EXPECT_EQ(reinterpret_cast<const char*>(p.Data()) + 12, reinterpret_cast<const char*>(static_cast<const wchar_t*>(p)));
    EXPECT_EQ(p.Data()->nRefCount, 1);
    EXPECT_EQ(p.Data()->nLength, 3);
    // Capacity counts characters, not bytes, and leaves out the terminator: three characters land
    // in the smallest class, 64.
    EXPECT_EQ(p.Data()->nCapacity, 64);
    EXPECT_EQ(static_cast<const wchar_t*>(p)[3], 0);
    EXPECT_EQ(Probe::Strlen(nullptr), 0);
    EXPECT_EQ(Probe::Strlen(L"four"), 4);
}

TEST(KxStringLayout, EveryEmptyStringSharesOneUncountedBuffer)
{
    // Each of these ends with no characters by another route: default, null pointer, empty
    // literal, repeat count 0, counted prefix of 0, copy of an empty string, and Mid starting past
    // the end of "xy". Equal addresses show that none of them keeps a buffer of its own.
    KxString a, b(static_cast<const wchar_t*>(nullptr)), c(L""), d(L'x', 0), e(L"abc", 0);
    KxString f(a);
    KxString g = KxString(L"xy").Mid(5);
    for (const KxString* s : {&b, &c, &d, &e, &f, &g}) {
        EXPECT_EQ(static_cast<const wchar_t*>(*s), static_cast<const wchar_t*>(a));
    }
    // The -1 keeps this buffer out of reference counting, and capacity 0 means that any text at
    // all needs another buffer.
    EXPECT_EQ(Refs(a), -1);
    EXPECT_EQ(Header(a)->nLength, 0);
    EXPECT_EQ(Header(a)->nCapacity, 0);
    EXPECT_EQ(a.GetAllocLength(), 0);
    EXPECT_NE(a.IsEmpty(), 0);
    EXPECT_EQ(static_cast<const wchar_t*>(a)[0], 0);
}

TEST(KxStringBuffers, CapacityClasses)
{
    // The lengths sit on both sides of each limit. 64 still fits the first class and 65 moves to
    // 128; up to 512 the capacity is the class size, and from 513 on it is the length itself.
    struct Case {
        int length;
        int capacity;
    } cases[] = {{1, 64},    {64, 64},   {65, 128},  {128, 128}, {129, 256},
                 {256, 256}, {257, 512}, {512, 512}, {513, 513}, {4000, 4000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // The same length is reached by four routes, a repeated character, a copied text,
        // GetBuffer and concatenation, because all of them must choose the same capacity.
        KxString repeated(L'x', c.length);
        EXPECT_EQ(repeated.GetLength(), c.length);
        EXPECT_EQ(repeated.GetAllocLength(), c.capacity);
        KxString copied(Pattern(c.length).c_str());
        EXPECT_EQ(copied.GetAllocLength(), c.capacity);
        EXPECT_EQ(Text(copied), Pattern(c.length));
        KxString grown;
        // Asks for room only. The capacity rises to the class that fits, while the length stays 0
        // until a release call or a write sets it.
        grown.GetBuffer(c.length);
        EXPECT_EQ(grown.GetAllocLength(), c.capacity);
        EXPECT_EQ(grown.GetLength(), 0);
        // One character fewer on the left plus "b" gives exactly c.length. For length 1 the left
        // operand is the empty string and the result is just "b".
        KxString joined = KxString(L'a', c.length - 1 > 0 ? c.length - 1 : 0) + L"b";
        EXPECT_EQ(joined.GetAllocLength(), c.capacity);
    }
}

TEST(KxStringBuffers, PooledBlocksAreReused)
{
    // One length for each pooled class: 10 uses 64, 100 uses 128, 200 uses 256 and 400 uses 512.
    for (int length : {10, 100, 200, 400}) {
        SCOPED_TRACE(length);
        std::set<const wchar_t*> seen;
        for (int i = 0; i < 500; ++i) {
            KxString s(L'q', length);
            // Stores the address, not the text. The string dies at the end of the round, so the
            // set's pointers may be compared but not read.
            seen.insert(s);
        }
        // A steady allocate/free cycle keeps taking the same block.
        EXPECT_EQ(seen.size(), 1u);
    }
    // Two live blocks of one class are neighbours in a chunk of 64.
    KxString a(L'a', 30);
    KxString b(L'b', 30);
    const ptrdiff_t distance = reinterpret_cast<const char*>(static_cast<const wchar_t*>(a)) -
                               reinterpret_cast<const char*>(static_cast<const wchar_t*>(b));
    // A block of this class needs 12 + 65 * 2 = 142 bytes, and the blocks lie 144 apart. The sign
    // depends on which block was handed out first. The wide ranges accept two blocks that come
    // from different chunks.
    EXPECT_TRUE(distance == 144 || distance == -144 || distance > 144 * 63 || distance < -144 * 63) << distance;
}

TEST(KxStringBuffers, AppendingPast512KeepsCapacityExact)
{
    KxString s;
    // Grows one character at a time through every class limit and on past 512. ASSERT stops at the
    // first wrong step instead of reporting hundreds that follow from it.
    for (int i = 1; i <= 700; ++i) {
        s += static_cast<wchar_t>(L'a' + i % 26);
        ASSERT_EQ(s.GetLength(), i);
        // Up to 512 the capacity is a class size and would not equal i at most steps. Beyond it
        // the capacity is the length, so each further append has no spare room left.
        if (i > 512) {
            ASSERT_EQ(s.GetAllocLength(), i);
        }
    }
    // Index 699 holds the character appended when i was 700. 700 % 26 is 24, so it is 'y'.
    EXPECT_EQ(s[699], static_cast<wchar_t>(L'a' + 700 % 26));
}

TEST(KxStringBuffers, GetBufferReleaseBufferAndFreeExtra)
{
    KxString s(L"abc");
    KxString shared(s);
    // The caller is about to write through this pointer, so the string must first stop sharing
    // with its copy. The old text is carried over, and a request for 100 lands in the 128 class.
    wchar_t* buffer = s.GetBuffer(100);
    EXPECT_NE(buffer, static_cast<const wchar_t*>(shared));  // unshared first
    EXPECT_EQ(Text(s), L"abc");
    EXPECT_EQ(s.GetAllocLength(), 128);
    // Writes 26 characters behind the string's back, so the stored length is out of date until
    // ReleaseBuffer runs.
    wcscpy(buffer, L"written by a platform call");
    // Without an argument the length is measured up to the terminator that wcscpy wrote.
    s.ReleaseBuffer();
    EXPECT_EQ(Text(s), L"written by a platform call");
    EXPECT_EQ(Text(shared), L"abc");
    // An explicit length cuts the text there instead of measuring it: 7 keeps "written".
    s.ReleaseBuffer(7);
    EXPECT_EQ(Text(s), L"written");
    s.ReleaseBuffer(100000);  // cut at the capacity, never past it
    EXPECT_EQ(s.GetLength(), 128);

    // Sets the length at once and puts the terminator at index 3, so no release call is needed for
    // the string to be consistent.
    wchar_t* fixed = s.GetBufferSetLength(3);
    EXPECT_EQ(s.GetLength(), 3);
    EXPECT_EQ(fixed[3], 0);
    // Three characters fit the smallest class, so the text moves from the 128 block to a 64 one.
    s.FreeExtra();
    EXPECT_EQ(s.GetAllocLength(), 64);
    KxString big(L'z', 600);
    // Leaves 10 of 600 characters. FreeExtra then has to move them from an exactly sized buffer
    // back into the 64 class.
    big.Delete(0, 590);
    big.FreeExtra();
    EXPECT_EQ(big.GetAllocLength(), 64);
    EXPECT_EQ(Text(big), std::wstring(10, L'z'));
    // Asks for 20 of the 10 characters left, which is clipped to all of them. With no text
    // remaining, FreeExtra goes back to the shared empty buffer.
    big.Delete(0, 20);
    big.FreeExtra();
    EXPECT_EQ(static_cast<const wchar_t*>(big), static_cast<const wchar_t*>(KxString()));
}

// --- sharing and locking ----------------------------------------------------------

TEST(KxStringSharing, CopiesShareUntilTheFirstWrite)
{
    KxString a(L"shared text");
    KxString b(a);
    KxString c;
    c = a;
    EXPECT_EQ(static_cast<const wchar_t*>(a), static_cast<const wchar_t*>(b));
    EXPECT_EQ(static_cast<const wchar_t*>(a), static_cast<const wchar_t*>(c));
    // Copy construction and assignment each add one reference to the buffer of a, giving 3.
    EXPECT_EQ(Refs(a), 3);
    // The first write gives b a buffer of its own with count 1. The old buffer loses one reference
    // and stays with a and c, hence 2.
    b.SetAt(0, L'S');
    EXPECT_NE(static_cast<const wchar_t*>(a), static_cast<const wchar_t*>(b));
    EXPECT_EQ(Text(a), L"shared text");
    EXPECT_EQ(Text(b), L"Shared text");
    EXPECT_EQ(Refs(a), 2);
    EXPECT_EQ(Refs(b), 1);
    // In-place case changes count as writes too. c leaves the shared buffer, and a is its sole
    // owner again.
    c.MakeUpper();
    EXPECT_EQ(Text(c), L"SHARED TEXT");
    EXPECT_EQ(Refs(a), 1);
}

TEST(KxStringSharing, SelfAssignmentChangesNothing)
{
    KxString a(L"same");
    const wchar_t* before = a;
    // The buffer has a single reference here. An assignment that gave up the old buffer before
    // taking the new one would free the very text it is about to keep.
    a = a;
    EXPECT_EQ(static_cast<const wchar_t*>(a), before);
    KxString b(a);
    // Both sides already share one buffer, so the address and the count of 2 must come out
    // unchanged.
    a = b;
    EXPECT_EQ(static_cast<const wchar_t*>(a), before);
    EXPECT_EQ(Refs(a), 2);
    a = static_cast<const wchar_t*>(b);  // own text as a pointer: a copy
    EXPECT_EQ(Text(a), L"same");
    EXPECT_EQ(Text(b), L"same");
    KxString c(L"abcdef");
    // Source and destination overlap: the four characters from index 2 on move to the front of the
    // same text. They must be read before they are overwritten or their buffer is released.
    c = static_cast<const wchar_t*>(c) + 2;  // a tail of itself
    EXPECT_EQ(Text(c), L"cdef");
}

TEST(KxStringSharing, LockedBuffersAreCopiedDeep)
{
    KxString a(L"locked");
    // Locking sets the count to -1, which takes the buffer out of sharing. The raw pointer then
    // stays with this one string, so the copies made below must get their own buffers.
    wchar_t* locked = a.LockBuffer();
    EXPECT_EQ(Refs(a), -1);
    KxString copy(a);
    EXPECT_NE(static_cast<const wchar_t*>(copy), locked);
    EXPECT_EQ(Text(copy), L"locked");
    KxString assigned;
    assigned = a;
    EXPECT_NE(static_cast<const wchar_t*>(assigned), locked);
    // Assigning into a locked string copies into its own buffer.
    a = KxString(L"new text");
    EXPECT_EQ(static_cast<const wchar_t*>(a), locked);
    EXPECT_EQ(Refs(a), -1);
    // The result, "new text more", has 13 characters and fits the 64 available. None of the writes
    // in this test asks for a larger buffer, which is why the address can stay the same.
    a += L" more";
    EXPECT_EQ(static_cast<const wchar_t*>(a), locked);
    a.Format(L"%d", 42);
    EXPECT_EQ(static_cast<const wchar_t*>(a), locked);
    EXPECT_EQ(Text(a), L"42");
    // Empty keeps the lock and the buffer.
    a.Empty();
    EXPECT_EQ(static_cast<const wchar_t*>(a), locked);
    EXPECT_EQ(Refs(a), -1);
    EXPECT_EQ(a.GetLength(), 0);
    a = L"again";
    // The count goes back from -1 to 1, and from then on copies share the buffer again, as the
    // next copy shows.
    a.UnlockBuffer();
    EXPECT_EQ(Refs(a), 1);
    KxString shares(a);
    EXPECT_EQ(static_cast<const wchar_t*>(shares), locked);
    EXPECT_EQ(Refs(a), 2);
    KxString empty;
    empty.LockBuffer();
    // Setting a count of 1 here would make the common empty buffer look like an ordinary owned
    // one, to be released by whichever empty string died first.
    empty.UnlockBuffer();
    EXPECT_EQ(Refs(empty), -1);  // the shared empty string is left alone
}

TEST(KxStringSharing, EmptyReleasesAnUnlockedBuffer)
{
    KxString a(L"text");
    a.Empty();
    // The buffer is given up, not just cut to length 0: the address is that of any fresh empty
    // string. Compare the locked case above, where the buffer stays.
    EXPECT_EQ(static_cast<const wchar_t*>(a), static_cast<const wchar_t*>(KxString()));
}

// --- access --------------------------------------------------------------------------

TEST(KxStringAccess, CharactersAndCounts)
{
    // The counted constructor takes all four characters, including the zero. GetLength reports the
    // stored 4, while GetCharCount stops at the first zero and reports 2.
    const wchar_t raw[] = {L'a', L'b', 0, L'c'};
    KxString embedded(raw, 4);
    EXPECT_EQ(embedded.GetLength(), 4);
    EXPECT_EQ(embedded.GetCharCount(), 2);
    EXPECT_EQ(embedded.GetAt(3), L'c');
    // Reading at the index equal to the length is allowed and yields the terminator.
    EXPECT_EQ(embedded[4], 0);
    EXPECT_EQ(embedded.GetCharAt(1), static_cast<unsigned>(L'b'));
    EXPECT_EQ(KxString().GetCharAt(0), 0u);
    EXPECT_EQ(KxString().GetCharCount(), 0);
    EXPECT_EQ(embedded.GetAt(99), 0);  // out of range reads as 0
    KxString s(L"abc");
    s.SetAt(1, L'X');
    s.SetAt(3, L'Y');  // out of range: ignored
    EXPECT_EQ(Text(s), L"aXc");
    s = L'z';
    EXPECT_EQ(Text(s), L"z");
    s = 'A';
    EXPECT_EQ(Text(s), L"A");
    // As a signed char this byte is -23, and widening extends the sign, which gives 0xFFE9. No
    // code page conversion takes place, so the result is not U+00E9.
    s = static_cast<char>(0xE9);
    EXPECT_EQ(s[0], static_cast<wchar_t>(0xFFE9));
    s = std::wstring(L"from the framework");
    EXPECT_EQ(Text(s), L"from the framework");
    KxString repeated(L'-', 3);
    EXPECT_EQ(Text(repeated), L"---");
}

// --- comparison ------------------------------------------------------------------------

TEST(KxStringCompare, OrdinalAndCaseInsensitive)
{
    // Compare is expected to return exactly -1, 0 or 1. The order follows character values, not
    // the alphabet: 'a' (0x61) is above 'B' (0x42), and 'Z' (0x5A) is below '_' (0x5F). A shorter
    // text sorts before a longer one that begins with it, and a null pointer counts as an empty
    // text.
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int compare;
    } cases[] = {
        {L"a", L"B", 1},      {L"B", L"a", -1},  {L"abc", L"abc", 0}, {L"ab", L"abc", -1},
        {L"abc", L"ab", 1},   {L"", L"", 0},     {L"", L"a", -1},     {L"a", nullptr, 1},
        {L"\u00E9", L"z", 1}, {L"Z", L"_", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : L"(null)") << " vs " << (c.b ? c.b : L"(null)"));
        KxString a(c.a);
        EXPECT_EQ(a.Compare(c.b), c.compare);
        EXPECT_EQ(a == c.b, c.compare == 0);
        EXPECT_EQ(a != c.b, c.compare != 0);
        EXPECT_EQ(a < c.b, c.compare < 0);
        EXPECT_EQ(a <= c.b, c.compare <= 0);
        EXPECT_EQ(a > c.b, c.compare > 0);
        EXPECT_EQ(a >= c.b, c.compare >= 0);
        // The forms below need a real text on the other side, so the null row stops here. With the
        // literal on the left the sign turns round: c.b < a holds when a.Compare(c.b) is positive.
        if (c.b) {
            KxString b(c.b);
            EXPECT_EQ(a == b, c.compare == 0);
            EXPECT_EQ(a < b, c.compare < 0);
            EXPECT_EQ(a >= b, c.compare >= 0);
            EXPECT_EQ(c.b == a, c.compare == 0);
            EXPECT_EQ(c.b < a, c.compare > 0);
            EXPECT_EQ(c.b > a, c.compare < 0);
            EXPECT_EQ(c.b <= a, c.compare >= 0);
            EXPECT_EQ(c.b >= a, c.compare <= 0);
            EXPECT_EQ(c.b != a, c.compare != 0);
        }
    }
    EXPECT_LT(KxString(L"a").CompareNoCase(L"B"), 0);
    EXPECT_EQ(KxString(L"MiXeD").CompareNoCase(L"mixed"), 0);
    EXPECT_LT(KxString(L"_").CompareNoCase(L"a"), 1);  // '_' sorts below letters
    // By plain value '_' (0x5F) is above 'A' (0x41). It comes out below because letters are
    // compared in lower case, where 'A' becomes 0x61.
    EXPECT_LT(KxString(L"_").CompareNoCase(L"A"), 0);
    EXPECT_GT(KxString(L"x").CompareNoCase(nullptr), 0);
    EXPECT_EQ(KxString(L"abc").Collate(L"abc"), 0);
    EXPECT_LT(KxString(L"abc").Collate(L"abd"), 0);
    EXPECT_EQ(KxString(L"ABC").CollateNoCase(L"abc"), 0);
}

// --- concatenation -------------------------------------------------------------------------

TEST(KxStringConcat, OperatorsAndAppends)
{
    KxString a(L"ab");
    EXPECT_EQ(Text(a + KxString(L"cd")), L"abcd");
    EXPECT_EQ(Text(a + L"cd"), L"abcd");
    EXPECT_EQ(Text(L"cd" + a), L"cdab");
    // A null pointer adds nothing, on either side of the operator. The cast makes the argument a
    // text pointer, so the intended overload is chosen.
    EXPECT_EQ(Text(a + static_cast<const wchar_t*>(nullptr)), L"ab");
    EXPECT_EQ(Text(static_cast<const wchar_t*>(nullptr) + a), L"ab");
    EXPECT_EQ(Text(a + L'!'), L"ab!");
    EXPECT_EQ(Text(L'!' + a), L"!ab");
    EXPECT_EQ(Text(a + 'x'), L"abx");
    EXPECT_EQ(Text('x' + a), L"xab");
    EXPECT_EQ((a + static_cast<char>(0xE9))[2], static_cast<wchar_t>(0xFFE9));
    EXPECT_TRUE((KxString() + KxString()).IsEmpty());
    // 600 + 1 characters is past the largest class, so the capacity is the exact length, 601.
    EXPECT_EQ((KxString(L'a', 600) + L"b").GetAllocLength(), 601);

    KxString s(L"x");
    const KxString* self = &(s += L"y");
    EXPECT_EQ(self, &s);
    s += KxString(L"z");
    s += L'!';
    s += static_cast<char>(0xE9);
    // Null appends nothing, so the length stays at five: x, y, z, '!' and the widened byte.
    s += static_cast<const wchar_t*>(nullptr);
    EXPECT_EQ(s.GetLength(), 5);
    EXPECT_EQ(s[4], static_cast<wchar_t>(0xFFE9));
    KxString twice(L"ab");
    // The string being read is the one being extended. The number of characters to add must be the
    // old length, 2, or the append would chase its own end.
    twice += twice;
    EXPECT_EQ(Text(twice), L"abab");
    KxString shared(twice);
    twice += L"!";
    EXPECT_EQ(Text(shared), L"abab");
    EXPECT_EQ(Text(twice), L"abab!");
}

// --- searching ---------------------------------------------------------------------------------

TEST(KxStringSearch, Tables)
{
    // A negative start counts as 0, and the result is an index from the beginning of the text, not
    // from start: "bc" in "abcabc" from 2 skips the match at 1 and gives 4. An empty or null
    // pattern is found at start itself, up to and including the length, so 3 works on "abc" and 4
    // gives -1.
    struct SubCase {
        const wchar_t* text;
        const wchar_t* sub;
        int start;
        int expected;
    } subs[] = {
        {L"abc", L"", 2, 2},      {L"abc", L"", 3, 3},      {L"abc", L"", 4, -1},    {L"abc", L"bc", 0, 1},
        {L"abcabc", L"bc", 2, 4}, {L"abc", L"x", 0, -1},    {L"abc", L"abcd", 0, -1}, {L"abc", nullptr, 1, 1},
        {L"abc", L"a", -3, 0},
    };
    for (const auto& c : subs) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << (c.sub ? c.sub : L"(null)") << " @" << c.start);
        EXPECT_EQ(KxString(c.text).Find(c.sub, c.start), c.expected);
    }
    EXPECT_EQ(KxString(L"abcb").Find(L"b"), 1);

    // For a character, a start equal to the length finds nothing, as no character is left there.
    // An empty pattern at the same place does succeed.
    struct CharCase {
        const wchar_t* text;
        wchar_t ch;
        int start;
        int expected;
    } chars[] = {{L"abc", L'c', 3, -1}, {L"abc", L'c', 2, 2}, {L"abcabc", L'a', 1, 3}, {L"", L'a', 0, -1},
                 {L"abc", L'z', 0, -1}};
    for (const auto& c : chars) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << static_cast<int>(c.ch) << " @" << c.start);
        EXPECT_EQ(KxString(c.text).Find(c.ch, c.start), c.expected);
    }
    EXPECT_EQ(KxString(L"abca").Find(L'a'), 0);

    // The separators are at 2, 6 and 10, the only '/' being the one at 6, and "File" begins at 11.
    // The searches below are checked against these positions.
    KxString path(L"C:\\Dir/Sub\\File.Ext");
    EXPECT_EQ(path.FindNoCase(KxString(L"file")), 11);
    // The only match begins at 3, before the start position 4, so it does not count.
    EXPECT_EQ(path.FindNoCase(KxString(L"DIR"), 4), -1);
    EXPECT_EQ(path.FindNoCase(KxString(L"c:"), 0), 0);
    EXPECT_EQ(path.FindOneOf(L"\\/"), 2);
    EXPECT_EQ(path.FindOneOf(L"#"), -1);
    EXPECT_EQ(path.FindOneOf(nullptr), -1);
    EXPECT_EQ(path.ReverseFind(L'\\'), 10);
    EXPECT_EQ(path.ReverseFind(L'#'), -1);
    EXPECT_EQ(path.ReverseFindOneOf(L"\\/"), 10);
    EXPECT_EQ(path.ReverseFindOneOf(L"/"), 6);
    EXPECT_EQ(path.ReverseFindOneOf(L""), -1);

    // An empty or null affix is answered with false on both sides, even for an empty text; code
    // that expects every text to start with "" must not rely on that here. An affix longer than
    // the text is false as well.
    struct AffixCase {
        const wchar_t* text;
        const wchar_t* affix;
        bool starts;
        bool ends;
    } affixes[] = {
        {L"xab", L"ab", false, true}, {L"abx", L"ab", true, false}, {L"ab", L"ab", true, true},
        {L"ab", L"", false, false},   {L"ab", nullptr, false, false}, {L"ab", L"abc", false, false},
        {L"", L"", false, false},     {L"aXa", L"a", true, true},
    };
    for (const auto& c : affixes) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << (c.affix ? c.affix : L"(null)"));
        EXPECT_EQ(KxString(c.text).StartsWith(c.affix), c.starts);
        EXPECT_EQ(KxString(c.text).EndsWith(c.affix), c.ends);
    }
}

// --- extraction ---------------------------------------------------------------------------------

TEST(KxStringExtract, Tables)
{
    const KxString ab(L"ab");
    const KxString text(L"abcdef");
    // The results are computed while the table is built. Arguments out of range are clipped and do
    // not fail: Mid(4,99) keeps the two characters left, and Mid(-1,2) starts at 0 and still takes
    // two. A negative count gives an empty string.
    struct Case {
        const char* name;
        KxString result;
        const wchar_t* expected;
    } cases[] = {
        {"Mid(3) on ab", ab.Mid(3), L""},
        {"Mid(2) on ab", ab.Mid(2), L""},
        {"Mid(-2) on ab", ab.Mid(-2), L"ab"},
        {"Mid(1,3)", text.Mid(1, 3), L"bcd"},
        {"Mid(4,99)", text.Mid(4, 99), L"ef"},
        {"Mid(-1,2)", text.Mid(-1, 2), L"ab"},
        {"Mid(2,-1)", text.Mid(2, -1), L""},
        {"Mid(7,1)", text.Mid(7, 1), L""},
        {"Left(-1)", text.Left(-1), L""},
        {"Left(0)", text.Left(0), L""},
        {"Left(2)", text.Left(2), L"ab"},
        {"Left(10)", text.Left(10), L"abcdef"},
        {"Right(-1)", text.Right(-1), L""},
        {"Right(2)", text.Right(2), L"ef"},
        {"Right(10) on ab", ab.Right(10), L"ab"},
        {"SpanIncluding", text.SpanIncluding(L"cba"), L"abc"},
        {"SpanIncluding none", text.SpanIncluding(L"x"), L""},
        {"SpanIncluding null", text.SpanIncluding(nullptr), L""},
        {"SpanExcluding", text.SpanExcluding(L"dx"), L"abc"},
        {"SpanExcluding all", text.SpanExcluding(L"xyz"), L"abcdef"},
        {"SpanExcluding null", text.SpanExcluding(nullptr), L"abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text(c.result), c.expected);
    }
    // A result equal to the whole text shares the buffer.
    for (const KxString& whole : {ab.Right(10), ab.Left(2), ab.Mid(0), ab.Mid(0, 5), text.SpanExcluding(L"x")}) {
        // The text decides which source the result came from. If both use one buffer they read the
        // same count; the address check that follows settles that no copy was made.
        EXPECT_EQ(Header(whole)->nRefCount, Header(whole == ab ? ab : text)->nRefCount);
        EXPECT_TRUE(static_cast<const wchar_t*>(whole) == static_cast<const wchar_t*>(ab) ||
                    static_cast<const wchar_t*>(whole) == static_cast<const wchar_t*>(text));
    }
}

// --- modification --------------------------------------------------------------------------------

TEST(KxStringModify, InsertDeleteRemoveReplace)
{
    // Positions are clipped first: Delete(-3,2) removes the first two characters, and Insert at 99
    // appends. Replace scans once from left to right without overlaps and does not look again at
    // what it has put in: "aaa" in "aaaa" matches once and leaves "xa", and "b" by "bb" ends after
    // one replacement.
    struct Case {
        const char* name;
        const wchar_t* start;
        int (*action)(KxString&);
        // What the number means depends on the method: Delete returns the length before the
        // deletion (7 even when three characters go), Insert the length afterwards, Remove and
        // Replace the number of hits.
        int result;
        const wchar_t* expected;
    } cases[] = {
        {"Delete(2,3)", L"abcdefg", [](KxString& s) { return s.Delete(2, 3); }, 7, L"abfg"},
        {"Delete past the end", L"abcdefg", [](KxString& s) { return s.Delete(5, 10); }, 7, L"abcde"},
        {"Delete(-3,2)", L"abcdefg", [](KxString& s) { return s.Delete(-3, 2); }, 7, L"cdefg"},
        {"Delete(0,0)", L"abc", [](KxString& s) { return s.Delete(0, 0); }, 3, L"abc"},
        {"Delete(3,1)", L"abc", [](KxString& s) { return s.Delete(3, 1); }, 3, L"abc"},
        {"Delete default", L"abc", [](KxString& s) { return s.Delete(1); }, 3, L"ac"},
        {"Insert text at -5", L"ab", [](KxString& s) { return s.Insert(-5, L"x"); }, 3, L"xab"},
        {"Insert char at 99", L"ab", [](KxString& s) { return s.Insert(99, L'x'); }, 3, L"abx"},
        {"Insert in the middle", L"ad", [](KxString& s) { return s.Insert(1, L"bc"); }, 4, L"abcd"},
        {"Insert null", L"ab", [](KxString& s) { return s.Insert(1, static_cast<const wchar_t*>(nullptr)); }, 2, L"ab"},
        {"Insert into empty", L"", [](KxString& s) { return s.Insert(0, L'q'); }, 1, L"q"},
        {"Remove", L"a-b-c-", [](KxString& s) { return s.Remove(L'-'); }, 3, L"abc"},
        {"Remove none", L"abc", [](KxString& s) { return s.Remove(L'-'); }, 0, L"abc"},
        {"Replace aa by b", L"aaaa", [](KxString& s) { return s.Replace(L"aa", L"b"); }, 2, L"bb"},
        {"Replace aaa in aaaa", L"aaaa", [](KxString& s) { return s.Replace(L"aaa", L"x"); }, 1, L"xa"},
        {"Replace growing", L"a.b.c", [](KxString& s) { return s.Replace(L".", L"::"); }, 2, L"a::b::c"},
        {"Replace by null deletes", L"a.b.c", [](KxString& s) { return s.Replace(L".", nullptr); }, 2, L"abc"},
        {"Replace with own text", L"ab", [](KxString& s) { return s.Replace(L"b", L"bb"); }, 1, L"abb"},
        {"Replace empty old", L"abc", [](KxString& s) { return s.Replace(L"", L"x"); }, 0, L"abc"},
        {"Replace null old", L"abc", [](KxString& s) { return s.Replace(nullptr, L"x"); }, 0, L"abc"},
        {"Replace none", L"abc", [](KxString& s) { return s.Replace(L"zz", L"x"); }, 0, L"abc"},
        {"Replace char by itself", L"abc", [](KxString& s) { return s.Replace(L'a', L'a'); }, 0, L"abc"},
        {"Replace char", L"a.b.c", [](KxString& s) { return s.Replace(L'.', L'/'); }, 2, L"a/b/c"},
        {"Replace to empty", L"xx", [](KxString& s) { return s.Replace(L"x", L""); }, 2, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KxString s(c.start);
        // Shares the buffer with s, so each action that changes the text has to move s to its own
        // buffer first.
        KxString before(s);
        EXPECT_EQ(c.action(s), c.result);
        EXPECT_EQ(Text(s), c.expected);
        EXPECT_EQ(Text(before), c.start);  // a sharing copy never sees the change
    }
}

TEST(KxStringModify, NoOpsDoNotUnshare)
{
    // Calls that change nothing must be recognised before the string asks for a private buffer;
    // otherwise b would pay for a copy. The 3 from Insert is the unchanged length.
    KxString a(L"abc");
    KxString b(a);
    EXPECT_EQ(b.Replace(L'a', L'a'), 0);
    EXPECT_EQ(b.Replace(L"zz", L"y"), 0);
    EXPECT_EQ(b.Insert(1, L""), 3);
    EXPECT_EQ(static_cast<const wchar_t*>(a), static_cast<const wchar_t*>(b));
}

TEST(KxStringModify, ReplaceSearchesPastAnEmbeddedZero)
{
    // The second 'a' lies behind the zero. Two hits, each one character longer than before, turn
    // length 4 into 6; a search that ended at the first zero would report one.
    const wchar_t raw[] = {L'a', 0, L'a', L'b'};
    KxString s(raw, 4);
    EXPECT_EQ(s.Replace(L"a", L"xy"), 2);
    const wchar_t expected[] = {L'x', L'y', 0, L'x', L'y', L'b'};
    EXPECT_EQ(Text(s), std::wstring(expected, 6));
}

TEST(KxStringModify, CaseReverseTrim)
{
    // Trimming works only at the ends: the blank inside "a b" and the backslash inside "a\\b"
    // stay. A set strips any mixture of its characters, in any order. A zero character, a null set
    // and an empty set remove nothing, not even white space.
    struct Case {
        const char* name;
        const wchar_t* start;
        void (*action)(KxString&);
        const wchar_t* expected;
    } cases[] = {
        {"MakeUpper", L"abc1", [](KxString& s) { s.MakeUpper(); }, L"ABC1"},
        {"MakeLower", L"ABC", [](KxString& s) { s.MakeLower(); }, L"abc"},
        {"MakeReverse", L"abcd", [](KxString& s) { s.MakeReverse(); }, L"dcba"},
        {"MakeUpper empty", L"", [](KxString& s) { s.MakeUpper(); }, L""},
        {"Trim", L" \t a b \r\n", [](KxString& s) { s.Trim(); }, L"a b"},
        {"TrimLeft", L"  a ", [](KxString& s) { s.TrimLeft(); }, L"a "},
        {"TrimRight", L"  a ", [](KxString& s) { s.TrimRight(); }, L"  a"},
        {"Trim all space", L"   ", [](KxString& s) { s.Trim(); }, L""},
        {"Trim(ch)", L"xxaxx", [](KxString& s) { s.Trim(L'x'); }, L"a"},
        {"TrimLeft(ch)", L"xxaxx", [](KxString& s) { s.TrimLeft(L'x'); }, L"axx"},
        {"TrimRight(ch)", L"xxaxx", [](KxString& s) { s.TrimRight(L'x'); }, L"xxa"},
        {"Trim(0)", L"abc", [](KxString& s) { s.Trim(L'\0'); }, L"abc"},
        {"Trim(set)", L"\\/a\\b/\\", [](KxString& s) { s.Trim(L"\\/"); }, L"a\\b"},
        {"TrimLeft(set)", L"\"'a'\"", [](KxString& s) { s.TrimLeft(L"\"'"); }, L"a'\""},
        {"TrimRight(set)", L"\"'a'\"", [](KxString& s) { s.TrimRight(L"\"'"); }, L"\"'a"},
        {"Trim(null set)", L" a ", [](KxString& s) { s.Trim(static_cast<const wchar_t*>(nullptr)); }, L" a "},
        {"Trim(empty set)", L" a ", [](KxString& s) { s.TrimLeft(L""); }, L" a "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KxString s(c.start);
        KxString before(s);
        c.action(s);
        EXPECT_EQ(Text(s), c.expected);
        EXPECT_EQ(Text(before), c.start);
    }
}

// --- tokens ----------------------------------------------------------------------------------------

TEST(KxStringTokens, Tokenize)
{
    // The delimiter is matched as a whole, so "a::b" has no empty token in the middle. One
    // delimiter at the very start is skipped, so ",a" gives one token and ",,a" gives an empty one
    // and "a". Empty tokens between others are kept, an empty one at the end is not. With a null
    // or empty delimiter the whole text is the single token.
    struct Case {
        const wchar_t* text;
        const wchar_t* delimiter;
        std::vector<std::wstring> tokens;
    } cases[] = {
        {L"a,b", L",", {L"a", L"b"}},
        {L",a", L",", {L"a"}},
        {L",,a", L",", {L"", L"a"}},
        {L"a,,b", L",", {L"a", L"", L"b"}},
        {L"a,", L",", {L"a"}},
        {L"", L",", {}},
        {L"abc", L",", {L"abc"}},
        {L"a::b", L"::", {L"a", L"b"}},
        {L"abc", L"", {L"abc"}},
        {L"abc", nullptr, {L"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " by " << (c.delimiter ? c.delimiter : L"(null)"));
        KxStringList list;
        // Left in the list on purpose: the tokens must replace earlier content, not follow it.
        list.AddTail(KxString(L"stale"));
        EXPECT_TRUE(KxString(c.text).Tokenize(c.delimiter, list));
        EXPECT_EQ(Tokens(list), c.tokens);
        EXPECT_EQ(list.GetCount(), static_cast<int>(c.tokens.size()));
    }
}

TEST(KxStringTokens, ListOperations)
{
    KxStringList list;
    EXPECT_NE(list.IsEmpty(), 0);
    list.AddTail(KxString(L"b"));
    list.AddHead(KxString(L"a"));
    list.AddTail(KxString(L"c"));
    EXPECT_EQ(Tokens(list), (std::vector<std::wstring>{L"a", L"b", L"c"}));
    EXPECT_EQ(Text(list.GetHead()), L"a");
    EXPECT_EQ(Text(list.GetTail()), L"c");
    EXPECT_EQ(Text(list.GetAt(list.FindIndex(1))), L"b");
    // Indexes start at 0, so 3 is one past the end of three elements and yields a null position.
    EXPECT_EQ(list.FindIndex(3), nullptr);
    list.SetAt(list.FindIndex(1), KxString(L"B"));
    // Taken before the removals below, so it also shows that the copy has elements of its own.
    KxStringList copy(list);
    EXPECT_EQ(Text(list.RemoveHead()), L"a");
    EXPECT_EQ(Text(list.RemoveTail()), L"c");
    EXPECT_EQ(list.GetCount(), 1);
    std::vector<std::wstring> backwards;
    for (auto pos = copy.GetTailPosition(); pos;)
        backwards.push_back(Text(copy.GetPrev(pos)));
    EXPECT_EQ(backwards, (std::vector<std::wstring>{L"c", L"B", L"a"}));
    // Assignment replaces the one element left in the list, giving 3 and not 4.
    list = copy;
    EXPECT_EQ(list.GetCount(), 3);
    list.RemoveAll();
    // Taking from an empty list yields an empty string, so callers get no error to tell it from a
    // stored empty element.
    EXPECT_TRUE(list.RemoveHead().IsEmpty());
    EXPECT_TRUE(list.GetHead().IsEmpty());
}

// --- formatting -----------------------------------------------------------------------------------

// The runtime's own formatter into a buffer far larger than the result.
std::wstring Reference(const wchar_t* format, ...)
{
    std::vector<wchar_t> buffer(200000);
    va_list args;
    va_start(args, format);
    // The last slot is left out of the size, so the text always has a terminator behind it. A
    // negative result means an error or too little room, and becomes "(failed)" so that it cannot
    // pass for real output.
    const int n = _vsnwprintf(buffer.data(), buffer.size() - 1, format, args);
    va_end(args);
    return n < 0 ? L"(failed)" : std::wstring(buffer.data(), n);
}

TEST(KxStringFormat, KnownResults)
{
    KxString s;
    // In a wide format %s takes wide text and %S narrow text. The h and l prefixes in the next
    // case fix the width explicitly.
    s.Format(L"%s and %S", L"wide", "narrow");
    EXPECT_EQ(Text(s), L"wide and narrow");
    s.Format(L"%c%C%hs%ls", L'w', 'n', "h", L"l");
    EXPECT_EQ(Text(s), L"wnhl");
    s.Format(L"%I64i|%I64u|%I64x", -9000000000LL, 18000000000000000000ULL, 0x123456789ABCULL);
    EXPECT_EQ(Text(s), L"-9000000000|18000000000000000000|123456789abc");
    // Width 5 with one decimal turns 3.14159 into "3.1", which is padded with zeros to "003.1".
    s.Format(L"%5d|%-5d|%05.1f|%%|%x", 42, 7, 3.14159, 255);
    EXPECT_EQ(Text(s), L"   42|7    |003.1|%|ff");
    s.Format(L"%s", static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(Text(s), L"(null)");
    s.FromDouble(1.5);
    EXPECT_EQ(Text(s), L"1.500000");
    s.FromFloat(0.25f);
    EXPECT_EQ(Text(s), L"0.250000");
    s.FromInt(-12);
    EXPECT_EQ(Text(s), L"-12");
    // The value is above the largest signed int, so formatting it as signed would print a negative
    // number.
    s.FromUInt(4000000000u);
    EXPECT_EQ(Text(s), L"4000000000");
    s.FromInt64(-1234567890123LL);
    EXPECT_EQ(Text(s), L"-1234567890123");
    s.Format(L"");
    EXPECT_TRUE(s.IsEmpty());
    s = L"old";
    // A null format clears the old text instead of leaving it in place.
    s.Format(static_cast<const wchar_t*>(nullptr));
    EXPECT_TRUE(s.IsEmpty());
}

TEST(KxStringFormat, ResultsAreCompleteWhateverTheirSize)
{
    // Both texts are far longer than 512 characters, so their results cannot fit a pooled buffer.
    const std::wstring longWide(5000, L'w');
    const std::string longNarrow(3000, 'n');
    struct Case {
        const char* name;
        KxString result;
        std::wstring expected;
    };
    // Starts from a string that already holds text, so leftovers from it would show up in the
    // result. Taking the arguments by value passes them on to the variadic Format with their own
    // types.
    auto format = [](const wchar_t* fmt, auto... args) {
        KxString s(L"previous text");
        s.Format(fmt, args...);
        return s;
    };
    // Output size often comes from the format and not from the arguments: "%10000d" with 5 gives
    // 9999 blanks and one digit, and "%*s" reads its width, 7000, from the argument list. Where
    // the digits are the runtime's business, Reference supplies the expected text.
    const Case cases[] = {
        {"hex float", format(L"%a|%A", 1.0, -0.5), Reference(L"%a|%A", 1.0, -0.5)},
        {"long %s", format(L"<%s>", longWide.c_str()), L"<" + longWide + L">"},
        {"long %S", format(L"<%S>", longNarrow.c_str()), L"<" + std::wstring(3000, L'n') + L">"},
        {"huge width", format(L"%10000d", 5), std::wstring(9999, L' ') + L"5"},
        {"huge star width", format(L"%*s", 7000, L"x"), std::wstring(6999, L' ') + L"x"},
        {"huge precision", format(L"%.400f", 1.0 / 3), Reference(L"%.400f", 1.0 / 3)},
        {"large %f", format(L"%f", 1e300), Reference(L"%f", 1e300)},
        {"wide %e", format(L"%300.200e", 2.5), Reference(L"%300.200e", 2.5)},
        {"precision caps a string", format(L"%.3s", L"abcdef"), L"abc"},
        {"many items", format(L"%s%s%s%s%d%d", longWide.c_str(), longWide.c_str(), L"a", L"b", 1, 2),
         longWide + longWide + L"ab12"},
        {"pointer", format(L"%p", reinterpret_cast<void*>(0x1234)), Reference(L"%p", reinterpret_cast<void*>(0x1234))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text(c.result), c.expected);
        EXPECT_GE(c.result.GetAllocLength(), c.result.GetLength());
    }
}

TEST(KxStringFormat, ArgumentInsideItsOwnText)
{
    KxString s(L"self");
    // Both arguments point into the buffer that receives the result. The old text must stay intact
    // until formatting is finished.
    s.Format(L"%s-%s", static_cast<const wchar_t*>(s), static_cast<const wchar_t*>(s));
    EXPECT_EQ(Text(s), L"self-self");
}

TEST(KxStringFormat, SystemMessages)
{
    KxString s;
    // In this syntax a bare %1 takes a text and %2!d! an integer, so the types in the call must
    // match the template.
    s.FormatMessageW(L"%1 and %2!d!", L"one", 2);
    EXPECT_EQ(Text(s), L"one and 2");
    // The same inserts are used, but the template is looked up by its resource id.
    s.FormatMessageW(IDS_KXOSAL_MESSAGE, L"first", 3);
    EXPECT_EQ(Text(s), L"first and 3");
    s.FormatMessageW(L"");
    EXPECT_TRUE(s.IsEmpty());

    KxString error(L"unchanged");
    ASSERT_TRUE(error.FormatErrorCode(ERROR_FILE_NOT_FOUND));
    wchar_t* expected = nullptr;
    // Asks the system directly for the same message. With the allocate flag the call stores the
    // address of a new buffer through the cast pointer, and the caller must free it. Inserts are
    // left unexpanded because no arguments are passed.
    ASSERT_NE(::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                               nullptr, ERROR_FILE_NOT_FOUND, 0x0400, reinterpret_cast<LPWSTR>(&expected), 0, nullptr),
              0u);
    EXPECT_EQ(Text(error), expected);
    LocalFree(expected);
    EXPECT_FALSE(error.IsEmpty());
    KxString keep(L"kept");
    // When no message is found the call reports false and keeps the old text, unlike a failed
    // LoadStringW, which empties the string.
    EXPECT_FALSE(keep.FormatErrorCode(0x2000FFFF));
    EXPECT_EQ(Text(keep), L"kept");
}

// --- string resources ---------------------------------------------------------------------------------

TEST(KxStringResources, LoadedFromTheModule)
{
    // The argument is an id packed into a pointer, not the address of a text. The constructor has
    // to recognise this before it reads any characters.
    KxString shortText(MAKEINTRESOURCEW(IDS_KXOSAL_SHORT));
    EXPECT_EQ(Text(shortText), L"Resource text");
    // 300 characters would not fit a fixed buffer of 256, and 255 is the most such a buffer holds
    // together with its terminator. The pattern shows whether the end was cut off.
    KxString long300(MAKEINTRESOURCEW(IDS_KXOSAL_LONG300));
    EXPECT_EQ(Text(long300), Pattern(300));
    KxString long255(MAKEINTRESOURCEW(IDS_KXOSAL_LONG255));
    EXPECT_EQ(Text(long255), Pattern(255));

    KxString s(L"before");
    EXPECT_NE(s.LoadStringW(IDS_KXOSAL_LONG300), 0);
    EXPECT_EQ(Text(s), Pattern(300));
    // With an unknown id the call returns 0 and the earlier text is gone.
    EXPECT_EQ(s.LoadStringW(29999), 0);
    EXPECT_TRUE(s.IsEmpty());

    s.Format(IDS_KXOSAL_FORMAT, L"The list", 3);
    EXPECT_EQ(Text(s), L"The list has 3 items");
}

// --- numbers -------------------------------------------------------------------------------------------

TEST(KxStringNumbers, Conversions)
{
    // Leading blanks are skipped and parsing stops at the first character that is not a digit of
    // the base, so "  -17x" gives -17 and "abc" gives 0. Base 0 goes by the prefix: "0x1F" is 31
    // and "017" is octal, 1 * 8 + 7 = 15. A value too large stops at 2147483647 instead of
    // wrapping.
    struct IntCase {
        const wchar_t* text;
        int base;
        int value;
    } ints[] = {{L"42", 10, 42},   {L"  -17x", 10, -17}, {L"ff", 16, 255}, {L"0x1F", 16, 31},
                {L"0x1F", 0, 31},  {L"017", 0, 15},      {L"abc", 10, 0},  {L"99999999999", 10, 2147483647},
                {L"101", 2, 5}};
    for (const auto& c : ints) {
        SCOPED_TRACE(testing::Message() << c.text << " base " << c.base);
        EXPECT_EQ(KxString(c.text).ToInt(c.base), c.value);
    }
    // Both unsigned cases lie above the signed maximum, so going through ToInt would cut them off.
    EXPECT_EQ(KxString(L"4000000000").ToUInt(10), 4000000000u);
    EXPECT_EQ(KxString(L"FFFFFFFF").ToUInt(16), 0xFFFFFFFFu);
    EXPECT_EQ(KxString(L"12").ToInt(), 12);
    EXPECT_EQ(KxString(L"-9000000000").ToInt64(), -9000000000LL);
    EXPECT_EQ(KxString(L"").ToInt64(), 0);
    EXPECT_DOUBLE_EQ(KxString(L"2.5e3").ToDouble(), 2500.0);
    EXPECT_DOUBLE_EQ(KxString(L"-0.125").ToDouble(), -0.125);
    EXPECT_FLOAT_EQ(KxString(L"0.1").ToFloat(), 0.1f);
}

// --- threads ----------------------------------------------------------------------------------------------

TEST(KxStringThreads, SharedBuffersSurviveCopiesChangesAndDestruction)
{
    // One seed for each of the four pooled classes, and one of 900 characters with an exactly
    // sized buffer, so that each kind of allocation is used by several threads at once.
    const KxString seeds[] = {KxString(L'a', 10), KxString(L'b', 100), KxString(L'c', 200), KxString(L'd', 400),
                              KxString(L'e', 900)};
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    // Each thread writes only to its own slot, and the slots are read after the joins, so the
    // counters need no lock.
    int failures[kThreads] = {};
    std::vector<testsupport::Thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The arrays are captured by
        // reference, and this is sound because the threads are joined before the test returns.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The offset by t puts neighbouring threads on different seeds in the same round.
                // As 5 and 3 have no common factor, each seed meets all three branches within 15
                // rounds.
                const KxString& seed = seeds[(i + t) % 5];
                KxString copy(seed);  // shares with every other thread
                KxString other;
                other = copy;
                if (i % 3 == 0) {
                    // Forces copy off the shared buffer while other threads may be copying or
                    // releasing it.
                    copy += L'!';
                    if (copy.GetLength() != seed.GetLength() + 1 || copy[0] != seed[0])
                        ++failures[t];
                } else if (i % 3 == 1) {
                    other.MakeUpper();
                    // Lower and upper case letters are 32 apart, so a seed of 'a' must give 'A'.
                    if (other[0] != static_cast<wchar_t>(seed[0] - 32))
                        ++failures[t];
                } else {
                    // Even the shortest seed has 10 characters, so Mid(1, 5) gives a full five,
                    // and the inserted '<' makes six.
                    KxString part = copy.Mid(1, 5);
                    part.Insert(0, L"<");
                    if (part.GetLength() != 6)
                        ++failures[t];
                }
                // Reads the whole seed after the change. A write that reached the shared buffer
                // would leave something other than the one repeated letter.
                if (Text(seed) != std::wstring(seed.GetLength(), seed[0]))
                    ++failures[t];
            }
        });
    }
    // The joins come first: the failure counts and the reference counts below are final only once
    // no thread is running.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    // Only the seed itself is left as owner. An increment or decrement lost between threads would
    // leave another number here.
    for (const KxString& seed : seeds)
        EXPECT_EQ(Refs(seed), 1) << "every copy gave its reference back";
}

}  // namespace
