/*
 * Sorts incoming universe slots and DDP bytes into one colour word per data pixel, then lays those
 * words out along the physical chain. Layouts, string tables and pixel buffers sit in three
 * vectors that share the output's index. hits() yields the places that write_universe() takes,
 * while write_ddp() finds its outputs itself. Both change only the buffers; place() reads them to
 * fill a chain. A layout has to pass layout_problem() first, since its counts divide by group and
 * pixels_per_universe.
 */
#include "pixel_map.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace ws2811net {
namespace {

// The colour word's bit position of the k-th byte of a pixel: red, green,
// blue, white.
constexpr int byte_shift[4] = {16, 8, 0, 24};

// With k = 1, value 0x80 turns 0x00112233 into 0x00118033.
uint32_t with_byte(uint32_t word, int k, uint8_t value)
{
    const int shift = byte_shift[k];
    return (word & ~(0xFFu << shift)) | static_cast<uint32_t>(value) << shift;
}

} // namespace

// The order of the checks matters: group and pixels_per_universe are known to be at least 1 before
// universes() divides by them at the end.
const char *layout_problem(const output_layout &l)
{
    if (l.colours != 3 && l.colours != 4)
        return "colours must be 3 or 4";
    if (l.count < 1 || l.count > 65535)
        return "count must be 1 to 65535";
    if (l.null_pixels < 0 || l.null_pixels > l.count)
        return "null_pixels must be 0 to the count";
    if (l.group < 1 || l.group > 65535)
        return "group must be 1 to 65535";
    if (l.zigzag < 0 || l.zigzag > 65535)
        return "zigzag must be 0 (off) to 65535";
    if (l.start_slot < 1 || l.start_slot > 512)
        return "start_slot must be 1 to 512";
    if (l.pixels_per_universe < 1 || l.start_slot - 1 + l.pixels_per_universe * l.colours > 512)
        return "the pixels of one universe do not fit from start_slot to slot 512";
    if (l.universe < 1 || l.universe - 1 + l.universes() > 63999)
        return "universes must lie within 1 to 63999";
    return nullptr;
}

string_map::string_map(const output_layout &l)
    : null_pixels_(l.null_pixels), length_(std::max(l.count - l.null_pixels, 0))
{
    std::vector<uint32_t> pixel_of(static_cast<size_t>(length_));
    for (int i = 0; i < length_; i++) {
        int q = l.reverse ? length_ - 1 - i : i;
        // Reversing comes first, so runs are counted along the chain either way. With Z = 4 and L
        // = 10, LED 5 falls in the run starting at 4 and moves to 4 + (3 - 1) = 6.
        if (l.zigzag && (q / l.zigzag) % 2 == 1) {
            const int start = q - q % l.zigzag;
            // The last run may be short: with Z = 4 and L = 6, LED 4 goes to 4 + (2 - 1) = 5. A
            // full run's length would send it to 7, past the table.
            const int run = std::min(l.zigzag, length_ - start);
            q = start + (run - 1 - (q - start));
        }
        pixel_of[static_cast<size_t>(q)] = static_cast<uint32_t>(i / l.group);
    }
    // Grouped LEDs repeat pixels, so the table is kept as it is. Just one of runs_ and pixel_of_
    // is ever filled, and place() can walk both.
    if (l.group > 1) {
        pixel_of_ = std::move(pixel_of);
        return;
    }
    for (uint32_t q = 0; q < pixel_of.size();) {
        // The second entry settles the direction. The table 0 1 2 3 5 4 gives a forward run of 4
        // from pixel 0 and a backward run of 2 from pixel 5.
        const bool backwards = q + 1 < pixel_of.size() && pixel_of[q + 1] + 1 == pixel_of[q];
        uint32_t n = 1;
        while (q + n < pixel_of.size() && pixel_of[q + n] == (backwards ? pixel_of[q] - n : pixel_of[q] + n))
            n++;
        runs_.push_back({q, pixel_of[q], n, backwards});
        q += n;
    }
}

namespace {

// n words from `from` down, into `to` up: four at a time in a vector
// turned round.
void copy_backwards(const uint32_t *from, uint32_t n, uint32_t *to)
{
    using words = uint32_t __attribute__((vector_size(16)));
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        words v;
        std::memcpy(&v, from - j - 3, sizeof v);
        v = __builtin_shufflevector(v, v, 3, 2, 1, 0);
        std::memcpy(to + j, &v, sizeof v);
    }
    for (; j < n; j++)
        to[j] = from[-static_cast<ptrdiff_t>(j)];
}

} // namespace

// data needs data_pixels() words and chain needs count. They must not overlap, as data is still
// read while chain is written.
void string_map::place(const uint32_t *data, uint32_t *chain) const
{
    std::fill(chain, chain + null_pixels_, 0);
    uint32_t *string = chain + null_pixels_;
    for (const run &r : runs_) {
        if (r.backwards)
            copy_backwards(data + r.from, r.length, string + r.at);
        else
            std::copy(data + r.from, data + r.from + r.length, string + r.at);
    }
    for (size_t q = 0; q < pixel_of_.size(); q++)
        string[q] = data[pixel_of_[q]];
}

void place_on_chain(const output_layout &l, const uint32_t *data, uint32_t *chain)
{
    string_map(l).place(data, chain);
}

pixel_map::pixel_map(std::vector<output_layout> outputs) : layouts_(std::move(outputs))
{
    for (const auto &l : layouts_) {
        strings_.emplace_back(l);
        pixels_.emplace_back(static_cast<size_t>(l.data_pixels()), 0);
    }
}

int pixel_map::hits(uint16_t universe, universe_hit (&out)[2]) const
{
    int n = 0;
    for (size_t o = 0; o < layouts_.size() && n < 2; o++) {
        // Signed, so a universe below the output's first gives a negative index and no hit.
        const int index = universe - layouts_[o].universe;
        if (index >= 0 && index < layouts_[o].universes())
            out[n++] = {static_cast<int>(o), index};
    }
    return n;
}

void pixel_map::write_universe(const universe_hit &hit, bytes slots)
{
    const output_layout &l = layouts_[hit.output];
    std::vector<uint32_t> &leds = pixels_[hit.output];
    const int first = hit.index * l.pixels_per_universe;
    // The last universe may be part full: 400 data pixels at 170 each leave 60 for index 2.
    const int in_universe = std::min(l.pixels_per_universe, l.data_pixels() - first);
    const size_t from = static_cast<size_t>(l.start_slot - 1);
    // Only whole pixels count: 100 slots from slot 1 reach 33 three-colour pixels. The size is
    // tested first because the unsigned subtraction would wrap.
    const int reached = slots.size() <= from ? 0 : static_cast<int>((slots.size() - from) / l.colours);
    const int n = std::min(in_universe, reached);
    const uint8_t *s = slots.data() + from;
    if (l.colours == 3) {
        for (int i = 0; i < n; i++, s += 3)
            leds[first + i] = static_cast<uint32_t>(s[0]) << 16 | s[1] << 8 | s[2];
    } else {
        for (int i = 0; i < n; i++, s += 4)
            leds[first + i] = static_cast<uint32_t>(s[3]) << 24 | s[0] << 16 | s[1] << 8 | s[2];
    }
}

unsigned pixel_map::write_ddp(uint32_t offset, bytes data, int pixel_bytes)
{
    unsigned touched = 0;
    // In 64 bits, so that an offset near the top of 32 bits does not wrap.
    const uint64_t begin = offset, end = begin + data.size();
    for (size_t o = 0; o < layouts_.size(); o++) {
        const output_layout &l = layouts_[o];
        const uint64_t out_begin = l.ddp_offset;
        const uint64_t out_end = out_begin + static_cast<uint64_t>(l.data_pixels()) * pixel_bytes;
        const uint64_t from = std::max(begin, out_begin), to = std::min(end, out_end);
        if (from >= to)
            continue;
        touched |= 1u << o;
        std::vector<uint32_t> &leds = pixels_[o];
        const uint64_t at = from - out_begin;
        size_t led = static_cast<size_t>(at / pixel_bytes);
        // Five bytes from offset 4, at 3 bytes a pixel, start in pixel 1 at k = 1. The whole-pixel
        // loop is then skipped and the byte loop carries them all.
        int k = static_cast<int>(at % pixel_bytes);
        const uint8_t *d = data.data() + (from - begin), *d_end = data.data() + (to - begin);
        // Whole pixels at once; bytes of pixels cut by the packet's ends one by one.
        for (; k == 0 && d_end - d >= pixel_bytes; d += pixel_bytes, led++) {
            // Three-byte data has no white, so an RGBW output keeps the white it had.
            const uint32_t white = l.colours == 4 && pixel_bytes == 4 ? static_cast<uint32_t>(d[3]) << 24
                                                                      : leds[led] & 0xFF000000u;
            leds[led] = white | static_cast<uint32_t>(d[0]) << 16 | d[1] << 8 | d[2];
        }
        for (; d < d_end; d++) {
            if (k < l.colours) // not the white of RGBW data on a three-colour output
                leds[led] = with_byte(leds[led], k, *d);
            if (++k == pixel_bytes) {
                k = 0;
                led++;
            }
        }
    }
    return touched;
}

void pixel_map::blank(size_t output)
{
    std::fill(pixels_[output].begin(), pixels_[output].end(), 0);
}

void pixel_map::set_pixels(size_t output, const std::vector<uint32_t> &colours)
{
    std::vector<uint32_t> &leds = pixels_[output];
    const size_t n = std::min(leds.size(), colours.size());
    std::copy(colours.begin(), colours.begin() + static_cast<long>(n), leds.begin());
    std::fill(leds.begin() + static_cast<long>(n), leds.end(), 0);
}

} // namespace ws2811net
