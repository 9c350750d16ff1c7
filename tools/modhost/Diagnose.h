#pragma once
// modhost --diagnose: checks an installed suite the way the module uses it
// and prints one line per check with a verdict and what to do.
#include <string>

namespace modhost {

// suiteFolder empty: the folder of modhost.exe. Returns the process exit
// code: 0 when everything the module needs holds, 1 otherwise.
int Diagnose(const std::wstring& suiteFolder, bool json);

// Text as JSON string literal, quotes included.
std::wstring JsonString(const std::wstring& text);
// Writes the text to standard output as UTF-8, whatever the console's code page.
void WriteUtf8(const std::wstring& text);

}  // namespace modhost
