#pragma once
#include "RelayIpc.h"

namespace rly {

// Holds no state between calls: every SendRequest opens, uses and closes its
// own connection, so concurrent calls are independent.
class Client final : public IRelayClient {
public:
    void* DeletingDestructor(unsigned int flags) override;
    bool SendRequest(const wchar_t* target, const char* request, uint32_t requestLength, wchar_t* reply,
                     uint32_t* replySize, int32_t waitMs) override;
};

}  // namespace rly
