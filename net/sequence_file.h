// A sequence file read as a stream: the header at open, then the block
// that holds the frame asked for, one block decoded and the next one read
// and decoded ahead, so that a file larger than the memory plays. Every
// refusal is one line that starts with the file's name.
#pragma once

#include "fseq.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace ws2811net {

class sequence_file {
public:
    static std::variant<std::unique_ptr<sequence_file>, std::string> open(const std::string &path);
    ~sequence_file();
    sequence_file(const sequence_file &) = delete;
    sequence_file &operator=(const sequence_file &) = delete;

    const fseq_header &header() const { return header_; }
    const std::string &path() const { return path_; }
    uint64_t size() const { return size_; }

    // The stored bytes of frame k (header().channels of them), valid until
    // the next call; the refusal when the file turns out broken.
    std::variant<bytes, std::string> frame(uint32_t k);
    // Makes the block of frame k ready, so that frame(k) reads nothing.
    std::optional<std::string> prepare(uint32_t k);
    // Decodes every block in turn: the whole file checked, a block at a time.
    std::optional<std::string> verify();

private:
    struct decoded {
        size_t block = SIZE_MAX;
        std::vector<uint8_t> raw;
    };

    sequence_file(std::string path, int fd, uint64_t size, fseq_header h);
    size_t block_of(uint32_t k) const;
    std::optional<std::string> load(size_t block, decoded &into);
    std::optional<std::string> read_at(uint64_t offset, size_t length, std::vector<uint8_t> &into);
    std::string refusal(const std::string &why) const { return path_ + ": " + why; }

    std::string path_;
    int fd_;
    uint64_t size_;
    fseq_header header_;
    decoded current_, ahead_;
    std::vector<uint8_t> stored_; // a block as stored, or an uncompressed frame
};

} // namespace ws2811net
