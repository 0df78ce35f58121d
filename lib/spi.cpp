// SPI mode: one chain on the SPI controller's data out (GPIO 10), each
// frame one blocking transfer through the kernel's spidev.
#include "spi.h"

#include "device.h"
#include "encode.h"
#include "gpio.h"
#include "mailbox.h"
#include "pin_table.h"
#include "platform.h"
#include "rpihw.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint8_t mode = SPI_MODE_0;
uint8_t bits = 8;

constexpr const char *SPIDEV_BUFSIZ_PATH = "/sys/module/spidev/parameters/bufsiz";

// The module parameter text: a decimal number and a line end.
bool parse_bufsiz(const char *text, uint32_t *bufsiz)
{
    if (*text < '0' || *text > '9')
        return false;
    char *end;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    if (errno || value > UINT32_MAX || (*end != '\0' && strcmp(end, "\n") != 0))
        return false;
    *bufsiz = static_cast<uint32_t>(value);
    return true;
}

} // namespace

bool spidev_bufsiz(uint32_t *bufsiz)
{
    FILE *file = sys::current().fopen(SPIDEV_BUFSIZ_PATH, "r");
    if (!file)
        return false;
    char text[24];
    const bool read = fgets(text, sizeof text, file) != nullptr;
    fclose(file);
    return read && parse_bufsiz(text, bufsiz);
}

int spi_leds_fitting(uint32_t freq, int colours, int count, uint32_t bufsiz)
{
    int low = 0, high = count;  // the message grows with the count
    while (low < high) {
        const int mid = high - (high - low) / 2;
        if (stream_bytes(freq, uint64_t{static_cast<uint32_t>(mid)} * static_cast<uint32_t>(colours)) <= bufsiz)
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

// spidev refuses a message longer than its buffer: a chain that needs
// one is refused at start-up rather than at every frame.
ws2811_return_t spi_check_size(const ws2811_t *ws2811, int max_count, uint32_t fallback_bufsiz)
{
    const uint32_t message_bytes = frame_size_of(ws2811, SPI).bytes;
    uint32_t bufsiz = fallback_bufsiz;
    if ((spidev_bufsiz(&bufsiz) || fallback_bufsiz) && message_bytes > bufsiz) {
        fprintf(stderr,
                "ws2811_init: %d LEDs need SPI messages of %u bytes, spidev carries %u: at most %d LEDs fit "
                "(raise the kernel parameter spidev.bufsiz)\n",
                max_count, static_cast<unsigned>(message_bytes), static_cast<unsigned>(bufsiz),
                spi_leds_fitting(ws2811->freq, colours_of(ws2811->channel[0]), max_count, bufsiz));
        return WS2811_ERROR_SPI_SETUP;
    }
    return WS2811_SUCCESS;
}

namespace {

// The whole start-up of SPI mode; on failure the caller releases what it took.
ws2811_return_t spi_init(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    uint32_t speed = ws2811->freq * 3;
    const uint32_t base = ws2811->rpi_hw->periph_base;
    ws2811_channel_t *channel = &ws2811->channel[0];
    const int pinnum = channel->gpionum;

    uint32_t bufsiz;
    if (spidev_bufsiz(&bufsiz))
        device->spi_bufsiz = bufsiz;

    const int fd = sys::current().open("/dev/spidev0.0", O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "Cannot open /dev/spidev0.0. spi_bcm2835 module not loaded?\n");
        return WS2811_ERROR_SPI_SETUP;
    }
    device->spi_fd = fd;

    const struct {
        unsigned long request;
        void *value;
    } configuration[] = {
        {SPI_IOC_WR_MODE, &mode},          {SPI_IOC_RD_MODE, &mode},
        {SPI_IOC_WR_BITS_PER_WORD, &bits}, {SPI_IOC_RD_BITS_PER_WORD, &bits},
        {SPI_IOC_WR_MAX_SPEED_HZ, &speed}, {SPI_IOC_RD_MAX_SPEED_HZ, &speed},
    };
    for (const auto &c : configuration)
        if (sys::current().ioctl(fd, c.request, c.value) < 0)
            return WS2811_ERROR_SPI_SETUP;

    device->gpio = static_cast<volatile gpio_t *>(mapmem(base + GPIO_OFFSET, sizeof(gpio_t), "/dev/gpiomem"));
    if (!device->gpio)
        return WS2811_ERROR_SPI_SETUP;
    gpio_function_set(device->gpio, static_cast<uint8_t>(pinnum),
                      static_cast<uint8_t>(pin_route_alt(pin_signal::spi_mosi, pinnum)));

    const ws2811_return_t prepared = prepare_channel(channel);
    if (prepared != WS2811_SUCCESS)
        return prepared;

    // Room for four colours: the strip type may change between frames.
    device->pxl_raw = static_cast<uint8_t *>(malloc(pcm_byte_count(ws2811->freq, device->max_count)));
    if (!device->pxl_raw)
        return WS2811_ERROR_OUT_OF_MEMORY;
    pcm_raw_init(ws2811);
    return WS2811_SUCCESS;
}

ws2811_return_t spi_transfer(ws2811_t *ws2811, const frame_size &frame)
{
    ws2811_device_t *device = ws2811->device;
    // A strip type changed to four colours since start-up can outgrow
    // spidev's buffer.
    if (device->spi_bufsiz && frame.bytes > device->spi_bufsiz) {
        fprintf(stderr,
                "ws2811_render: the frame needs an SPI message of %u bytes, spidev carries %u: at most %d LEDs of "
                "%d colours fit\n",
                static_cast<unsigned>(frame.bytes), static_cast<unsigned>(device->spi_bufsiz),
                spi_leds_fitting(ws2811->freq, colours_of(ws2811->channel[0]), ws2811->channel[0].count,
                                 device->spi_bufsiz),
                colours_of(ws2811->channel[0]));
        return WS2811_ERROR_SPI_TRANSFER;
    }

    struct spi_ioc_transfer tr;
    memset(&tr, 0, sizeof(tr));
    tr.tx_buf = reinterpret_cast<uintptr_t>(device->pxl_raw);
    tr.len = frame.bytes;

    if (sys::current().ioctl(device->spi_fd, SPI_IOC_MESSAGE(1), &tr) < 1) {
        fprintf(stderr, "Can't send spi message");
        return WS2811_ERROR_SPI_TRANSFER;
    }
    return WS2811_SUCCESS;
}

// The transfer has ended when spi_transfer returns.
ws2811_return_t spi_idle(ws2811_t *) { return WS2811_SUCCESS; }

void spi_stop(ws2811_t *) {}

} // namespace

const backend spi_backend = {"SPI", true, spi_init, spi_transfer, spi_idle, spi_stop};
