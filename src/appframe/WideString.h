#pragma once
// The framework keeps its texts in this wide string type.
#include <string>

namespace appframe {
using WideString = std::wstring;
}
