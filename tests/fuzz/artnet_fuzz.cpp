/*
 * Feeds arbitrary bytes to the Art-Net parser, then sends the same packet through a node.
 */
#include "artnet.h"
#include "packet_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ws2811net;
    const auto parsed = parse_artnet(bytes(data, size));
    if (const auto *d = std::get_if<artnet_dmx>(&parsed))
        read_every_byte(d->data);
    fuzz_packet(protocol::artnet, data, size);
    return 0;
}
