// A program that lights three LEDs on GPIO 18 after one misstep a correct
// program never makes: it writes the PWM clock's control register of a
// Pi 2 or 3 without the clock manager's password, which the emulated
// board reports as a guest error. Run it with:
// ledemu --chain 18:3 -- ./misstep
#include "platform.h"
#include "reg.h"
#include "ws2811.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>

namespace {

bool write_without_password()
{
    constexpr off_t clock_manager = 0x3F101000;
    constexpr uint32_t pwm_clock_ctl = 0xA0;
    sys::platform &os = sys::current();
    const int fd = os.open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0)
        return false;
    void *page = os.mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, clock_manager);
    if (page != MAP_FAILED) {
        *reinterpret_cast<volatile reg32 *>(static_cast<uint8_t *>(page) + pwm_clock_ctl) = 0x00000011;
        os.munmap(page, 4096);
    }
    os.close(fd);
    return page != MAP_FAILED;
}

} // namespace

int main()
{
    if (!write_without_password()) {
        std::perror("the clock manager");
        return 1;
    }
    ws2811_t strip{};
    strip.freq = 800000;
    strip.dmanum = 10;
    strip.channel[0].gpionum = 18;
    strip.channel[0].count = 3;
    strip.channel[0].brightness = 255;
    if (ws2811_init(&strip) != WS2811_SUCCESS)
        return 1;
    strip.channel[0].leds[0] = 0x00FF0000;
    const ws2811_return_t rendered = ws2811_render(&strip);
    ws2811_fini(&strip);
    return rendered == WS2811_SUCCESS ? 0 : 1;
}
