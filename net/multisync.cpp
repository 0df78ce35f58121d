/*
 * Translates between MultiSync datagrams and records, and holds the timing rules for both sides.
 * parse_multisync and multisync_sync_bytes share one layout: a 7-byte head, then action, file
 * type, frame, seconds and a NUL-terminated name, numbers lowest byte first. multisync_sync_due
 * paces a master; follow_master turns a remote's error into a course of action. Nothing here keeps
 * state.
 */
#include "multisync.h"

#include <algorithm>
#include <cstring>

namespace ws2811d {
namespace {

constexpr size_t head_size = 7; // "FPPD", type, u16 length
constexpr uint8_t type_sync = 1;
constexpr uint8_t file_sequence = 0;
constexpr size_t sync_fixed = 10; // action, file type, frame, seconds

} // namespace

const char *refusal_name(multisync_refusal r)
{
    switch (r) {
    case multisync_refusal::too_short: return "too_short";
    case multisync_refusal::bad_magic: return "bad_magic";
    case multisync_refusal::bad_length: return "bad_length";
    case multisync_refusal::bad_action: return "bad_action";
    case multisync_refusal::no_name: return "no_name";
    }
    return "unknown";
}

multisync_packet parse_multisync(ws2811net::bytes p)
{
    if (p.size() < head_size)
        return multisync_refusal::too_short;
    if (std::memcmp(p.data(), "FPPD", 4) != 0)
        return multisync_refusal::bad_magic;
    const size_t length = ws2811net::le16(p, 5);
    // The size check above keeps this subtraction from wrapping. Bytes after the stated length are
    // tolerated and ignored.
    if (length > p.size() - head_size)
        return multisync_refusal::bad_length;
    const uint8_t type = p[4];
    if (type != type_sync)
        return multisync_other{type};
    const auto data = p.subspan(head_size, length);
    // The extra byte is the least a name needs, its NUL.
    if (data.size() < sync_fixed + 1)
        return multisync_refusal::too_short;
    // Checked before the cast below, so that the enum holds only its named values.
    if (data[0] > static_cast<uint8_t>(multisync_action::open))
        return multisync_refusal::bad_action;
    if (data[1] != file_sequence)
        return multisync_other{type};
    const auto *name = reinterpret_cast<const char *>(data.data() + sync_fixed);
    const size_t room = data.size() - sync_fixed;
    const size_t name_length = strnlen(name, room);
    if (name_length == room || name_length == 0)
        return multisync_refusal::no_name; // no NUL inside the packet, or empty
    float seconds;
    const uint32_t bits = ws2811net::le32(data, 6);
    std::memcpy(&seconds, &bits, sizeof seconds);
    return multisync_sync{static_cast<multisync_action>(data[0]), ws2811net::le32(data, 2), seconds,
                          std::string_view(name, name_length)};
}

std::vector<uint8_t> multisync_sync_bytes(multisync_action action, uint32_t frame, float seconds,
                                          std::string_view name)
{
    // The last byte is the name's NUL, supplied by the zero fill. For "a.fseq" the length is 10 +
    // 6 + 1 = 17 and the packet 24 bytes.
    const size_t length = sync_fixed + name.size() + 1;
    std::vector<uint8_t> p(head_size + length, 0);
    std::memcpy(p.data(), "FPPD", 4);
    p[4] = type_sync;
    p[5] = static_cast<uint8_t>(length);
    p[6] = static_cast<uint8_t>(length >> 8);
    p[7] = static_cast<uint8_t>(action);
    p[8] = file_sequence;
    uint32_t bits;
    std::memcpy(&bits, &seconds, sizeof bits);
    for (int i = 0; i < 4; i++) {
        p[9 + i] = static_cast<uint8_t>(frame >> (8 * i));
        p[13 + i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    std::memcpy(p.data() + head_size + sync_fixed, name.data(), name.size());
    return p;
}

bool multisync_sync_due(uint32_t frame)
{
    return frame <= 32 ? frame % 4 == 0 : frame % 10 == 0;
}

// The order of the tests matters: jump comes before skip, as an error beyond half a second usually
// passes both. With 50 ms steps, more than 100 ms ahead holds, more than 200 ms behind skips, and
// 150 ms behind paces by 1.5 ms a frame. Once a step exceeds 125 ms, 4 steps are over 500 ms and
// skip is no longer reached.
multisync_follow follow_master(std::chrono::nanoseconds error, std::chrono::nanoseconds step)
{
    using std::chrono::milliseconds;
    if (error > 2 * step)
        return {multisync_follow::hold, {}};
    if (error < -milliseconds(500))
        return {multisync_follow::jump, {}};
    if (error < -4 * step)
        return {multisync_follow::skip, {}};
    // Frames behind x step / 100 (the error / 100) off each frame's delay,
    // at most 15 ms; a little ahead, onto it alike.
    const auto pace = std::clamp<std::chrono::nanoseconds>(-error / 100, -milliseconds(15), milliseconds(15));
    // Integer division makes the pace zero only for errors under 100 ns.
    return {pace == pace.zero() ? multisync_follow::in_step : multisync_follow::pace, pace};
}

} // namespace ws2811d
