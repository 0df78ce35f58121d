#include "artnet.h"
#include "packet_fuzz.h"

#include <numeric>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ws2811net;
    const auto parsed = parse_artnet(bytes(data, size));
    if (const auto *d = std::get_if<artnet_dmx>(&parsed)) {
        volatile unsigned sum = std::accumulate(d->data.begin(), d->data.end(), 0u);
        (void)sum;
    }
    fuzz_packet(protocol::artnet, data, size);
    return 0;
}
