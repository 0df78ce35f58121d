// A sequence file as the parser and the decoder see it: the header parsed
// against the input's size, every block decoded from its bytes, and each
// frame of the first block expanded, sparse ranges included.
#include "fseq.h"
#include "packet_fuzz.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ws2811net;
    const bytes file(data, size);
    const auto parsed = parse_fseq_header(file, size);
    const auto *h = std::get_if<fseq_header>(&parsed);
    if (!h)
        return 0;
    read_every_byte(bytes(reinterpret_cast<const uint8_t *>(h->media.data()), h->media.size()));
    std::vector<uint8_t> raw, frame(std::min<uint32_t>(h->span(), 4096));
    for (size_t b = 0; b < h->blocks.size(); b++) {
        const fseq_block &block = h->blocks[b];
        if (decode_fseq_block(*h, b, file.subspan(block.offset, block.length), raw))
            continue;
        for (size_t at = 0; at + h->channels <= raw.size() && at < 4 * size_t{h->channels}; at += h->channels)
            expand_fseq_frame(*h, bytes(raw).subspan(at, h->channels), frame);
    }
    if (h->compression == fseq_compression::none)
        expand_fseq_frame(*h, file.subspan(h->data_offset, h->channels), frame);
    return 0;
}
