// The web API's readers of request bodies and headers on any bytes: the
// first byte picks the reader (5 to 7 the origin's too). A configuration
// body gives a refusal or a configuration that keeps the running [http]
// table, a Host a lower-case name without brackets; never a crash.
#include "web_api.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    using namespace ws2811d::web;
    switch (data[0] % 8) {
    case 0: {
        ws2811d::config running;
        running.http.password_hash = "$6$salt$hash";
        const auto result = config_from_json(text, running);
        if (const auto *c = std::get_if<ws2811d::config>(&result))
            if (c->http.password_hash != running.http.password_hash || c->http.listen != running.http.listen)
                std::abort();
        break;
    }
    case 1:
        (void)test_pattern_from_json(text);
        break;
    case 2:
        (void)basic_password(text);
        break;
    case 4:
        if (const auto host = host_of(text);
            host && (host->empty() || host->find_first_of("[]ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos))
            std::abort();
        break;
    default: {
        const auto split = text.find('\n');
        (void)same_origin(text.substr(0, split), split == std::string_view::npos ? "" : text.substr(split + 1));
    }
    }
    return 0;
}
