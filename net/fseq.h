// Sequence files (.fseq) as show programs write them: version 1 (raw
// frames) and version 2 (raw, or in blocks compressed with zstd or zlib,
// optionally of sparse channel ranges). Pure: the caller reads the bytes;
// the parser checks the header and its tables against the file's size,
// the decoder each block against the frames it must hold. A refusal is
// one line saying what is wrong.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ws2811net {

enum class fseq_compression : uint8_t { none = 0, zstd = 1, zlib = 2 };
const char *compression_name(fseq_compression c);

// The first bytes of every version: enough to learn how long the header is.
constexpr size_t fseq_prefix_size = 20;
// The largest header (everything before the channel data) and the largest
// block decompressed, so that a file cannot make the reader hold more.
constexpr size_t fseq_max_header = 65535;
// A block holds at least a frame, so the two bounds go together: a
// frame of the most channels is a block of the most bytes.
constexpr uint32_t fseq_max_channels = 1u << 24; // a frame may span, sparse ranges included
constexpr uint64_t fseq_max_block_bytes = fseq_max_channels;

struct fseq_block {
    uint32_t first_frame;
    uint32_t frames;
    uint64_t offset; // in the file
    uint32_t length; // stored bytes
};

struct fseq_range {
    uint32_t first; // channel, 0-based
    uint32_t count;
};

struct fseq_header {
    int major = 0, minor = 0;
    uint32_t data_offset = 0;
    uint32_t channels = 0; // stored per frame
    uint32_t frames = 0;
    uint32_t step_ms = 0;
    fseq_compression compression = fseq_compression::none;
    std::vector<fseq_block> blocks; // empty when uncompressed
    std::vector<fseq_range> ranges; // empty: a frame is channels 0 to channels - 1
    std::string media;              // the "mf" variable header, if any

    // Channels from 0 to the last one a frame holds.
    uint32_t span() const;
};

// Reads the length of the header (the channel data's offset) from the
// first fseq_prefix_size bytes, or says why the file is no sequence.
std::variant<uint32_t, std::string> fseq_header_length(bytes prefix);

// Parses the header (the file's bytes up to the data offset) of a file of
// `file_size` bytes.
std::variant<fseq_header, std::string> parse_fseq_header(bytes head, uint64_t file_size);

// Decompresses block `index` from its stored bytes into `raw`, which gets
// exactly the block's frames; the refusal when the stream is bad or holds
// another number of bytes.
std::optional<std::string> decode_fseq_block(const fseq_header &h, size_t index, bytes stored,
                                             std::vector<uint8_t> &raw);

// Writes channels 0 to `out.size()` - 1 of a frame from its stored bytes
// (h.channels of them): in place for a dense file, range by range for a
// sparse one, channels outside every range 0.
void expand_fseq_frame(const fseq_header &h, bytes stored, std::span<uint8_t> out);

} // namespace ws2811net
