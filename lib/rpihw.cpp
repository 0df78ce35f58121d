// The board table and the look-up of the running board from the
// revision code that Linux prints in /proc/cpuinfo.
#include "rpihw.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t pi1_periph_base = 0x20000000;
constexpr uint32_t pi1_videocore_base = 0x40000000;
constexpr uint32_t pi2_periph_base = 0x3f000000;
constexpr uint32_t pi2_videocore_base = 0xc0000000;

constexpr rpi_hw_t pi1(uint32_t hwver, const char *desc)
{
    return {RPI_HWVER_TYPE_PI1, hwver, pi1_periph_base, pi1_videocore_base, desc};
}

constexpr rpi_hw_t pi2(uint32_t hwver, const char *desc)
{
    return {RPI_HWVER_TYPE_PI2, hwver, pi2_periph_base, pi2_videocore_base, desc};
}

// Clears the manufacturer (bits 16-19) and warranty (bits 24-25) fields
// of a revision code: the same board from another maker, or with a
// warranty flag set, is the same board to the driver.
constexpr uint32_t board_code_mask = 0xFCF0FFFF;

// Parses the hexadecimal revision code at `text` (leading blanks are
// skipped, whatever follows the digits is ignored). False when it is out
// of range of a 32-bit code: strtoul reports overflow of unsigned long
// only, which is 64 bits wide on 64-bit Linux, so a wider value and a
// negative one (which strtoul would wrap around) count as overflow too.
bool parse_revision(const char *text, uint32_t *code)
{
    const char *first = text + std::strspn(text, " \t\n\v\f\r");
    errno = 0;
    const unsigned long value = std::strtoul(text, nullptr, 16);
    if (errno == 0 && (*first == '-' || value != static_cast<uint32_t>(value)))
        errno = ERANGE;
    if (errno != 0)
        return false;
    *code = static_cast<uint32_t>(value);
    return true;
}

} // namespace

namespace {

const rpi_hw_t *listed_row(uint32_t code)
{
    for (const rpi_hw_t &row : rpi_hw_info)
        if ((row.hwver & board_code_mask) == (code & board_code_mask))
            return &row;
    return nullptr;
}

// New-style codes (bit 23 set) carry the processor in bits 12-15.
constexpr uint32_t new_style_code = 1u << 23;
constexpr uint32_t processor_of(uint32_t code) { return (code >> 12) & 0xF; }
constexpr uint32_t bcm2835 = 0, bcm2837 = 2;

// A row of the processor's generation for a board the table lacks.
std::optional<rpi_hw_t> generation_row(uint32_t code)
{
    if (!(code & new_style_code) || processor_of(code) > bcm2837)
        return std::nullopt;
    return processor_of(code) == bcm2835 ? pi1(code, nullptr) : pi2(code, nullptr);
}

// Rows of unlisted boards handed out by rpi_hw_lookup; a deque keeps each
// row where it is while others join.
struct unlisted_board {
    rpi_hw_t row;
    char desc[40];
};
std::mutex unlisted_lock;
std::deque<unlisted_board> unlisted_boards;

} // namespace

std::optional<rpi_hw_t> rpi_hw_to_judge(uint32_t revision)
{
    if (revision != 0)
        return rpi_hw_describe(revision);
    if (const rpi_hw_t *running = rpi_hw_detect())
        return *running;
    return std::nullopt;
}

std::optional<rpi_hw_t> rpi_hw_describe(uint32_t code)
{
    if (const rpi_hw_t *row = listed_row(code))
        return *row;
    return generation_row(code);
}

const rpi_hw_t *rpi_hw_lookup(uint32_t code)
{
    if (const rpi_hw_t *row = listed_row(code))
        return row;
    const std::optional<rpi_hw_t> row = generation_row(code);
    if (!row)
        return nullptr;
    const std::lock_guard lock(unlisted_lock);
    for (const unlisted_board &board : unlisted_boards)
        if (board.row.hwver == code)
            return &board.row;
    unlisted_board &board = unlisted_boards.emplace_back(unlisted_board{*row, {}});
    static const char *const processors[] = {"BCM2835", "BCM2836", "BCM2837"};
    std::snprintf(board.desc, sizeof board.desc, "%s board, revision %06x", processors[processor_of(code)],
                  static_cast<unsigned>(code));
    board.row.desc = board.desc;
    return &board.row;
}

// First match wins: rows 18, 20, 26 and 30 share their masked code with
// an earlier row and are never returned. Rows 32 on are the boards that
// came later.
const rpi_hw_t rpi_hw_info[36] = {
    pi1(0x00000002, "Model B"),
    pi1(0x00000003, "Model B"),
    pi1(0x00000004, "Model B"),
    pi1(0x00000005, "Model B"),
    pi1(0x00000006, "Model B"),
    pi1(0x00000007, "Model A"),
    pi1(0x00000008, "Model A"),
    pi1(0x00000009, "Model A"),
    pi1(0x0000000d, "Model B"),
    pi1(0x0000000e, "Model B"),
    pi1(0x0000000f, "Model B"),
    pi1(0x00000010, "Model B+"),
    pi1(0x00000013, "Model B+"),
    pi1(0x00900032, "Model B+"),
    pi1(0x00000011, "Compute Module 1"),
    pi1(0x00000014, "Compute Module 1"),
    pi1(0x00900092, "Pi Zero v1.2"),
    pi1(0x00900093, "Pi Zero v1.3"),
    pi1(0x00920093, "Pi Zero v1.3"),
    pi1(0x009200c1, "Pi Zero W v1.1"),
    pi1(0x009000c1, "Pi Zero W v1.1"),
    pi1(0x00000012, "Model A+"),
    pi1(0x00000015, "Model A+"),
    pi1(0x00900021, "Model A+"),
    pi2(0x00a01041, "Pi 2"),
    pi2(0x00a01040, "Pi 2"),
    pi2(0x00a21041, "Pi 2"),
    pi2(0x00a22042, "Pi 2"),
    pi2(0x00a020d3, "Pi 3 B+"),
    pi2(0x00a02082, "Pi 3"),
    pi2(0x00a22082, "Pi 3"),
    pi2(0x00a020a0, "Compute Module 3/L3"),
    pi2(0x009020e0, "Pi 3 A+"),
    pi2(0x00902120, "Pi Zero 2 W"),
    pi2(0x00a02100, "Compute Module 3+"),
    pi2(0x00a22083, "Pi 3"),
};

const rpi_hw_t *rpi_hw_detect(void)
{
    FILE *f = sys::current().fopen("/proc/cpuinfo", "r");
    if (!f)
        return nullptr;

    // A line longer than one read arrives in pieces; each piece is judged
    // on its own.
    char line[80];
    const rpi_hw_t *found = nullptr;
    while (!found && std::fgets(line, sizeof(line) - 1, f)) {
        if (!std::strstr(line, "Revision"))
            continue;
        const char *colon = std::strstr(line, ": ");
        uint32_t code;
        if (colon && parse_revision(colon + 1, &code))
            found = rpi_hw_lookup(code);
    }
    std::fclose(f);
    return found;
}
