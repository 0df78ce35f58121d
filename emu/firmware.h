// The VideoCore firmware's side of the mailbox property interface: the
// memory tags, and the SDRAM blocks they hand out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace emu {

struct firmware_block {
    uint32_t handle;
    uint32_t size;         // bytes asked for
    uint32_t alignment;
    uint32_t flags;
    uint32_t physical;     // where the block lies in SDRAM
    uint32_t bus_address;  // alias + physical; the answer of a lock
    int locks;
};

class firmware {
public:
    // Blocks are carved from the physical range [pool_base, pool_base + pool_size):
    // with `placement_seed` 0 each at the lowest free address, otherwise
    // each at a free place drawn from that seed, as a firmware whose heap
    // others use hands them out.
    firmware(uint32_t pool_base, uint32_t pool_size, uint64_t placement_seed = 0);

    // `refuse(tag)`: whether to answer a memory tag with its failure value.
    void set_refusal(std::function<bool(uint32_t tag)> refuse) { refuse_ = std::move(refuse); }

    // Answers a property message of `words` 32-bit words in place.
    void answer(uint32_t *message, uint32_t words);

    // Host memory behind [physical, physical + length) when that lies in one
    // block; `keep` then holds the memory alive (a mapping outlives a release).
    uint8_t *memory(uint32_t physical, uint32_t length, std::shared_ptr<uint8_t> &keep);
    // The host word at a bus address in a locked block, or nullptr.
    uint32_t *bus_word(uint32_t bus_address);
    // Whether the word at `physical` lies in a block, locked or not.
    bool in_block(uint32_t physical) { return containing(physical, 4) != nullptr; }

    std::vector<firmware_block> blocks() const;

private:
    struct block {
        firmware_block info;
        uint32_t span;  // bytes reserved: the size in whole pages
        std::shared_ptr<uint8_t> memory;
    };

    uint32_t allocate(uint32_t size, uint32_t alignment, uint32_t flags);
    bool is_free(uint64_t start, uint64_t span) const;
    uint32_t lock(uint32_t handle);
    uint32_t unlock(uint32_t handle);
    uint32_t release(uint32_t handle);
    block *find(uint32_t handle);
    block *containing(uint32_t physical, uint32_t length);

    uint32_t pool_base_, pool_size_;
    bool scattered_;
    std::mt19937_64 placement_;
    uint32_t next_handle_ = 1;
    std::map<uint32_t, block> by_physical_;
    std::function<bool(uint32_t)> refuse_;
};

} // namespace emu
