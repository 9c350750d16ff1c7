#pragma once
// Sub-result records of a module and their JSON form for the host.
#include <vector>

#include "appframe/WideString.h"

namespace ipc {

struct SubResultRecord {
    int type = 0;
    double level = 0.0;
    appframe::WideString text;
};

using SubResultList = std::vector<SubResultRecord>;

appframe::WideString SubResultsToJson(const SubResultList& records);

}  // namespace ipc
