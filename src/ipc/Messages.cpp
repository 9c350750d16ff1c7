#include "ipc/Messages.h"

namespace ipc {
namespace {

using json::JsonKind;
using json::JsonValue;

platform::WideString Wide(const KxString& text)
{
    return platform::WideString(static_cast<const wchar_t*>(text), static_cast<size_t>(text.GetLength()));
}

JsonValue Int32(std::int32_t value)
{
    JsonValue v;
    v.setInt32(value);
    return v;
}

JsonValue Int64(std::int64_t value)
{
    JsonValue v;
    v.setInt64(value);
    return v;
}

JsonValue UInt64(std::uint64_t value)
{
    JsonValue v;
    v.setUInt64(value);
    return v;
}

bool IsInteger(const JsonValue& value)
{
    if (!value.isNumber())
        return false;
    switch (value.variantType()) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8:
        return true;
    default:
        return false;
    }
}

// The integer's 64-bit two's-complement pattern, whatever its signedness.
std::uint64_t IntegerBits(const JsonValue& value)
{
    switch (value.variantType()) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8:
        return static_cast<std::uint64_t>(value.int64Value());
    default:
        return value.uint64Value();
    }
}

bool IsReal(const JsonValue& value)
{
    return value.isNumber() && !IsInteger(value);
}

// Member lookups that check the kind before reading the payload: the
// reply is outside input.
const JsonValue* StringMember(const JsonValue& object, const wchar_t* name)
{
    const JsonValue* found = object.find(name);
    return found && found->isString() ? found : nullptr;
}

std::optional<std::int32_t> Low32(const JsonValue& object, const wchar_t* name)
{
    const JsonValue* found = object.find(name);
    if (!found || !IsInteger(*found))
        return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(IntegerBits(*found)));
}

KxString ToKx(const platform::WideString& text)
{
    return KxString(text.c_str(), static_cast<int>(text.size()));
}

}  // namespace

json::JsonValue ButtonsToJson(const std::vector<ButtonItem>& buttons)
{
    JsonValue array;
    array.makeArray();
    for (const ButtonItem& button : buttons) {
        JsonValue::ObjectMap members;
        // Sign-extended, then written unsigned: -1 goes out as 2^64 - 1.
        members.emplace(L"BTID", UInt64(static_cast<std::uint64_t>(static_cast<std::int64_t>(button.id))));
        members.emplace(L"BTTX", JsonValue(Wide(button.text)));
        members.emplace(L"BTTY", UInt64(static_cast<std::uint64_t>(static_cast<std::int64_t>(button.type))));
        array.append(JsonValue(members));
    }
    return array;
}

std::vector<ButtonItem> ButtonsFromJson(const json::JsonValue& array)
{
    std::vector<ButtonItem> buttons;
    if (!array.isArray())
        return buttons;
    for (const JsonValue& element : array.elements()) {
        if (!element.isObject())
            continue;
        ButtonItem button;
        if (auto id = Low32(element, L"BTID"))
            button.id = *id;
        if (const JsonValue* text = StringMember(element, L"BTTX"))
            button.text = ToKx(text->stringValue());
        if (auto type = Low32(element, L"BTTY"))
            button.type = *type;
        buttons.push_back(button);
    }
    return buttons;
}

json::JsonValue CheckBoxesToJson(const std::vector<CheckBoxItem>& checkBoxes)
{
    JsonValue array;
    array.makeArray();
    for (const CheckBoxItem& box : checkBoxes) {
        JsonValue::ObjectMap members;
        members.emplace(L"CBCH", JsonValue(box.isChecked));
        members.emplace(L"CBID", Int64(box.id));
        members.emplace(L"CBTX", JsonValue(Wide(box.text)));
        array.append(JsonValue(members));
    }
    return array;
}

std::vector<CheckBoxItem> CheckBoxesFromJson(const json::JsonValue& array)
{
    std::vector<CheckBoxItem> boxes;
    if (!array.isArray())
        return boxes;
    for (const JsonValue& element : array.elements()) {
        if (!element.isObject())
            continue;
        CheckBoxItem box;
        if (const JsonValue* checked = element.find(L"CBCH")) {
            // A boolean gives its own value, an integer its lowest byte.
            if (checked->isBoolean())
                box.isChecked = checked->booleanValue();
            else if (IsInteger(*checked))
                box.isChecked = (IntegerBits(*checked) & 0xFF) != 0;
        }
        if (auto id = Low32(element, L"CBID"))
            box.id = *id;
        if (const JsonValue* text = StringMember(element, L"CBTX"))
            box.text = ToKx(text->stringValue());
        boxes.push_back(box);
    }
    return boxes;
}

json::JsonValue BuildDeviceMessage(const DeviceMessage& device)
{
    JsonValue::ObjectMap members;
    members.emplace(L"MsgType", Int32(static_cast<std::int32_t>(device.msgType)));
    const std::pair<const wchar_t*, const KxString*> texts[] = {
        {L"DeviceID", &device.deviceId}, {L"DeviceIP", &device.deviceIp}, {L"DeviceName", &device.deviceName},
        {L"Share", &device.share},       {L"ShareData", &device.shareData},
    };
    for (const auto& [name, text] : texts) {
        if (!text->IsEmpty())
            members.emplace(name, JsonValue(Wide(*text)));
    }
    return JsonValue(members);
}

KxString BuildModuleRequest(ModuleMessage message)
{
    JsonValue::ObjectMap members;
    const std::uint32_t type = message.moduleRequest;
    if (type != 9)
        members.emplace(L"ModuleIdentificator", JsonValue(Wide(message.moduleIdentificator)));
    members.emplace(L"ModuleRequest", Int32(static_cast<std::int32_t>(type)));

    switch (type) {
    case 1:
        members.emplace(L"Check", Int32(message.check));
        break;
    case 2:
    case 9:
    case 12:
        members.emplace(L"SyncRequest", BuildDeviceMessage(message.device));
        break;
    case 3:
        members.emplace(L"Switch", Int32(message.switchValue));
        members.emplace(L"SwitchParam", Int32(message.switchParam));
        break;
    case 4:
        members.emplace(L"SwitchParam", Int32(message.switchParam));
        members.emplace(L"SwitchState", Int32(message.switchValue));
        break;
    case 7:
        members.emplace(L"Message", JsonValue(Wide(message.message)));
        members.emplace(L"MessageHeader", JsonValue(Wide(message.messageHeader)));
        break;
    case 10:
        members.emplace(L"BtnCmdLine", JsonValue(Wide(message.btnCmdLine)));
        members.emplace(L"BtnTitle", JsonValue(Wide(message.btnTitle)));
        members.emplace(L"Message", JsonValue(Wide(message.buttonMessage)));
        members.emplace(L"MessageHeader", JsonValue(Wide(message.buttonHeader)));
        break;
    case 11: {
        const MessageBoxRequest& box = message.messageBox;
        if (!box.buttons.empty())
            members.emplace(L"Buttons", ButtonsToJson(box.buttons));
        members.emplace(L"CaptionStyle", JsonValue(Wide(box.captionStyle)));
        if (!box.checkBoxes.empty())
            members.emplace(L"CheckBoxes", CheckBoxesToJson(box.checkBoxes));
        members.emplace(L"Icon", Int64(box.icon));
        members.emplace(L"Message", JsonValue(Wide(box.message)));
        members.emplace(L"MessageHeader", JsonValue(Wide(box.messageHeader)));
        members.emplace(L"MessageStyle", JsonValue(Wide(box.messageStyle)));
        members.emplace(L"ShowTimeInMS", Int64(box.showTimeInMS));
        break;
    }
    default:
        break;
    }
    return ToKx(JsonValue(members).write());
}

ModuleReply ParseModuleReply(const KxString& text)
{
    ModuleReply reply;
    if (text.IsEmpty())
        return reply;
    JsonValue root;
    if (!root.parse(static_cast<const wchar_t*>(text), static_cast<size_t>(text.GetLength()),
                    json::AllowSingleQuotes | json::AllowWhitespaceControls))
        return reply;
    if (!root.isArray() || root.count() != 1 || !root.elements()[0].isObject())
        return reply;
    const JsonValue& object = root.elements()[0];

    const std::optional<std::int32_t> request = Low32(object, L"ModuleRequest");
    if (!request)
        return reply;  // no result member is taken without it

    if (const JsonValue* level = object.find(L"ResultLevel")) {
        if (IsReal(*level))
            reply.resultLevel = level->doubleValue();
        else if (IsInteger(*level))
            reply.resultLevel = static_cast<double>(static_cast<std::uint32_t>(IntegerBits(*level)));
        else if (level->isBoolean())
            reply.resultLevel = level->booleanValue() ? 1.0 : 0.0;
    }
    if (const JsonValue* member = StringMember(object, L"ResultText"))
        reply.resultText = member->stringValue();
    if (const JsonValue* member = StringMember(object, L"ResultDescription"))
        reply.resultDescription = member->stringValue();
    if (const JsonValue* member = StringMember(object, L"ResultDetails"))
        reply.resultDetails = member->stringValue();
    reply.request.moduleRequest = static_cast<std::uint32_t>(*request);

    if (*request == 4) {
        if (auto state = Low32(object, L"SwitchState"))
            reply.switchState = *state;
    } else if (*request == 11) {
        if (const JsonValue* buttons = object.find(L"Buttons"))
            reply.buttons = ButtonsFromJson(*buttons);
        if (const JsonValue* boxes = object.find(L"CheckBoxes"))
            reply.checkBoxes = CheckBoxesFromJson(*boxes);
    }
    return reply;
}

}  // namespace ipc
