// A MultiSync packet as a remote receives it, and a POST /api/player body.
#include "multisync.h"
#include "packet_fuzz.h"
#include "web_player.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace ws2811d;
    const auto parsed = parse_multisync(ws2811net::bytes(data, size));
    if (const auto *s = std::get_if<multisync_sync>(&parsed)) {
        read_every_byte(ws2811net::bytes(reinterpret_cast<const uint8_t *>(s->name.data()), s->name.size()));
        sequence_name_problem(s->name);
    }
    web::player_command_from_json(std::string_view(reinterpret_cast<const char *>(data), size));
    return 0;
}
