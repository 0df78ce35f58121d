/*
 * ws2811: drive chains of WS2811-type LEDs from a Raspberry Pi.
 *
 * The caller fills a zero-initialised ws2811_t (freq, dmanum and, per
 * channel, gpionum, invert, count, strip_type, brightness and optionally
 * gamma), calls ws2811_init once, writes colours into channel[n].leds and
 * calls ws2811_render per frame, and ends with ws2811_fini.
 *
 * This header is valid C11 and C++; every declaration has C linkage.
 */
#ifndef WS2811_H
#define WS2811_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden symbols: what this header declares is
   what it exports. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/* Board description and driver state: used only behind pointers here. */
typedef struct rpi_hw_t rpi_hw_t;
struct ws2811_device;

/* Strip types: the order in which the colour bytes of a 0xWWRRGGBB word
   leave for the chips, one bit shift per byte (white, red, green, blue
   from the top byte down; see strip_type). */
#define WS2811_STRIP_RGB 0x00100800
#define WS2811_STRIP_RBG 0x00100008
#define WS2811_STRIP_GRB 0x00081000
#define WS2811_STRIP_GBR 0x00080010
#define WS2811_STRIP_BRG 0x00001008
#define WS2811_STRIP_BGR 0x00000810
/* Four-colour (RGBW) chips: white goes last. */
#define SK6812_STRIP_RGBW 0x18100800
#define SK6812_STRIP_RBGW 0x18100008
#define SK6812_STRIP_GRBW 0x18081000
#define SK6812_STRIP_GBRW 0x18080010
#define SK6812_STRIP_BRGW 0x18001008
#define SK6812_STRIP_BGRW 0x18000810

/* One LED's colour, 0xWWRRGGBB. */
typedef uint32_t ws2811_led_t;

typedef struct ws2811_channel_t {
    int gpionum;          /* GPIO pin driving the chain; 0: no pin */
    int invert;           /* not 0: inverted output (inverting level shifter).
                             PWM inverts the serialiser's output, idle level
                             included. PCM and SPI invert the symbols only
                             and leave the line low before and after each
                             frame: behind an inverter the LEDs then see it
                             high between frames, never a reset gap, and
                             do not latch (the emulated board reports it as
                             a timing violation). */
    int count;            /* LEDs in the chain; 0: channel not driven */
    int strip_type;       /* colour byte order, one bit shift per byte;
                             four-colour when any of bits 28-31 is set;
                             0 means 0x00100800 (red, green, blue). Each
                             frame sends the colours it names then; the
                             shifts below are taken from it at init. */
    ws2811_led_t *leds;   /* count colour words, allocated by ws2811_init */
    uint8_t brightness;   /* 0-255, scales every colour byte */
    uint8_t wshift;       /* bit position of the fourth colour byte */
    uint8_t rshift;       /* bit position of the first colour byte */
    uint8_t gshift;       /* bit position of the second colour byte */
    uint8_t bshift;       /* bit position of the third colour byte */
    uint8_t *gamma;       /* 256-entry table; null: identity. A table the
                             caller supplies must come from malloc: the
                             driver owns and frees it from ws2811_init on.
                             Both channels may share one. */
} ws2811_channel_t;

typedef struct ws2811_t {
    uint64_t render_wait_time;      /* least gap between frame starts, us */
    struct ws2811_device *device;   /* driver state; null when not running */
    const rpi_hw_t *rpi_hw;         /* the detected board */
    uint32_t freq;                  /* LED data bit rate in Hz, e.g. 800000 */
    int dmanum;                     /* DMA channel number */
    ws2811_channel_t channel[2];
} ws2811_t;

typedef enum ws2811_return_t {
    WS2811_SUCCESS = 0,
    WS2811_ERROR_GENERIC = -1,
    WS2811_ERROR_OUT_OF_MEMORY = -2,
    WS2811_ERROR_HW_NOT_SUPPORTED = -3,
    WS2811_ERROR_MEM_LOCK = -4,
    WS2811_ERROR_MMAP = -5,
    WS2811_ERROR_MAP_REGISTERS = -6,
    WS2811_ERROR_GPIO_INIT = -7,
    WS2811_ERROR_PWM_SETUP = -8,
    WS2811_ERROR_MAILBOX_DEVICE = -9,
    WS2811_ERROR_DMA = -10,
    WS2811_ERROR_ILLEGAL_GPIO = -11,
    WS2811_ERROR_PCM_SETUP = -12,
    WS2811_ERROR_SPI_SETUP = -13,
    WS2811_ERROR_SPI_TRANSFER = -14,
    WS2811_RETURN_STATE_COUNT /* not a result: the value after the last one */
} ws2811_return_t;

/* Starts the driver. Refused with one line on standard error:
   - a driver already running on this record (WS2811_ERROR_GENERIC; the
     running one is untouched: call ws2811_fini first);
   - at once, with nothing touched but the leds pointers: a freq of 0
     (WS2811_ERROR_GENERIC), a channel count that is negative or whose
     output buffer would not fit 32-bit sizes (WS2811_ERROR_OUT_OF_MEMORY),
     and a strip_type of a channel with LEDs that holds a byte of 32 or
     more, a colour shift past the word (WS2811_ERROR_GENERIC);
   - a pin that cannot carry its channel (WS2811_ERROR_ILLEGAL_GPIO):
     channel 0 on a pin this board's header does not route to an output,
     or channel 1 with LEDs on a pin beside channel 0's that cannot drive
     it (PWM channel 2 is on GPIO 13 or 19; PCM and SPI drive channel 0
     only). Channel 1 without LEDs, or without a pin, beside an output
     that cannot drive it is dropped (every field zero);
   - in PWM and PCM mode, before any hardware is touched, a freq whose
     clock divisor 19200000 / (3 * freq) lies outside 1 to 4095
     (WS2811_ERROR_GENERIC), a DMA channel outside 0 to 15
     (WS2811_ERROR_MAP_REGISTERS, no line) and a pin the mode's
     serialiser does not reach (WS2811_ERROR_GPIO_INIT, no line);
   - in SPI mode, a chain whose message is longer than spidev's buffer
     (/sys/module/spidev/parameters/bufsiz, where readable):
     WS2811_ERROR_SPI_SETUP, the line naming the most LEDs that fit;
   - a firmware allocation or lock left unanswered (WS2811_ERROR_OUT_OF_MEMORY,
     WS2811_ERROR_MEM_LOCK), a block locked off its 4096-byte alignment
     (WS2811_ERROR_MEM_LOCK), a serialiser clock that does not start
     (WS2811_ERROR_PWM_SETUP, WS2811_ERROR_PCM_SETUP).
   Whatever leds pointers the record held are dropped, never freed. Any
   failure releases everything the call took and leaves device null, so
   the caller may mend the configuration and call it again; a failure once
   the board is recognised has also freed the gamma tables the caller
   supplied (a table both channels share, once). A transfer left running
   on the DMA channel by an earlier program is stopped first. */
ws2811_return_t ws2811_init(ws2811_t *ws2811);
/* Judges a configuration as ws2811_init would, touching no hardware and
   changing nothing: every refusal ws2811_init makes of the record's
   fields, with the same result and line on standard error, on the board
   of `revision`, a revision code as /proc/cpuinfo shows it (0: the
   running board, found as ws2811_init finds it). Failures that only the
   hardware shows (firmware, mappings, spidev, clocks) are not judged.
   For a board given by its code, a chain on SPI is measured against
   spidev's default buffer of 4096 bytes where this machine's cannot be
   read. WS2811_SUCCESS: ws2811_init would accept the configuration. */
ws2811_return_t ws2811_check(const ws2811_t *ws2811, uint32_t revision);
/* Waits until the frame before has left, encodes both channels, keeps
   the gap the chips need to latch (300 us of low line after the last
   frame's data) and sends them as one frame, 24 bits an LED of three
   colours and 32 of four, as long as the longer channel needs; long
   frames on the lite DMA channels (7 and up) go out as chained control
   blocks. Each record keeps its own pace. WS2811_ERROR_GENERIC when the
   driver is not running; in SPI mode WS2811_ERROR_SPI_TRANSFER, with a
   line, for a frame longer than spidev's buffer (a strip type changed
   to four colours since ws2811_init). */
ws2811_return_t ws2811_render(ws2811_t *ws2811);
/* Blocks until the frame being sent has left, asleep for most of the
   transfer; reports a DMA error, and
   a transfer still running twice its data time plus 100 ms after it
   started (WS2811_ERROR_DMA). WS2811_ERROR_GENERIC when the driver is
   not running. */
ws2811_return_t ws2811_wait(ws2811_t *ws2811);
/* Waits for the last frame, stops the output and releases everything.
   Does nothing when the driver is not running. */
void ws2811_fini(ws2811_t *ws2811);
/* Releases the LED arrays, gamma tables, memory and the driver state. */
void ws2811_cleanup(ws2811_t *ws2811);
/* The message of a result code; "" for a value that is none. */
const char *ws2811_get_return_t_str(const ws2811_return_t state);

/* The parallel output: up to 16 chains on the data lines of the SMI
   (secondary memory interface), GPIO 8 to 23, all sent at once, so that
   16 chains of N LEDs refresh as fast as one. Each channel is a lane:
   count 0 leaves it unused; a used one's gpionum is its data line, one
   pin per lane. The bus is 8 bits wide (GPIO 8-15) when every used pin
   is at most 15, else 16 bits (GPIO 8-23). strip_type, brightness and
   gamma work as for a PWM chain and leds is allocated by init; invert
   inverts the lane's data only: the bus drives its lines low between
   frames, so behind an inverter an inverted lane sits high, as PCM
   inversion does. A frame lasts as long as its longest chain needs;
   each chain gets exactly its own count of LEDs. */
#define WS2811_PARALLEL_CHANNELS 16

typedef struct {
    uint64_t render_wait_time;               /* least gap between frame starts, us */
    struct ws2811_parallel_device *device;   /* driver state; null when not running */
    const rpi_hw_t *rpi_hw;                  /* the detected board */
    uint32_t freq;                           /* LED data bit rate in Hz, e.g. 800000 */
    int dmanum;                              /* DMA channel number */
    ws2811_channel_t channel[WS2811_PARALLEL_CHANNELS];
} ws2811_parallel_t;

/* Starts the parallel output. Refused with one line on standard error,
   before anything is held, as ws2811_init refuses its record's fields
   (running already, freq 0, counts, strip types) and:
   - no channel with LEDs (WS2811_ERROR_GENERIC);
   - a used channel's pin outside GPIO 8-23, one this board's header does
     not bring out, or a pin two channels share (WS2811_ERROR_ILLEGAL_GPIO);
   - a freq the SMI clock cannot make within 1% at three transfers a
     data bit, from the oscillator (19.2 MHz) or PLLD (500 MHz)
     (WS2811_ERROR_GENERIC);
   - a DMA channel outside 0 to 15 (WS2811_ERROR_MAP_REGISTERS), or one
     another driver instance of this process uses, or an SMI another
     parallel instance drives (WS2811_ERROR_DMA).
   Only the used channels' pins are switched to the SMI (ALT1); the
   channels without LEDs are left as they are. A transfer left running
   by an earlier program is stopped first. Any failure releases
   everything the call took and leaves device null. */
ws2811_return_t ws2811_parallel_init(ws2811_parallel_t *parallel);
/* Judges a configuration as ws2811_parallel_init would, touching no
   hardware, on the board of `revision` (0: the running board), with the
   same results and lines. A record whose device is that of a running
   instance is judged as that instance's restart: the DMA channel and the
   SMI it holds count as free. */
ws2811_return_t ws2811_parallel_check(const ws2811_parallel_t *parallel, uint32_t revision);
/* Waits until the frame before has left, encodes every used channel and
   sends them as one frame, keeping the 300 us latch gap after the last
   frame's data; each record keeps its own pace. WS2811_ERROR_GENERIC
   when the driver is not running, or when a used channel's count has
   changed since init. */
ws2811_return_t ws2811_parallel_render(ws2811_parallel_t *parallel);
/* Blocks until the frame being sent has left, asleep for most of it;
   WS2811_ERROR_DMA for a DMA error or a frame that does not end in twice
   its data time and 100 ms more. */
ws2811_return_t ws2811_parallel_wait(ws2811_parallel_t *parallel);
/* Waits for the last frame, stops the bus and its clock and releases
   everything (the used channels' leds and gamma tables included). Does
   nothing when the driver is not running. */
void ws2811_parallel_fini(ws2811_parallel_t *parallel);

/* Power: the current a frame draws from the LEDs' supply, estimated from
   the colour bytes as they go out (after brightness and gamma): idle_ma
   per LED, lit or not, plus byte / 255 x ma_per_colour for each colour
   byte. */
typedef struct ws2811_power_t {
    double ma_per_colour; /* a colour at full output (byte 255), mA; e.g. 20 */
    double idle_ma;       /* one LED however lit, mA; e.g. 1 */
    double supply_ma;     /* all chains of one ws2811_power_limit call
                             together; 0: no such budget */
} ws2811_power_t;

/* One chain's part in ws2811_power_limit. */
typedef struct ws2811_power_channel_t {
    ws2811_channel_t *channel; /* running chain: its leds, count, strip_type
                                  and brightness are read; its gamma table
                                  is rewritten (one table per chain) */
    const uint8_t *gamma;      /* the chain's 256-entry gamma table before
                                  any limit, kept by the caller; null:
                                  identity */
    double max_ma;             /* this chain's budget; 0: none */
    double requested_ma;       /* out: the frame's estimate unlimited */
    double current_ma;         /* out: the estimate of what goes out */
    uint32_t scale;            /* out: the factor on the chain's output
                                  bytes, in 65536ths (65536: unchanged) */
} ws2811_power_channel_t;

/* The estimate of `size` output colour bytes of `leds` LEDs, in mA;
   -1 for a bad model or arguments. */
double ws2811_bytes_current(const uint8_t *bytes, size_t size, int leds, const ws2811_power_t *power);

/* Holds the next frame of n chains within their budgets. A chain over
   its max_ma has its output bytes scaled by one factor so that its
   estimate is the most that stays within it; then, when all together
   ask more than supply_ma, the supply is shared out in proportion to what
   each still asks above its idle draw, what one does not use going to the
   chains after it. The factor is applied by writing each chain's gamma
   table as `gamma` scaled by it, so call this before each ws2811_render
   with the same `gamma` each time. A frame within every budget goes out
   unchanged. Returns 1 when a frame was limited, 0 when none was, -1 for
   a bad model or arguments (two chains sharing one gamma table among
   them), with nothing written. */
int ws2811_power_limit(ws2811_power_channel_t *channels, int n, const ws2811_power_t *power);

/* Clear the raw bit buffer; called by ws2811_init only. */
void pwm_raw_init(ws2811_t *ws2811);
void pcm_raw_init(ws2811_t *ws2811);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* WS2811_H */
