// A program that drives 16 chains of LEDs through the SMI by hand, with
// none of the driver's outputs: the SMI clock, ALT1 on GPIO 8 to 23, the
// write settings and a DMA channel on request line 4 filling the FIFO,
// through the same registers and devices any program on a Pi 3 uses.
// Lane l (GPIO 8 + l) gets 3 + l % 3 LEDs. Run it on the emulated board:
//   ledemu --chain 8:3 --chain 9:4 ... --chain 23:3 -- ./smi_lanes [FRAMES]
// FRAMES 0: until SIGINT or SIGTERM.
#include "platform.h"
#include "reg.h"
#include "smi_lanes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t periph_base = 0x3F000000;  // a Pi 3
constexpr uint32_t CM = 0x101000, GPIO = 0x200000, SMI = 0x600000, DMA = 0x7000;
constexpr int dma_channel = 5;
constexpr uint32_t PASSWORD = 0x5A000000;
constexpr uint32_t CM_SMICTL = 0xB0 / 4, CM_SMIDIV = 0xB4 / 4;
constexpr uint32_t SMI_CS = 0, SMI_L = 1, SMI_DSW0 = 5, SMI_DC = 12;
constexpr uint32_t SMI_ENABLE = 1, SMI_DONE = 2, SMI_START = 8, SMI_WRITE = 0x20, SMI_PXLDAT = 0x4000;
constexpr uint32_t DMA_CS = 0, DMA_CONBLK_AD = 1;
constexpr uint32_t DMA_ACTIVE = 1, DMA_RESET = 1u << 31;
constexpr uint32_t memory_bytes = 1 << 16;
constexpr int lanes = 16;

volatile sig_atomic_t stopping = 0;

sys::platform &os() { return sys::current(); }

uint32_t property(uint32_t tag, uint32_t a, uint32_t b = 0, uint32_t c = 0)
{
    uint32_t message[9] = {sizeof message, 0, tag, 12, 12, a, b, c, 0};
    const int fd = os().open("/dev/vcio", O_RDONLY);
    const int status = fd < 0 ? -1 : os().ioctl(fd, _IOWR(100, 0, char *), message);
    if (fd >= 0)
        os().close(fd);
    return status == 0 ? message[5] : 0;
}

volatile reg32 *map_block(int mem, uint32_t physical)
{
    void *p = os().mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mem, physical);
    if (p == MAP_FAILED) {
        std::perror("smi_lanes: mmap");
        std::exit(1);
    }
    return static_cast<volatile reg32 *>(p);
}

void set_function(volatile reg32 *gpio, int pin, uint32_t code)
{
    const int shift = 3 * (pin % 10);
    gpio[pin / 10] = (gpio[pin / 10] & ~(7u << shift)) | code << shift;
}

} // namespace

int main(int argc, char **argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 2;
    signal(SIGINT, [](int) { stopping = 1; });
    signal(SIGTERM, [](int) { stopping = 1; });

    const int mem = os().open("/dev/mem", O_RDWR | O_SYNC);
    if (mem < 0) {
        std::perror("smi_lanes: /dev/mem");
        return 1;
    }
    volatile reg32 *cm = map_block(mem, periph_base + CM);
    volatile reg32 *gpio = map_block(mem, periph_base + GPIO);
    volatile reg32 *smi = map_block(mem, periph_base + SMI);
    volatile reg32 *dma = map_block(mem, periph_base + DMA) + 0x40 * dma_channel;
    const uint32_t handle = property(0x3000C, memory_bytes, 4096, 4);
    const uint32_t bus = handle ? property(0x3000D, handle) : 0;
    if (!bus) {
        std::fprintf(stderr, "smi_lanes: no memory from the firmware\n");
        return 1;
    }
    void *block = os().mmap(nullptr, memory_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, mem, bus & 0x3FFFFFFF);
    if (block == MAP_FAILED) {
        std::perror("smi_lanes: mmap");
        return 1;
    }
    auto *words = static_cast<uint32_t *>(block);

    // 9.6 MHz: four cycles (setup 1, strobe 2, hold 1) per third of a bit.
    cm[CM_SMIDIV] = PASSWORD | 2 << 12;
    cm[CM_SMICTL] = PASSWORD | 0x11;
    while (!(cm[CM_SMICTL] & 0x80)) {
    }
    for (int pin = 8; pin < 8 + lanes; ++pin)
        set_function(gpio, pin, 5);  // ALT1
    smi[SMI_DSW0] = 1u << 30 | 1u << 24 | 1u << 16 | 2;  // 16 bits
    smi[SMI_DC] = 1u << 28 | 8u << 12 | 16;              // DMAEN, PANICW 8, REQW 16
    const uint32_t cs = SMI_ENABLE | SMI_WRITE | SMI_PXLDAT;
    smi[SMI_CS] = cs;

    int status = 0;
    for (int f = 0; (frames == 0 || f < frames) && !stopping; ++f) {
        uint32_t transfers = 0;
        const std::vector<uint32_t> data =
            emu_test::lane_words(emu_test::lane_frames::frame_bytes(f, lanes), lanes, 144, transfers);
        const uint32_t control[8] = {1u << 6 | 4u << 16 | 1u << 8, bus + 32, 0x7E000000 + SMI + 0x0C,
                                     uint32_t(4 * data.size()), 0, 0, 0, 0};
        std::memcpy(words, control, sizeof control);
        std::memcpy(words + 8, data.data(), 4 * data.size());
        smi[SMI_CS] = cs | SMI_DONE;
        smi[SMI_L] = transfers;
        dma[DMA_CS] = DMA_RESET;
        dma[DMA_CONBLK_AD] = bus;
        dma[DMA_CS] = DMA_ACTIVE;
        smi[SMI_CS] = cs | SMI_START;
        int waited = 0;
        while (!(smi[SMI_CS] & SMI_DONE) && waited++ < 1000)
            os().usleep(100);
        if (!(smi[SMI_CS] & SMI_DONE)) {
            std::fprintf(stderr, "smi_lanes: frame %d never ended\n", f);
            status = 1;
            break;
        }
        os().usleep(frames == 0 ? 20000 : 1000);
    }

    // The pins stay in ALT1, where the idle bus holds them low: GPIO 8 is
    // pulled up as an input, and would hold its lane high.
    dma[DMA_CS] = DMA_RESET;
    smi[SMI_CS] = 0;
    cm[CM_SMICTL] = PASSWORD | 0x01;
    while (cm[CM_SMICTL] & 0x80) {
    }
    os().munmap(block, memory_bytes);
    property(0x3000E, handle);
    property(0x3000F, handle);
    for (volatile reg32 *p : {cm, gpio, smi, dma - 0x40 * dma_channel})
        os().munmap(const_cast<reg32 *>(p), 4096);
    os().close(mem);
    return status;
}
