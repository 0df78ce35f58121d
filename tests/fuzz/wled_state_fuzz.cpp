// A home-automation client's state change on any bytes: a refusal, or a
// state of as many segments with every value in range, which the state's
// JSON then describes; never a crash.
#include "wled_api.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ws2811d;
    ws2811net::light_state light;
    light.segments.assign(3, ws2811net::segment_state{});
    const auto result = wled::changed_state(std::string_view(reinterpret_cast<const char *>(data), size), light);
    if (const auto *c = std::get_if<wled::state_change>(&result)) {
        const auto &l = c->light;
        if (l.segments.size() != 3 || l.brightness < 0 || l.brightness > 255)
            std::abort();
        for (const auto &s : l.segments)
            if (static_cast<int>(s.fx) >= ws2811net::effect_count || s.speed > 255 || s.intensity > 255 ||
                s.brightness > 255 || s.palette != 0)
                std::abort();
        (void)wled::state_json(l, {10, 20, 30}).dump();
    }
    return 0;
}
