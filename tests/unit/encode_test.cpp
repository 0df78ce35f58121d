/*
 * Checks how ws2811_encode turns LED colours into the symbol stream for PWM, PCM and SPI output,
 * and how the size functions work out the buffer it needs. Fixed cases encode a strip and compare
 * words worked out by hand, or decode the symbols back to colour bytes. Random cases encode a
 * random_frame and compare both buffer and protocol time with reference::render. Both helpers own
 * the LED and gamma arrays that their ws2811_t points into, so they must outlive the encode calls.
 * The random generators have fixed seeds, so a failing round fails again on the next run.
 */
#include "reference_encoder.h"
#include "device.h"
#include "encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

// Maps each value to itself, so expected bytes follow from colour order and brightness alone.
std::array<uint8_t, 256> identity_gamma()
{
    std::array<uint8_t, 256> g{};
    for (int i = 0; i < 256; i++)
        g[i] = static_cast<uint8_t>(i);
    return g;
}

// A record with one channel 0 LED array, as ws2811_init leaves it.
struct strip {
    // ws points into leds and gamma below, so a copied strip would still point at the arrays of
    // its source. ws.device stays null; the encoder gets its buffer as an argument.
    ws2811_t ws{};
    std::vector<ws2811_led_t> leds[2];
    std::array<uint8_t, 256> gamma[2] = {identity_gamma(), identity_gamma()};

    strip(std::vector<ws2811_led_t> ch0, uint32_t strip_type = 0x00100800, int invert = 0,
          uint8_t brightness = 255, std::vector<ws2811_led_t> ch1 = {})
    {
        ws.freq = 800000;
        // The arrays must be in their final place before the loop takes their addresses and sizes.
        leds[0] = std::move(ch0);
        leds[1] = std::move(ch1);
        for (int c = 0; c < 2; c++) {
            ws2811_channel_t &ch = ws.channel[c];
            ch.count = static_cast<int>(leds[c].size());
            ch.leds = leds[c].data();
            ch.gamma = gamma[c].data();
            ch.brightness = brightness;
            ch.strip_type = static_cast<int>(strip_type);
            ch.invert = invert;
            // Each byte of the strip type is the bit position of one colour in an LED value.
            // 0x18100800 gives white 24, red 16, green 8 and blue 0.
            ch.wshift = static_cast<uint8_t>(strip_type >> 24);
            ch.rshift = static_cast<uint8_t>(strip_type >> 16);
            ch.gshift = static_cast<uint8_t>(strip_type >> 8);
            ch.bshift = static_cast<uint8_t>(strip_type);
        }
    }

    int max_count() const { return std::max(ws.channel[0].count, ws.channel[1].count); }

    std::vector<uint32_t> words(int mode)
    {
        // SPI shares the PCM size, since both carry a single stream. PWM needs twice as much
        // because the words of two channels alternate. The longer chain decides the size.
        const uint32_t bytes = mode == PWM ? pwm_byte_count(ws.freq, max_count())
                                           : pcm_byte_count(ws.freq, max_count());
        // Starts zeroed, so words behind the stream can be expected to read 0.
        std::vector<uint32_t> buffer(bytes / 4, 0);
        protocol_time = ws2811_encode(&ws, mode, reinterpret_cast<volatile uint8_t *>(buffer.data()));
        return buffer;
    }

    std::vector<uint8_t> bytes(int mode)
    {
        // Copies the buffer in memory order, which is the order SPI mode fills it in, so the
        // result does not depend on the byte order of the machine.
        std::vector<uint32_t> w = words(mode);
        std::vector<uint8_t> b(w.size() * 4);
        std::memcpy(b.data(), w.data(), b.size());
        return b;
    }

    uint32_t protocol_time = 0;
};

void expect_prefix_then_zeros(const std::vector<uint32_t> &words, const std::vector<uint32_t> &prefix)
{
    // Without this a buffer shorter than the prefix would pass, because the loop stops at the end
    // of words. A failure leaves only this helper; the calling test carries on.
    ASSERT_GE(words.size(), prefix.size());
    for (size_t i = 0; i < words.size(); i++)
        EXPECT_EQ(words[i], i < prefix.size() ? prefix[i] : 0u) << "word " << i;
}

// Each data bit becomes three stream bits, 110 for a 1 and 100 for a 0, highest bit first. Red
// 0xFF gives 0xDB6DB6, and green and blue 0x00 give 0x924924 each. Packed into 32-bit words these
// 72 bits are DB6DB692, 49249249 and 24 followed by zeros.
TEST(Encode, red_led_in_pcm_and_pwm_words)
{
    struct row {
        int mode;
        int invert;
        std::vector<uint32_t> words;
    };
    const row rows[] = {
        {PCM, 0, {0xDB6DB692, 0x49249249, 0x24000000}},
        // Inverted symbols; the bits behind the last symbol stay 0.
        {PCM, 1, {0x2492496D, 0xB6DB6DB6, 0xDB000000}},
        // PWM ignores invert (the serialiser inverts) and uses even words.
        {PWM, 0, {0xDB6DB692, 0, 0x49249249, 0, 0x24000000}},
        {PWM, 1, {0xDB6DB692, 0, 0x49249249, 0, 0x24000000}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << r.mode << " invert " << r.invert);
        strip s({0x00FF0000}, 0x00100800, r.invert);
        expect_prefix_then_zeros(s.words(r.mode), r.words);
    }
}

// The same 72 bits as in the PCM case, laid down byte by byte. Inversion flips each of the nine
// bytes, 0xDB to 0x24 for instance, while the bytes behind them stay 0.
TEST(Encode, red_led_in_spi_bytes)
{
    for (int invert : {0, 1}) {
        strip s({0x00FF0000}, 0x00100800, invert);
        std::vector<uint8_t> expected = {0xDB, 0x6D, 0xB6, 0x92, 0x49, 0x24, 0x92, 0x49, 0x24};
        if (invert)
            for (uint8_t &b : expected)
                b = static_cast<uint8_t>(~b);
        const std::vector<uint8_t> got = s.bytes(SPI);
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i], i < expected.size() ? expected[i] : 0) << "byte " << i << " invert " << invert;
    }
}

// Decodes the data bits of one stream of normal symbols back to bytes.
std::vector<uint8_t> decode_stream(const std::vector<uint32_t> &words, size_t first, size_t step, size_t nbytes)
{
    // Reads word `first` and then every `step`-th word: 0 and 1 for PCM, 1 and 2 for PWM channel
    // 1. The caller must make sure that nbytes * 24 bits lie within words, as no bound is checked
    // here.
    std::vector<uint8_t> out;
    size_t bit = 0;
    auto next = [&] {
        // Bit 0 of the stream is the top bit of its word. With first 1 and step 2, bit 40 is found
        // in word 3 at shift 23.
        const uint32_t w = words[first + (bit / 32) * step];
        const int v = (w >> (31 - bit % 32)) & 1;
        bit++;
        return v;
    };
    for (size_t n = 0; n < nbytes; n++) {
        uint8_t byte = 0;
        for (int k = 0; k < 8; k++) {
            // The three declarators are evaluated from left to right, so a, b and c are
            // consecutive stream bits. A normal symbol is 1, data, 0; an inverted stream would
            // fail both checks below.
            const int a = next(), b = next(), c = next();
            EXPECT_EQ(a, 1);
            EXPECT_EQ(c, 0);
            byte = static_cast<uint8_t>(byte << 1 | b);
        }
        out.push_back(byte);
    }
    return out;
}

// The LED 0x11223344 has a different value in each byte, so a swapped colour shows up at once.
// Decoding only as many bytes as the row lists does not show where the stream ends.
TEST(Encode, colour_byte_order_brightness_and_gamma)
{
    // Integer division rounds down, so 0x33 becomes 0x19, the same result as brightness 127 gives
    // with the identity table.
    std::array<uint8_t, 256> halving{};
    for (int i = 0; i < 256; i++)
        halving[i] = static_cast<uint8_t>(i / 2);
    struct row {
        uint32_t strip_type;
        uint8_t brightness;
        bool halve;
        std::vector<uint8_t> bytes;
    };
    const row rows[] = {
        {0x00100800, 255, false, {0x22, 0x33, 0x44}},
        {0x00081000, 255, false, {0x33, 0x22, 0x44}},  // grb
        {0x00080010, 255, false, {0x33, 0x44, 0x22}},  // gbr
        {0x18100800, 255, false, {0x22, 0x33, 0x44, 0x11}},  // rgbw: white last
        {0x08100800, 255, false, {0x22, 0x33, 0x44}},  // top byte 0x08: three colours
        {0x00100800, 127, false, {0x11, 0x19, 0x22}},  // (b * 128) >> 8
        {0x00100800, 0, false, {0, 0, 0}},
        {0x00100800, 255, true, {0x11, 0x19, 0x22}},   // the caller's gamma table
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "strip " << r.strip_type << " brightness "
                                        << int{r.brightness});
        strip s({0x11223344}, r.strip_type, 0, r.brightness);
        // The assignment fills the array that ch.gamma already points to, so the pointer needs no
        // change.
        if (r.halve)
            s.gamma[0] = halving;
        EXPECT_EQ(decode_stream(s.words(PCM), 0, 1, r.bytes.size()), r.bytes);
    }
    // Brightness scales by (b * (brightness + 1)) >> 8. At 127 a full 255 becomes 255 * 128 >> 8 =
    // 127, and at 255 the factor is 256, which leaves the colour as it is.
    strip full({0x000000FF}, 0x00100800, 0, 127);
    EXPECT_EQ(decode_stream(full.words(PCM), 0, 1, 3), (std::vector<uint8_t>{0, 0, 127}));
}

TEST(Encode, pwm_channels_interleave_and_start_at_their_own_word)
{
    // Channel 0 one LED, channel 1 three: channel 1 starts at word 1.
    strip s({0x00FF0000}, 0x00100800, 0, 255, {0x000000FF, 0x0000FF00, 0x00FF0000});
    const std::vector<uint32_t> w = s.words(PWM);
    EXPECT_EQ(w[0], 0xDB6DB692u);
    EXPECT_EQ(w[2], 0x49249249u);
    EXPECT_EQ(w[4], 0x24000000u);
    // One LED takes 72 bits and so fills words 0, 2 and 4 of channel 0. The buffer is sized for
    // the three LEDs of channel 1, and the rest of channel 0's words must stay clear.
    for (size_t i = 6; i < w.size(); i += 2)
        EXPECT_EQ(w[i], 0u) << "word " << i;
    EXPECT_EQ(decode_stream(w, 1, 2, 9),
              (std::vector<uint8_t>{0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0}));
    // 9 bytes x 24 bits = 216 bits: 6.75 words; words 15 and on stay 0.
    for (size_t i = 15; i < w.size(); i += 2)
        EXPECT_EQ(w[i], 0u) << "word " << i;
}

// At 800 kHz a data bit lasts 1.25 microseconds, so 64 LEDs of 24 bits take 64 * 24 * 1.25 = 1920,
// and 32-bit LEDs take 2560. Both channels run side by side, so the longer one counts: 20 LEDs
// give 600.
TEST(Encode, protocol_time)
{
    struct row {
        int count0, count1;
        uint32_t strip_type;
        uint32_t expected;
    };
    const row rows[] = {
        {64, 0, 0x00100800, 1920},
        {64, 0, 0x18100800, 2560},
        {10, 20, 0x00100800, 600},
        {0, 0, 0x00100800, 0},
    };
    for (const row &r : rows) {
        strip s(std::vector<ws2811_led_t>(r.count0), r.strip_type, 0, 255, std::vector<ws2811_led_t>(r.count1));
        s.words(PWM);
        EXPECT_EQ(s.protocol_time, r.expected) << r.count0 << "+" << r.count1;
    }
}

TEST(Encode, empty_channel_writes_nothing)
{
    strip s({});
    // Six words are the 24 bytes that pcm_byte_count gives for no LEDs. The encoder leaves even
    // these alone, so clearing the reset part of a buffer is not its job.
    std::vector<uint32_t> buffer(6, 0xA5A5A5A5);
    EXPECT_EQ(ws2811_encode(&s.ws, PCM, reinterpret_cast<volatile uint8_t *>(buffer.data())), 0u);
    for (uint32_t w : buffer)
        EXPECT_EQ(w, 0xA5A5A5A5u);
}

// Room is counted as 96 stream bits per LED, enough for four colours, because the functions are
// not told the strip type. For 64 LEDs at 800 kHz, (96 * 64 + 132) / 64 = 98 whole 8-byte units,
// and 98 * 8 + 8 = 792. PWM doubles that. At 400 kHz the reset part is shorter and the result
// drops to 784.
TEST(ByteCounts, match_the_reset_and_stream_arithmetic)
{
    struct row {
        uint32_t freq;
        int max_count;
        uint32_t pcm, pwm;
    };
    const row rows[] = {
        {800000, 0, 24, 48},
        {800000, 1, 32, 64},
        {800000, 64, 792, 1584},
        {800000, 1000, 12024, 24048},
        {400000, 64, 784, 1568},
    };
    for (const row &r : rows) {
        EXPECT_EQ(pcm_byte_count(r.freq, r.max_count), r.pcm) << r.freq << " " << r.max_count;
        EXPECT_EQ(pwm_byte_count(r.freq, r.max_count), r.pwm) << r.freq << " " << r.max_count;
    }
}

TEST(ByteCounts, refuse_counts_whose_block_does_not_fit_32_bits)
{
    // PWM bytes = 2 * (8 * ((96 n + 132) / 64) + 8); the firmware block adds
    // 32 and rounds up to 4096. Find the largest n that still fits.
    const uint64_t limit = UINT32_MAX;
    // Computed in 64 bits, so the sum can pass the 32-bit limit without wrapping. The 4095 is the
    // most that rounding up to 4096 can add.
    auto block_end = [](uint64_t n) { return 2 * (8 * ((96 * n + 132) / 64) + 8) + 32 + 4095; };
    uint64_t n = 0;
    // Tries steps of falling powers of two and keeps each one that still fits. This finds the
    // largest n because block_end never falls as n grows.
    for (uint64_t step = uint64_t{1} << 32; step; step >>= 1)
        if (block_end(n + step) <= limit)
            n += step;
    raw_buffer_size size{};
    ASSERT_TRUE(raw_buffer_size_of(800000, static_cast<int>(n), &size));
    EXPECT_EQ(size.pwm_bytes, block_end(n) - 32 - 4095);
    EXPECT_FALSE(raw_buffer_size_of(800000, static_cast<int>(n + 1), &size));
    EXPECT_FALSE(raw_buffer_size_of(800000, INT32_MAX, &size));
    // A negative count is sized like an empty chain: 24 bytes, as in the table for 0 LEDs.
    EXPECT_TRUE(raw_buffer_size_of(800000, -5, &size));
    EXPECT_EQ(size.pcm_bytes, 24u);
}

TEST(RawInit, clears_exactly_the_mode_byte_count)
{
    for (int mode : {PWM, PCM}) {
        const uint32_t bytes = mode == PWM ? pwm_byte_count(800000, 3) : pcm_byte_count(800000, 3);
        // Two extra words behind the counted bytes catch a clear that runs too far; the all-ones
        // fill catches one that stops short.
        std::vector<uint32_t> buffer(bytes / 4 + 2, 0xFFFFFFFF);
        ws2811_device_t device{};
        device.max_count = 3;
        device.pxl_raw = reinterpret_cast<volatile uint8_t *>(buffer.data());
        ws2811_t ws{};
        ws.freq = 800000;
        ws.device = &device;
        mode == PWM ? pwm_raw_init(&ws) : pcm_raw_init(&ws);
        for (size_t i = 0; i < buffer.size(); i++)
            EXPECT_EQ(buffer[i], i < bytes / 4 ? 0u : 0xFFFFFFFFu) << "mode " << mode << " word " << i;
    }
}

// A frame of random colours, gamma tables, brightness, inversion and
// strip types at a random frequency; channel 1 holds LEDs in PWM mode only,
// as ws2811_init leaves it.
struct random_frame {
    // As in strip, ws points into the arrays below. A test that resizes leds must set the pointer
    // and the count again.
    ws2811_t ws{};
    std::vector<ws2811_led_t> leds[2];
    std::array<uint8_t, 256> gamma[2];
    int mode;

    random_frame(std::mt19937 &rng, int driver_mode) : mode(driver_mode)
    {
        static const uint32_t strip_types[] = {0x00100800, 0x00100008, 0x00081000, 0x00080010, 0x00001008,
                                               0x00000810, 0x18100800, 0x18081000, 0x08100800};
        ws.freq = rng() % 2 ? 800000 : 400000;
        // In PCM and SPI mode channel 1 keeps count 0 and null pointers from the initialiser of
        // ws.
        for (int c = 0; c < (mode == PWM ? 2 : 1); c++) {
            ws2811_channel_t &ch = ws.channel[c];
            // Between 0 and 100 LEDs, so empty chains turn up as well.
            leds[c].resize(rng() % 101);
            const uint32_t type = strip_types[rng() % std::size(strip_types)];
            ch.count = static_cast<int>(leds[c].size());
            ch.leds = leds[c].data();
            ch.gamma = gamma[c].data();
            ch.invert = static_cast<int>(rng() % 2);
            ch.strip_type = static_cast<int>(type);
            ch.wshift = static_cast<uint8_t>(type >> 24);
            ch.rshift = static_cast<uint8_t>(type >> 16);
            ch.gshift = static_cast<uint8_t>(type >> 8);
            ch.bshift = static_cast<uint8_t>(type);
        }
        // The gamma arrays have no initialiser; this call gives them their first values.
        recolour(rng);
    }

    // New colours, gamma and brightness; the chains stay as they are.
    void recolour(std::mt19937 &rng)
    {
        // Writes elements in place and resizes nothing, so the pointers in ws stay valid. Both
        // gamma tables are filled in every mode, even when channel 1 has no LEDs.
        for (int c = 0; c < 2; c++) {
            for (ws2811_led_t &l : leds[c])
                l = rng();
            for (uint8_t &g : gamma[c])
                g = static_cast<uint8_t>(rng());
            ws.channel[c].brightness = static_cast<uint8_t>(rng());
        }
    }

    std::vector<uint32_t> cleared_buffer() const
    {
        // Call this after the last change to a chain's length, since the longer count sets the
        // size.
        const int max_count = std::max(ws.channel[0].count, ws.channel[1].count);
        const uint32_t bytes = mode == PWM ? pwm_byte_count(ws.freq, max_count) : pcm_byte_count(ws.freq, max_count);
        return std::vector<uint32_t>(bytes / 4, 0);
    }

    uint32_t encode(std::vector<uint32_t> &buffer, encode_path path = encode_path::automatic) const
    {
        return ws2811_encode(&ws, mode, reinterpret_cast<volatile uint8_t *>(buffer.data()), path);
    }
};

TEST(Encode, matches_bit_at_a_time_rendering_on_random_frames)
{
    // The frames depend on the order of the draws. An extra rng call in random_frame changes every
    // frame after it.
    std::mt19937 rng(2811);
    for (int mode : {PWM, PCM, SPI}) {
        for (int round = 0; round < 200; round++) {
            const random_frame frame(rng, mode);
            std::vector<uint32_t> got = frame.cleared_buffer(), want = frame.cleared_buffer();
            const uint32_t t = frame.encode(got);
            EXPECT_EQ(t, reference::render(frame.ws, mode, reinterpret_cast<uint8_t *>(want.data())));
            ASSERT_EQ(got, want) << "round " << round << " mode " << mode;
        }
    }
}

// The encoder has to replace the bits of its stream, not merely add to them; otherwise ones from
// the old colours would remain in `reused` but not in `fresh`. Chain lengths must not change
// between the two frames, because shorter ones would leave old words behind the stream.
TEST(Encode, frame_over_the_previous_frame_equals_frame_over_a_cleared_buffer)
{
    std::mt19937 rng(1812);
    for (int mode : {PWM, PCM, SPI}) {
        for (int round = 0; round < 50; round++) {
            random_frame frame(rng, mode);
            std::vector<uint32_t> reused = frame.cleared_buffer(), fresh = frame.cleared_buffer();
            frame.encode(reused);
            const std::vector<uint32_t> previous = reused;
            frame.recolour(rng);
            frame.encode(reused);
            frame.encode(fresh);
            ASSERT_EQ(reused, fresh) << "round " << round << " mode " << mode;
            // Makes sure the second frame really differs from the first, without which the
            // comparison above would prove little. An empty channel 0 is left out because it may
            // have nothing to change.
            if (frame.ws.channel[0].count > 0) {
                ASSERT_NE(reused, previous) << "round " << round << " mode " << mode;
            }
        }
    }
}

const encode_path every_path[] = {encode_path::automatic, encode_path::portable, encode_path::direct,
                                  encode_path::frame_table, encode_path::vector};

// Whether unit `i` (word, or byte in SPI mode) of the buffer belongs to a
// channel's stream: from its first unit to the one holding its last bit.
bool in_a_stream(const ws2811_t &ws, int mode, size_t i)
{
    for (int c = 0; c < (mode == PWM ? 2 : 1); c++) {
        const ws2811_channel_t &ch = ws.channel[c];
        // Three stream bits per data bit: 72 for a 24-bit LED, 96 when one of the top four bits of
        // the strip type is set. A negative count is taken as an empty chain.
        const size_t bits = static_cast<size_t>(std::max(ch.count, 0)) *
                            ((static_cast<uint32_t>(ch.strip_type) & 0xF0000000u) ? 96 : 72);
        // Exact, since 72 and 96 bits are 9 and 12 whole bytes.
        if (mode == SPI)
            return i < bits / 8;
        // Rounds up because the last, partly filled word is written whole. One LED of 72 bits
        // covers three words.
        const size_t words = (bits + 31) / 32;
        if (mode == PCM)
            return i < words;
        // Even words belong to channel 0 and odd ones to channel 1. A word that is not in channel
        // 0's stream still has to be tried against channel 1.
        if (i % 2 == static_cast<size_t>(c) && i / 2 < words)
            return true;
    }
    return false;
}

// Every way through the encoder, on chains long enough for every block
// size and with a tail behind the last block, at the brightness and gamma
// extremes too: the same bits as the bit-at-a-time rendering, and over a
// buffer of marker bytes nothing outside the streams written.
TEST(Encode, every_path_matches_bit_at_a_time_rendering)
{
    std::mt19937 rng(8112);
    for (encode_path path : every_path) {
        for (int mode : {PWM, PCM, SPI}) {
            for (int round = 0; round < 60; round++) {
                random_frame frame(rng, mode);
                for (int c = 0; c < (mode == PWM ? 2 : 1); c++) {
                    // Two rounds in three allow up to 299 LEDs; the others stay below 40 so that
                    // short chains are covered too.
                    frame.leds[c].resize(round % 3 ? rng() % 300 : rng() % 40);
                    for (ws2811_led_t &l : frame.leds[c])
                        l = rng();
                    // Resizing may have moved the array, so the pointer is taken again together
                    // with the count.
                    frame.ws.channel[c].leds = frame.leds[c].data();
                    frame.ws.channel[c].count = static_cast<int>(frame.leds[c].size());
                    // Rounds 0, 10, 20 and so on use brightness 0, and 5, 15, 25 use 255. Round 35
                    // also gets the identity table, so its colours pass through unchanged.
                    if (round % 5 == 0)
                        frame.ws.channel[c].brightness = round % 2 ? 255 : 0;
                    if (round % 7 == 0)
                        frame.gamma[c] = identity_gamma();
                }
                SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << " mode " << mode
                                                << " round " << round << " counts " << frame.ws.channel[0].count
                                                << "+" << frame.ws.channel[1].count);
                std::vector<uint32_t> got = frame.cleared_buffer(), want = frame.cleared_buffer();
                EXPECT_EQ(frame.encode(got, path),
                          reference::render(frame.ws, mode, reinterpret_cast<uint8_t *>(want.data())));
                ASSERT_EQ(got, want);

                const uint8_t marker[4] = {0xA5, 0xA5, 0xA5, 0xA5};
                // A zeroed buffer cannot show stray writes of zeros, so the same frame is encoded
                // once more over markers.
                std::vector<uint32_t> marked(got.size(), 0xA5A5A5A5);
                frame.encode(marked, path);
                const uint8_t *m = reinterpret_cast<const uint8_t *>(marked.data());
                const uint8_t *g = reinterpret_cast<const uint8_t *>(got.data());
                const size_t unit = mode == SPI ? 1 : 4;
                for (size_t i = 0; i < got.size() * 4 / unit; i++) {
                    // Units of a stream must match the clean rendering, including the zero bits
                    // that fill up the last word. All other units must still hold the marker.
                    const bool written = in_a_stream(frame.ws, mode, i);
                    ASSERT_EQ(std::memcmp(m + i * unit, written ? g + i * unit : marker, unit), 0)
                        << "unit " << i << (written ? " of a stream" : " outside the streams");
                }
            }
        }
    }
}

// Type 0x00120804 puts red at bit 18 and blue at bit 4, so neither colour is a whole byte of the
// LED value. 0x00100800 is on the byte grid and serves to test the odd SPI address by itself.
TEST(Encode, colour_shifts_off_the_byte_grid_and_an_odd_spi_buffer)
{
    // Shifts that are not whole bytes, and an SPI buffer that does not
    // start on a word boundary, take the plain rendering on every path.
    std::mt19937 rng(4);
    std::vector<ws2811_led_t> leds(100);
    for (ws2811_led_t &l : leds)
        l = rng();
    for (encode_path path : every_path) {
        for (uint32_t type : {0x00120804u, 0x00100800u}) {
            strip s(leds, type, 1, 200);
            for (int mode : {PWM, PCM, SPI}) {
                const size_t offset = mode == SPI ? 1 : 0;
                // Twice the PCM size covers PWM as well, and the four extra bytes leave room for
                // the offset. Whole buffers are compared, so a write to the byte before the SPI
                // stream would show.
                std::vector<uint8_t> got(pcm_byte_count(800000, 100) * 2 + 4), want(got.size());
                ws2811_encode(&s.ws, mode, got.data() + offset, path);
                reference::render(s.ws, mode, want.data() + offset);
                EXPECT_EQ(got, want) << "path " << static_cast<int>(path) << " mode " << mode << std::hex
                                     << " type " << type;
            }
        }
    }
}

TEST(Encode, writes_only_its_own_stream_and_zeros_behind_the_last_symbol)
{
    // One red LED over a buffer of marker words: 72 bits fill two words and
    // eight bits of a third, whose other 24 bits become 0, inverted or not.
    constexpr uint32_t marker = 0xA5A5A5A5;
    struct row {
        int mode;
        int invert;
        std::vector<uint32_t> words;  // what the words before the markers hold
    };
    const row rows[] = {
        {PCM, 0, {0xDB6DB692, 0x49249249, 0x24000000}},
        {PCM, 1, {0x2492496D, 0xB6DB6DB6, 0xDB000000}},
        // Channel 1's words are left alone.
        {PWM, 0, {0xDB6DB692, marker, 0x49249249, marker, 0x24000000}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << r.mode << " invert " << r.invert);
        strip s({0x00FF0000}, 0x00100800, r.invert);
        // Seven words for the PCM rows are 28 bytes, fewer than the 32 that pcm_byte_count gives
        // for one LED. An encoder that also wrote the reset part would run past the end.
        std::vector<uint32_t> buffer(r.words.size() + 4, marker);
        ws2811_encode(&s.ws, r.mode, reinterpret_cast<volatile uint8_t *>(buffer.data()));
        for (size_t i = 0; i < buffer.size(); i++)
            EXPECT_EQ(buffer[i], i < r.words.size() ? r.words[i] : marker) << "word " << i;
    }
    strip s({0x00FF0000});
    // In SPI mode the 72 bits end exactly at byte 9, so there is no padding and the marker must
    // begin right there.
    std::vector<uint8_t> buffer(16, 0xA5);
    ws2811_encode(&s.ws, SPI, buffer.data());
    const std::vector<uint8_t> expected = {0xDB, 0x6D, 0xB6, 0x92, 0x49, 0x24, 0x92, 0x49, 0x24};
    for (size_t i = 0; i < buffer.size(); i++)
        EXPECT_EQ(buffer[i], i < expected.size() ? expected[i] : 0xA5) << "byte " << i;
}

// The vector route exists exactly where the processor can run it: on
// x86-64 with AVX-512 F, BW and VBMI as the kernel reports them (it leaves
// out what it has not enabled), on 64-bit ARM with Advanced SIMD, nowhere
// else. A route taken on a processor without VBMI dies of SIGILL; one
// never taken costs every long chain its speed.
std::set<std::string> cpuinfo_flags()
{
    // Returns the words of the first line that starts with "flags", which describes the first
    // processor listed. The set is empty if the file cannot be read or has no such line.
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        // rfind with position 0 looks only at the start of the line, so this is a prefix test.
        if (line.rfind("flags", 0) != 0)
            continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    }
    return {};
}

TEST(Encode, the_vector_route_is_there_when_the_processor_has_its_instructions)
{
#if defined(__x86_64__)
    const std::set<std::string> flags = cpuinfo_flags();
    // An empty set would make `runs` false, and a failed read would then look like a processor
    // without the instructions.
    ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
    const bool runs = flags.count("avx512f") && flags.count("avx512bw") && flags.count("avx512vbmi");
#elif defined(__aarch64__)
    const bool runs = (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
#else
    const bool runs = false;
#endif
    EXPECT_EQ(encode_path_available(encode_path::vector), runs);
    EXPECT_TRUE(encode_path_available(encode_path::direct));
    EXPECT_TRUE(encode_path_available(encode_path::frame_table));
}

} // namespace
