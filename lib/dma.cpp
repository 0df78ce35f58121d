// Where each DMA channel's registers lie, and how much one of its
// control blocks moves.
#include "dma.h"

#include <iterator>

namespace {

// Offsets from the peripheral base, by channel number. Channel 15 sits
// apart from the others; no channel lies at 0.
constexpr uint32_t dma_offset[16] = {
    0x00007000, 0x00007100, 0x00007200, 0x00007300,
    0x00007400, 0x00007500, 0x00007600, 0x00007700,
    0x00007800, 0x00007900, 0x00007a00, 0x00007b00,
    0x00007c00, 0x00007d00, 0x00007e00, 0x00e05000,
};

} // namespace

uint32_t dmanum_to_offset(int dmanum)
{
    if (dmanum < 0 || dmanum >= static_cast<int>(std::size(dma_offset)))
        return 0;
    return dma_offset[dmanum];
}

uint32_t dma_max_block_bytes(int dmanum) { return dmanum >= 7 ? 0xFFFC : 0x3FFFFFFC; }
