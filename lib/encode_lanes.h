// The encoding pass of the parallel bus: every lane's colours as the
// three-transfer symbols of its data line, all lanes in the same
// transfers.
#pragma once

#include "ws2811.h"

#include <array>
#include <cstdint>
#include <vector>

constexpr int bus_lanes = 16;

// The chains on the bus: lane k drives data line k, bit k of each
// transfer; null for a data line that drives no chain.
using lane_chains = std::array<const ws2811_channel_t *, bus_lanes>;

// The ways through the encoding, with the same output: `portable` (the
// SSE2 byte transposition on x86, shifts elsewhere), `vector` (on x86 with
// AVX-512 BW, VBMI and GFNI: whole blocks of every lane at once, the bits
// transposed as 8 x 8 matrices over GF(2)); `automatic` takes the vector
// path where the processor has it.
enum class lane_path { automatic, portable, vector };

// Whether this processor has `path`; the encoder falls back to the
// portable path where it lacks it.
bool lane_path_available(lane_path path);

// Transfers a frame of `lanes` takes on a bus of `width` lines (8: lanes
// 0-7 only, 16): three per data bit of its longest lane (its count of
// LEDs, three or four colour bytes each). The bus drives every line low
// once the transfers end, which makes the reset.
uint32_t lane_frame_transfers(const lane_chains &lanes, int width);

// Encodes frames into a buffer of transfers, a byte each on an 8-bit bus
// (lanes 0-7), two on a 16-bit bus, in the order they go out. Each data
// bit of a lane is three transfers: its line high, then the data bit,
// then low; an inverted lane takes the complement of the three. Beyond a
// lane's own bits its line stays low. The first and last third of every
// bit depend only on the lanes' lengths and inversions: they are written
// when those change, and a frame otherwise writes the middle thirds only.
class lane_encoder {
public:
    explicit lane_encoder(int width, lane_path path = lane_path::automatic);

    // Encodes the frame into `buffer`, which holds at least
    // lane_frame_transfers(lanes) transfers and nothing else has written
    // since the last call; returns that number of transfers.
    uint32_t encode(const lane_chains &lanes, uint8_t *buffer);

    // The next frame writes every transfer again (the buffer was cleared).
    void forget_buffer() { layout_ = {}; }

    // The path the next frame takes.
    lane_path path() const { return vector_ ? lane_path::vector : lane_path::portable; }

private:
    struct lane_layout {
        std::array<uint32_t, bus_lanes> bytes{};  // colour bytes per lane
        uint16_t inverted = 0;
        uint32_t transfers = 0;
        bool written = false;
        bool operator==(const lane_layout &) const = default;
    };

public:
    // Where the portable path takes each lane's bytes from.
    struct lane_sources;

private:
    lane_layout layout_of(const lane_chains &lanes) const;
    void write_constant_thirds(const lane_layout &layout, uint8_t *buffer) const;
    lane_sources sources_of(const lane_chains &lanes, const lane_layout &layout);
    bool encode_by_vector(const lane_chains &lanes, const lane_layout &layout, bool new_layout, uint8_t *buffer);

    int width_;
    bool vector_;
    lane_layout layout_;
    // The portable path's, where a lane's bytes go through its table: each
    // lane's output bytes in a row of its own, zeros past its end written
    // for lane_rows_layout_.
    std::vector<uint8_t> lane_rows_;
    lane_layout lane_rows_layout_;
    // The vector path's: each lane's output bytes in a row of its own,
    // zeros past its end, rows of row_bytes_ (whole 64-byte blocks).
    std::vector<uint8_t> rows_;
    uint32_t row_bytes_ = 0;
};
