/*
 * Answers mailbox property messages by editing them in place, and backs the SDRAM blocks they
 * allocate with host memory. A message is walked tag by tag; an allocation yields a handle, and
 * the lock, unlock and release tags then name the block by it. A block must be unlocked as often
 * as it was locked before it can be released. Blocks live in one map keyed by physical address,
 * and both the search for free space and the lookup by address depend on its order.
 */
#include "firmware.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <sys/mman.h>

namespace emu {
namespace {

constexpr uint32_t RESPONSE_SUCCESS = 0x80000000;
constexpr uint32_t RESPONSE_PARSE_ERROR = 0x80000001;
constexpr uint32_t TAG_RESPONSE = 0x80000000;  // set in a tag's request/response word when answered

constexpr uint32_t TAG_ALLOCATE_MEMORY = 0x0003000C;  // size, alignment, flags -> handle
constexpr uint32_t TAG_LOCK_MEMORY = 0x0003000D;      // handle -> bus address
constexpr uint32_t TAG_UNLOCK_MEMORY = 0x0003000E;    // handle -> 0 on success
constexpr uint32_t TAG_RELEASE_MEMORY = 0x0003000F;   // handle -> 0 on success

constexpr uint32_t MEM_FLAG_DIRECT = 0x4;    // alias 0xC...
constexpr uint32_t MEM_FLAG_COHERENT = 0x8;  // alias 0x8...; with DIRECT: alias 0x4...
constexpr uint32_t MEM_FLAG_ZERO = 0x10;

constexpr uint32_t FAILED = 1;  // the answer of an unlock or release that did not happen
constexpr uint32_t PAGE = 4096;
// What a block holds when the firmware was not asked to clear it.
constexpr uint8_t STALE_BYTE = 0xA5;

// The alias occupies the top two bits of a bus address: with both flags set, a block at 0x12000 is
// seen at 0x40012000.
uint32_t bus_alias(uint32_t flags)
{
    switch (flags & (MEM_FLAG_DIRECT | MEM_FLAG_COHERENT)) {
    case MEM_FLAG_DIRECT: return 0xC0000000;
    case MEM_FLAG_COHERENT: return 0x80000000;
    case MEM_FLAG_DIRECT | MEM_FLAG_COHERENT: return 0x40000000;
    default: return 0x00000000;
    }
}

uint64_t round_up(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

std::shared_ptr<uint8_t> host_pages(uint32_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    // munmap needs the length, so the deleter carries it. It runs when the last holder lets go, be
    // that the block or a caller's `keep`.
    return {static_cast<uint8_t *>(p), [bytes](uint8_t *q) { munmap(q, bytes); }};
}

} // namespace

firmware::firmware(uint32_t pool_base, uint32_t pool_size, uint64_t placement_seed)
    : pool_base_(pool_base), pool_size_(pool_size), scattered_(placement_seed != 0), placement_(placement_seed)
{
}

// Handles are not the map's key, so this walks all blocks. The pointer it returns is dead once the
// block is erased.
firmware::block *firmware::find(uint32_t handle)
{
    for (auto &[physical, b] : by_physical_)
        if (b.info.handle == handle)
            return &b;
    return nullptr;
}

firmware::block *firmware::containing(uint32_t physical, uint32_t length)
{
    // The only candidate is the last block starting at or below `physical`. With blocks at 0x10000
    // and 0x14000, address 0x12000 leads to the first, and that block's span decides.
    auto it = by_physical_.upper_bound(physical);
    if (it == by_physical_.begin())
        return nullptr;
    block &b = std::prev(it)->second;
    // Summed in 64 bits so that the end cannot wrap. A range that runs on into an adjacent block
    // is refused, as each block has host memory of its own.
    if (uint64_t(physical) + length > uint64_t(b.info.physical) + b.span)
        return nullptr;
    return &b;
}

// Checks only the two neighbours: the next block must not start before the range ends, and the one
// before must end by its start. Blocks never overlap, so no other can reach in.
bool firmware::is_free(uint64_t start, uint64_t span) const
{
    auto next = by_physical_.lower_bound(static_cast<uint32_t>(start));
    if (next != by_physical_.end() && start + span > next->first)
        return false;
    if (next == by_physical_.begin())
        return true;
    const block &before = std::prev(next)->second;
    return uint64_t(before.info.physical) + before.span <= start;
}

uint32_t firmware::allocate(uint32_t size, uint32_t alignment, uint32_t flags)
{
    // Handle 0 is the failure answer. The mask test passes powers of two and 0, which the page
    // minimum then raises to 4096; an alignment of 3 leaves 3 & 2 = 2 and is refused.
    if (size == 0 || (alignment & (alignment - 1)) != 0)
        return 0;
    const uint64_t align = std::max<uint64_t>(alignment, PAGE);
    const uint64_t span = round_up(size, PAGE);
    const uint64_t pool_end = uint64_t(pool_base_) + pool_size_;
    uint64_t start = round_up(pool_base_, align);
    std::optional<uint64_t> drawn;
    if (scattered_ && start + span <= pool_end) {
        // Counts the aligned starts that keep the span inside the pool: for a pool of 0x10000
        // bytes at 0x10000, span 0x3000 and alignment 0x1000, that is 0xD + 1 = 14.
        const uint64_t places = (pool_end - span - start) / align + 1;
        drawn = start + placement_() % places * align;
    }
    // A place that is taken is not drawn again; the search falls back to the lowest gap, so a
    // crowded pool still yields whatever gap fits.
    if (drawn && is_free(*drawn, span)) {
        start = *drawn;
    } else {
        // First fit, relying on ascending addresses. With spans of 0x2000 at 0x10000 and 0x14000,
        // a request for 0x2000 moves from 0x10000 to 0x12000 and stops there, as it ends exactly
        // where the second begins.
        for (const auto &[physical, b] : by_physical_) {
            if (start + span <= physical)
                break;
            start = std::max(start, round_up(uint64_t(physical) + b.span, align));
        }
    }
    if (start + span > pool_end)
        return 0;
    std::shared_ptr<uint8_t> memory = host_pages(static_cast<uint32_t>(span));
    if (!memory)
        return 0;
    // Anonymous pages arrive zeroed, so only a block without the ZERO flag needs filling.
    if (!(flags & MEM_FLAG_ZERO))
        std::memset(memory.get(), STALE_BYTE, span);
    const uint32_t handle = next_handle_++;
    const auto physical = static_cast<uint32_t>(start);
    by_physical_[physical] = {{handle, size, alignment, flags, physical, bus_alias(flags) | physical, 0},
                              static_cast<uint32_t>(span), std::move(memory)};
    return handle;
}

uint32_t firmware::lock(uint32_t handle)
{
    block *b = find(handle);
    if (!b)
        return 0;
    ++b->info.locks;
    return b->info.bus_address;
}

uint32_t firmware::unlock(uint32_t handle)
{
    block *b = find(handle);
    if (!b || b->info.locks == 0)
        return FAILED;
    --b->info.locks;
    return 0;
}

uint32_t firmware::release(uint32_t handle)
{
    block *b = find(handle);
    if (!b || b->info.locks > 0)  // a locked block stays where the DMA may be using it
        return FAILED;
    // Drops only the map's share of the host pages; a mapping that holds `keep` goes on using
    // them.
    by_physical_.erase(b->info.physical);
    return 0;
}

// The caller must pass at least two words, since even a parse error is written to message[1].
void firmware::answer(uint32_t *message, uint32_t words)
{
    if (words < 3 || message[1] != 0) {
        message[1] = RESPONSE_PARSE_ERROR;
        return;
    }
    uint32_t i = 2;
    for (;;) {
        if (i >= words) {  // no end tag
            message[1] = RESPONSE_PARSE_ERROR;
            return;
        }
        const uint32_t tag = message[i];
        if (tag == 0)
            break;
        // A tag is three header words and a value buffer rounded up to whole words; both must fit
        // before either is touched. The 64-bit sum keeps a huge buffer size from wrapping past the
        // test.
        if (i + 3 > words || i + 3 + (uint64_t(message[i + 1]) + 3) / 4 > words) {
            message[1] = RESPONSE_PARSE_ERROR;
            return;
        }
        const uint32_t buffer_bytes = message[i + 1];
        uint32_t *value = &message[i + 3];
        const uint32_t needed = tag == TAG_ALLOCATE_MEMORY ? 12 : 4;
        const bool memory_tag = tag >= TAG_ALLOCATE_MEMORY && tag <= TAG_RELEASE_MEMORY;
        // Unknown tags and buffers too small for the arguments are skipped without the response
        // bit, and the message as a whole still succeeds.
        if (memory_tag && buffer_bytes >= needed) {
            const bool refused = refuse_ && refuse_(tag);
            switch (tag) {
            case TAG_ALLOCATE_MEMORY: value[0] = refused ? 0 : allocate(value[0], value[1], value[2]); break;
            case TAG_LOCK_MEMORY: value[0] = refused ? 0 : lock(value[0]); break;
            case TAG_UNLOCK_MEMORY: value[0] = refused ? FAILED : unlock(value[0]); break;
            case TAG_RELEASE_MEMORY: value[0] = refused ? FAILED : release(value[0]); break;
            }
            // Each of these answers is one word, hence a length of 4 whatever the size of the
            // buffer.
            message[i + 2] = TAG_RESPONSE | 4;
        }
        i += 3 + (buffer_bytes + 3) / 4;
    }
    message[1] = RESPONSE_SUCCESS;
}

uint8_t *firmware::memory(uint32_t physical, uint32_t length, std::shared_ptr<uint8_t> &keep)
{
    block *b = containing(physical, length);
    if (!b)
        return nullptr;
    keep = b->memory;
    return b->memory.get() + (physical - b->info.physical);
}

uint32_t *firmware::bus_word(uint32_t bus_address)
{
    // Drops the alias: 0xC0012004 becomes physical 0x12004, whichever alias the caller used.
    block *b = containing(bus_address & 0x3FFFFFFF, 4);
    if (!b || b->info.locks == 0)
        return nullptr;
    return reinterpret_cast<uint32_t *>(b->memory.get() + ((bus_address & 0x3FFFFFFF) - b->info.physical));
}

std::vector<firmware_block> firmware::blocks() const
{
    std::vector<firmware_block> list;
    for (const auto &[physical, b] : by_physical_)
        list.push_back(b.info);
    return list;
}

} // namespace emu
