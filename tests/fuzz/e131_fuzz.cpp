#include "e131.h"
#include "packet_fuzz.h"

#include <numeric>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ws2811net;
    const auto parsed = parse_e131(bytes(data, size));
    if (const auto *d = std::get_if<e131_data>(&parsed)) {
        // Every byte the record points at must lie inside the packet.
        volatile unsigned sum = std::accumulate(d->slots.begin(), d->slots.end(), 0u) +
                                std::accumulate(d->source_name.begin(), d->source_name.end(), 0u);
        (void)sum;
    }
    fuzz_packet(protocol::e131, data, size);
    return 0;
}
