#pragma once
// Reals as text in the "C" conventions, independent of the process locale,
// which other threads of the host may change at any time.
#include <cstddef>

#include "appframe/WideString.h"

namespace json::detail {

// True when the whole text is one real: optional sign, digits with an
// optional '.', optional e/E exponent, at least one mantissa digit.
// Out-of-range text gives +/-infinity or +/-0.
bool readReal(const wchar_t* text, size_t length, double& value);

// Appends `value` (finite) as printf would under `format` with `precision`
// (see JsonValue.h for how formats are read).
void appendReal(appframe::WideString& out, double value, const appframe::WideString& format, int precision);

}  // namespace json::detail
