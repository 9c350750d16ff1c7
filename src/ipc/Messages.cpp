/*
 * Turns module requests into JSON text and the agent's JSON answers back into records.
 * BuildModuleRequest runs WriteRequest twice over the same message, first with a sink that counts
 * characters and then with one that writes them into a buffer of that size. ParseModuleReply goes
 * through a JSON value tree and checks each member's kind before reading it, so a reply of the
 * wrong shape gives default values. The ToJson functions build the same members as value trees, so
 * a change to a member's name or order has to be made in both places.
 */
#include "ipc/Messages.h"

#include <cwchar>

#include "json/JsonText.h"

namespace ipc {
namespace {

using json::JsonKind;
using json::JsonValue;

appframe::WideString Wide(const KxString& text)
{
    return appframe::WideString(static_cast<const wchar_t*>(text), static_cast<size_t>(text.GetLength()));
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

// The reader keeps a number in the narrowest signed type that holds it, so 4 arrives as an 8-bit
// value and 300 as a 16-bit one; accepting every width here lets callers ignore that.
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
    // Negative values are widened through the signed getter, so -1 held in 8 bits gives 2^64 - 1.
    // The default branch expects an unsigned integer, which callers ensure with IsInteger.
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

// Takes an integer of any width and keeps its low 32 bits, which undoes the unsigned form
// ButtonsToJson writes: 2^64 - 1 becomes 0xFFFFFFFF and so -1. Larger numbers wrap without an
// error, 2^32 + 4 giving 4. A missing member, a text or a real number gives no value.
std::optional<std::int32_t> Low32(const JsonValue& object, const wchar_t* name)
{
    const JsonValue* found = object.find(name);
    if (!found || !IsInteger(*found))
        return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(IntegerBits(*found)));
}

KxString ToKx(const appframe::WideString& text)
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

// Elements that are not objects are skipped, so the result can be shorter than the array. An
// object always gives a button, with ButtonItem's defaults for members that are absent or of the
// wrong kind.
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
        // Unlike a button's id, this one goes out signed: -1 is written as -1.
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
        // A text or a real number leaves the box unchecked. The integer 256 has a lowest byte of 0
        // and counts as unchecked, while 257 counts as checked.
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
    // Pairs each name with a pointer into device, so no text is converted before it is known to be
    // non-empty. Empty texts leave out their member, whereas MsgType is always there.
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

namespace {

// The request's text is written member by member straight into its
// KxString: a first pass over the same steps measures it.
class TextSize {
public:
    // Each method must count exactly what the TextOut method of the same name writes, since the
    // buffer is sized from this total.
    void raw(const wchar_t* text) { size_ += std::wcslen(text); }
    void string(const KxString& text)
    {
        size_ += json::text::quotedLength(static_cast<const wchar_t*>(text), static_cast<size_t>(text.GetLength()));
    }
    void integer(std::int64_t number) { size_ += json::text::integerLength(number); }
    void unsignedInteger(std::uint64_t number) { size_ += json::text::integerLength(number); }
    size_t size() const { return size_; }

private:
    size_t size_ = 0;
};

class TextOut {
public:
    // out must have room for the whole text as measured by TextSize: nothing here checks the end,
    // and no terminator is written.
    explicit TextOut(wchar_t* out) : out_(out) {}
    void raw(const wchar_t* text)
    {
        while (*text)
            *out_++ = *text++;
    }
    void string(const KxString& text)
    {
        out_ = json::text::writeQuoted(out_, static_cast<const wchar_t*>(text), static_cast<size_t>(text.GetLength()));
    }
    void integer(std::int64_t number) { out_ = json::text::writeInteger(out_, number); }
    void unsignedInteger(std::uint64_t number) { out_ = json::text::writeInteger(out_, number); }

private:
    wchar_t* out_;
};

// The members of each request type in name order, as BuildDeviceMessage,
// ButtonsToJson and CheckBoxesToJson would give them written compactly.
template <typename Sink>
void WriteRequest(Sink& out, const ModuleMessage& message)
{
    // Both passes must take the same branches, so what is written may depend on nothing but
    // message. Names are passed with their quotes, colon and any leading comma already in place,
    // which is why each branch places its commas by hand.
    const std::uint32_t type = message.moduleRequest;
    auto text = [&out](const wchar_t* name, const KxString& value) {
        out.raw(name);
        out.string(value);
    };
    auto number = [&out](const wchar_t* name, std::int64_t value) {
        out.raw(name);
        out.integer(value);
    };
    // Type 9 goes out without ModuleIdentificator, so ModuleRequest then has no comma before it.
    // Each branch calls this at the point where the two names fall in name order.
    auto identity = [&] {
        if (type != 9)
            text(L"\"ModuleIdentificator\":", message.moduleIdentificator);
        number(type != 9 ? L",\"ModuleRequest\":" : L"\"ModuleRequest\":", static_cast<std::int32_t>(type));
    };
    out.raw(L"{");
    switch (type) {
    case 1:
        number(L"\"Check\":", message.check);
        out.raw(L",");
        identity();
        break;
    case 2:
    case 9:
    case 12: {
        identity();
        const DeviceMessage& device = message.device;
        out.raw(L",\"SyncRequest\":{");
        // Tracks whether a comma is due, as the texts before MsgType may all be empty. With only
        // deviceName set to x and msgType 2 the object is {"DeviceName":"x","MsgType":2}; with no
        // text at all it is {"MsgType":2}.
        bool first = true;
        auto optional = [&](const wchar_t* name, const KxString& value) {
            if (value.IsEmpty())
                return;
            out.raw(first ? L"" : L",");
            text(name, value);
            first = false;
        };
        optional(L"\"DeviceID\":", device.deviceId);
        optional(L"\"DeviceIP\":", device.deviceIp);
        optional(L"\"DeviceName\":", device.deviceName);
        number(first ? L"\"MsgType\":" : L",\"MsgType\":", static_cast<std::int32_t>(device.msgType));
        // MsgType is always written, so from here on a text needs its comma.
        first = false;
        optional(L"\"Share\":", device.share);
        optional(L"\"ShareData\":", device.shareData);
        out.raw(L"}");
        break;
    }
    case 3:
        identity();
        number(L",\"Switch\":", message.switchValue);
        number(L",\"SwitchParam\":", message.switchParam);
        break;
    case 4:
        identity();
        // The same field goes out as Switch in type 3 and as SwitchState here, which moves it
        // behind SwitchParam in name order.
        number(L",\"SwitchParam\":", message.switchParam);
        number(L",\"SwitchState\":", message.switchValue);
        break;
    case 7:
        text(L"\"Message\":", message.message);
        text(L",\"MessageHeader\":", message.messageHeader);
        out.raw(L",");
        identity();
        break;
    case 10:
        text(L"\"BtnCmdLine\":", message.btnCmdLine);
        text(L",\"BtnTitle\":", message.btnTitle);
        // Message and MessageHeader come from buttonMessage and buttonHeader here, not from the
        // fields type 7 uses.
        text(L",\"Message\":", message.buttonMessage);
        text(L",\"MessageHeader\":", message.buttonHeader);
        out.raw(L",");
        identity();
        break;
    case 11: {
        const MessageBoxRequest& box = message.messageBox;
        // An empty list leaves the member out. Buttons sorts before CaptionStyle, which is always
        // written, so the list can end with its own comma; CheckBoxes below follows CaptionStyle
        // and starts with one instead.
        if (!box.buttons.empty()) {
            out.raw(L"\"Buttons\":[");
            for (size_t k = 0; k < box.buttons.size(); ++k) {
                const ButtonItem& button = box.buttons[k];
                // Sign-extended, then written unsigned: -1 goes out as 2^64 - 1.
                out.raw(k ? L",{\"BTID\":" : L"{\"BTID\":");
                out.unsignedInteger(static_cast<std::uint64_t>(static_cast<std::int64_t>(button.id)));
                text(L",\"BTTX\":", button.text);
                out.raw(L",\"BTTY\":");
                out.unsignedInteger(static_cast<std::uint64_t>(static_cast<std::int64_t>(button.type)));
                out.raw(L"}");
            }
            out.raw(L"],");
        }
        text(L"\"CaptionStyle\":", box.captionStyle);
        if (!box.checkBoxes.empty()) {
            out.raw(L",\"CheckBoxes\":[");
            for (size_t k = 0; k < box.checkBoxes.size(); ++k) {
                const CheckBoxItem& item = box.checkBoxes[k];
                out.raw(k ? L",{\"CBCH\":" : L"{\"CBCH\":");
                out.raw(item.isChecked ? L"true" : L"false");
                number(L",\"CBID\":", item.id);
                text(L",\"CBTX\":", item.text);
                out.raw(L"}");
            }
            out.raw(L"]");
        }
        number(L",\"Icon\":", box.icon);
        text(L",\"Message\":", box.message);
        text(L",\"MessageHeader\":", box.messageHeader);
        text(L",\"MessageStyle\":", box.messageStyle);
        out.raw(L",");
        identity();
        number(L",\"ShowTimeInMS\":", box.showTimeInMS);
        break;
    }
    // Kinds without data of their own, such as kRequestProgress and kRequestAbort, carry just the
    // identity.
    default:
        identity();
        break;
    }
    out.raw(L"}");
}

}  // namespace

KxString BuildModuleRequest(ModuleMessage message)
{
    // Both passes must see the same message: a difference would write past the buffer or leave
    // part of it unfilled.
    TextSize size;
    WriteRequest(size, message);
    KxString text;
    TextOut out(text.GetBufferSetLength(static_cast<int>(size.size())));
    WriteRequest(out, message);
    return text;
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
    // The reply has to be an array holding exactly one object, as in [{"ModuleRequest":4}]; a bare
    // object is refused. The count is tested before element 0 is touched.
    if (!root.isArray() || root.count() != 1 || !root.elements()[0].isObject())
        return reply;
    JsonValue& object = *root.element(0);

    const std::optional<std::int32_t> request = Low32(object, L"ModuleRequest");
    if (!request)
        return reply;  // no result member is taken without it

    // A real such as 0.5 is taken as it is, an integer by its low 32 bits read unsigned, so -1
    // gives 4294967295, and true gives 1. Other kinds leave 0.
    if (const JsonValue* level = object.find(L"ResultLevel")) {
        if (IsReal(*level))
            reply.resultLevel = level->doubleValue();
        else if (IsInteger(*level))
            reply.resultLevel = static_cast<double>(static_cast<std::uint32_t>(IntegerBits(*level)));
        else if (level->isBoolean())
            reply.resultLevel = level->booleanValue() ? 1.0 : 0.0;
    }
    // The texts are moved out of the parsed value, not copied.
    if (JsonValue* member = object.find(L"ResultText"); member && member->isString())
        reply.resultText = member->takeString();
    if (JsonValue* member = object.find(L"ResultDescription"); member && member->isString())
        reply.resultDescription = member->takeString();
    if (JsonValue* member = object.find(L"ResultDetails"); member && member->isString())
        reply.resultDetails = member->takeString();
    reply.request.moduleRequest = static_cast<std::uint32_t>(*request);

    // These members are read just for the type they belong to: a SwitchState in a type 1 reply is
    // ignored.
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
