/*
 * Turns the bytes of a sequence file into channel values in stages. fseq_header_length looks at
 * the prefix and tells how many bytes the header takes; parse_fseq_header takes those bytes,
 * checks them and builds the fseq_header; decode_fseq_block and expand_fseq_frame then work from
 * that header. Limits are enforced while parsing because later buffer sizes and offsets are
 * computed straight from its fields. The internal helpers return an empty optional for success and
 * otherwise the reason, which goes back to the caller as text.
 */
#include "fseq.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

namespace ws2811net {
namespace {

// Sizes in bytes: the fixed header of version 1 and of version 2, an entry of the block table, an
// entry of the range table, and the length and code that open a variable header.
constexpr size_t v1_fixed = 28;
constexpr size_t v2_fixed = 32;
constexpr size_t block_entry = 8;
constexpr size_t range_entry = 6;
constexpr size_t variable_head = 4;

uint32_t le24(bytes p, size_t at)
{
    return static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
           static_cast<uint32_t>(p[at + 2]) << 16;
}

std::string number(uint64_t n)
{
    return std::to_string(n);
}

// The variable headers from `at` to the data: a u16 length (its head
// included) and a two-letter code each; zero bytes after the last one pad
// the header out.
std::optional<std::string> read_variable_headers(bytes head, size_t at, fseq_header &h)
{
    while (at + variable_head <= head.size()) {
        const size_t length = le16(head, at);
        if (length == 0)
            break;
        // A length under 4 could not cover its own head, and subtracting variable_head from it
        // below would wrap.
        if (length < variable_head || at + length > head.size())
            return "variable header at byte " + number(at) + " runs past the channel data";
        if (head[at + 2] == 'm' && head[at + 3] == 'f') {
            const auto *text = reinterpret_cast<const char *>(head.data() + at + variable_head);
            // strnlen stops at a NUL or at the header's end, so the text need not be terminated. A
            // second "mf" header replaces the first.
            h.media.assign(text, strnlen(text, length - variable_head));
        }
        at += length;
    }
    return std::nullopt;
}

// Fills compression, ranges and blocks, and sets tables_end to the first byte after both tables. h
// must already hold data_offset, channels and frames, since the checks compare against them. Bytes
// 20 to 22 can be read at once because fseq_header_length refuses a version 2 data offset below
// 32.
std::optional<std::string> read_v2_tables(bytes head, uint64_t file_size, fseq_header &h, size_t &tables_end)
{
    const uint8_t packed = head[20];
    const unsigned code = packed & 0x0F;
    if (code > 2)
        return "unknown compression " + number(code);
    h.compression = static_cast<fseq_compression>(code);
    // The block count has 12 bits: the high half of byte 20 goes above byte 21. Bytes 0x11 and
    // 0x04 give compression 1 and 1 << 8 | 4 = 260 entries.
    const size_t entries = static_cast<size_t>(packed >> 4) << 8 | head[21];
    const size_t range_count = head[22];
    // Block entries come first, ranges after them: 2 blocks and 1 range end at 32 + 16 + 6 = 54.
    tables_end = v2_fixed + entries * block_entry + range_count * range_entry;
    if (tables_end > head.size())
        return "the block and range tables run past the channel data";
    uint64_t sum = 0;
    for (size_t i = 0; i < range_count; i++) {
        const size_t at = v2_fixed + entries * block_entry + i * range_entry;
        const fseq_range r{le24(head, at), le24(head, at + 3)};
        if (static_cast<uint64_t>(r.first) + r.count > fseq_max_channels)
            return "sparse range " + number(i) + " reaches beyond channel " + number(fseq_max_channels);
        sum += r.count;
        h.ranges.push_back(r);
    }
    // A stored frame is its ranges' channels packed back to back, so the counts must add up to the
    // stored frame size.
    if (range_count > 0 && sum != h.channels)
        return "the sparse ranges hold " + number(sum) + " channels, the frames " + number(h.channels);
    if (h.compression == fseq_compression::none)
        return std::nullopt; // raw frames; a table, if any, says nothing
    // The table holds no offsets. Stored blocks follow one another from data_offset, so each
    // offset is the sum of the lengths before it.
    uint64_t offset = h.data_offset;
    for (size_t i = 0; i < entries; i++) {
        const uint32_t first = le32(head, v2_fixed + i * block_entry);
        const uint32_t length = le32(head, v2_fixed + i * block_entry + 4);
        // An unused entry gets no place in h.blocks, so block numbers count the used entries only.
        if (length == 0)
            continue;
        const std::string name = "block " + number(h.blocks.size());
        // The first block must start at frame 0 and each later one after its predecessor. That
        // leaves no frame without a block and no block without a frame.
        if (h.blocks.empty() ? first != 0 : first <= h.blocks.back().first_frame)
            return name + " starts at frame " + number(first) + ", out of order";
        if (first >= h.frames)
            return name + " starts at frame " + number(first) + " of " + number(h.frames);
        // Compression leaves a block larger only by its frames' heads.
        if (length > 2 * fseq_max_block_bytes)
            return name + " is stored in " + number(length) + " bytes, more than a block may hold";
        if (offset + length > file_size)
            return name + " ends at byte " + number(offset + length) + ", past the end of the file (" +
                   number(file_size) + " bytes)";
        // Frame counts are derived too: a block is entered as if it ran to the last frame and is
        // cut when the next one is known. With 100 frames and blocks at 0 and 40, the first goes
        // in with 100 and is cut to 40, the second keeps 60.
        if (!h.blocks.empty())
            h.blocks.back().frames = first - h.blocks.back().first_frame;
        h.blocks.push_back({first, h.frames - first, offset, length});
        offset += length;
    }
    if (h.blocks.empty())
        return "compressed, but no block is listed";
    // This waits until the loop is done because a block's frame count is final only once its
    // successor is known. decode_fseq_block sizes its buffer by the same product.
    for (size_t i = 0; i < h.blocks.size(); i++)
        if (static_cast<uint64_t>(h.blocks[i].frames) * h.channels > fseq_max_block_bytes)
            return "block " + number(i) + " would hold more than " + number(fseq_max_block_bytes) + " bytes";
    return std::nullopt;
}

// Inflates the whole block in one call. The caller has sized raw to the bytes expected, and
// success needs all three: the stream ended, raw is full and no input is left over.
std::optional<std::string> inflate_zlib(bytes stored, std::vector<uint8_t> &raw)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return "zlib cannot start";
    z.next_in = const_cast<Bytef *>(stored.data());
    z.avail_in = static_cast<uInt>(stored.size());
    z.next_out = raw.data();
    z.avail_out = static_cast<uInt>(raw.size());
    const int r = inflate(&z, Z_FINISH);
    const size_t made = raw.size() - z.avail_out;
    const size_t left = z.avail_in;
    inflateEnd(&z);
    if (r == Z_STREAM_END && made == raw.size() && left == 0)
        return std::nullopt;
    if (r == Z_STREAM_END && left > 0)
        return "bytes after its zlib stream";
    if (r == Z_STREAM_END)
        return "holds " + number(made) + " bytes, its frames " + number(raw.size());
    // No output room left means the stream outgrew its frames. The same code with room to spare
    // means the input ran out early, which falls through to the last message.
    if (r == Z_BUF_ERROR && z.avail_out == 0)
        return "holds more than its frames' " + number(raw.size()) + " bytes";
    return std::string("a bad zlib stream") + (z.msg ? std::string(" (") + z.msg + ")" : "");
}

std::optional<std::string> decompress_zstd(bytes stored, std::vector<uint8_t> &raw)
{
    // One frame or several, one after another.
    ZSTD_DCtx *context = ZSTD_createDCtx();
    if (!context)
        return "zstd cannot start";
    const size_t made = ZSTD_decompressDCtx(context, raw.data(), raw.size(), stored.data(), stored.size());
    ZSTD_freeDCtx(context);
    if (ZSTD_isError(made)) {
        // Too little room gets its own message, apart from a damaged stream. A result that is too
        // short is no zstd error and is caught by the size comparison below.
        if (ZSTD_getErrorCode(made) == ZSTD_error_dstSize_tooSmall)
            return "holds more than its frames' " + number(raw.size()) + " bytes";
        return std::string("a bad zstd stream (") + ZSTD_getErrorName(made) + ")";
    }
    if (made != raw.size())
        return "holds " + number(made) + " bytes, its frames " + number(raw.size());
    return std::nullopt;
}

} // namespace

const char *compression_name(fseq_compression c)
{
    switch (c) {
    case fseq_compression::none: return "none";
    case fseq_compression::zstd: return "zstd";
    case fseq_compression::zlib: return "zlib";
    }
    return "unknown";
}

uint32_t fseq_header::span() const
{
    if (ranges.empty())
        return channels;
    // Ranges may come in any order, so the largest end counts, not the last one: {100, 50} and {0,
    // 10} give 150.
    uint32_t end = 0;
    for (const auto &r : ranges)
        end = std::max(end, r.first + r.count);
    return end;
}

std::variant<uint32_t, std::string> fseq_header_length(bytes prefix)
{
    if (prefix.size() < fseq_prefix_size)
        return std::string("shorter than a sequence file's header");
    if (std::memcmp(prefix.data(), "PSEQ", 4) != 0)
        return std::string("not a sequence file (no PSEQ)");
    const uint8_t major = prefix[7];
    if (major != 1 && major != 2)
        return "version " + number(major) + " is not read";
    // A 16-bit field, so the header cannot exceed fseq_max_header.
    const uint32_t offset = le16(prefix, 4);
    if (offset < (major == 1 ? v1_fixed : v2_fixed))
        return "the channel data starts at byte " + number(offset) + ", inside the header";
    return offset;
}

std::variant<fseq_header, std::string> parse_fseq_header(bytes head, uint64_t file_size)
{
    const auto length = fseq_header_length(head);
    if (const auto *why = std::get_if<std::string>(&length))
        return *why;
    fseq_header h;
    h.data_offset = std::get<uint32_t>(length);
    if (head.size() < h.data_offset || file_size < h.data_offset)
        return "truncated in its header (" + number(std::min<uint64_t>(head.size(), file_size)) + " of " +
               number(h.data_offset) + " bytes)";
    // Bytes past the data offset are cut off, so that no table or variable header can be read out
    // of channel data.
    head = head.first(h.data_offset);
    h.major = head[7];
    h.minor = head[6];
    h.channels = le32(head, 10);
    h.frames = le32(head, 14);
    h.step_ms = head[18];
    // These counts are checked before read_v2_tables runs, which multiplies by channels and
    // measures blocks against frames.
    if (h.channels == 0)
        return std::string("no channels");
    if (h.channels > fseq_max_channels)
        return number(h.channels) + " channels, more than " + number(fseq_max_channels);
    if (h.frames == 0)
        return std::string("no frames");
    if (h.step_ms == 0)
        return std::string("a step time of 0 ms");
    size_t tables_end = v1_fixed;
    if (h.major == 2)
        if (auto why = read_v2_tables(head, file_size, h, tables_end))
            return *why;
    // Zero means no position is given, and the variable headers are then looked for right after
    // the tables. A position at or past the header's end yields none, as the reading loop does not
    // start.
    const size_t variable_at = le16(head, 8);
    if (variable_at != 0 && variable_at < tables_end)
        return "the variable headers start at byte " + number(variable_at) + ", inside the fixed header";
    if (auto why = read_variable_headers(head, variable_at ? variable_at : tables_end, h))
        return *why;
    // Only raw frames need this; compressed blocks were each held against the file size already.
    // With at most 2^24 channels and a 32-bit frame count the product stays below 2^56.
    if (h.compression == fseq_compression::none) {
        const uint64_t needed = h.data_offset + static_cast<uint64_t>(h.frames) * h.channels;
        if (file_size < needed)
            return "truncated: " + number(h.frames) + " frames of " + number(h.channels) + " channels need " +
                   number(needed) + " bytes, the file has " + number(file_size);
    }
    return h;
}

std::optional<std::string> decode_fseq_block(const fseq_header &h, size_t index, bytes stored,
                                             std::vector<uint8_t> &raw)
{
    // at() throws std::out_of_range for an index past the list, and so for any index of an
    // uncompressed file, whose list is empty.
    const fseq_block &b = h.blocks.at(index);
    raw.resize(static_cast<size_t>(b.frames) * h.channels);
    std::optional<std::string> why = h.compression == fseq_compression::zstd ? decompress_zstd(stored, raw)
                                                                             : inflate_zlib(stored, raw);
    if (why)
        return "block " + number(index) + " (frames " + number(b.first_frame) + " to " +
               number(b.first_frame + b.frames - 1) + "): " + *why;
    return std::nullopt;
}

void expand_fseq_frame(const fseq_header &h, bytes stored, std::span<uint8_t> out)
{
    if (h.ranges.empty()) {
        const size_t n = std::min(out.size(), stored.size());
        std::copy_n(stored.begin(), n, out.begin());
        std::fill(out.begin() + static_cast<long>(n), out.end(), 0);
        return;
    }
    // Cleared first, since the ranges may leave gaps; where ranges overlap, the later one wins.
    std::fill(out.begin(), out.end(), 0);
    size_t from = 0;
    for (const auto &r : h.ranges) {
        if (r.first < out.size()) {
            const size_t n = std::min<size_t>(r.count, out.size() - r.first);
            std::copy_n(stored.begin() + static_cast<long>(from), std::min(n, stored.size() - from),
                        out.begin() + r.first);
        }
        // Advances by the full count even when the range was clipped or lies outside out, or the
        // next range would read the wrong bytes. With ranges {10, 3} and {0, 2} and 12 channels
        // out, the first copies 2 bytes, yet the second starts at stored byte 3.
        from += r.count;
        // Stopping here also keeps stored.size() - from from wrapping in the next round.
        if (from >= stored.size())
            break;
    }
}

} // namespace ws2811net
