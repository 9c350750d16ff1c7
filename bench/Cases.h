#pragma once
#include <string>

namespace bench {

struct Paths {
    std::wstring suite;  // staged suite: modules\common\rly_ipc32.dll, modules\CorvidRemote\...
};

void RunWritingCases();
void RunParsingCases();
void RunStringCases();
// Returns the bare pipe round trip in ns (0 when it could not be measured).
double RunIpcCases(const Paths& paths);
bool LoadIpcLibrary(const Paths& paths);
void RunCheckCase(const Paths& paths, double bareRoundTripNs);

}  // namespace bench
