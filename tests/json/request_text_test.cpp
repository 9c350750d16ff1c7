// Requests are written straight into their text; the text must be the one
// the value writer gives for the same members, whatever the texts hold.
#include <gtest/gtest.h>

#include <string>

#include "ipc/Messages.h"
#include "json/JsonTestSupport.h"
#include "json/JsonValue.h"

namespace {

using ipc::ModuleMessage;
using json::JsonValue;
using KxOSAL::KxString;

// Builds the string from pointer and length, so a null character inside the text does not cut it
// short.
std::wstring Wide(const KxString& s)
{
    return std::wstring(static_cast<const wchar_t*>(s), static_cast<size_t>(s.GetLength()));
}

JsonValue Text(const KxString& s)
{
    return JsonValue(Wide(s));
}

// Both forms carry the same number and differ in the stored variant, 64 or 32 bits. With wide
// false, n is narrowed to 32 bits first.
JsonValue Int(std::int64_t n, bool wide)
{
    JsonValue v;
    if (wide)
        v.setInt64(n);
    else
        v.setInt32(static_cast<std::int32_t>(n));
    return v;
}

// The members of each type as a map, written by the value writer.
std::wstring ThroughValue(const ModuleMessage& m)
{
    // The map sorts its members by name, so the order of the emplace calls below has no effect on
    // it. A second emplace under the same name would be dropped without a sign.
    JsonValue::ObjectMap members;
    const std::uint32_t type = m.moduleRequest;
    // Type 9 is the one request written without the identificator.
    if (type != 9)
        members.emplace(L"ModuleIdentificator", Text(m.moduleIdentificator));
    // The cast makes the number signed: type 0xFFFFFFFF is expected as -1, not as 4294967295.
    members.emplace(L"ModuleRequest", Int(static_cast<std::int32_t>(type), false));
    switch (type) {
    case 1: members.emplace(L"Check", Int(m.check, false)); break;
    case 2: case 9: case 12: members.emplace(L"SyncRequest", ipc::BuildDeviceMessage(m.device)); break;
    case 3:
        members.emplace(L"Switch", Int(m.switchValue, false));
        members.emplace(L"SwitchParam", Int(m.switchParam, false));
        break;
    // Same fields as type 3, but here switchValue goes out under SwitchState.
    case 4:
        members.emplace(L"SwitchParam", Int(m.switchParam, false));
        members.emplace(L"SwitchState", Int(m.switchValue, false));
        break;
    case 7:
        members.emplace(L"Message", Text(m.message));
        members.emplace(L"MessageHeader", Text(m.messageHeader));
        break;
    // Shares the names Message and MessageHeader with type 7, but takes them from the button
    // fields of the request.
    case 10:
        members.emplace(L"BtnCmdLine", Text(m.btnCmdLine));
        members.emplace(L"BtnTitle", Text(m.btnTitle));
        members.emplace(L"Message", Text(m.buttonMessage));
        members.emplace(L"MessageHeader", Text(m.buttonHeader));
        break;
    case 11: {
        const ipc::MessageBoxRequest& box = m.messageBox;
        // An empty list leaves its name out of the text altogether; it is not written as an empty
        // array. The check boxes below follow the same rule.
        if (!box.buttons.empty())
            members.emplace(L"Buttons", ipc::ButtonsToJson(box.buttons));
        members.emplace(L"CaptionStyle", Text(box.captionStyle));
        if (!box.checkBoxes.empty())
            members.emplace(L"CheckBoxes", ipc::CheckBoxesToJson(box.checkBoxes));
        members.emplace(L"Icon", Int(box.icon, true));
        members.emplace(L"Message", Text(box.message));
        members.emplace(L"MessageHeader", Text(box.messageHeader));
        members.emplace(L"MessageStyle", Text(box.messageStyle));
        members.emplace(L"ShowTimeInMS", Int(box.showTimeInMS, true));
        break;
    }
    // Types 0, 5, 6, 8, 13 and 0xFFFFFFFF in the test end here, with just the members added before
    // the switch.
    default:
        break;
    }
    return JsonValue(members).write();
}

TEST(RequestText, EveryTypeAsTheValueWriterWritesIt)
{
    // The literal has 25 code units, so a length of 26 hands over its terminating null as text
    // too. The rest mixes characters that need escapes, control characters, a surrogate pair and a
    // lone high surrogate.
    const KxString awkward(L"q\"b\\s/ n\n t\t \x01\x1F \x7F \xE9\x20AC \xD83D\xDE00 \xD800", 26);
    const KxString empty;
    for (const KxString& text : {awkward, empty, KxString(L"plain")}) {
        ModuleMessage m;
        m.moduleIdentificator = text;
        m.messageHeader = m.message = m.buttonHeader = m.buttonMessage = m.btnTitle = m.btnCmdLine = text;
        m.messageBox.messageHeader = m.messageBox.message = m.messageBox.captionStyle = m.messageBox.messageStyle = text;
        // Lowest 64-bit value, spelled as a subtraction because the literal 9223372036854775808
        // does not fit a signed 64-bit type.
        m.messageBox.showTimeInMS = -9223372036854775807LL - 1;
        m.messageBox.icon = -2147483647 - 1;
        m.check = 2147483647;
        m.switchValue = -7;
        m.switchParam = 0;
        m.device.msgType = 0xFFFFFFFFu;
        // The first pass leaves the device texts as constructed; the second fills them. The
        // message is shared by both passes, so this order matters.
        for (int withDevice = 0; withDevice < 2; ++withDevice) {
            if (withDevice)
                m.device.deviceId = m.device.deviceIp = m.device.deviceName = m.device.share = m.device.shareData = text;
            for (int withItems = 0; withItems < 2; ++withItems) {
                m.messageBox.buttons.clear();
                m.messageBox.checkBoxes.clear();
                if (withItems) {
                    m.messageBox.buttons = {{text, -1, 2147483647}, {L"OK", 0, -2}};
                    m.messageBox.checkBoxes = {{text, -2147483647 - 1, true}, {L"", 5, false}};
                }
                for (std::uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 0xFFFFFFFFu}) {
                    m.moduleRequest = type;
                    EXPECT_EQ(Wide(ipc::BuildModuleRequest(m)), ThroughValue(m))
                        << "type " << type << ", text " << jsontest::Show(Wide(text));
                }
            }
        }
    }
}

}  // namespace
