#pragma once
// The JSON messages exchanged with the agent program: the request record and
// its text, the reply record read from the agent's text, buttons and check
// boxes of message boxes, and the device part of synchronisation requests.
#include <cstdint>
#include <optional>
#include <vector>

#include "KxOSAL/KxString.h"
#include "json/JsonValue.h"
#include "appframe/WideString.h"

namespace ipc {

using KxOSAL::KxString;

struct ButtonItem {
    KxString text;
    std::int32_t id = 0;
    std::int32_t type = 0;
};

struct CheckBoxItem {
    KxString text;
    std::int32_t id = 0;
    bool isChecked = false;
};

struct MessageBoxRequest {
    KxString messageHeader;
    KxString message;
    KxString captionStyle;
    KxString messageStyle;
    std::int64_t showTimeInMS = -1;
    std::int32_t icon = 0;
    std::vector<ButtonItem> buttons;
    std::vector<CheckBoxItem> checkBoxes;
};

struct DeviceMessage {
    std::uint32_t msgType = 0;
    KxString deviceId;
    KxString deviceIp;
    KxString deviceName;
    KxString share;
    KxString shareData;
};

// Request kinds the framework sends.
enum ModuleRequestKind : std::uint32_t {
    kRequestCheck = 1,
    kRequestResolve = 2,
    kRequestProgress = 5,
    kRequestAbort = 6,
};

struct ModuleMessage {
    KxString moduleIdentificator;
    std::uint32_t moduleRequest = 0;
    KxString messageHeader;
    KxString message;
    KxString buttonHeader;
    KxString buttonMessage;
    KxString btnTitle;
    KxString btnCmdLine;
    MessageBoxRequest messageBox;
    std::int32_t check = -1;
    std::int32_t switchValue = -1;
    std::int32_t switchParam = 0;
    DeviceMessage device;
};

struct ModuleReply {
    ModuleMessage request;
    double resultLevel = 0.0;
    appframe::WideString resultText;
    appframe::WideString resultDescription;
    appframe::WideString resultDetails;
    std::optional<std::int32_t> switchState;  // set only by a type-4 reply
    std::vector<CheckBoxItem> checkBoxes;
    std::vector<ButtonItem> buttons;
};

// Compact JSON of the members the request's type carries, in name order.
KxString BuildModuleRequest(ModuleMessage message);

// Reads the agent's reply; anything unusable gives the initial record.
// Members of the wrong kind count as absent.
ModuleReply ParseModuleReply(const KxString& text);

json::JsonValue ButtonsToJson(const std::vector<ButtonItem>& buttons);
std::vector<ButtonItem> ButtonsFromJson(const json::JsonValue& array);
json::JsonValue CheckBoxesToJson(const std::vector<CheckBoxItem>& checkBoxes);
std::vector<CheckBoxItem> CheckBoxesFromJson(const json::JsonValue& array);

// The object requests of types 2, 9 and 12 carry as "SyncRequest".
json::JsonValue BuildDeviceMessage(const DeviceMessage& device);

}  // namespace ipc
