// The configuration reader on any text: an error or a configuration
// whose layouts are sound, never a crash.
#include "config.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto result = ws2811d::parse_config(std::string_view(reinterpret_cast<const char *>(data), size), "fuzz.toml");
    if (const auto *c = std::get_if<ws2811d::config>(&result))
        for (const auto &o : c->outputs)
            if (ws2811net::layout_problem(o.layout))
                std::abort();
    return 0;
}
