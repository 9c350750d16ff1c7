#pragma once
// The reader's dialect written the slow, obvious way: after every character
// of a value the collected text is trimmed and examined again. The product
// reader must agree with it on every result, message and position.
#include <string>

#include "json/JsonValue.h"

namespace jsontest {

bool ReferenceParse(const std::wstring& text, unsigned flags, json::JsonValue& value, json::JsonParseError& error);

}  // namespace jsontest
