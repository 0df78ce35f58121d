// Frames of WS2811-type LEDs on the SMI's data lines, one lane per line,
// as a program that drives the SMI by hand encodes them: the tests' and
// the launcher's test program's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace emu_test {

// The SMI words of one frame of WS2811-type LEDs on `lanes` data lines
// (8 or 16, PXLDAT packing), one transfer per third of a bit: every lane
// that still has bits high, the lane's bit, every lane low; then
// `reset_transfers` low ones. lane_bytes[l] holds lane l's bytes in wire
// order; a shorter lane stays low once its bytes are sent.
inline std::vector<uint32_t> lane_words(const std::vector<std::vector<uint8_t>> &lane_bytes, int lanes,
                                        int reset_transfers, uint32_t &transfers)
{
    std::vector<uint32_t> values;
    size_t longest = 0;
    for (const auto &bytes : lane_bytes)
        longest = std::max(longest, bytes.size());
    for (size_t byte = 0; byte < longest; ++byte)
        for (int bit = 7; bit >= 0; --bit) {
            uint32_t sending = 0, ones = 0;
            for (size_t l = 0; l < lane_bytes.size(); ++l)
                if (byte < lane_bytes[l].size()) {
                    sending |= 1u << l;
                    ones |= (lane_bytes[l][byte] >> bit & 1u) << l;
                }
            values.insert(values.end(), {sending, ones, 0});
        }
    values.insert(values.end(), static_cast<size_t>(reset_transfers), 0);
    transfers = static_cast<uint32_t>(values.size());
    const int per_word = 32 / lanes;
    std::vector<uint32_t> words((values.size() + per_word - 1) / per_word, 0);
    for (size_t i = 0; i < values.size(); ++i)
        words[i / per_word] |= values[i] << (lanes * (i % per_word));
    return words;
}

// Frames for lanes of different lengths.
namespace lane_frames {

// Lanes of 3, 4 and 5 LEDs in turn.
inline int leds_of(int lane) { return 3 + lane % 3; }

// A colour of its own for every frame, lane and LED.
inline uint32_t colour(int frame, int lane, int led)
{
    return uint32_t(15 * lane + led) << 16 | uint32_t(40 * frame + led) << 8 | uint32_t(255 - 8 * lane - frame);
}

inline std::vector<std::vector<uint8_t>> frame_bytes(int frame, int lanes)
{
    std::vector<std::vector<uint8_t>> bytes(lanes);
    for (int l = 0; l < lanes; ++l)
        for (int i = 0; i < leds_of(l); ++i) {
            const uint32_t c = colour(frame, l, i);
            bytes[l].insert(bytes[l].end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
        }
    return bytes;
}

} // namespace lane_frames

} // namespace emu_test
