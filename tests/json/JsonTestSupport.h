#pragma once
// Helpers shared by the JSON tests.
#include <string>

#include "json/JsonValue.h"

namespace jsontest {

// Kind, variant type and exact payload of every value in the tree, members
// in name order; with `withOrder` each object's memberOrder too. Two values
// are the same exactly when their dumps are equal.
std::string Dump(const json::JsonValue& value, bool withOrder = true);

// Printable form of a wide text for failure messages.
std::string Show(const std::wstring& text);

}  // namespace jsontest
