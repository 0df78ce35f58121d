// The encoding pass of the parallel bus.
#include "encode_lanes.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define LANES_VECTOR_X86 1
#include <immintrin.h>
#else
#define LANES_VECTOR_X86 0
#endif

namespace {

constexpr uint32_t four_colour_mask = 0xF0000000u;

uint32_t colour_bytes_of(const ws2811_channel_t &channel)
{
    const uint32_t colours = (static_cast<uint32_t>(channel.strip_type) & four_colour_mask) ? 4 : 3;
    return channel.count > 0 ? static_cast<uint32_t>(channel.count) * colours : 0;
}

// Stores the transfer of `width` bits at index `n` of the buffer.
inline void put_transfer(uint8_t *buffer, int width, uint32_t n, uint16_t lines)
{
    if (width == 8) {
        buffer[n] = static_cast<uint8_t>(lines);
    } else {
        std::memcpy(buffer + 2 * static_cast<size_t>(n), &lines, 2);
    }
}

// Brightness, gamma and inversion of a lane in one table for the frame.
void output_table(const ws2811_channel_t &channel, uint8_t (&out_of)[256])
{
    const uint32_t scale = channel.brightness + 1u;
    const uint8_t flip = channel.invert ? 0xFF : 0;
    for (uint32_t b = 0; b < 256; b++) {
        const uint32_t level = (b * scale) >> 8;
        out_of[b] = static_cast<uint8_t>((channel.gamma ? channel.gamma[level] : level) ^ flip);
    }
}

#if LANES_VECTOR_X86

#define LANES_VECTOR_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))

bool vector_unit_present()
{
    static const bool present = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
    return present;
}

// Byte i of a word of 8 bytes: 1 << (7 - i). As the vector of an affine
// transformation over GF(2) it picks bit 7 - i of each row of the matrix.
constexpr long long bit_picks = 0x0102040810204080ll;

constexpr uint64_t mask_below(int n) { return n <= 0 ? 0 : n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Where the vector path's permutes take their bytes from.
struct lane_vector_tables {
    // Colour byte i of a block of 64 whose first byte has phase `ph` (its
    // index mod 3) among three-colour LEDs: LED (ph + i) / 3 of the block's
    // first, colour (ph + i) % 3. Stored as LED * 4 + colour; the colours'
    // byte offsets are added per lane.
    uint8_t three_led[3][64], three_colour[3][64];
    uint8_t four_led[64], four_colour[64];
    // After the first transposition byte 8 s + k holds lane k's data bit s
    // of eight bytes; the second wants lane k at row 7 - k.
    uint8_t to_rows[64];
    uint8_t low_bytes[64];  // byte 2 k of two vectors of 16-bit words
    // Output vector r of a block of 64 transfers, as bytes of the
    // buffer: which byte of the transposed data (per 8 or 16 lanes) lands
    // there, and whether one does (the middle thirds).
    uint8_t from8[3][64], from16[6][64];
    uint64_t middle8[3], middle16[6];
};

constexpr lane_vector_tables make_lane_vector_tables()
{
    lane_vector_tables t{};
    for (int ph = 0; ph < 3; ph++)
        for (int i = 0; i < 64; i++) {
            t.three_led[ph][i] = static_cast<uint8_t>(4 * ((ph + i) / 3));
            t.three_colour[ph][i] = static_cast<uint8_t>((ph + i) % 3);
        }
    for (int i = 0; i < 64; i++) {
        t.four_led[i] = static_cast<uint8_t>(4 * (i / 4));
        t.four_colour[i] = static_cast<uint8_t>(i % 4);
        t.to_rows[i] = static_cast<uint8_t>(8 * (7 - i % 8) + i / 8);
        t.low_bytes[i] = static_cast<uint8_t>(2 * i);
    }
    // Transfer n = 8 t + s of the block (byte t of eight, data bit s) is
    // byte 8 s + t of the transposed data.
    for (int o = 0; o < 3 * 64; o++)
        if (o % 3 == 1) {
            const int n = o / 3;
            t.from8[o / 64][o % 64] = static_cast<uint8_t>(8 * (n % 8) + n / 8);
            t.middle8[o / 64] |= uint64_t{1} << (o % 64);
        }
    for (int o = 0; o < 6 * 64; o++) {
        const int w = o / 2;
        if (w % 3 == 1) {
            const int n = w / 3;
            t.from16[o / 64][o % 64] = static_cast<uint8_t>(64 * (o % 2) + 8 * (n % 8) + n / 8);
            t.middle16[o / 64] |= uint64_t{1} << (o % 64);
        }
    }
    return t;
}

constexpr lane_vector_tables lane_tables = make_lane_vector_tables();

// Where each byte of a block comes from in its LEDs' words: the place of
// its LED plus its colour's byte offset, taken from `packed`.
LANES_VECTOR_TARGET inline __m512i select_bytes(__m512i packed, const uint8_t *led, const uint8_t *colour)
{
    return _mm512_add_epi8(_mm512_loadu_si512(led), _mm512_shuffle_epi8(packed, _mm512_loadu_si512(colour)));
}

// Sixteen LED words from `from` on, zeros where the chain has none.
LANES_VECTOR_TARGET inline __m512i led_words(const ws2811_led_t *leds, int count, int from)
{
    const int n = std::clamp(count - from, 0, 16);
    return _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << n) - 1), leds + std::min(from, count));
}

// Words of eight bytes of eight rows, `row_bytes` apart from `rows`:
// out[q].qword[k] is the q-th word of row k's 64 bytes (a transposition
// of 8 x 8 words).
LANES_VECTOR_TARGET inline void eight_rows(const uint8_t *rows, uint32_t row_bytes, __m512i (&out)[8])
{
    __m512i r[8], t[8], u[8];
    for (int k = 0; k < 8; k++)
        r[k] = _mm512_loadu_si512(rows + static_cast<size_t>(k) * row_bytes);
    // (Two-source permutes stand for the unpacks, which trip GCC 12's
    // uninitialised warnings.)
    const __m512i even_words = _mm512_set_epi64(14, 6, 12, 4, 10, 2, 8, 0);
    const __m512i odd_words = _mm512_set_epi64(15, 7, 13, 5, 11, 3, 9, 1);
    for (int i = 0; i < 4; i++) {
        t[2 * i] = _mm512_permutex2var_epi64(r[2 * i], even_words, r[2 * i + 1]);     // words 0 2 4 6 of rows 2i, 2i+1
        t[2 * i + 1] = _mm512_permutex2var_epi64(r[2 * i], odd_words, r[2 * i + 1]);  // words 1 3 5 7
    }
    const __m512i first_halves = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i second_halves = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    for (int i = 0; i < 2; i++)
        for (int odd = 0; odd < 2; odd++) {
            const __m512i a = t[4 * i + odd], b = t[4 * i + 2 + odd];
            u[4 * i + odd] = _mm512_permutex2var_epi64(a, first_halves, b);       // words 0 4 (1 5) of 4 rows
            u[4 * i + 2 + odd] = _mm512_permutex2var_epi64(a, second_halves, b);  // words 2 6 (3 7)
        }
    const __m512i low_quads = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
    const __m512i high_quads = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
    // u[0]: words 0 and 4, u[1]: 1 and 5, u[2]: 2 and 6, u[3]: 3 and 7 (rows 0-3; u[4..7] rows 4-7).
    for (int w = 0; w < 4; w++) {
        out[w] = _mm512_permutex2var_epi64(u[w], low_quads, u[4 + w]);
        out[w + 4] = _mm512_permutex2var_epi64(u[w], high_quads, u[4 + w]);
    }
}

// The bits of the eight bytes of eight lanes in `words` (lane k's in word
// k): byte 8 s + t holds bit s of byte t of every lane, lane k in bit k.
LANES_VECTOR_TARGET inline __m512i lane_bits(__m512i words, __m512i picks, __m512i to_rows)
{
    const __m512i by_bit = _mm512_gf2p8affine_epi64_epi8(picks, words, 0);
    return _mm512_gf2p8affine_epi64_epi8(picks, _mm512_permutex2var_epi8(by_bit, to_rows, by_bit), 0);
}

// output_table in four vectors, entries 0-63 in t0 and so on.
LANES_VECTOR_TARGET void output_vectors(const ws2811_channel_t &channel, __m512i &t0, __m512i &t1, __m512i &t2,
                                        __m512i &t3)
{
    const __m512i flip = _mm512_set1_epi8(channel.invert ? static_cast<char>(0xFF) : 0);
    if (!channel.gamma) {
        uint8_t out_of[256];
        output_table(channel, out_of);
        t0 = _mm512_loadu_si512(out_of), t1 = _mm512_loadu_si512(out_of + 64);
        t2 = _mm512_loadu_si512(out_of + 128), t3 = _mm512_loadu_si512(out_of + 192);
        return;
    }
    const __m512i g0 = _mm512_loadu_si512(channel.gamma), g1 = _mm512_loadu_si512(channel.gamma + 64),
                  g2 = _mm512_loadu_si512(channel.gamma + 128), g3 = _mm512_loadu_si512(channel.gamma + 192);
    const uint32_t scale = channel.brightness + 1u;
    __m512i *parts[4] = {&t0, &t1, &t2, &t3};
    if (scale == 256) {
        t0 = _mm512_xor_si512(g0, flip), t1 = _mm512_xor_si512(g1, flip);
        t2 = _mm512_xor_si512(g2, flip), t3 = _mm512_xor_si512(g3, flip);
        return;
    }
    // The level (b x scale) >> 8 is the high half of b x (scale << 8),
    // which fits 16 bits while scale is below 256.
    const __m512i factor = _mm512_set1_epi16(static_cast<short>(scale << 8));
    const __m512i counting = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                              13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // The low bytes of two vectors of 16-bit levels make one of bytes.
    const __m512i low_bytes = _mm512_loadu_si512(lane_tables.low_bytes);
    for (int j = 0; j < 4; j++) {
        const __m512i first = _mm512_add_epi16(counting, _mm512_set1_epi16(static_cast<short>(64 * j)));
        const __m512i second = _mm512_add_epi16(first, _mm512_set1_epi16(32));
        const __m512i level =
            _mm512_permutex2var_epi8(_mm512_mulhi_epu16(first, factor), low_bytes, _mm512_mulhi_epu16(second, factor));
        const __m512i low = _mm512_permutex2var_epi8(g0, level, g1);
        const __m512i high = _mm512_permutex2var_epi8(g2, level, g3);
        *parts[j] = _mm512_xor_si512(_mm512_mask_blend_epi8(_mm512_movepi8_mask(level), low, high), flip);
    }
}

// The lane's output bytes, zeros past its `lane_bytes`, into `row`.
LANES_VECTOR_TARGET void encode_row(const ws2811_channel_t &channel, uint32_t colours, uint32_t lane_bytes, uint8_t *row,
                                    uint32_t row_bytes)
{
    __m512i t0, t1, t2, t3;
    output_vectors(channel, t0, t1, t2, t3);
    const uint8_t shifts[4] = {channel.rshift, channel.gshift, channel.bshift, channel.wshift};
    const uint32_t offsets = static_cast<uint32_t>(shifts[0] / 8 | shifts[1] / 8 << 8 | shifts[2] / 8 << 16 | shifts[3] / 8 << 24);
    const __m512i packed = _mm512_set1_epi32(static_cast<int>(offsets));
    const __m512i three[3] = {select_bytes(packed, lane_tables.three_led[0], lane_tables.three_colour[0]),
                              select_bytes(packed, lane_tables.three_led[1], lane_tables.three_colour[1]),
                              select_bytes(packed, lane_tables.three_led[2], lane_tables.three_colour[2])};
    const __m512i four = select_bytes(packed, lane_tables.four_led, lane_tables.four_colour);
    const int count = channel.count;
    for (uint32_t b = 0; 64 * b < row_bytes; b++) {
        const int64_t left = int64_t{lane_bytes} - 64 * int64_t{b};
        if (left <= 0) {
            _mm512_storeu_si512(row + 64 * b, _mm512_setzero_si512());
            continue;
        }
        // The LEDs the block takes its bytes from, read only where the
        // chain has them.
        const int first = colours == 3 ? static_cast<int>(64 * b / 3) : static_cast<int>(16 * b);
        const __m512i low = led_words(channel.leds, count, first);
        const __m512i bytes = colours == 3 ? _mm512_permutex2var_epi8(low, three[b % 3], led_words(channel.leds, count, first + 16))
                                           : _mm512_permutex2var_epi8(low, four, low);
        const __m512i a = _mm512_permutex2var_epi8(t0, bytes, t1);
        const __m512i c = _mm512_permutex2var_epi8(t2, bytes, t3);
        const __m512i out = _mm512_mask_blend_epi8(_mm512_movepi8_mask(bytes), a, c);
        _mm512_storeu_si512(row + 64 * b, _mm512_maskz_mov_epi8(mask_below(static_cast<int>(left)), out));
    }
}

// The middle thirds of `bytes` bytes of every lane from the rows: per
// eight bytes and eight lanes, the 8 x 8 bits of each lane's eight bytes
// transposed (bit s of its bytes together), the lanes brought side by
// side, and the bits transposed again (bit s of every lane together).
template <int width>
LANES_VECTOR_TARGET void transpose_rows(const uint8_t *rows, uint32_t row_bytes, uint32_t bytes, uint8_t *buffer)
{
    const __m512i picks = _mm512_set1_epi64(bit_picks);
    const __m512i to_rows = _mm512_loadu_si512(lane_tables.to_rows);
    constexpr int vectors = 3 * width / 8;  // of the buffer per eight bytes
    __m512i from[vectors];
    uint64_t middle[vectors];
    for (int v = 0; v < vectors; v++) {
        from[v] = _mm512_loadu_si512(width == 8 ? lane_tables.from8[v] : lane_tables.from16[v]);
        middle[v] = width == 8 ? lane_tables.middle8[v] : lane_tables.middle16[v];
    }
    for (uint32_t block = 0; 64 * block < bytes; block++) {
        __m512i group0[8], group1[8];
        eight_rows(rows + 64 * block, row_bytes, group0);
        if (width == 16)
            eight_rows(rows + static_cast<size_t>(8) * row_bytes + 64 * block, row_bytes, group1);
    for (uint32_t q = 8 * block; q < 8 * block + 8 && 8 * q < bytes; q++) {
        const __m512i low = lane_bits(group0[q % 8], picks, to_rows);
        const __m512i high = width == 16 ? lane_bits(group1[q % 8], picks, to_rows) : low;
        const int valid = static_cast<int>(std::min<uint32_t>(8, bytes - 8 * q));
        const int end = 3 * 8 * valid * width / 8;  // buffer bytes of this block's transfers
        uint8_t *out = buffer + static_cast<size_t>(q) * 64 * vectors;
#pragma GCC unroll 6
        for (int v = 0; v < vectors; v++) {
            const __m512i data = _mm512_permutex2var_epi8(low, from[v], high);
            _mm512_mask_storeu_epi8(out + 64 * v, middle[v] & mask_below(end - 64 * v), data);
        }
    }
    }
}

#endif

} // namespace

bool lane_path_available(lane_path path)
{
#if LANES_VECTOR_X86
    if (path == lane_path::vector)
        return vector_unit_present();
#endif
    return path != lane_path::vector;
}

uint32_t lane_frame_transfers(const lane_chains &lanes, int width)
{
    uint32_t longest = 0;
    for (int k = 0; k < width && k < bus_lanes; k++)
        if (lanes[k])
            longest = std::max(longest, colour_bytes_of(*lanes[k]));
    return longest * 8 * 3;
}

lane_encoder::lane_encoder(int width, lane_path path)
    : width_(width), vector_(path != lane_path::portable && lane_path_available(lane_path::vector))
{
}

lane_encoder::lane_layout lane_encoder::layout_of(const lane_chains &lanes) const
{
    lane_layout layout;
    for (int k = 0; k < bus_lanes; k++) {
        if (!lanes[k] || k >= width_)
            continue;
        layout.bytes[k] = colour_bytes_of(*lanes[k]);
        if (lanes[k]->invert)
            layout.inverted |= static_cast<uint16_t>(1u << k);
    }
    layout.transfers = lane_frame_transfers(lanes, width_);
    layout.written = true;
    return layout;
}

// The first third of each bit is high and the last low on every lane
// still sending (inverted lanes the other way round); a lane past its
// last bit is low throughout, the middle third included.
void lane_encoder::write_constant_thirds(const lane_layout &layout, uint8_t *buffer) const
{
    const uint32_t bits = layout.transfers / 3;
    std::array<uint32_t, bus_lanes> lane_bits{};
    for (int k = 0; k < bus_lanes; k++)
        lane_bits[k] = layout.bytes[k] * 8;
    for (uint32_t n = 0; n < bits; n++) {
        uint16_t sending = 0;
        for (int k = 0; k < bus_lanes; k++)
            if (n < lane_bits[k])
                sending |= static_cast<uint16_t>(1u << k);
        put_transfer(buffer, width_, 3 * n, sending & ~layout.inverted);
        put_transfer(buffer, width_, 3 * n + 2, sending & layout.inverted);
    }
}

// Where the portable path takes each lane's bytes from: rows of 32-bit
// words, `per_word` of whose bytes go out, in the order of their places
// in memory `byte_of`; zeros past a lane's `words`.
struct lane_encoder::lane_sources {
    std::array<const uint8_t *, bus_lanes> row{};
    std::array<uint32_t, bus_lanes> words{};
    uint32_t per_word = 4;
    std::array<uint8_t, 4> byte_of{0, 1, 2, 3};
    uint32_t shortest = ~0u;  // the fewest words of a lane with a row
};

namespace {

// Whether the lane's bytes go out as they stand in its LED words: full
// brightness, no gamma that changes a level, not inverted.
constexpr std::array<uint8_t, 256> identity = [] {
    std::array<uint8_t, 256> levels{};
    for (int v = 0; v < 256; v++)
        levels[static_cast<size_t>(v)] = static_cast<uint8_t>(v);
    return levels;
}();

bool plain_levels(const ws2811_channel_t &channel)
{
    return channel.brightness == 255 && !channel.invert &&
           (!channel.gamma || std::memcmp(channel.gamma, identity.data(), identity.size()) == 0);
}

// The chunk of 16 source bytes (four words) of every lane from word
// `first` on, zeros past a lane's words (copied into `tails` where a
// chunk holds the last of them).
template <int width>
inline void chunk_of_lanes(const lane_encoder::lane_sources &sources, uint32_t first,
                           const uint8_t *(&chunk)[bus_lanes], uint8_t (&tails)[bus_lanes][16])
{
    static const uint8_t zeros[16] = {};
    if (first + 4 <= sources.shortest) {  // whole chunks of every lane there is
        for (int k = 0; k < width; k++)
            chunk[k] = sources.row[k] ? sources.row[k] + 4 * static_cast<size_t>(first) : zeros;
        return;
    }
    for (int k = 0; k < width; k++) {
        const uint32_t have = sources.row[k] && sources.words[k] > first ? sources.words[k] - first : 0;
        if (have >= 4) {
            chunk[k] = sources.row[k] + 4 * static_cast<size_t>(first);
        } else if (have > 0) {
            std::memset(tails[k], 0, sizeof tails[k]);
            std::memcpy(tails[k], sources.row[k] + 4 * static_cast<size_t>(first), 4 * have);
            chunk[k] = tails[k];
        } else {
            chunk[k] = zeros;
        }
    }
}

#if defined(__SSE2__)

// The chunks of 16 bytes of every lane side by side, the bytes unpacked
// in pairs of lanes, then fours and eights. On 16 lanes block[p] holds
// byte p of every lane, lane k at k; on 8, block[m] bytes 2m (low half)
// and 2m + 1 (high half).
template <int width>
inline void transpose_chunk(const uint8_t *const (&chunk)[bus_lanes], __m128i (&block)[16])
{
    __m128i in[width], t[width], u[width];
    for (int k = 0; k < width; k++)
        in[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chunk[k]));
    // t[i]: lanes 2i and 2i + 1 of bytes 0-7, t[i + width / 2] of bytes 8-15.
    for (int i = 0; i < width / 2; i++) {
        t[i] = _mm_unpacklo_epi8(in[2 * i], in[2 * i + 1]);
        t[i + width / 2] = _mm_unpackhi_epi8(in[2 * i], in[2 * i + 1]);
    }
    // u[(width / 4) b + m]: lanes 4m to 4m + 3 of bytes 4b to 4b + 3.
    constexpr int fours = width / 4;
    for (int m = 0; m < fours; m++)
        for (int half = 0; half < 2; half++) {
            const __m128i a = t[width / 2 * half + 2 * m], b = t[width / 2 * half + 2 * m + 1];
            u[2 * fours * half + m] = _mm_unpacklo_epi16(a, b);
            u[2 * fours * half + fours + m] = _mm_unpackhi_epi16(a, b);
        }
    for (int b = 0; b < 4; b++) {
        if (width == 8) {
            // Lanes 0-7 of bytes 4b, 4b + 1 and of 4b + 2, 4b + 3.
            block[2 * b] = _mm_unpacklo_epi32(u[2 * b], u[2 * b + 1]);
            block[2 * b + 1] = _mm_unpackhi_epi32(u[2 * b], u[2 * b + 1]);
            continue;
        }
        // Lanes 0-7 and 8-15 of bytes 4b, 4b + 1 (low) and 4b + 2, 4b + 3 (high).
        const __m128i low0 = _mm_unpacklo_epi32(u[4 * b], u[4 * b + 1]);
        const __m128i high0 = _mm_unpackhi_epi32(u[4 * b], u[4 * b + 1]);
        const __m128i low1 = _mm_unpacklo_epi32(u[4 * b + 2], u[4 * b + 3]);
        const __m128i high1 = _mm_unpackhi_epi32(u[4 * b + 2], u[4 * b + 3]);
        block[4 * b] = _mm_unpacklo_epi64(low0, low1);
        block[4 * b + 1] = _mm_unpackhi_epi64(low0, low1);
        block[4 * b + 2] = _mm_unpacklo_epi64(high0, high1);
        block[4 * b + 3] = _mm_unpackhi_epi64(high0, high1);
    }
}

// Output byte o of the chunk, for o below `bytes`, is its source byte
// source[o]: its eight data bits, most significant first, each the middle
// transfer of its bit.
template <int width>
inline void write_chunk(const __m128i (&block)[16], const uint8_t (&source)[16], uint32_t bytes, uint8_t *buffer)
{
    if (width == 16) {
        for (uint32_t o = 0; o < bytes; o++) {
            uint8_t *out = buffer + 48 * static_cast<size_t>(o) + 2;
            __m128i v = block[source[o]];
#pragma GCC unroll 8
            for (int s = 0; s < 8; s++) {
                const auto lines = static_cast<uint16_t>(_mm_movemask_epi8(v));
                std::memcpy(out + 6 * s, &lines, 2);
                v = _mm_add_epi8(v, v);
            }
        }
        return;
    }
    for (uint32_t o = 0; o < bytes; o++) {
        uint8_t *out = buffer + 24 * static_cast<size_t>(o) + 1;
        // Source bytes 2m and 2m + 1 share block[m].
        const int shift = 8 * (source[o] & 1);
        __m128i v = block[source[o] / 2];
#pragma GCC unroll 8
        for (int s = 0; s < 8; s++) {
            out[3 * s] = static_cast<uint8_t>(_mm_movemask_epi8(v) >> shift);
            v = _mm_add_epi8(v, v);
        }
    }
}

#else

// The eight data bits of one byte of every lane, most significant first:
// transfer s carries bit 7 - s of lane k's byte in bit k. `bytes` holds
// lane k's byte at k.
template <int width>
inline void transpose_byte_of_lanes(const uint8_t *bytes, uint16_t (&bits)[8])
{
    // An 8 x 8 bit matrix per half: byte k of x is lane k's byte; after
    // the three exchanges, byte p holds bit p of every lane.
    uint64_t half[2] = {};
    std::memcpy(half, bytes, width / 8 * 8);
    for (uint64_t &x : half) {
        uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
        x ^= t ^ (t << 7);
        t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
        x ^= t ^ (t << 14);
        t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
        x ^= t ^ (t << 28);
    }
    for (int s = 0; s < 8; s++)
        bits[s] = static_cast<uint16_t>(((half[0] >> (8 * (7 - s))) & 0xFF) | ((half[1] >> (8 * (7 - s))) & 0xFF) << 8);
}

// block[p][k] is lane k's source byte p of the chunk.
using lane_block = uint8_t[16][16];

// An 8 x 8 byte matrix per eight lanes and eight bytes: word k is lane
// k's bytes; after the three exchanges word p holds byte p of each.
template <int width>
inline void transpose_chunk(const uint8_t *const (&chunk)[bus_lanes], lane_block &block)
{
    for (int group = 0; group < width / 8; group++)
        for (int half = 0; half < 2; half++) {
            uint64_t x[8];
            for (int k = 0; k < 8; k++)
                std::memcpy(&x[k], chunk[8 * group + k] + 8 * half, 8);
            for (int i = 0; i < 8; i += 2) {
                const uint64_t t = ((x[i] >> 8) ^ x[i + 1]) & 0x00FF00FF00FF00FFull;
                x[i + 1] ^= t;
                x[i] ^= t << 8;
            }
            for (int i : {0, 1, 4, 5}) {
                const uint64_t t = ((x[i] >> 16) ^ x[i + 2]) & 0x0000FFFF0000FFFFull;
                x[i + 2] ^= t;
                x[i] ^= t << 16;
            }
            for (int i = 0; i < 4; i++) {
                const uint64_t t = ((x[i] >> 32) ^ x[i + 4]) & 0x00000000FFFFFFFFull;
                x[i + 4] ^= t;
                x[i] ^= t << 32;
            }
            for (int p = 0; p < 8; p++)
                std::memcpy(&block[8 * half + p][8 * group], &x[p], 8);
        }
}

// As the vector version: output byte o from source byte source[o].
template <int width>
inline void write_chunk(const lane_block &block, const uint8_t (&source)[16], uint32_t bytes, uint8_t *buffer)
{
    for (uint32_t o = 0; o < bytes; o++) {
        uint16_t bits[8];
        transpose_byte_of_lanes<width>(block[source[o]], bits);
        for (uint32_t s = 0; s < 8; s++)
            put_transfer(buffer, width, 3 * (8 * o + s) + 1, bits[s]);
    }
}

#endif

// The middle thirds of `bytes` bytes of every lane, four source words of
// each lane at a time: their bytes side by side, then each byte that goes
// out transposed to its eight transfers.
template <int width>
void write_data_thirds(const lane_encoder::lane_sources &sources, uint32_t bytes, uint8_t *buffer)
{
    const uint32_t per_word = sources.per_word;
    const uint32_t words = (bytes + per_word - 1) / per_word;
    // Where each output byte of a chunk comes from: colour c of word w is
    // output byte per_word w + c.
    uint8_t source[16] = {};
    for (uint32_t w = 0; w < 4; w++)
        for (uint32_t c = 0; c < per_word; c++)
            source[per_word * w + c] = static_cast<uint8_t>(4 * w + sources.byte_of[c]);
    for (uint32_t first = 0; first < words; first += 4) {
        const uint8_t *chunk[bus_lanes];
        uint8_t tails[bus_lanes][16];
        chunk_of_lanes<width>(sources, first, chunk, tails);
#if defined(__SSE2__)
        __m128i block[16];
#else
        alignas(16) lane_block block;
#endif
        transpose_chunk<width>(chunk, block);
        write_chunk<width>(block, source, std::min(4 * per_word, bytes - first * per_word),
                           buffer + first * per_word * 24 * (width / 8));
    }
}

} // namespace

// Straight from the LED words where every lane sends its bytes as they
// stand and in the same order; else each lane's bytes through its table
// into a row of its own, the zeros past its end written with the layout.
lane_encoder::lane_sources lane_encoder::sources_of(const lane_chains &lanes, const lane_layout &layout)
{
    lane_sources sources;
    const ws2811_channel_t *model = nullptr;
    bool direct = std::endian::native == std::endian::little;
    for (int k = 0; k < width_ && direct; k++) {
        if (!layout.bytes[k])
            continue;
        const ws2811_channel_t &c = *lanes[k];
        const uint8_t shifts[4] = {c.rshift, c.gshift, c.bshift, c.wshift};
        const bool aligned = std::all_of(shifts, shifts + 4, [](uint8_t s) { return s % 8 == 0 && s < 32; });
        const bool alike = !model || (layout.bytes[k] / static_cast<uint32_t>(c.count) ==
                                          colour_bytes_of(*model) / static_cast<uint32_t>(model->count) &&
                                      c.rshift == model->rshift && c.gshift == model->gshift &&
                                      c.bshift == model->bshift && c.wshift == model->wshift);
        direct = aligned && alike && plain_levels(c);
        model = &c;
    }
    if (direct && model) {
        sources.per_word = colour_bytes_of(*model) / static_cast<uint32_t>(model->count);
        const uint8_t shifts[4] = {model->rshift, model->gshift, model->bshift, model->wshift};
        for (int c = 0; c < 4; c++)
            sources.byte_of[c] = static_cast<uint8_t>(shifts[c] / 8);
        for (int k = 0; k < width_; k++)
            if (layout.bytes[k]) {
                sources.row[k] = reinterpret_cast<const uint8_t *>(lanes[k]->leds);
                sources.words[k] = static_cast<uint32_t>(lanes[k]->count);
                sources.shortest = std::min(sources.shortest, sources.words[k]);
            }
        return sources;
    }
    const uint32_t row_bytes = (layout.transfers / 24 + 15) & ~15u;
    if (!(lane_rows_layout_ == layout)) {
        lane_rows_.assign(static_cast<size_t>(row_bytes) * width_, 0);
        lane_rows_layout_ = layout;
    }
    for (int k = 0; k < width_; k++) {
        if (!layout.bytes[k])
            continue;
        const ws2811_channel_t &channel = *lanes[k];
        uint8_t out_of[256];
        output_table(channel, out_of);
        const uint8_t shifts[4] = {channel.rshift, channel.gshift, channel.bshift, channel.wshift};
        const uint32_t colours = layout.bytes[k] / static_cast<uint32_t>(channel.count);
        uint8_t *out = lane_rows_.data() + static_cast<size_t>(k) * row_bytes;
        for (int i = 0; i < channel.count; i++) {
            const ws2811_led_t w = channel.leds[i];
            for (uint32_t c = 0; c < colours; c++)
                *out++ = out_of[(w >> shifts[c]) & 0xFF];
        }
        sources.row[k] = lane_rows_.data() + static_cast<size_t>(k) * row_bytes;
        sources.words[k] = row_bytes / 4;
        sources.shortest = row_bytes / 4;
    }
    return sources;
}

// Whole 64-byte blocks of each lane's bytes, then the transposition; only
// for colours at whole bytes of the LED word (as every named strip type
// has them), else false and nothing is written.
bool lane_encoder::encode_by_vector(const lane_chains &lanes, const lane_layout &layout, bool new_layout,
                                    uint8_t *buffer)
{
#if LANES_VECTOR_X86
    for (int k = 0; k < width_; k++)
        if (layout.bytes[k]) {
            const ws2811_channel_t &c = *lanes[k];
            if ((c.rshift | c.gshift | c.bshift | c.wshift) & 7)
                return false;
        }
    const uint32_t bytes = layout.transfers / 24;
    if (new_layout) {
        row_bytes_ = (bytes + 63) & ~63u;
        rows_.assign(static_cast<size_t>(row_bytes_) * static_cast<size_t>(width_), 0);
    }
    for (int k = 0; k < width_; k++)
        if (layout.bytes[k])
            encode_row(*lanes[k], layout.bytes[k] / static_cast<uint32_t>(lanes[k]->count), layout.bytes[k],
                       rows_.data() + static_cast<size_t>(k) * row_bytes_, row_bytes_);
    if (width_ == 8)
        transpose_rows<8>(rows_.data(), row_bytes_, bytes, buffer);
    else
        transpose_rows<16>(rows_.data(), row_bytes_, bytes, buffer);
    return true;
#else
    (void)lanes, (void)layout, (void)new_layout, (void)buffer;
    return false;
#endif
}

uint32_t lane_encoder::encode(const lane_chains &lanes, uint8_t *buffer)
{
    const lane_layout layout = layout_of(lanes);
    const bool new_layout = !(layout == layout_);
    if (new_layout) {
        write_constant_thirds(layout, buffer);
        layout_ = layout;
    }
    if (vector_ && (width_ == 8 || width_ == 16) && encode_by_vector(lanes, layout, new_layout || rows_.empty(), buffer))
        return layout.transfers;
    const lane_sources sources = sources_of(lanes, layout);
    if (width_ == 8)
        write_data_thirds<8>(sources, layout.transfers / 24, buffer);
    else
        write_data_thirds<16>(sources, layout.transfers / 24, buffer);
    return layout.transfers;
}
