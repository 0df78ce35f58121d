// Random register sequences across the emulated board's models: whatever
// a program writes, reads or waits for, no model throws or aborts. Each
// operation is 7 bytes: kind, target, offset and a 32-bit value.
#include "board.h"
#include "board_layout.h"
#include "models/clock_registers.h"
#include "platform.h"
#include "reg.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// CM_BLOCK has to stay first: operation() reaches the clock registers through entry 0.
constexpr uint32_t block_offsets[] = {emu::CM_BLOCK, emu::GPIO_BLOCK, emu::PCM_BLOCK, emu::PWM_BLOCK, emu::SMI_BLOCK};
constexpr unsigned blocks = sizeof block_offsets / sizeof block_offsets[0];
// Channel 15 lies in a block of its own, outside the evenly spaced row of channels 0 to 14.
constexpr uint32_t dma_offset(unsigned n) { return n < 15 ? emu::DMA_BLOCK + emu::DMA_CHANNEL_SPAN * n : emu::DMA15_BLOCK; }
constexpr uint32_t memory_bytes = 4096;
constexpr size_t operation_bytes = 7;
// Bounds the run: with waits below 2 ms each, 2000 operations cover less than 4 s of board time.
constexpr size_t max_operations = 2000;

// The mailbox request of this process's width.
constexpr unsigned long mbox_property = _IOWR(100, 0, char *);

// Sends one tag and returns the first word of its answer, which replaces values[0] at message[5],
// so `values` must not be empty. The total size goes in last, once the closing zero word is there:
// three values make 9 words, 36 bytes.
uint32_t property(sys::platform &os, uint32_t tag, std::vector<uint32_t> values)
{
    std::vector<uint32_t> message{0, 0, tag, uint32_t(4 * values.size()), uint32_t(4 * values.size())};
    message.insert(message.end(), values.begin(), values.end());
    message.push_back(0);
    message[0] = uint32_t(4 * message.size());
    const int fd = os.open("/dev/vcio", O_RDONLY);
    os.ioctl(fd, mbox_property, message.data());
    os.close(fd);
    return message[5];
}

class session {
public:
    session() : board_(0x00a02082)
    {
        board_.set_tracing(false);
        board_.install();
        sys::platform &os = sys::current();
        mem_fd_ = os.open("/dev/mem", O_RDWR | O_SYNC);
        window_ = static_cast<uint8_t *>(
            os.mmap(nullptr, 0x01000000, PROT_READ | PROT_WRITE, MAP_SHARED, mem_fd_, board_.periph_base()));
        // The first request gives a handle, the second turns it into a bus address. Clearing that
        // address's top two bits gives the physical address to map through /dev/mem.
        const uint32_t handle = property(os, 0x3000C, {memory_bytes, 4096, 4});
        bus_ = property(os, 0x3000D, {handle});
        memory_ = static_cast<uint32_t *>(
            os.mmap(nullptr, memory_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, mem_fd_, bus_ & 0x3FFFFFFF));
        for (int pin : {8, 9, 12, 13, 18, 19, 21, 23, 31})
            board_.attach_chain(pin, 8);
    }

    void run(const uint8_t *data, size_t size)
    {
        // A tail shorter than one operation is ignored: 15 bytes make two operations.
        for (size_t n = 0; n + operation_bytes <= size && n / operation_bytes < max_operations; n += operation_bytes)
            operation(data + n);
        // Gives whatever the last operations started time to play out.
        board_.run_for(emu::us(2000));
    }

private:
    // Targets wrap at 21, five blocks and then 16 DMA channels, so target 7 is channel 2. Offsets
    // count words and stay inside the span: on a DMA channel offset 70 is byte 280, which wraps to
    // 24.
    volatile reg32 *register_at(uint8_t target, uint8_t offset)
    {
        const unsigned which = target % (blocks + 16);
        const uint32_t block = which < blocks ? block_offsets[which] : dma_offset(which - blocks);
        const uint32_t span = which < blocks ? 0x400 : 0x100;
        return reinterpret_cast<volatile reg32 *>(window_ + block + (offset * 4u) % span);
    }

    void operation(const uint8_t *op)
    {
        uint32_t value;
        // Copied because op + 3 need not be aligned for a 32-bit load.
        std::memcpy(&value, op + 3, 4);
        switch (op[0] % 6) {
        case 0: *register_at(op[1], op[2]) = value; break;
        // The conversion to uint32_t performs the register read; the outer cast only discards the
        // result.
        case 1: static_cast<void>(static_cast<uint32_t>(*register_at(op[1], op[2]))); break;
        case 2: board_.run_for(emu::ns(value % 2'000'000)); break;
        // The two bytes form a word index that wraps at 1024: 5 and 3 give 1283, so word 259.
        case 3: memory_[(op[1] * 256u + op[2]) % (memory_bytes / 4)] = value; break;
        // Control blocks are 32 bytes, so the memory has 128 slots and op[2] = 130 selects slot 2,
        // at bus_ + 64. Their contents come from the writes of case 3.
        case 4:  // a control block in the firmware memory for channel `target`
            *reinterpret_cast<volatile reg32 *>(window_ + dma_offset(op[1] % 16) + 4) =
                bus_ + 32 * (op[2] % (memory_bytes / 32));
            break;
        case 5: {  // a clock generator from the oscillator at divisor `value`
            volatile reg32 *cm = reinterpret_cast<volatile reg32 *>(window_ + block_offsets[0]);
            namespace cm_reg = emu::clock_registers;
            constexpr uint32_t controls[] = {cm_reg::CM_PCMCTL, cm_reg::CM_PWMCTL, cm_reg::CM_SMICTL};
            // The register constants are byte offsets while `cm` is indexed in words, hence the
            // division by 4.
            const uint32_t ctl = controls[op[1] % 3] / 4;  // DIV follows CTL
            const uint32_t password = cm_reg::PASSWD.of(cm_reg::PASSWORD);
            // The clock manager ignores writes without the password in the top byte, so the value
            // is cut to 24 bits to leave it intact. The divisor is set before the generator is
            // enabled.
            cm[ctl + 1] = password | (value & 0xFFFFFF);
            cm[ctl] = password | cm_reg::CTL_ENAB.mask() | cm_reg::CTL_SRC.of(1);  // the oscillator
            break;
        }
        }
    }

    emu::board board_;
    int mem_fd_ = -1;
    uint8_t *window_ = nullptr;
    uint32_t *memory_ = nullptr;
    // The bus address of the memory that memory_ maps: the DMA channels are given this one, the
    // fuzzer writes through the other.
    uint32_t bus_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A new board for each input, so no register state carries over and a failure replays from its
    // own bytes.
    session s;
    s.run(data, size);
    return 0;
}
