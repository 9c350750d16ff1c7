#pragma once
// Paths as the tests see them under Wine.
#include <string>

namespace testsupport {

// A Unix path of the build machine as a Windows path (Wine maps / to Z:).
std::wstring HostPath(const std::string& unixPath);

// Folder of the running test executable, where the build puts every DLL.
std::wstring ExeDir();

// ExeDir() + "\" + name.
std::wstring BinFile(const std::wstring& name);

// A file of the source tree, by its path relative to the top folder.
std::wstring SourceFile(const std::string& relative);

std::string Narrow(const std::wstring& text);

}  // namespace testsupport
