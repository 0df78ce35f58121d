// Sequence files of every layout, written by the tests' own writer, read
// back frame by frame; broken files refused with one line that names the
// file and the fault.
#include "fseq.h"
#include "fseq_writer.h"
#include "sequence_file.h"
#include "temp_file.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ws2811net;

namespace {

// Builds sequence files in memory with fseq_writer, saves them to temporary files and reads them
// through sequence_file. Opening yields either the file or a one-line reason: open_ok records a
// test failure and returns null on a reason, so callers assert its result, while refusal_of hands
// the reason back. One table of sound layouts and one of single damages drive the two main tests.
// Expected bytes come from fseq_writer::value for a frame and channel, so no sample files are
// needed.
std::unique_ptr<sequence_file> open_ok(const std::string &path)
{
    auto opened = sequence_file::open(path);
    if (auto *why = std::get_if<std::string>(&opened)) {
        ADD_FAILURE() << *why;
        return nullptr;
    }
    return std::get<std::unique_ptr<sequence_file>>(std::move(opened));
}

std::string refusal_of(const std::string &path)
{
    auto opened = sequence_file::open(path);
    if (auto *why = std::get_if<std::string>(&opened))
        return *why;
    auto &file = *std::get<std::unique_ptr<sequence_file>>(opened);
    // Opening does not have to find each fault, so a file that opens is also verified. An empty
    // result means that both accepted it.
    if (auto why = file.verify())
        return *why;
    return "";
}

struct variant_row {
    const char *name;
    fseq_writer::layout layout;
    // Channels stored per frame; for a sparse layout this must be the sum of its range lengths, as
    // 6 + 9 = 15.
    uint32_t channels, frames;
};

std::vector<variant_row> every_variant()
{
    using fseq_writer::layout;
    layout v1;
    v1.major = 1, v1.minor = 0, v1.step_ms = 50;
    layout raw;
    layout zstd;
    zstd.compression = 1;
    layout zstd_frames = zstd;
    zstd_frames.zstd_frames_per_block = 3;
    layout zlib;
    // 20 frames in blocks of 7 leave a last block of 6, so a short block is read too.
    zlib.compression = 2, zlib.frames_per_block = 7;
    layout sparse = zstd;
    // Each pair is a first channel and a count: channels 10 to 15 and 600 to 608.
    sparse.ranges = {{10, 6}, {600, 9}};
    layout odd_headers = zlib;
    // Headers with codes other than mf, one of them 300 bytes long, must not disturb the reading
    // of the frames.
    odd_headers.variables = {{"mf", "show.mp3"}, {"zz", std::string(300, 'x')}, {"sp", "somebody's program"}};
    layout one_block = zstd;
    // More than the row's 40 frames, so the whole sequence lands in a single block.
    one_block.frames_per_block = 1000;
    return {{"v1", v1, 30, 11},
            {"v2 raw", raw, 45, 9},
            {"v2 zstd, several blocks", zstd, 48, 19},
            {"v2 zstd, frames in a block", zstd_frames, 300, 10},
            {"v2 zlib", zlib, 33, 20},
            {"v2 sparse", sparse, 15, 12},
            {"v2 unknown variable headers", odd_headers, 12, 8},
            {"v2 one block", one_block, 9, 40}};
}

TEST(SequenceFile, every_variant_reads_frame_by_frame)
{
    for (const auto &row : every_variant()) {
        SCOPED_TRACE(row.name);
        temp_file f("fseq", ".fseq");
        ASSERT_TRUE(fseq_writer::save(f, fseq_writer::write(row.layout, row.channels, row.frames)));
        auto file = open_ok(f);
        ASSERT_TRUE(file);
        const fseq_header &h = file->header();
        EXPECT_EQ(h.channels, row.channels);
        EXPECT_EQ(h.frames, row.frames);
        EXPECT_EQ(h.step_ms, static_cast<uint32_t>(row.layout.step_ms));
        EXPECT_EQ(static_cast<int>(h.compression), row.layout.compression);
        EXPECT_EQ(file->verify(), std::nullopt);
        std::vector<uint8_t> full(h.span());
        // Forwards with the block ahead made ready, then a jump back.
        for (uint32_t k : {0u, 1u, 2u, row.frames - 1, 3u, row.frames / 2}) {
            EXPECT_EQ(file->prepare(k), std::nullopt);
            const auto frame = file->frame(k);
            // The message is only evaluated when the check fails, which is when the variant holds
            // a string; otherwise that get would throw.
            ASSERT_TRUE(std::holds_alternative<bytes>(frame)) << std::get<std::string>(frame);
            const bytes stored = std::get<bytes>(frame);
            // The stored frame has only the channels in the file; expansion spreads them over the
            // wider span.
            ASSERT_EQ(stored.size(), row.channels);
            expand_fseq_frame(h, stored, full);
            // c counts stored channels and runs on from one range to the next: in the sparse row,
            // channel 600 holds stored channel 6.
            uint32_t c = 0;
            if (row.layout.ranges.empty()) {
                for (; c < row.channels; c++)
                    ASSERT_EQ(full[c], fseq_writer::value(k, c)) << "frame " << k << " channel " << c;
            } else {
                // Channels outside the ranges must read as zero, even though full still holds the
                // frame before.
                std::vector<uint8_t> expected(h.span(), 0);
                for (const auto &[first, count] : row.layout.ranges)
                    for (uint32_t i = 0; i < count; i++, c++)
                        expected[first + i] = fseq_writer::value(k, c);
                ASSERT_EQ(full, expected) << "frame " << k;
            }
        }
    }
}

TEST(SequenceFile, media_name_and_the_sparse_span)
{
    fseq_writer::layout l;
    l.compression = 1;
    // The ranges are out of order on purpose: stored channels 0 to 2 belong at 100 and 3 to 5 at
    // 20. The span is the furthest end, 100 + 3 = 103, not the last range's end.
    l.ranges = {{100, 3}, {20, 3}};
    l.variables = {{"mf", "song.ogg"}};
    temp_file f("fseq", ".fseq");
    ASSERT_TRUE(fseq_writer::save(f, fseq_writer::write(l, 6, 5)));
    auto file = open_ok(f);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->header().media, "song.ogg");
    EXPECT_EQ(file->header().span(), 103u);
    // Fewer channels wanted than the frame spans: the rest is left out.
    std::vector<uint8_t> part(22, 0xEE);
    const auto frame = file->frame(4);
    expand_fseq_frame(file->header(), std::get<bytes>(frame), part);
    EXPECT_EQ(part[19], 0);
    EXPECT_EQ(part[20], fseq_writer::value(4, 3));
    EXPECT_EQ(part[21], fseq_writer::value(4, 4));
}

struct broken_row {
    const char *name;
    int compression;
    // Alters the bytes of a sound file in place, before it is saved.
    std::function<void(std::vector<uint8_t> &)> damage;
    const char *says;
};

size_t block_table_entry(size_t b)
{
    // The table starts at byte 32 with 8 bytes per block, so entry 2 is at 48. The first four
    // bytes of an entry are the block's first frame, the part the damages overwrite.
    return 32 + 8 * b;
}

uint32_t get32(const std::vector<uint8_t> &v, size_t at)
{
    // Lowest byte first: 01 02 00 00 reads as 513.
    return static_cast<uint32_t>(v[at] | v[at + 1] << 8 | v[at + 2] << 16 | v[at + 3] << 24);
}

TEST(SequenceFile, broken_files_are_refused_with_the_fault)
{
    using fseq_writer::put32;
    // Each row spoils one thing in a file that is otherwise sound. The offsets are those of the
    // header: data start at 4, major version at 7, channels at 10, frames at 14, step time at 18,
    // compression in the low half of byte 20 and the block count in its high half with byte 21. In
    // the row with a frame too many, the last block holds two frames of 12 channels, 24 bytes, but
    // would need three, 36.
    const broken_row rows[] = {
        {"empty", 0, [](auto &f) { f.clear(); }, "shorter than a sequence file's header"},
        {"no magic", 0, [](auto &f) { f[0] = 'X'; }, "not a sequence file"},
        {"version 3", 0, [](auto &f) { f[7] = 3; }, "version 3 is not read"},
        {"data inside the header", 0, [](auto &f) { fseq_writer::put16(f, 4, 8); }, "inside the header"},
        {"header cut", 0, [](auto &f) { f.resize(30); }, "truncated in its header"},
        {"raw frames cut", 0, [](auto &f) { f.pop_back(); }, "truncated"},
        {"zero channels", 1, [](auto &f) { put32(f, 10, 0); }, "no channels"},
        {"zero frames", 1, [](auto &f) { put32(f, 14, 0); }, "no frames"},
        {"step 0", 0, [](auto &f) { f[18] = 0; }, "step time of 0"},
        {"unknown compression", 1, [](auto &f) { f[20] = (f[20] & 0xF0) | 5; }, "unknown compression 5"},
        {"block past the end", 1, [](auto &f) { f.resize(f.size() - 3); }, "past the end of the file"},
        {"block table out of order", 1,
         [](auto &f) { put32(f, block_table_entry(2), get32(f, block_table_entry(1))); }, "out of order"},
        {"first block not at 0", 1, [](auto &f) { put32(f, block_table_entry(0), 1); }, "out of order"},
        {"block beyond the frames", 1, [](auto &f) { put32(f, 14, 8); }, "starts at frame 8 of 8"},
        {"more frames than the blocks hold", 1, [](auto &f) { put32(f, 14, get32(f, 14) + 1); },
         "holds 24 bytes, its frames 36"},
        {"fewer channels than the blocks hold", 2, [](auto &f) { put32(f, 10, 10); }, "holds more than"},
        {"blocks larger than a reader holds", 1, [](auto &f) { put32(f, 10, 1 << 24); }, "would hold more than"},
        {"bad zstd stream", 1, [](auto &f) { f[get32(f, 4) & 0xFFFF] ^= 0xFF; }, "bad zstd stream"},
        {"bad zlib stream", 2, [](auto &f) { f[(get32(f, 4) & 0xFFFF) + 1] ^= 0x5A; }, "bad zlib stream"},
        {"compressed without blocks", 1, [](auto &f) { f[21] = 0; f[20] &= 0x0F; }, "no block is listed"},
        {"table beyond the header", 1, [](auto &f) { f[22] = 200; }, "tables run past"},
        {"ranges not the channels", 1, [](auto &f) { f[22] = 1; }, "sparse ranges hold"},
        {"variable header too long", 0, [](auto &f) { fseq_writer::put16(f, 32, 900); }, "runs past the channel data"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fseq_writer::layout l;
        l.compression = row.compression;
        // The table's expected messages depend on these 12 channels and 22 frames, so a change
        // here means new numbers there.
        auto bytes = fseq_writer::write(l, 12, 22);
        row.damage(bytes);
        temp_file f("broken", ".fseq");
        ASSERT_TRUE(fseq_writer::save(f, bytes));
        const std::string said = refusal_of(f);
        // rfind from position 0 matches only at the start, so the message must begin with the
        // path.
        EXPECT_EQ(said.rfind(f.path() + ": ", 0), 0u) << said;
        EXPECT_NE(said.find(row.says), std::string::npos) << said;
        EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    }
}

TEST(SequenceFile, what_is_no_file_is_refused)
{
    EXPECT_EQ(refusal_of("/nonexistent/show.fseq"), "/nonexistent/show.fseq: No such file or directory");
    EXPECT_EQ(refusal_of("/tmp"), "/tmp: not a regular file");
}

} // namespace
