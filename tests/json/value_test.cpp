// The value model: kinds and variant types, the object map with its name
// order and access order, deep copies.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include <windows.h>

#include "json/JsonTestSupport.h"
#include "json/JsonValue.h"
#include "win/Unique.h"

using json::JsonKind;
using json::JsonValue;
using jsontest::Dump;

namespace {

TEST(JsonValueModel, DefaultAndClearedValuesAreNull)
{
    JsonValue fresh;
    EXPECT_EQ(fresh.kind(), JsonKind::Null);
    EXPECT_EQ(fresh.variantType(), VT_NULL);
    EXPECT_EQ(fresh.count(), 0u);

    // The second access adds an entry to the order list without adding a member, so clear has both
    // the members and a longer order to drop.
    JsonValue used;
    used.member(L"a").setInt32(1);
    used.member(L"a");
    used.clear();
    EXPECT_EQ(used.kind(), JsonKind::Null);
    EXPECT_EQ(used.variantType(), VT_NULL);
    EXPECT_EQ(used.count(), 0u);
    EXPECT_TRUE(used.memberOrder().empty());
    EXPECT_EQ(used.write(), L"null");
}

// The value under test with the kind, variant type and default written form it should have; what
// names the case in a failure.
struct Built {
    const char* what;
    JsonValue value;
    JsonKind kind;
    VARTYPE type;
    const wchar_t* text;
};

TEST(JsonValueModel, ConstructorsAndSettersGiveKindTypeAndPayload)
{
    // Starts from a string, so each setter must also get rid of an earlier payload of another
    // kind.
    auto with = [](auto set) {
        JsonValue v(L"something to clear first");
        set(v);
        return v;
    };
    // A null pointer counts as an empty string. A date is of kind Number but is written as quoted
    // text: 45000.5 is 45000 days after 30 December 1899 plus half a day, so noon on 2023-03-15.
    const Built cases[] = {
        {"wide string", JsonValue(L"x\"y"), JsonKind::String, VT_BSTR, L"\"x\\\"y\""},
        {"absent string", JsonValue(static_cast<const wchar_t*>(nullptr)), JsonKind::String, VT_BSTR, L"\"\""},
        {"int32", JsonValue(int32_t{-7}), JsonKind::Number, VT_I4, L"-7"},
        {"int64", JsonValue(int64_t{-5000000000}), JsonKind::Number, VT_I8, L"-5000000000"},
        {"uint64", JsonValue(uint64_t{18446744073709551615u}), JsonKind::Number, VT_UI8, L"18446744073709551615"},
        {"double", JsonValue(2.5), JsonKind::Number, VT_R8, L"2.500000"},
        {"bool", JsonValue(true), JsonKind::Boolean, VT_BOOL, L"true"},
        {"setString", with([](JsonValue& v) { v.setString(L"s"); }), JsonKind::String, VT_BSTR, L"\"s\""},
        {"setInt8", with([](JsonValue& v) { v.setInt8(-128); }), JsonKind::Number, VT_I1, L"-128"},
        {"setUInt8", with([](JsonValue& v) { v.setUInt8(255); }), JsonKind::Number, VT_UI1, L"255"},
        {"setInt16", with([](JsonValue& v) { v.setInt16(-32768); }), JsonKind::Number, VT_I2, L"-32768"},
        {"setUInt16", with([](JsonValue& v) { v.setUInt16(65535); }), JsonKind::Number, VT_UI2, L"65535"},
        {"setInt32", with([](JsonValue& v) { v.setInt32(INT32_MIN); }), JsonKind::Number, VT_I4, L"-2147483648"},
        {"setUInt32", with([](JsonValue& v) { v.setUInt32(4294967295u); }), JsonKind::Number, VT_UI4, L"4294967295"},
        {"setInt64", with([](JsonValue& v) { v.setInt64(INT64_MIN); }), JsonKind::Number, VT_I8, L"-9223372036854775808"},
        {"setUInt64", with([](JsonValue& v) { v.setUInt64(1); }), JsonKind::Number, VT_UI8, L"1"},
        {"setFloat", with([](JsonValue& v) { v.setFloat(0.1); }), JsonKind::Number, VT_R4, L"0.100000"},
        {"setDouble", with([](JsonValue& v) { v.setDouble(-0.5); }), JsonKind::Number, VT_R8, L"-0.500000"},
        {"setDate", with([](JsonValue& v) { v.setDate(45000.5); }), JsonKind::Number, VT_DATE, L"\"2023-03-15 12:00:00\""},
        {"makeObject", with([](JsonValue& v) { v.makeObject(); }), JsonKind::Object, VT_DISPATCH, L"{}"},
        {"makeArray", with([](JsonValue& v) { v.makeArray(); }), JsonKind::Array, VT_ARRAY, L"[]"},
        {"makeString", with([](JsonValue& v) { v.makeString(); }), JsonKind::String, VT_BSTR, L"\"\""},
    };
    for (const Built& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.value.kind(), c.kind);
        EXPECT_EQ(c.value.variantType(), c.type);
        EXPECT_EQ(c.value.write(), c.text);
    }
}

TEST(JsonValueModel, IntegerPayloadsAreExtendedTo64Bits)
{
    JsonValue v;
    v.setInt8(-1);
    EXPECT_EQ(v.int64Value(), -1);
    // An unsigned byte is widened with zeros: 200 must not come back as -56.
    v.setUInt8(200);
    EXPECT_EQ(v.int64Value(), 200);
    v.setUInt32(4000000000u);
    EXPECT_EQ(v.uint64Value(), 4000000000u);
    v.setUInt64(UINT64_MAX);
    EXPECT_EQ(v.uint64Value(), UINT64_MAX);
    EXPECT_EQ(v.int64Value(), INT64_MAX);  // saturated
    // The fraction is cut off towards zero, so -3.9 gives -3 and not -4. As an unsigned number a
    // negative value saturates at 0.
    v.setDouble(-3.9);
    EXPECT_EQ(v.int64Value(), -3);
    EXPECT_EQ(v.uint64Value(), 0u);
    v.setDouble(1e300);
    EXPECT_EQ(v.int64Value(), INT64_MAX);
    // NaN has no nearest integer and is defined to give 0.
    v.setDouble(std::nan(""));
    EXPECT_EQ(v.int64Value(), 0);
    v.setInt16(-300);
    EXPECT_EQ(v.doubleValue(), -300.0);
    // Strings are not converted: digits in the text still count as 0.
    v.setString(L"12");
    EXPECT_EQ(v.int64Value(), 0);
    EXPECT_EQ(v.doubleValue(), 0.0);
}

TEST(JsonValueModel, SetFloatRoundsToSinglePrecision)
{
    JsonValue v;
    // Between 2^26 and 2^27 single precision has steps of 8, and 123456792 is the multiple of 8
    // nearest to 123456789.
    v.setFloat(123456789.0);
    EXPECT_EQ(v.variantType(), VT_R4);
    EXPECT_EQ(v.doubleValue(), 123456792.0);
    v.setFloat(0.1);
    EXPECT_EQ(v.doubleValue(), 0.10000000149011612);
    // Beyond the single range, IEEE rounding: to FLT_MAX or to infinity.
    v.setFloat(3.4028235e38);
    // 3.4028235e38 lies slightly above FLT_MAX but by less than half a step, so it rounds down;
    // -1e300 below is far outside and becomes infinite.
    EXPECT_EQ(v.doubleValue(), static_cast<double>(FLT_MAX));
    v.setFloat(-1e300);
    EXPECT_EQ(v.doubleValue(), -std::numeric_limits<double>::infinity());
    // Less than half the smallest single-precision number, about 1.4e-45, so it rounds to zero.
    v.setFloat(1e-50);
    EXPECT_EQ(v.doubleValue(), 0.0);
}

TEST(JsonValueModel, MemberRecordsEveryAccessAndInsertsUndefined)
{
    JsonValue object;
    object.makeObject();
    object.member(L"a").setInt32(1);
    // Asking for an existing name returns the stored member with its value, yet the order list
    // gets the name a second time while count stays at 1.
    JsonValue& again = object.member(L"a");
    EXPECT_EQ(again.int64Value(), 1);
    EXPECT_EQ(object.count(), 1u);
    EXPECT_EQ(object.memberOrder(), (std::vector<std::wstring>{L"a", L"a"}));

    JsonValue& fresh = object.member(L"b");
    EXPECT_EQ(fresh.kind(), JsonKind::Undefined);
    EXPECT_EQ(fresh.variantType(), VT_EMPTY);
    EXPECT_EQ(object.count(), 2u);
    // A member that was asked for but not given a value is left out of the written text, although
    // count includes it.
    EXPECT_EQ(object.write(), L"{\"a\":1}");
}

TEST(JsonValueModel, MemberTurnsOtherKindsIntoAnObject)
{
    JsonValue v(L"text");
    v.member(L"x");
    EXPECT_EQ(v.kind(), JsonKind::Object);
    EXPECT_EQ(v.variantType(), VT_DISPATCH);
    EXPECT_EQ(v.count(), 1u);
    ASSERT_NE(v.find(L"x"), nullptr);
    EXPECT_TRUE(v.find(L"x")->isUndefined());
    EXPECT_EQ(v.memberOrder(), std::vector<std::wstring>{L"x"});

    // The name may be the very text the value held.
    JsonValue self(L"own");
    // Turning the value into an object gives up the string the name came from, so member has to
    // secure the name before it converts.
    self.member(self.stringValue()).setInt32(3);
    EXPECT_EQ(self.write(), L"{\"own\":3}");
}

TEST(JsonValueModel, NameOrderComparesUnsignedCodeUnits)
{
    JsonValue::ObjectMap map;
    for (const wchar_t* name : {L"MessageStyle", L"b", L"MessageHeader", L"\xE9", L"Message", L"\xFF01", L"B", L""})
        map[name] = JsonValue(true);
    JsonValue object(map);
    std::vector<std::wstring> order;
    for (const auto& entry : object.members())
        order.push_back(entry.first);
    // Capital B comes before M and small b after it, and a name precedes longer ones that begin
    // with it. Compared as signed 16-bit numbers, 0xFF01 would be negative and sort near the
    // front.
    EXPECT_EQ(order, (std::vector<std::wstring>{L"", L"B", L"Message", L"MessageHeader", L"MessageStyle", L"b",
                                                 L"\xE9", L"\xFF01"}));
    // The order list records calls to member and parsing, not the entries of a map passed in.
    EXPECT_TRUE(object.memberOrder().empty());
}

TEST(JsonValueModel, LookupIsReadOnlyAndSafeOnOtherKinds)
{
    JsonValue object;
    object.member(L"a").setString(L"x");
    // Through the const reference the const overload of find is used.
    const JsonValue& view = object;
    ASSERT_NE(view.find(L"a"), nullptr);
    EXPECT_EQ(view.find(L"a")->stringValue(), L"x");
    EXPECT_EQ(view.find(L"missing"), nullptr);
    EXPECT_EQ(object.memberOrder().size(), 1u);  // find records nothing
    // On a value that is no object, find answers null, and members and elements give empty
    // containers, so callers need not test the kind first.
    EXPECT_EQ(JsonValue(3).find(L"a"), nullptr);
    EXPECT_TRUE(JsonValue(3).members().empty());
    EXPECT_TRUE(JsonValue(3).elements().empty());
}

TEST(JsonValueModel, CopiesAreDeepAndKeepMemberOrder)
{
    JsonValue original;
    // The names stand in the text as b, a, against name order, so the written copy shows whether
    // the member order was copied too.
    ASSERT_TRUE(original.parse(L"{\"b\":[1,{\"c\":\"x\"}],\"a\":2}", 0));
    JsonValue copy(original);
    EXPECT_EQ(Dump(copy), Dump(original));
    EXPECT_EQ(copy.write(), L"{\"b\":[1,{\"c\":\"x\"}],\"a\":2}");

    // Changes one part deep in the tree and one at the top; if the copy shared either with the
    // original, the next check would show it.
    copy.member(L"b").append(JsonValue(L"more"));
    copy.member(L"a").setString(L"changed");
    EXPECT_EQ(original.write(), L"{\"b\":[1,{\"c\":\"x\"}],\"a\":2}");

    JsonValue assigned(L"to be replaced");
    assigned = original;
    EXPECT_EQ(Dump(assigned), Dump(original));
    EXPECT_EQ(assigned.write(), original.write());
}

TEST(JsonValueModel, AssignmentFromOwnPartsIsSafe)
{
    JsonValue v;
    ASSERT_TRUE(v.parse(L"{\"a\":{\"b\":[1,2]}}", 0));
    v = v;
    EXPECT_EQ(v.write(), L"{\"a\":{\"b\":[1,2]}}");
    // The source is part of the tree being replaced. Releasing the old content before the new is
    // taken over would destroy the source in the middle of the assignment.
    v = *v.find(L"a");
    EXPECT_EQ(v.write(), L"{\"b\":[1,2]}");
    v.setString(v.write());
    EXPECT_EQ(v.stringValue(), L"{\"b\":[1,2]}");
}

TEST(JsonValueModel, ArraysAppendCopies)
{
    JsonValue array;
    array.makeArray();
    JsonValue element(L"e");
    array.append(element);
    // Changing the element after the append must not reach the array, which holds its own copy.
    element.setInt32(5);
    array.append(element);
    EXPECT_EQ(array.count(), 2u);
    EXPECT_EQ(array.write(), L"[\"e\",5]");
    array.append(array);  // a copy of itself as it was
    EXPECT_EQ(array.write(), L"[\"e\",5,[\"e\",5]]");
    // The argument refers to an element inside the array's own storage, which may move when the
    // array grows.
    array.append(array.elements()[0]);
    EXPECT_EQ(array.count(), 4u);

    JsonValue notYet(true);
    // Appending to a value that is no array turns it into one and drops the old content, here
    // true.
    notYet.append(JsonValue());
    EXPECT_EQ(notYet.write(), L"[null]");

    JsonValue::ArrayVector vector{JsonValue(1), JsonValue(L"two")};
    JsonValue fromVector(vector);
    EXPECT_EQ(fromVector.variantType(), VT_ARRAY);
    EXPECT_EQ(fromVector.write(), L"[1,\"two\"]");
}

TEST(JsonValueModel, MovedFromValueIsNull)
{
    JsonValue source;
    source.member(L"a").setInt32(1);
    JsonValue target(std::move(source));
    EXPECT_EQ(target.write(), L"{\"a\":1}");
    EXPECT_EQ(target.memberOrder().size(), 1u);
    // The standard promises little about a moved-from object, but this class is held to more: the
    // source is null, with an empty order list.
    EXPECT_TRUE(source.isNull());
    EXPECT_TRUE(source.memberOrder().empty());
}

// A short text can nest very deep; reading, copying, writing and releasing
// such a value must not need stack in proportion to its depth. The work runs
// on a thread with a small stack to show it.
struct DeepRun {
    // Filled on the small-stack thread and reported by the test once that thread has ended.
    std::vector<std::string> failures;
    bool finished = false;  // a thread killed by a stack overflow never sets it
};

DWORD WINAPI DeepDocuments(void* parameter)
{
    DeepRun& run = *static_cast<DeepRun*>(parameter);
    auto& failures = run.failures;
    auto expect = [&failures](bool condition, const char* what) {
        if (!condition)
            failures.push_back(what);
    };
    // The recursive forms need about 100 bytes of stack per level.
    const size_t depth = 20000;
    const std::wstring arrays = std::wstring(depth, L'[') + std::wstring(depth, L']');
    std::wstring objectText;
    // Half the depth in objects, so 10000 levels, each with one member and the number 1 innermost.
    for (size_t i = 0; i < depth / 2; ++i)
        objectText += L"{\"a\":";
    objectText += L"1" + std::wstring(depth / 2, L'}');
    const std::wstring objects = objectText;
    for (const std::wstring* text : {&arrays, &objects}) {
        JsonValue value;
        expect(value.parse(*text, 0), "deep document parses");
        expect(value.write() == *text, "deep document writes back");
        expect(value.write(json::Indent) == *text, "deep document writes indented (one entry per level)");
        JsonValue copy(value);
        expect(copy.write() == *text, "copy of a deep document writes back");
        // Replacing the copy and clearing the original release a deep tree in two different ways,
        // and neither may recurse level by level.
        copy = JsonValue(L"replaced");
        value.clear();
        expect(value.isNull(), "deep document cleared");
    }
    JsonValue unclosed;
    json::JsonParseError error;
    expect(!unclosed.parse(std::wstring(depth, L'['), 0, &error), "unclosed deep document fails");
    // The text ends after 20000 brackets, so that is the offset; the half-built tree must be gone
    // and the value null.
    expect(unclosed.isNull() && error.offset == static_cast<int>(depth), "unclosed deep document leaves null");
    JsonValue partial;
    // Here the failure comes at a character instead of at the end of the text, again with 20000
    // levels open that have to be released.
    expect(!partial.parse(std::wstring(depth, L'[') + L"x", 0), "deep document with a bad value fails");
    run.finished = true;
    return 0;
}

TEST(JsonValueModel, DeepDocumentsNeedNoDeepStack)
{
    // Owned by the thread's caller, but left alive if the thread overruns.
    auto* run = new DeepRun;
    // The flag makes 128 KB the reserved limit of the stack; without it the size would be the
    // initial commit and the default reserve would apply. At about 100 bytes a level, recursion
    // over 20000 levels would need some 2000000 bytes against the 131072 available.
    win::UniqueHandle thread(CreateThread(nullptr, 128 * 1024, DeepDocuments, run,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    ASSERT_TRUE(thread);
    // On a timeout the test returns here and leaves run allocated, because the thread may still be
    // writing to it.
    ASSERT_EQ(WaitForSingleObject(thread.get(), 200000), WAIT_OBJECT_0);
    DWORD code = 1;
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(run->finished);
    for (const std::string& failure : run->failures)
        ADD_FAILURE() << failure;
    // Reached after the wait has succeeded, so the thread no longer uses run.
    delete run;
}

}  // namespace
