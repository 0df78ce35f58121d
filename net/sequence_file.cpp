/*
 * Opens a sequence file, checks its header and hands out single frames through positioned reads.
 * An uncompressed frame is read straight from its offset, while a compressed one is cut out of a
 * decoded block. Two blocks are kept: prepare fills ahead_, and frame swaps it with current_ once
 * playback reaches it. Both paths read into stored_, so calls on one object must not overlap.
 */
#include "sequence_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ws2811net {

std::variant<std::unique_ptr<sequence_file>, std::string> sequence_file::open(const std::string &path)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the S_ISREG test then refuses both.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return path + ": " + std::strerror(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return path + ": not a regular file";
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    std::vector<uint8_t> head(std::min<uint64_t>(size, fseq_prefix_size));
    // Until the object is built nothing else owns the descriptor, so each refusal from here on
    // must go through this to close it.
    auto fail = [&](const std::string &why) {
        ::close(fd);
        return path + ": " + why;
    };
    if (pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
        return fail(std::string("cannot read: ") + std::strerror(errno));
    const auto length = fseq_header_length(head);
    if (const auto *why = std::get_if<std::string>(&length))
        return fail(*why);
    // The header's own length is capped at the file's size, so a huge claimed length cannot
    // allocate more than the file holds.
    head.resize(std::min<uint64_t>(size, std::get<uint32_t>(length)));
    if (pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
        return fail(std::string("cannot read: ") + std::strerror(errno));
    auto parsed = parse_fseq_header(head, size);
    if (const auto *why = std::get_if<std::string>(&parsed))
        return fail(*why);
    return std::unique_ptr<sequence_file>(
        new sequence_file(path, fd, size, std::get<fseq_header>(std::move(parsed))));
}

sequence_file::sequence_file(std::string path, int fd, uint64_t size, fseq_header h)
    : path_(std::move(path)), fd_(fd), size_(size), header_(std::move(h))
{
}

sequence_file::~sequence_file()
{
    ::close(fd_);
}

std::optional<std::string> sequence_file::read_at(uint64_t offset, size_t length, std::vector<uint8_t> &into)
{
    into.resize(length);
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped, and
    // repeats a call that a signal interrupted.
    while (done < length) {
        const ssize_t n = pread(fd_, into.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refusal(std::string("cannot read: ") + std::strerror(errno));
        if (n == 0)
            return refusal("truncated at byte " + std::to_string(offset + done) + " (the file shrank)");
        done += static_cast<size_t>(n);
    }
    return std::nullopt;
}

size_t sequence_file::block_of(uint32_t k) const
{
    const auto &b = header_.blocks;
    // Finds the first block that starts after k; the one before it holds k. With blocks starting
    // at 0, 10 and 25, frame 12 finds index 2 and returns 1.
    const auto after = std::upper_bound(b.begin(), b.end(), k,
                                        [](uint32_t frame, const fseq_block &x) { return frame < x.first_frame; });
    return static_cast<size_t>(after - b.begin()) - 1; // the first block starts at frame 0
}

std::optional<std::string> sequence_file::load(size_t block, decoded &into)
{
    const fseq_block &b = header_.blocks[block];
    if (auto why = read_at(b.offset, b.length, stored_))
        return why;
    if (auto why = decode_fseq_block(header_, block, stored_, into.raw)) {
        // A failed decode may have overwritten part of raw, so the slot is marked empty. A failed
        // read has not touched raw, and the slot keeps its mark.
        into.block = SIZE_MAX;
        return refusal(*why);
    }
    into.block = block;
    return std::nullopt;
}

std::optional<std::string> sequence_file::prepare(uint32_t k)
{
    // A frame past the end is no error here, so a caller may ask for the one after the last.
    if (header_.compression == fseq_compression::none || k >= header_.frames)
        return std::nullopt;
    const size_t block = block_of(k);
    if (current_.block == block || ahead_.block == block)
        return std::nullopt;
    return load(block, ahead_);
}

std::variant<bytes, std::string> sequence_file::frame(uint32_t k)
{
    if (k >= header_.frames)
        return refusal("no frame " + std::to_string(k) + " of " + std::to_string(header_.frames));
    const size_t channels = header_.channels;
    if (header_.compression == fseq_compression::none) {
        if (auto why = read_at(header_.data_offset + static_cast<uint64_t>(k) * channels, channels, stored_))
            return *why;
        return bytes(stored_);
    }
    const size_t block = block_of(k);
    if (current_.block != block) {
        // The swap copies no frame data, and the block just left lands in ahead_, where the next
        // load reuses its buffer.
        if (ahead_.block == block)
            std::swap(current_, ahead_);
        else if (auto why = load(block, current_))
            return *why;
    }
    // Frame 12 of a block that starts at frame 10, with 30 channels, begins at byte 60.
    const size_t at = static_cast<size_t>(k - header_.blocks[block].first_frame) * channels;
    return bytes(current_.raw).subspan(at, channels);
}

std::optional<std::string> sequence_file::verify()
{
    if (header_.compression == fseq_compression::none)
        return std::nullopt; // its size was checked at open
    // A slot of its own leaves current_ and ahead_ as they were, though stored_ is overwritten.
    decoded scratch;
    for (size_t b = 0; b < header_.blocks.size(); b++)
        if (auto why = load(b, scratch))
            return why;
    return std::nullopt;
}

} // namespace ws2811net
