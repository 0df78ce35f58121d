// The encoding pass: colour words to the three-bit symbols of the raw
// bit buffer, and the buffer's sizes.
#include "encode.h"

#include "device.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

// The vector path: AVX-512 with byte permutes (VBMI) on x86-64, chosen
// at run time; NEON table lookups on 64-bit ARM, which always has them.
#if defined(__x86_64__) && defined(__GNUC__)
#define VECTOR_X86 1
#include <immintrin.h>
#else
#define VECTOR_X86 0
#endif
#if defined(__aarch64__) && defined(__ARM_NEON) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define VECTOR_NEON 1
#include <arm_neon.h>
#else
#define VECTOR_NEON 0
#endif

namespace {

constexpr uint32_t four_colour_mask = 0xF0000000u;

// Output bits that fill the 55 us reset interval, as 32-bit arithmetic
// gives them.
uint32_t reset_bits(uint32_t freq) { return (freq * 165u) / 1000000u; }

// The symbols of a colour byte's eight data bits, bit 7's first: 24
// output bits in the low bits of the entry. Inverted symbols are the
// complement of these within the 24 bits.
constexpr std::array<uint32_t, 256> make_symbol_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; byte++)
        for (int k = 7; k >= 0; k--)
            table[byte] = table[byte] << 3 | (((byte >> k) & 1u) ? 0b110u : 0b100u);
    return table;
}

constexpr std::array<uint32_t, 256> symbol_table = make_symbol_table();
constexpr uint32_t symbol_bits = 0xFFFFFFu;

// Collects output bits in a register and stores every completed 32-bit
// word with one whole-word write, so the buffer is never read and a DMA
// read never sees a half-updated word.
struct word_writer {
    volatile uint32_t *next;
    ptrdiff_t step;      // 2 in PWM mode (the channels interleave), else 1
    uint64_t pending;    // the newest `npending` bits, oldest highest
    unsigned npending;   // below 32 between calls
};

inline void put_symbols(word_writer &out, uint32_t symbols)
{
    out.pending = out.pending << 24 | symbols;
    out.npending += 24;
    if (out.npending >= 32) {
        out.npending -= 32;
        *out.next = static_cast<uint32_t>(out.pending >> out.npending);
        out.next += out.step;
    }
}

// The stream's last, partial word: its bits behind the last symbol are
// zeros, as they are everywhere behind the stream.
inline void finish(word_writer &out)
{
    if (out.npending)
        *out.next = static_cast<uint32_t>(out.pending << (32 - out.npending));
}

// Every colour byte becomes exactly three output bytes, so an SPI stream
// has no partial byte.
struct byte_writer {
    volatile uint8_t *next;
};

inline void put_symbols(byte_writer &out, uint32_t symbols)
{
    out.next[0] = static_cast<uint8_t>(symbols >> 16);
    out.next[1] = static_cast<uint8_t>(symbols >> 8);
    out.next[2] = static_cast<uint8_t>(symbols);
    out.next += 3;
}

inline void finish(byte_writer &) {}

// The rendering straight from the channel's gamma table, for chains too
// short to pay for a frame table.
template <int colours, typename writer>
void encode_leds(const ws2811_channel_t &channel, int first, uint32_t invert_mask, writer &out)
{
    const uint32_t scale = channel.brightness + 1u;
    const uint8_t shifts[4] = {channel.rshift, channel.gshift, channel.bshift, channel.wshift};
    const uint8_t *gamma = channel.gamma;
    const ws2811_led_t *leds = channel.leds;
    const int count = channel.count;
    for (int i = first; i < count; i++) {
        const uint32_t w = leds[i];
#pragma GCC unroll 4
        for (int j = 0; j < colours; j++) {
            const uint8_t byte = gamma[(((w >> shifts[j]) & 0xFF) * scale) >> 8];
            put_symbols(out, symbol_table[byte] ^ invert_mask);
        }
    }
    finish(out);
}

// Where the output bits of a 32-bit store go: the first in bit 31 (PWM
// and PCM words, which the serialiser sends from bit 31), or the first in
// bit 7 of the lowest-addressed byte (SPI bytes, sent byte by byte).
enum class bit_order { msb_first, memory };

constexpr bool memory_is_msb_first = std::endian::native == std::endian::big;

// A frame table entry: a colour byte's 24 symbol bits, laid out so that
// four entries pack into three words with shifts and ors alone.
template <bit_order order>
constexpr uint32_t table_entry(uint32_t symbols)
{
    if constexpr (order == bit_order::msb_first || memory_is_msb_first)
        return symbols;
    else
        return (symbols >> 16) | (symbols & 0xFF00u) | ((symbols & 0xFFu) << 16);
}

template <bit_order order>
inline std::array<uint32_t, 3> pack(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    if constexpr (order == bit_order::msb_first || memory_is_msb_first)
        return {a << 8 | b >> 16, b << 16 | c >> 8, c << 24 | d};
    else
        return {a | b << 24, b >> 8 | c << 16, c >> 16 | d << 8};
}

template <bit_order order>
constexpr std::array<uint32_t, 256> symbol_table_in = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; byte++)
        table[byte] = table_entry<order>(symbol_table[byte]);
    return table;
}();

// Brightness, gamma, symbols and inversion of every colour byte value,
// folded into one table for the frame. The inversion mask covers all 24
// symbol bits in either layout.
template <bit_order order>
void fill_frame_table(const ws2811_channel_t &channel, uint32_t invert_mask, uint32_t (&table)[256])
{
    const uint32_t scale = channel.brightness + 1u;
    const uint8_t *gamma = channel.gamma;
    uint32_t scaled = 0;  // byte x scale
#pragma GCC unroll 8
    for (uint32_t byte = 0; byte < 256; byte++, scaled += scale)
        table[byte] = symbol_table_in<order>[gamma[scaled >> 8]] ^ invert_mask;
}

// A 32-bit word that may alias the byte buffer of SPI mode.
typedef uint32_t __attribute__((may_alias)) aliasing_word;

// Three whole words of one stream at a time: `step` 2 in PWM mode,
// where the channels interleave, else 1.
template <int step>
struct triple_writer {
    volatile aliasing_word *next;

    void put(const std::array<uint32_t, 3> &w)
    {
        next[0] = w[0];
        next[step] = w[1];
        next[2 * step] = w[2];
        next += 3 * step;
    }
};

// The tail behind the last whole block, one colour byte at a time.
template <bit_order order>
void put_entry(word_writer &out, uint32_t entry)
{
    static_assert(order == bit_order::msb_first);
    put_symbols(out, entry);
}

template <bit_order order>
void put_entry(byte_writer &out, uint32_t entry)
{
    if constexpr (order == bit_order::msb_first || memory_is_msb_first) {
        put_symbols(out, entry);
    } else {
        out.next[0] = static_cast<uint8_t>(entry);
        out.next[1] = static_cast<uint8_t>(entry >> 8);
        out.next[2] = static_cast<uint8_t>(entry >> 16);
        out.next += 3;
    }
}

// The byte of a colour word at each shift of 0, 8, 16 or 24, as an offset
// into the word's storage; false for any other shift.
bool byte_offsets_of(const ws2811_channel_t &channel, uint8_t (&offsets)[4])
{
    const uint8_t shifts[4] = {channel.rshift, channel.gshift, channel.bshift, channel.wshift};
    for (int j = 0; j < 4; j++) {
        if (shifts[j] % 8 || shifts[j] >= 32)
            return false;
        offsets[j] = static_cast<uint8_t>(std::endian::native == std::endian::little ? shifts[j] / 8
                                                                                     : 3 - shifts[j] / 8);
    }
    return true;
}

// The rendering through the frame table. Colour bytes are loaded as
// bytes; every block of LEDs whose colour bytes are a multiple of four
// fills whole words, stored without branches; the rest goes through
// `tail_out`. Out of line, so that short chains, which never come here,
// do not pay for its stack frame.
template <int colours, bit_order order, typename block_writer, typename tail_writer>
__attribute__((noinline)) void encode_by_table(const ws2811_channel_t &channel, uint32_t invert_mask,
                                               const uint8_t (&offsets)[4], block_writer block_out,
                                               tail_writer tail_out)
{
    uint32_t table[256];
    fill_frame_table<order>(channel, invert_mask, table);
    const uint8_t o0 = offsets[0], o1 = offsets[1], o2 = offsets[2], o3 = offsets[3];
    const uint8_t *led = reinterpret_cast<const uint8_t *>(channel.leds);
    const uint8_t *const end = led + 4 * static_cast<size_t>(channel.count);
    auto sym = [&](const uint8_t *at, uint8_t offset) { return table[at[offset]]; };
    if constexpr (colours == 4) {
        for (; led != end; led += 4)
            block_out.put(pack<order>(sym(led, o0), sym(led, o1), sym(led, o2), sym(led, o3)));
    } else {
        for (; end - led >= 16; led += 16) {
            block_out.put(pack<order>(sym(led, o0), sym(led, o1), sym(led, o2), sym(led + 4, o0)));
            block_out.put(pack<order>(sym(led + 4, o1), sym(led + 4, o2), sym(led + 8, o0), sym(led + 8, o1)));
            block_out.put(pack<order>(sym(led + 8, o2), sym(led + 12, o0), sym(led + 12, o1), sym(led + 12, o2)));
        }
        tail_out.next = reinterpret_cast<decltype(tail_out.next)>(block_out.next);
        for (; led != end; led += 4) {
            put_entry<order>(tail_out, sym(led, o0));
            put_entry<order>(tail_out, sym(led, o1));
            put_entry<order>(tail_out, sym(led, o2));
        }
        finish(tail_out);
    }
}

// The vector path: whole blocks of `vector_block_leds` LEDs at a time
// through byte shuffles; returns how many LEDs it encoded, so that the
// rest starts on a word boundary (a block is 36 or 48 words).
constexpr int vector_block_leds = 16;

#if VECTOR_X86 || VECTOR_NEON

// The three output bytes of a colour byte's symbols depend on few of its
// bits: the first on bits 7 to 5, the second on bits 4 and 3, the third on
// bits 2 to 0. So each is a lookup by one nibble, or the xor of two.
// The 16 entries repeat for each 16-byte lane of a vector.
struct nibble_tables {
    uint8_t first_by_high[64], second_by_high[64], second_by_low[64], third_by_low[64];
};

constexpr nibble_tables make_nibble_tables(uint8_t invert)
{
    nibble_tables t{};
    const uint8_t second_of_zero = static_cast<uint8_t>(symbol_table[0] >> 8);
    for (uint32_t i = 0; i < 64; i++) {
        const uint32_t n = i % 16;
        t.first_by_high[i] = static_cast<uint8_t>((symbol_table[n << 4] >> 16) ^ invert);
        t.second_by_high[i] = static_cast<uint8_t>((symbol_table[n << 4] >> 8) ^ invert);
        t.second_by_low[i] = static_cast<uint8_t>((symbol_table[n] >> 8) ^ second_of_zero);
        t.third_by_low[i] = static_cast<uint8_t>(symbol_table[n] ^ invert);
    }
    return t;
}

constexpr nibble_tables nibbles[2] = {make_nibble_tables(0), make_nibble_tables(0xFF)};

// The stream byte that memory byte p of a block holds: in a word, whose
// first output bit is bit 31, the highest-addressed byte comes first on
// these little-endian processors.
constexpr int stream_byte_at(int p, bit_order order)
{
    return order == bit_order::msb_first ? (p & ~3) | (3 - (p & 3)) : p;
}

// The colour bytes of a block of LEDs in the order they are sent: byte k
// of the block is byte offsets[colour[k]] of LED word k / colours, at
// led[k] in the block. A byte shuffle of the packed offsets by `colour`
// plus `led` gives every byte's place in the block.
struct block_colours {
    uint8_t led[64], colour[64];
};

template <int colours>
constexpr block_colours block_colours_of = [] {
    block_colours b{};
    for (int k = 0; k < vector_block_leds * colours; k++) {
        b.led[k] = static_cast<uint8_t>(4 * (k / colours));
        b.colour[k] = static_cast<uint8_t>(k % colours);
    }
    return b;
}();

uint32_t packed(const uint8_t (&offsets)[4])
{
    return offsets[0] | offsets[1] << 8 | offsets[2] << 16 | static_cast<uint32_t>(offsets[3]) << 24;
}

#endif

#if VECTOR_X86

// Where each of a block's output bytes comes from: byte i of output
// vector t takes the first, second or third symbol byte of colour byte k.
// `from_first_two` indexes the first (0 to 63) and second (64 to 127)
// symbol bytes, `from_third` the third where `third` has bit i set. With
// a `step` of 2 (PWM) the stream's words go to every other word of the
// buffer, the words between belong to the other channel.
struct block_layout {
    uint8_t from_first_two[6][64];
    uint8_t from_third[6][64];
    uint64_t third[6];
};

constexpr block_layout make_block_layout(bit_order order, int step)
{
    block_layout l{};
    for (int p = 0; p < 6 * 64; p++) {
        const int word = p / 4;
        if (word % step)
            continue;
        const int n = stream_byte_at(word / step * 4 + p % 4, order);
        const int k = n / 3, t = p / 64, i = p % 64;
        if (k >= 64)
            break;
        if (n % 3 == 2) {
            l.from_third[t][i] = static_cast<uint8_t>(k);
            l.third[t] |= uint64_t{1} << i;
        } else {
            l.from_first_two[t][i] = static_cast<uint8_t>(n % 3 * 64 + k);
        }
    }
    return l;
}

constexpr block_layout interleaved_word_layout = make_block_layout(bit_order::msb_first, 2);
constexpr block_layout word_layout = make_block_layout(bit_order::msb_first, 1);
constexpr block_layout byte_layout = make_block_layout(bit_order::memory, 1);

#define VECTOR_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

bool vector_unit_present()
{
    static const bool present = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vbmi");
    return present;
}

// A 256-byte table held in four vectors, looked up by every byte of `x`.
struct vector_table {
    __m512i part[4];
};

VECTOR_TARGET inline __m512i look_up(const vector_table &t, __m512i x)
{
    const __m512i low = _mm512_permutex2var_epi8(t.part[0], x, t.part[1]);
    const __m512i high = _mm512_permutex2var_epi8(t.part[2], x, t.part[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high);
}

// The channel's gamma table after the brightness scaling: entry b is
// gamma[(b x scale) >> 8].
VECTOR_TARGET vector_table scaled_gamma(const ws2811_channel_t &channel)
{
    vector_table gamma;
    for (int j = 0; j < 4; j++)
        gamma.part[j] = _mm512_loadu_si512(channel.gamma + 64 * j);
    const uint32_t scale = channel.brightness + 1u;
    if (scale == 256)
        return gamma;
    // (b x scale) >> 8 is the high half of b x (scale << 8), which fits
    // 16 bits while scale is below 256; the low bytes of two vectors of
    // 16-bit results make one of bytes.
    const __m512i factor = _mm512_set1_epi16(static_cast<short>(scale << 8));
    const __m512i lanes = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                           13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    uint8_t low_bytes[64];
    for (int k = 0; k < 64; k++)
        low_bytes[k] = static_cast<uint8_t>(2 * k);
    const __m512i pick_low_bytes = _mm512_loadu_si512(low_bytes);
    vector_table scaled;
    for (int j = 0; j < 4; j++) {
        const __m512i first = _mm512_add_epi16(lanes, _mm512_set1_epi16(static_cast<short>(64 * j)));
        const __m512i second = _mm512_add_epi16(first, _mm512_set1_epi16(32));
        const __m512i index = _mm512_permutex2var_epi8(_mm512_mulhi_epu16(first, factor), pick_low_bytes,
                                                       _mm512_mulhi_epu16(second, factor));
        scaled.part[j] = look_up(gamma, index);
    }
    return scaled;
}

// Stores the 32-bit words of `v` that `mask` selects, each whole and
// once, at `at`. The asm keeps the store as written, as a volatile store
// would.
struct sixteen_words {
    uint32_t word[16];
};

VECTOR_TARGET inline void store_words(volatile uint32_t *at, __m512i v, __mmask16 mask)
{
    asm volatile("vmovdqu32 %1, %0%{%2%}" : "+m"(*reinterpret_cast<volatile sixteen_words *>(at)) : "v"(v), "Yk"(mask));
}

// `step` 2 in PWM mode, where the channels interleave, else 1.
template <int colours, int step>
VECTOR_TARGET int encode_by_vector(const ws2811_channel_t &channel, bool spi, uint32_t invert_mask,
                                   const uint8_t (&offsets)[4], volatile uint32_t *out)
{
    constexpr int out_words = vector_block_leds * colours * 3 / 4;  // 36 or 48
    const int blocks = channel.count / vector_block_leds;

    const block_colours &place = block_colours_of<colours>;
    const __m512i select_colours =
        _mm512_add_epi8(_mm512_loadu_si512(place.led),
                        _mm512_shuffle_epi8(_mm512_set1_epi32(static_cast<int>(packed(offsets))),
                                            _mm512_loadu_si512(place.colour)));

    const vector_table gamma = scaled_gamma(channel);
    const nibble_tables &n = nibbles[invert_mask ? 1 : 0];
    const __m512i first_by_high = _mm512_loadu_si512(n.first_by_high);
    const __m512i second_by_high = _mm512_loadu_si512(n.second_by_high);
    const __m512i second_by_low = _mm512_loadu_si512(n.second_by_low);
    const __m512i third_by_low = _mm512_loadu_si512(n.third_by_low);
    const __m512i low_nibble = _mm512_set1_epi8(0x0F);

    // The buffer words a block spans, and the vectors that cover them.
    constexpr int span = out_words * step;
    constexpr int vectors = (span + 15) / 16;
    const block_layout &layout = step == 2 ? interleaved_word_layout : spi ? byte_layout : word_layout;
    __m512i from_first_two[vectors], from_third[vectors];
    for (int t = 0; t < vectors; t++) {
        from_first_two[t] = _mm512_loadu_si512(layout.from_first_two[t]);
        from_third[t] = _mm512_loadu_si512(layout.from_third[t]);
    }

    const ws2811_led_t *leds = channel.leds;
    for (int b = 0; b < blocks; b++, leds += vector_block_leds) {
        // (The two-source permutes stand for the one-source ones, which
        // trip GCC 12's uninitialised warnings.)
        const __m512i block = _mm512_loadu_si512(leds);
        const __m512i colour = look_up(gamma, _mm512_permutex2var_epi8(block, select_colours, block));
        const __m512i high = _mm512_and_si512(_mm512_srli_epi16(colour, 4), low_nibble);
        const __m512i low = _mm512_and_si512(colour, low_nibble);
        const __m512i first = _mm512_shuffle_epi8(first_by_high, high);
        const __m512i second =
            _mm512_xor_si512(_mm512_shuffle_epi8(second_by_high, high), _mm512_shuffle_epi8(second_by_low, low));
        const __m512i third = _mm512_shuffle_epi8(third_by_low, low);
#pragma GCC unroll 6
        for (int t = 0; t < vectors; t++) {
            __m512i words = _mm512_permutex2var_epi8(first, from_first_two[t], second);
            words = _mm512_mask_permutexvar_epi8(words, layout.third[t], from_third[t], third);
            // This stream's words among the vector's 16: the first `count`,
            // every other one in PWM mode.
            const int count = span - 16 * t < 16 ? span - 16 * t : 16;
            const unsigned ours = step == 2 ? 0x5555u : 0xFFFFu;
            store_words(out + 16 * t, words, static_cast<__mmask16>(ours & ((1u << count) - 1)));
        }
        out += span;
    }
    return blocks * vector_block_leds;
}

#elif VECTOR_NEON

bool vector_unit_present() { return true; }

// Where each of the 48 output bytes of 16 colour bytes comes from in a
// lookup among their first, second and third symbol bytes (16 each).
constexpr std::array<std::array<uint8_t, 16>, 3> make_group_layout(bit_order order)
{
    std::array<std::array<uint8_t, 16>, 3> l{};
    for (int p = 0; p < 48; p++) {
        const int n = stream_byte_at(p, order);
        l[p / 16][p % 16] = static_cast<uint8_t>(n % 3 * 16 + n / 3);
    }
    return l;
}

constexpr std::array<std::array<uint8_t, 16>, 3> word_group = make_group_layout(bit_order::msb_first);
constexpr std::array<std::array<uint8_t, 16>, 3> byte_group = make_group_layout(bit_order::memory);

// A 256-byte table in sixteen registers, looked up by every byte of `x`:
// a lookup out of range gives 0 (tbl) or keeps what is there (tbx).
struct vector_table {
    uint8x16x4_t part[4];
};

inline uint8x16_t look_up(const vector_table &t, uint8x16_t x)
{
    const uint8x16_t quarter = vdupq_n_u8(64);
    uint8x16_t r = vqtbl4q_u8(t.part[0], x);
    x = vsubq_u8(x, quarter);
    r = vqtbx4q_u8(r, t.part[1], x);
    x = vsubq_u8(x, quarter);
    r = vqtbx4q_u8(r, t.part[2], x);
    x = vsubq_u8(x, quarter);
    return vqtbx4q_u8(r, t.part[3], x);
}

// The channel's gamma table after the brightness scaling: entry b is
// gamma[(b x scale) >> 8].
vector_table scaled_gamma(const ws2811_channel_t &channel)
{
    vector_table gamma;
    for (int j = 0; j < 4; j++)
        gamma.part[j] = vld1q_u8_x4(channel.gamma + 64 * j);
    const uint32_t scale = channel.brightness + 1u;
    if (scale == 256)
        return gamma;
    static constexpr uint8_t lanes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint8x16_t first = vld1q_u8(lanes);
    const uint8x8_t factor = vdup_n_u8(static_cast<uint8_t>(scale));
    vector_table scaled;
    for (int j = 0; j < 16; j++) {
        const uint8x16_t bytes = vaddq_u8(first, vdupq_n_u8(static_cast<uint8_t>(16 * j)));
        const uint8x16_t index = vcombine_u8(vshrn_n_u16(vmull_u8(vget_low_u8(bytes), factor), 8),
                                             vshrn_n_u16(vmull_u8(vget_high_u8(bytes), factor), 8));
        scaled.part[j / 4].val[j % 4] = look_up(gamma, index);
    }
    return scaled;
}

// `step` 2 in PWM mode, where the channels interleave, else 1.
template <int colours, int step>
int encode_by_vector(const ws2811_channel_t &channel, bool spi, uint32_t invert_mask, const uint8_t (&offsets)[4],
                     volatile uint32_t *out)
{
    constexpr int groups = vector_block_leds * colours / 16;  // of 16 colour bytes: 3 or 4
    const int blocks = channel.count / vector_block_leds;

    const block_colours &place = block_colours_of<colours>;
    const uint8x16_t packed_offsets = vreinterpretq_u8_u32(vdupq_n_u32(packed(offsets)));
    uint8x16_t select_colours[groups];
    for (int g = 0; g < groups; g++)
        select_colours[g] =
            vaddq_u8(vld1q_u8(place.led + 16 * g), vqtbl1q_u8(packed_offsets, vld1q_u8(place.colour + 16 * g)));

    const vector_table gamma = scaled_gamma(channel);
    const nibble_tables &n = nibbles[invert_mask ? 1 : 0];
    const uint8x16_t first_by_high = vld1q_u8(n.first_by_high);
    const uint8x16_t second_by_high = vld1q_u8(n.second_by_high);
    const uint8x16_t second_by_low = vld1q_u8(n.second_by_low);
    const uint8x16_t third_by_low = vld1q_u8(n.third_by_low);
    const uint8x16_t low_nibble = vdupq_n_u8(0x0F);
    const auto &layout = spi ? byte_group : word_group;
    uint8x16_t from_symbols[3];
    for (int t = 0; t < 3; t++)
        from_symbols[t] = vld1q_u8(layout[t].data());

    const ws2811_led_t *leds = channel.leds;
    for (int b = 0; b < blocks; b++, leds += vector_block_leds) {
        const uint8x16x4_t block = vld1q_u8_x4(reinterpret_cast<const uint8_t *>(leds));
#pragma GCC unroll 4
        for (int g = 0; g < groups; g++) {
            const uint8x16_t colour = look_up(gamma, vqtbl4q_u8(block, select_colours[g]));
            const uint8x16_t high = vshrq_n_u8(colour, 4);
            const uint8x16_t low = vandq_u8(colour, low_nibble);
            uint8x16x3_t symbols;
            symbols.val[0] = vqtbl1q_u8(first_by_high, high);
            symbols.val[1] = veorq_u8(vqtbl1q_u8(second_by_high, high), vqtbl1q_u8(second_by_low, low));
            symbols.val[2] = vqtbl1q_u8(third_by_low, low);
#pragma GCC unroll 3
            for (int t = 0; t < 3; t++) {
                const uint32x4_t words = vreinterpretq_u32_u8(vqtbl3q_u8(symbols, from_symbols[t]));
                if constexpr (step == 2) {
                    out[0] = vgetq_lane_u32(words, 0);
                    out[2] = vgetq_lane_u32(words, 1);
                    out[4] = vgetq_lane_u32(words, 2);
                    out[6] = vgetq_lane_u32(words, 3);
                } else {
                    *reinterpret_cast<volatile uint32x4_t *>(out) = words;
                }
                out += 4 * step;
            }
        }
    }
    return blocks * vector_block_leds;
}

#else

bool vector_unit_present() { return false; }

template <int colours>
int encode_by_vector(const ws2811_channel_t &, int, uint32_t, const uint8_t (&)[4], volatile uint32_t *)
{
    return 0;
}

#endif

#if VECTOR_X86 || VECTOR_NEON
// PWM words go to every other word of the buffer; PCM and SPI take every one.
template <int colours>
int encode_by_vector(const ws2811_channel_t &channel, int mode, uint32_t invert_mask, const uint8_t (&offsets)[4],
                     volatile uint32_t *out)
{
    if (mode == PWM)
        return encode_by_vector<colours, 2>(channel, false, invert_mask, offsets, out);
    return encode_by_vector<colours, 1>(channel, mode == SPI, invert_mask, offsets, out);
}
#endif

// Chains from this many LEDs on go through a frame table: below it,
// building the table costs more than it saves.
constexpr int frame_table_threshold = 48;

bool aligned_for_words(volatile uint8_t *pxl_raw)
{
    return reinterpret_cast<uintptr_t>(pxl_raw) % alignof(uint32_t) == 0;
}

template <int colours>
void encode_channel(const ws2811_channel_t &channel, int mode, int c, uint32_t invert_mask,
                    volatile uint8_t *pxl_raw, encode_path path)
{
    if (path == encode_path::automatic && channel.count >= vector_block_leds &&
        encode_path_available(encode_path::vector))
        path = encode_path::vector;
    else if (path == encode_path::automatic || path == encode_path::portable)
        path = channel.count >= frame_table_threshold ? encode_path::frame_table : encode_path::direct;
    // The table and vector paths load colour bytes whole, and store SPI
    // bytes four at a time.
    uint8_t offsets[4];
    if (path != encode_path::direct && (!encode_path_available(path) || !byte_offsets_of(channel, offsets) ||
                                        (mode == SPI && !aligned_for_words(pxl_raw))))
        path = encode_path::direct;

    volatile uint32_t *words = reinterpret_cast<volatile uint32_t *>(pxl_raw) + c;
    int first = 0;  // the first LED the direct rendering is left with
    if (path == encode_path::vector) {
        first = encode_by_vector<colours>(channel, mode, invert_mask, offsets, words);
        pxl_raw += static_cast<size_t>(first) * colours * 3;
        words += static_cast<ptrdiff_t>(first) * colours * 3 / 4 * (mode == PWM ? 2 : 1);
    } else if (path == encode_path::frame_table) {
        if (mode == SPI)
            encode_by_table<colours, bit_order::memory>(
                channel, invert_mask, offsets, triple_writer<1>{reinterpret_cast<volatile aliasing_word *>(pxl_raw)},
                byte_writer{});
        else if (mode == PWM)
            encode_by_table<colours, bit_order::msb_first>(channel, invert_mask, offsets, triple_writer<2>{words},
                                                           word_writer{nullptr, 2, 0, 0});
        else
            encode_by_table<colours, bit_order::msb_first>(channel, invert_mask, offsets, triple_writer<1>{words},
                                                           word_writer{nullptr, 1, 0, 0});
        return;
    }
    if (mode == SPI) {
        byte_writer out{pxl_raw};
        encode_leds<colours>(channel, first, invert_mask, out);
    } else {
        word_writer out{words, mode == PWM ? 2 : 1, 0, 0};
        encode_leds<colours>(channel, first, invert_mask, out);
    }
}

// Data time of one channel in microseconds: 1.25 us per data bit.
uint32_t channel_protocol_time(const ws2811_channel_t *channel)
{
    if (channel->count <= 0)
        return 0;
    // count x colours x 8 bits x 1.25 us, exact in integers.
    return static_cast<uint32_t>(static_cast<uint64_t>(channel->count) * colours_of(*channel) * 10u);
}

} // namespace

int colours_of(const ws2811_channel_t &channel)
{
    return (static_cast<uint32_t>(channel.strip_type) & four_colour_mask) ? 4 : 3;
}

bool encode_path_available(encode_path path)
{
    return path != encode_path::vector || vector_unit_present();
}

namespace {

uint64_t stream_bytes_of(uint32_t freq, uint64_t colour_bytes)
{
    const uint64_t stream_bits = colour_bytes * 24u + reset_bits(freq);
    return (stream_bits / 8u & ~uint64_t{7}) + 8u;
}

// Units (words; bytes in SPI mode) a channel's stream fills.
uint32_t stream_units(const ws2811_channel_t &channel, int mode)
{
    if (channel.count <= 0)
        return 0;
    const uint64_t symbol_bytes = uint64_t{3} * static_cast<uint64_t>(channel.count) * colours_of(channel);
    return static_cast<uint32_t>(mode == SPI ? symbol_bytes : (symbol_bytes + 3) / 4);
}

// Zeros units [from, to) of channel `c`'s stream.
void clear_stream(volatile uint8_t *pxl_raw, int mode, int c, uint32_t from, uint32_t to)
{
    if (mode == SPI) {
        for (uint32_t i = from; i < to; i++)
            pxl_raw[i] = 0;
        return;
    }
    volatile uint32_t *words = reinterpret_cast<volatile uint32_t *>(pxl_raw);
    const uint32_t step = mode == PWM ? 2 : 1;
    for (uint32_t i = from; i < to; i++)
        words[i * step + static_cast<uint32_t>(c)] = 0;
}

} // namespace

uint32_t stream_bytes(uint32_t freq, uint64_t colour_bytes)
{
    return static_cast<uint32_t>(stream_bytes_of(freq, colour_bytes));
}

bool raw_buffer_size_of(uint32_t freq, int max_count, raw_buffer_size *size)
{
    const uint64_t count = max_count > 0 ? static_cast<uint64_t>(max_count) : 0;
    const uint64_t pcm = stream_bytes_of(freq, count * 4u);
    const uint64_t pwm = 2u * pcm;
    // The firmware block adds 32 bytes and rounds up to 4096.
    if (pwm + 32u + 4095u > UINT32_MAX)
        return false;
    size->pcm_bytes = static_cast<uint32_t>(pcm);
    size->pwm_bytes = static_cast<uint32_t>(pwm);
    return true;
}

frame_size frame_size_of(const ws2811_t *ws2811, int mode)
{
    uint64_t colour_bytes = 0;
    uint32_t data_us = 0;
    for (const ws2811_channel_t &channel : ws2811->channel) {
        if (channel.count > 0)
            colour_bytes = std::max(colour_bytes, static_cast<uint64_t>(channel.count) * colours_of(channel));
        data_us = std::max(data_us, channel_protocol_time(&channel));
    }
    const uint32_t stream = stream_bytes(ws2811->freq, colour_bytes);
    return {mode == PWM ? 2 * stream : stream, data_us};
}

frame_size encode_frame(ws2811_t *ws2811)
{
    ws2811_device_t *device = ws2811->device;
    const int mode = device->driver_mode;
    ws2811_encode(ws2811, mode, device->pxl_raw);
    for (int c = 0; c < 2; c++) {
        const uint32_t units = stream_units(ws2811->channel[c], mode);
        if (units < device->stream_units[c])
            clear_stream(device->pxl_raw, mode, c, units, device->stream_units[c]);
        device->stream_units[c] = units;
    }
    return frame_size_of(ws2811, mode);
}

uint32_t pcm_byte_count(uint32_t freq, int max_count)
{
    raw_buffer_size size{};
    raw_buffer_size_of(freq, max_count, &size);
    return size.pcm_bytes;
}

uint32_t pwm_byte_count(uint32_t freq, int max_count)
{
    raw_buffer_size size{};
    raw_buffer_size_of(freq, max_count, &size);
    return size.pwm_bytes;
}

uint32_t ws2811_encode(const ws2811_t *ws2811, int mode, volatile uint8_t *pxl_raw, encode_path path)
{
    uint32_t protocol_time = 0;
    for (int c = 0; c < 2; c++) {
        const ws2811_channel_t &channel = ws2811->channel[c];
        const uint32_t t = channel_protocol_time(&channel);
        if (t > protocol_time)
            protocol_time = t;
        if (channel.count <= 0)
            continue;
        // PWM inverts in the serialiser; PCM and SPI send inverted symbols.
        const uint32_t invert_mask = channel.invert && mode != PWM ? symbol_bits : 0;
        if (colours_of(channel) == 4)
            encode_channel<4>(channel, mode, c, invert_mask, pxl_raw, path);
        else
            encode_channel<3>(channel, mode, c, invert_mask, pxl_raw, path);
    }
    return protocol_time;
}

void pwm_raw_init(ws2811_t *ws2811)
{
    if (!ws2811 || !ws2811->device) {
        ws2811 ? not_running("pwm_raw_init") : no_record("pwm_raw_init");
        return;
    }
    volatile uint32_t *words = reinterpret_cast<volatile uint32_t *>(ws2811->device->pxl_raw);
    const uint32_t per_channel = pwm_byte_count(ws2811->freq, ws2811->device->max_count) / 8;
    for (int c = 0; c < 2; c++)
        for (uint32_t i = 0; i < per_channel; i++)
            words[i * 2 + c] = 0;
}

void pcm_raw_init(ws2811_t *ws2811)
{
    if (!ws2811 || !ws2811->device) {
        ws2811 ? not_running("pcm_raw_init") : no_record("pcm_raw_init");
        return;
    }
    volatile uint32_t *words = reinterpret_cast<volatile uint32_t *>(ws2811->device->pxl_raw);
    const uint32_t count = pcm_byte_count(ws2811->freq, ws2811->device->max_count) / 4;
    for (uint32_t i = 0; i < count; i++)
        words[i] = 0;
}
