// Request texts byte for byte, reply reading with every wrong shape and
// kind, buttons, check boxes, sub-results and device messages.
#include <gtest/gtest.h>

#include <string>

#include "KxOSAL/KxCodepageString.h"
#include "ipc/Messages.h"
#include "ipc/SubResults.h"
#include "support/Paths.h"

namespace {

using namespace ipc;
using KxOSAL::KxString;

// Goes through std::wstring so that a KxString can be compared with plain narrow literals. The
// wide string is built from a pointer, so it ends at the first NUL.
std::string Text(const KxString& text)
{
    return testsupport::Narrow(std::wstring(static_cast<const wchar_t*>(text)));
}

// Sets only the type and the identificator. Everything else keeps the default of ModuleMessage, so
// a row built from a bare Request also pins those defaults, such as Check -1 or ShowTimeInMS -1.
ModuleMessage Request(std::uint32_t type, const wchar_t* identificator = L"X")
{
    ModuleMessage message;
    message.moduleRequest = type;
    message.moduleIdentificator = identificator;
    return message;
}

// Each row compares the whole text, so member order, spacing, defaults and left-out members all
// count. A type that has no members of its own, such as 42, still gives its identificator and
// number.
TEST(BuildModuleRequest, EveryTypeWritesItsMembersInNameOrder)
{
    ModuleMessage switched = Request(3);
    switched.switchValue = 1;
    switched.switchParam = 7;
    // SwitchState is not set here, so the -1 in the expected text is its default. A type 4 request
    // has no Switch member, unlike type 3.
    ModuleMessage state = Request(4);
    state.switchParam = 2;
    ModuleMessage text = Request(7);
    text.messageHeader = L"H";
    text.message = L"M";
    // The button members go out under the same names that type 7 uses: buttonHeader "BH" becomes
    // MessageHeader and buttonMessage "BM" becomes Message.
    ModuleMessage button = Request(10);
    button.buttonHeader = L"BH";
    button.buttonMessage = L"BM";
    button.btnTitle = L"T";
    button.btnCmdLine = L"C";
    // Type 2 nests the device message as SyncRequest. Its name appears only once it is set, while
    // MsgType is written even when it is 0.
    ModuleMessage sync = Request(2);
    sync.device.deviceName = L"pc";
    ModuleMessage box = Request(11);
    // Button numbers are written as unsigned 64-bit values: identifier -1 becomes
    // 18446744073709551615 and type -2 becomes 18446744073709551614. The check box identifier -3
    // and the icon -1 below stay signed. With no items, as in the defaults row, both lists are
    // left out altogether.
    box.messageBox.buttons = {{L"OK", 1, 0}, {L"No", -1, -2}};
    box.messageBox.checkBoxes = {{L"Again", -3, true}};
    box.messageBox.icon = -1;

    const struct {
        const char* name;
        ModuleMessage message;
        const char* expected;
    } cases[] = {
        {"check", Request(1), R"({"Check":-1,"ModuleIdentificator":"X","ModuleRequest":1})"},
        {"progress query", Request(5), R"({"ModuleIdentificator":"X","ModuleRequest":5})"},
        {"abort", Request(6), R"({"ModuleIdentificator":"X","ModuleRequest":6})"},
        {"unknown type", Request(42), R"({"ModuleIdentificator":"X","ModuleRequest":42})"},
        {"resolve", Request(2), R"({"ModuleIdentificator":"X","ModuleRequest":2,"SyncRequest":{"MsgType":0}})"},
        {"resolve with device", sync,
         R"({"ModuleIdentificator":"X","ModuleRequest":2,"SyncRequest":{"DeviceName":"pc","MsgType":0}})"},
        {"type 9 has no identificator", Request(9), R"({"ModuleRequest":9,"SyncRequest":{"MsgType":0}})"},
        {"type 12", Request(12), R"({"ModuleIdentificator":"X","ModuleRequest":12,"SyncRequest":{"MsgType":0}})"},
        {"switch", switched, R"({"ModuleIdentificator":"X","ModuleRequest":3,"Switch":1,"SwitchParam":7})"},
        {"switch state", state,
         R"({"ModuleIdentificator":"X","ModuleRequest":4,"SwitchParam":2,"SwitchState":-1})"},
        {"message", text, R"({"Message":"M","MessageHeader":"H","ModuleIdentificator":"X","ModuleRequest":7})"},
        {"button message", button,
         R"({"BtnCmdLine":"C","BtnTitle":"T","Message":"BM","MessageHeader":"BH","ModuleIdentificator":"X","ModuleRequest":10})"},
        {"message box defaults", Request(11),
         R"({"CaptionStyle":"","Icon":0,"Message":"","MessageHeader":"","MessageStyle":"","ModuleIdentificator":"X","ModuleRequest":11,"ShowTimeInMS":-1})"},
        {"message box with items", box,
         R"({"Buttons":[{"BTID":1,"BTTX":"OK","BTTY":0},{"BTID":18446744073709551615,"BTTX":"No","BTTY":18446744073709551614}],"CaptionStyle":"","CheckBoxes":[{"CBCH":true,"CBID":-3,"CBTX":"Again"}],"Icon":-1,"Message":"","MessageHeader":"","MessageStyle":"","ModuleIdentificator":"X","ModuleRequest":11,"ShowTimeInMS":-1})"},
        {"escapes", Request(5, L"a\"b\\c\nd"), R"({"ModuleIdentificator":"a\"b\\c\nd","ModuleRequest":5})"},
    };
    // The row name is added to the failure text, since all rows share this one line.
    for (const auto& c : cases)
        EXPECT_EQ(Text(BuildModuleRequest(c.message)), c.expected) << c.name;
}

// Checks the text twice, once as wide characters and once as UTF-8 bytes, so that neither an
// escape sequence nor a wrong code page can go unnoticed.
TEST(BuildModuleRequest, NonAsciiGoesOutUnescapedAsUtf8)
{
    const KxString json = BuildModuleRequest(Request(5, L"Gr\u00FC\u00DFe \u20AC"));
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(json)),
              L"{\"ModuleIdentificator\":\"Gr\u00FC\u00DFe \u20AC\",\"ModuleRequest\":5}");
    KxOSAL::KxAString bytes(static_cast<const wchar_t*>(json), KxOSAL::CodepageUTF8);
    // The expected literal is split after \x9F because a hexadecimal escape takes in every hex
    // digit that follows, and the next letter is an e.
    EXPECT_EQ(std::string(static_cast<const char*>(bytes)),
              "{\"ModuleIdentificator\":\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\",\"ModuleRequest\":5}");
    // The text has 51 characters. The two umlaut-range letters take one extra byte each and the
    // euro sign two, which makes 51 + 1 + 1 + 2 = 55, with no terminator counted.
    EXPECT_EQ(bytes.GetLength(), 55);
}

// One reply text with the values it must give. A request of 0 with level 0 and an empty text
// stands for a reply that was refused as a whole.
struct ReplyCase {
    const char* name;
    const wchar_t* text;
    std::uint32_t request;
    double level;
    const wchar_t* resultText;
};

// Separates two outcomes: a wrong shape or a missing or non-integer ModuleRequest loses the whole
// reply, while a wrong kind in ResultLevel or ResultText costs only that member.
TEST(ParseModuleReply, ShapesAndResultMembers)
{
    // Integers are cut to 32 unsigned bits: level -1 reads as 4294967295, and ModuleRequest
    // 4294967297, which is 2^32 + 1, reads as 1. Real levels such as 2.5 are kept, booleans count
    // as 1 or 0, and a string "7" is not converted.
    const ReplyCase cases[] = {
        {"the example", LR"([{"ModuleRequest":1,"ResultLevel":3,"ResultText":"ok"}])", 1, 3.0, L"ok"},
        {"not wrapped in an array", LR"({"ModuleRequest":1,"ResultLevel":3,"ResultText":"ok"})", 0, 0.0, L""},
        {"two objects", LR"([{"ModuleRequest":1,"ResultText":"a"},{"ModuleRequest":1}])", 0, 0.0, L""},
        {"empty array", L"[]", 0, 0.0, L""},
        {"array holding a number", L"[5]", 0, 0.0, L""},
        {"empty text", L"", 0, 0.0, L""},
        {"not JSON", L"garbage", 0, 0.0, L""},
        {"real level", LR"([{"ModuleRequest":1,"ResultLevel":2.5}])", 1, 2.5, L""},
        {"negative integer level", LR"([{"ModuleRequest":1,"ResultLevel":-1}])", 1, 4294967295.0, L""},
        {"true level", LR"([{"ModuleRequest":1,"ResultLevel":true}])", 1, 1.0, L""},
        {"false level", LR"([{"ModuleRequest":1,"ResultLevel":false}])", 1, 0.0, L""},
        {"null level", LR"([{"ModuleRequest":1,"ResultLevel":null}])", 1, 0.0, L""},
        {"string level", LR"([{"ModuleRequest":1,"ResultLevel":"7"}])", 1, 0.0, L""},
        {"object level", LR"([{"ModuleRequest":1,"ResultLevel":{}}])", 1, 0.0, L""},
        {"no ModuleRequest", LR"([{"ResultLevel":3,"ResultText":"lost"}])", 0, 0.0, L""},
        {"real ModuleRequest", LR"([{"ModuleRequest":1.5,"ResultText":"lost"}])", 0, 0.0, L""},
        {"string ModuleRequest", LR"([{"ModuleRequest":"1","ResultText":"lost"}])", 0, 0.0, L""},
        {"number as ResultText", LR"([{"ModuleRequest":1,"ResultText":12345}])", 1, 0.0, L""},
        {"array as ResultText", LR"([{"ModuleRequest":1,"ResultText":["x"]}])", 1, 0.0, L""},
        {"names are case-sensitive", LR"([{"modulerequest":1,"ResultText":"x"}])", 0, 0.0, L""},
        {"ModuleRequest's low 32 bits", LR"([{"ModuleRequest":4294967297}])", 1, 0.0, L""},
        {"single quotes and raw whitespace controls", L"[{'ModuleRequest':\t1,\n'ResultText':'q'}]", 1, 0.0, L"q"},
        {"raw control character", L"[{\"ModuleRequest\":1,\u0001\"ResultText\":\"x\"}]", 0, 0.0, L""},
        {"leading zero", LR"([{"ModuleRequest":05,"ResultText":"x"}])", 0, 0.0, L""},
        {"hexadecimal number", LR"([{"ModuleRequest":0x1,"ResultText":"x"}])", 0, 0.0, L""},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ModuleReply reply = ParseModuleReply(KxString(c.text));
        EXPECT_EQ(reply.request.moduleRequest, c.request);
        EXPECT_EQ(reply.resultLevel, c.level);
        EXPECT_EQ(reply.resultText, c.resultText);
        // No row has type 4, so the optional must stay empty throughout.
        EXPECT_FALSE(reply.switchState.has_value());
    }
}

TEST(ParseModuleReply, DescriptionDetailsAndSwitchState)
{
    const ModuleReply reply = ParseModuleReply(
        KxString(LR"([{"ModuleRequest":4,"ResultDescription":"d","ResultDetails":"e","SwitchState":-2}])"));
    EXPECT_EQ(reply.resultDescription, L"d");
    EXPECT_EQ(reply.resultDetails, L"e");
    // Stops the test here if the value is missing, because the next line dereferences the
    // optional.
    ASSERT_TRUE(reply.switchState.has_value());
    EXPECT_EQ(*reply.switchState, -2);

    EXPECT_FALSE(ParseModuleReply(KxString(LR"([{"ModuleRequest":1,"SwitchState":3}])")).switchState)
        << "only a type-4 reply carries a switch state";
    // Even in a type 4 reply a string is not converted: the optional stays empty instead of
    // holding 0 or 3.
    EXPECT_FALSE(ParseModuleReply(KxString(LR"([{"ModuleRequest":4,"SwitchState":"3"}])")).switchState);
}

// Mixes usable and unusable elements in one list, to show that elements which are not objects are
// skipped and that objects with missing or wrong members still count, with defaults in those
// places.
TEST(ParseModuleReply, ButtonsAndCheckBoxesOfAMessageBoxReply)
{
    const ModuleReply reply = ParseModuleReply(KxString(
        LR"([{"ModuleRequest":11,"Buttons":[5,{"BTID":18446744073709551615,"BTTX":"No","BTTY":2},{"BTID":3},"x",{"BTTX":7}],)"
        LR"("CheckBoxes":[{"CBCH":true,"CBID":-3,"CBTX":"a"},{"CBCH":256},{"CBCH":1},{"CBCH":"yes","CBID":1.5},null]}])"));
    // The 5 and the "x" are dropped, so the objects move up to indexes 0 to 2. The assertion must
    // come before the indexing below.
    ASSERT_EQ(reply.buttons.size(), 3u) << "one button per object element";
    // The reverse of the unsigned form used when writing: 18446744073709551615 has all 64 bits set
    // and comes back as -1.
    EXPECT_EQ(reply.buttons[0].id, -1);
    EXPECT_EQ(Text(reply.buttons[0].text), "No");
    EXPECT_EQ(reply.buttons[0].type, 2);
    EXPECT_EQ(reply.buttons[1].id, 3);
    EXPECT_TRUE(reply.buttons[1].text.IsEmpty()) << "no BTTX gives an empty text";
    EXPECT_TRUE(reply.buttons[2].text.IsEmpty()) << "a number is no text";

    // Five elements are sent and the closing null is dropped, which leaves four.
    ASSERT_EQ(reply.checkBoxes.size(), 4u);
    EXPECT_TRUE(reply.checkBoxes[0].isChecked);
    EXPECT_EQ(reply.checkBoxes[0].id, -3);
    EXPECT_EQ(Text(reply.checkBoxes[0].text), "a");
    // 256 is 0x100, whose lowest byte is 0, so the box is unchecked. The 1 of the next box has a
    // lowest byte of 1 and checks it.
    EXPECT_FALSE(reply.checkBoxes[1].isChecked) << "an integer counts by its lowest byte";
    EXPECT_TRUE(reply.checkBoxes[2].isChecked);
    EXPECT_FALSE(reply.checkBoxes[3].isChecked);
    // The identifier was sent as 1.5, and a real number is not rounded to an integer but gives 0.
    EXPECT_EQ(reply.checkBoxes[3].id, 0);

    // A string or an object in the place of a list gives an empty list. The object is not taken as
    // a list of one.
    const ModuleReply wrongKinds =
        ParseModuleReply(KxString(LR"([{"ModuleRequest":11,"Buttons":"x","CheckBoxes":{"CBCH":true}}])"));
    EXPECT_TRUE(wrongKinds.buttons.empty());
    EXPECT_TRUE(wrongKinds.checkBoxes.empty());

    EXPECT_TRUE(ParseModuleReply(KxString(LR"([{"ModuleRequest":1,"Buttons":[{"BTID":1}]}])")).buttons.empty())
        << "buttons are read only from a type-11 reply";
}

TEST(ButtonsAndCheckBoxes, NegativeIdentifiersRoundTrip)
{
    // Covers both ends of the int range. The lowest value is written as a subtraction because
    // 2147483648 does not fit an int, so it cannot simply be negated.
    const std::vector<ButtonItem> buttons = {{L"a", -1, -7}, {L"b", 2147483647, -2147483647 - 1}};
    const std::vector<CheckBoxItem> boxes = {{L"c", -5, true}, {L"d", 9, false}};
    const auto buttonsBack = ButtonsFromJson(ButtonsToJson(buttons));
    const auto boxesBack = CheckBoxesFromJson(CheckBoxesToJson(boxes));
    ASSERT_EQ(buttonsBack.size(), 2u);
    ASSERT_EQ(boxesBack.size(), 2u);
    // Depends on the two size assertions above, as it indexes both results up to 1.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(buttonsBack[i].id, buttons[i].id);
        EXPECT_EQ(buttonsBack[i].type, buttons[i].type);
        EXPECT_EQ(Text(buttonsBack[i].text), Text(buttons[i].text));
        EXPECT_EQ(boxesBack[i].id, boxes[i].id);
        EXPECT_EQ(boxesBack[i].isChecked, boxes[i].isChecked);
    }
    // Check box identifiers are written signed, so -5 stays -5, where a button identifier would
    // turn into its unsigned 64-bit form.
    EXPECT_EQ(testsupport::Narrow(CheckBoxesToJson(boxes).write()),
              R"([{"CBCH":true,"CBID":-5,"CBTX":"c"},{"CBCH":false,"CBID":9,"CBTX":"d"}])");
}

// Levels are written with six decimals, so 2.0 gives 2.000000. Types keep their sign, and members
// come out in name order, not in the type, level, text order of the initializer.
TEST(SubResultsToJson, RecordsAndEscapes)
{
    EXPECT_EQ(SubResultsToJson({}), L"[]");
    EXPECT_EQ(SubResultsToJson({{1, 2.0, L"x"}}), LR"([{"SRLevel":2.000000,"SRText":"x","SRType":1}])");
    // The expected text is a raw literal, so its backslashes are real characters: the quote and
    // the line break of the input must both come out escaped.
    EXPECT_EQ(SubResultsToJson({{-3, 0.5, L"a\"b\nc"}, {0, 0.0, L""}}),
              LR"([{"SRLevel":0.500000,"SRText":"a\"b\nc","SRType":-3},{"SRLevel":0.000000,"SRText":"","SRType":0}])");
}

// MsgType is present even for a default message, while the other members are written only when
// they are set.
TEST(BuildDeviceMessage, DefaultsAndOptionalMembers)
{
    EXPECT_EQ(BuildDeviceMessage(DeviceMessage{}).write(), L"{\"MsgType\":0}");
    DeviceMessage named;
    named.deviceName = L"pc";
    EXPECT_EQ(BuildDeviceMessage(named).write(), L"{\"DeviceName\":\"pc\",\"MsgType\":0}");
    // The initializer gives type, identifier, IP, name, share and share data in that order. A
    // different value in each place would reveal two swapped members.
    DeviceMessage full{7, L"id", L"10.1.2.3", L"n", L"s", L"sd"};
    EXPECT_EQ(BuildDeviceMessage(full).write(),
              LR"({"DeviceID":"id","DeviceIP":"10.1.2.3","DeviceName":"n","MsgType":7,"Share":"s","ShareData":"sd"})");
}

}  // namespace
