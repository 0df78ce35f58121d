// Writes sequence files of every layout the reader takes, from the file
// format's description, so that tests need no show program: version 1, or
// version 2 raw, zstd or zlib in blocks (a block may be several zstd
// frames), with sparse ranges and variable headers of any code.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fseq_writer {

struct variable_header {
    std::string code; // two letters
    std::string data;
};

// Only a version 2 file records compression, frames_per_block and ranges in its header; step_ms is
// stored in a single byte, so it must not exceed 255.
struct layout {
    int major = 2, minor = 2;
    int compression = 0;      // 0 none, 1 zstd, 2 zlib
    // Must not be 0 when compression is on: write() steps through the frames by this amount.
    uint32_t frames_per_block = 4;
    int zstd_frames_per_block = 1;
    int step_ms = 25;
    std::vector<std::pair<uint32_t, uint32_t>> ranges; // sparse: first channel, count
    std::vector<variable_header> variables{{"sp", "fseq_writer"}};
};

// The channel value every test expects of frame k, channel c (stored
// channel index, before sparse ranges are placed).
inline uint8_t value(uint32_t frame, uint32_t channel)
{
    // The cast keeps the sum modulo 256: frame 10, channel 0 gives 311, stored as 55.
    return static_cast<uint8_t>(frame * 31 + channel * 7 + 1);
}

// Low byte first, and bits above 16 are dropped, which lets put24 and put32 pass their whole
// value. The vector must already reach past the bytes written.
inline void put16(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
inline void put24(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    put16(v, at, x);
    v[at + 2] = static_cast<uint8_t>(x >> 16);
}
inline void put32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    put16(v, at, x);
    put16(v, at + 2, x >> 16);
}

// Method 2 gives one zlib stream, and any other method gives zstd. zstd_frames must be at least 1
// for zstd and has no effect on zlib.
inline std::vector<uint8_t> compress(int method, const uint8_t *data, size_t size, int zstd_frames)
{
    std::vector<uint8_t> out;
    if (method == 2) {
        // length goes in as the buffer's capacity and comes back as the compressed size, so the
        // second resize trims the unused tail.
        uLongf length = compressBound(static_cast<uLong>(size));
        out.resize(length);
        compress2(out.data(), &length, data, static_cast<uLong>(size), 6);
        out.resize(length);
        return out;
    }
    // Rounding up makes zstd_frames the upper limit, not a promise: 10 bytes in 4 frames split as
    // 3, 3, 3, 1, but 5 bytes split as 2, 2, 1. Empty input never enters the loop and gives no
    // bytes.
    const size_t part = (size + static_cast<size_t>(zstd_frames) - 1) / static_cast<size_t>(zstd_frames);
    for (size_t at = 0; at < size; at += part) {
        const size_t n = std::min(part, size - at);
        std::vector<uint8_t> frame(ZSTD_compressBound(n));
        frame.resize(ZSTD_compress(frame.data(), frame.size(), data + at, n, 3));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// The file's bytes; frames of `channels` stored channels each, every
// value from value().
inline std::vector<uint8_t> write(const layout &l, uint32_t channels, uint32_t frames)
{
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint32_t> firsts;
    std::vector<uint8_t> raw;
    auto frame_bytes = [&](uint32_t k) {
        for (uint32_t c = 0; c < channels; c++)
            raw.push_back(value(k, c));
    };
    if (l.compression == 0) {
        for (uint32_t k = 0; k < frames; k++)
            frame_bytes(k);
    } else {
        // The last block takes what is left: 10 frames at 4 per block start at 0, 4 and 8 and hold
        // 4, 4 and 2.
        for (uint32_t first = 0; first < frames; first += l.frames_per_block) {
            raw.clear();
            for (uint32_t k = first; k < std::min(frames, first + l.frames_per_block); k++)
                frame_bytes(k);
            blocks.push_back(compress(l.compression, raw.data(), raw.size(), l.zstd_frames_per_block));
            firsts.push_back(first);
        }
    }
    // Where the variable headers begin. Three blocks and two ranges give 32 + 24 + 12 = 68. The
    // blocks are compressed before this point because their number sizes the header.
    const size_t fixed = l.major == 1 ? 28 : 32 + 8 * blocks.size() + 6 * l.ranges.size();
    size_t variables = 0;
    for (const auto &v : l.variables)
        variables += 4 + v.data.size() + 1;
    // Rounded up to a multiple of 4, with zeros as padding: 32 fixed bytes and a 10-byte variable
    // header end at 42, so data starts at 44. The offset is stored in 16 bits and must stay below
    // 65536.
    const size_t data_offset = (fixed + variables + 3) / 4 * 4;
    std::vector<uint8_t> f(data_offset);
    f[0] = 'P', f[1] = 'S', f[2] = 'E', f[3] = 'Q';
    put16(f, 4, static_cast<uint32_t>(data_offset));
    f[6] = static_cast<uint8_t>(l.minor);
    f[7] = static_cast<uint8_t>(l.major);
    put16(f, 8, static_cast<uint32_t>(fixed));
    put32(f, 10, channels);
    put32(f, 14, frames);
    f[18] = static_cast<uint8_t>(l.step_ms);
    if (l.major == 1) {
        put16(f, 20, 1);
        put16(f, 22, static_cast<uint32_t>(channels));
    } else {
        // The block count has 12 bits: the upper four share this byte with the compression type,
        // the lower eight follow. With zstd, 300 blocks (0x12C) give 0x11, then 0x2C.
        f[20] = static_cast<uint8_t>(l.compression | (blocks.size() >> 8) << 4);
        f[21] = static_cast<uint8_t>(blocks.size());
        f[22] = static_cast<uint8_t>(l.ranges.size());
        put32(f, 24, 0x12345678);
        for (size_t b = 0; b < blocks.size(); b++) {
            // An entry holds the first frame and compressed size but no file position, so the
            // blocks must be appended below in this same order.
            put32(f, 32 + 8 * b, firsts[b]);
            put32(f, 32 + 8 * b + 4, static_cast<uint32_t>(blocks[b].size()));
        }
        for (size_t r = 0; r < l.ranges.size(); r++) {
            put24(f, 32 + 8 * blocks.size() + 6 * r, l.ranges[r].first);
            put24(f, 32 + 8 * blocks.size() + 6 * r + 3, l.ranges[r].second);
        }
    }
    size_t at = fixed;
    for (const auto &v : l.variables) {
        // The length counts its own four header bytes and a closing zero, which is already in the
        // zero-filled buffer: 11 characters of data give 16.
        put16(f, at, static_cast<uint32_t>(4 + v.data.size() + 1));
        f[at + 2] = static_cast<uint8_t>(v.code[0]);
        f[at + 3] = static_cast<uint8_t>(v.code[1]);
        std::copy(v.data.begin(), v.data.end(), f.begin() + static_cast<long>(at + 4));
        at += 4 + v.data.size() + 1;
    }
    // After compression raw still holds the last block's plain bytes, so it is appended only for
    // uncompressed files.
    if (l.compression == 0)
        f.insert(f.end(), raw.begin(), raw.end());
    for (const auto &b : blocks)
        f.insert(f.end(), b.begin(), b.end());
    return f;
}

inline bool save(const std::string &path, const std::vector<uint8_t> &data)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first so that the file is closed even after a short write; it also flushes, so
    // its failure counts as a failed save.
    return std::fclose(f) == 0 && ok;
}

} // namespace fseq_writer
