#include "ipc/SubResults.h"

namespace ipc {

// This module never records sub-results; the JSON writer takes over the
// non-empty form once it exists.
platform::WideString SubResultsToJson(const SubResultList& records)
{
    return L"[]";
}

}  // namespace ipc
