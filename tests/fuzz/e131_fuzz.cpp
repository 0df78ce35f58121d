/*
 * Feeds arbitrary bytes to the E1.31 parser, reads a data packet's slots and source name, then
 * sends the same bytes through a node.
 */
#include "e131.h"
#include "packet_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ws2811net;
    const auto parsed = parse_e131(bytes(data, size));
    if (const auto *d = std::get_if<e131_data>(&parsed)) {
        read_every_byte(d->slots);
        read_every_byte(bytes(reinterpret_cast<const uint8_t *>(d->source_name.data()), d->source_name.size()));
    }
    fuzz_packet(protocol::e131, data, size);
    return 0;
}
