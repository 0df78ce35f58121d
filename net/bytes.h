// Reading fields out of a packet whose length has been checked first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ws2811net {

using bytes = std::span<const uint8_t>;

inline uint16_t be16(bytes p, size_t at)
{
    return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

inline uint32_t be32(bytes p, size_t at)
{
    return static_cast<uint32_t>(p[at]) << 24 | static_cast<uint32_t>(p[at + 1]) << 16 |
           static_cast<uint32_t>(p[at + 2]) << 8 | p[at + 3];
}

inline uint16_t le16(bytes p, size_t at)
{
    return static_cast<uint16_t>(p[at] | p[at + 1] << 8);
}

inline uint32_t le32(bytes p, size_t at)
{
    return le16(p, at) | static_cast<uint32_t>(le16(p, at + 2)) << 16;
}

} // namespace ws2811net
