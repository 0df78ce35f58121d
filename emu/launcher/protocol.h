// What the emulated board inside a launched program tells the launcher:
// one datagram per latched frame of a chain, over a SOCK_SEQPACKET
// socket whose descriptor the launcher passes down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ledemu {

// Environment of the launched program.
constexpr const char *env_board = "LEDEMU_BOARD";     // revision code, hex
constexpr const char *env_chains = "LEDEMU_CHAINS";   // PIN:COUNT:CHIP:ORDER[:inverted],...
constexpr const char *env_order = "LEDEMU_ORDER";     // wire order of the chains ledemu adds itself
constexpr const char *env_frames = "LEDEMU_FRAMES";   // SIGTERM after N frames
constexpr const char *env_vcd = "LEDEMU_VCD";         // descriptor the waveform goes to (the launcher's pipe)
constexpr const char *env_report = "LEDEMU_REPORT";   // "1": timing report at exit
constexpr const char *env_socket = "LEDEMU_SOCKET";   // descriptor for frames
constexpr const char *env_dirty_boot = "LEDEMU_DIRTY_BOOT";  // "1": the board as a killed program left it
constexpr const char *env_current = "LEDEMU_CURRENT";  // MA_PER_COLOUR:IDLE_MA of the report's current

// The parts of `text` between the separators: LEDEMU_CHAINS is
// "PIN:COUNT:CHIP:ORDER[:inverted]" items joined by ','.
inline std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Every message of the launcher and of the board in the program starts so.
constexpr const char *program_name = "ledemu";

constexpr uint32_t frame_magic = 0x4C454446;  // "LEDF"

struct frame_header {
    uint32_t magic;
    int32_t pin;
    uint32_t count;           // colours that follow, 0xWWRRGGBB each
    uint32_t bytes_per_led;   // 3 or 4
    uint64_t frames;          // frames latched so far on this pin
    uint64_t time_ns;         // virtual time of the latch
    uint64_t host_ns;         // the host's CLOCK_MONOTONIC time of the latch
    char mode[8];             // "PWM", "PCM", "SPI" or "GPIO": what drives the pin
    char chip[12];            // "ws2812b"
    char order[8];            // the chain's colour order, "GRB"
    uint32_t inverted;        // 1: behind an inverting level shifter
};

} // namespace ledemu

static_assert(sizeof(ledemu::frame_header) % 4 == 0);
