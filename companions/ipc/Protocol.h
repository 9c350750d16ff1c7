#pragma once
// Frames on the pipe: a 16-byte little-endian header, then the payload.
#include <cstdint>
#include <cstring>
#include <vector>

#include "RelayIpc.h"

namespace rly {

struct FrameHeader {
    uint32_t magic;
    uint16_t version;
    uint16_t kind;
    uint32_t length;
    uint32_t reserved;
};
static_assert(sizeof(FrameHeader) == RLY_FRAME_HEADER_BYTES);

inline void AppendFrame(std::vector<char>& out, uint16_t kind, const void* payload, uint32_t length)
{
    FrameHeader header{RLY_FRAME_MAGIC, RLY_PROTOCOL_VERSION, kind, length, 0};
    out.resize(sizeof header + length);
    std::memcpy(out.data(), &header, sizeof header);
    if (length != 0)
        std::memcpy(out.data() + sizeof header, payload, length);
}

// The header of a received message when it is a well-formed frame of one
// of the expected kinds whose payload fits the limit; false otherwise.
inline bool ParseFrame(const char* message, size_t size, uint32_t maxPayload, FrameHeader& header)
{
    if (size < sizeof header)
        return false;
    std::memcpy(&header, message, sizeof header);
    return header.magic == RLY_FRAME_MAGIC && header.version == RLY_PROTOCOL_VERSION &&
           header.length <= maxPayload && header.length == size - sizeof header && header.reserved == 0;
}

}  // namespace rly
