#pragma once
// The reader as it was before its rewrite for speed, kept as a reference:
// the product reader must give the same value, message and position.
#include <string>

#include "json/JsonValue.h"

namespace jsontest {

bool PreviousParse(const std::wstring& text, unsigned flags, json::JsonValue& value, json::JsonParseError* error);

}  // namespace jsontest
