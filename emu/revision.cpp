/*
 * Turns a board revision code into the board's chip, model name and memory size, and renders the
 * cpuinfo text for such a board. A code takes one of two routes, chosen by a single bit: an exact
 * lookup in a table of old codes, or a split into bit fields. Codes that neither route recognises
 * give an empty result. The text is built from the resulting record alone, so the two steps share
 * no state beyond constant tables.
 */
#include "revision.h"

#include <cstdio>

namespace emu {
namespace {

constexpr uint32_t MB = 1u << 20;

struct old_style {
    uint32_t code;
    const char *model;
    uint32_t memory;
};

constexpr old_style old_codes[] = {
    {0x02, "Raspberry Pi Model B Rev 1", 256 * MB},        {0x03, "Raspberry Pi Model B Rev 1", 256 * MB},
    {0x04, "Raspberry Pi Model B Rev 2", 256 * MB},        {0x05, "Raspberry Pi Model B Rev 2", 256 * MB},
    {0x06, "Raspberry Pi Model B Rev 2", 256 * MB},        {0x07, "Raspberry Pi Model A Rev 2", 256 * MB},
    {0x08, "Raspberry Pi Model A Rev 2", 256 * MB},        {0x09, "Raspberry Pi Model A Rev 2", 256 * MB},
    {0x0d, "Raspberry Pi Model B Rev 2", 512 * MB},        {0x0e, "Raspberry Pi Model B Rev 2", 512 * MB},
    {0x0f, "Raspberry Pi Model B Rev 2", 512 * MB},        {0x10, "Raspberry Pi Model B Plus Rev 1.2", 512 * MB},
    {0x11, "Raspberry Pi Compute Module Rev 1.0", 512 * MB}, {0x12, "Raspberry Pi Model A Plus Rev 1.1", 256 * MB},
    {0x13, "Raspberry Pi Model B Plus Rev 1.2", 512 * MB}, {0x14, "Raspberry Pi Compute Module Rev 1.0", 512 * MB},
    {0x15, "Raspberry Pi Model A Plus Rev 1.1", 256 * MB},
};

// New-style codes: bits 4-11 the board type.
const char *type_name(uint32_t type)
{
    switch (type) {
    case 0x0: return "Model A";
    case 0x1: return "Model B";
    case 0x2: return "Model A Plus";
    case 0x3: return "Model B Plus";
    case 0x4: return "2 Model B";
    case 0x6: return "Compute Module";
    case 0x8: return "3 Model B";
    case 0x9: return "Zero";
    case 0xa: return "Compute Module 3";
    case 0xc: return "Zero W";
    case 0xd: return "3 Model B Plus";
    case 0xe: return "3 Model A Plus";
    case 0x10: return "Compute Module 3 Plus";
    case 0x12: return "Zero 2 W";
    // A null name makes describe_revision reject the code.
    default: return nullptr;
    }
}

constexpr uint32_t NEW_STYLE = 1u << 23;
constexpr uint32_t WARRANTY = 0x03000000;

} // namespace

std::optional<board_info> describe_revision(uint32_t revision)
{
    // Cleared for matching only: 0x01000002 finds the entry for 0x02, while the returned record
    // keeps the full code.
    const uint32_t code = revision & ~WARRANTY;
    if (!(code & NEW_STYLE)) {
        // The whole remaining code must match, so a stray higher bit on an old code gives no
        // board.
        for (const old_style &o : old_codes)
            if (o.code == code)
                return board_info{revision, soc_chip::bcm2835, o.model, o.memory};
        return std::nullopt;
    }
    const uint32_t processor = (code >> 12) & 0xF;
    const uint32_t memory = (code >> 20) & 0x7;
    const char *type = type_name((code >> 4) & 0xFF);
    // Must come before the lookup below, since processor indexes a three-entry array. Bits 16 to
    // 19 are not examined.
    if (processor > 2 || memory > 2 || !type)
        return std::nullopt;
    char model[64];
    // For 0xa02082 the processor is 2, memory 2, type 0x08 and the last digit 2: a bcm2837 with 1
    // GiB, "Raspberry Pi 3 Model B Rev 1.2".
    std::snprintf(model, sizeof model, "Raspberry Pi %s Rev 1.%u", type, code & 0xF);
    const soc_chip chips[] = {soc_chip::bcm2835, soc_chip::bcm2836, soc_chip::bcm2837};
    return board_info{revision, chips[processor], model, (256 * MB) << memory};
}

std::string cpuinfo_text(const board_info &board)
{
    struct core {
        int cores;
        const char *model_name, *bogomips, *features, *part;
        int revision;
    };
    static const core arm1176 = {1, "ARMv6-compatible processor rev 7 (v6l)", "697.95",
                                 "half thumb fastmult vfp edsp java tls", "0xb76", 7};
    static const core cortex_a7 = {4, "ARMv7 Processor rev 5 (v7l)", "38.40",
                                   "half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm",
                                   "0xc07", 5};
    static const core cortex_a53 = {
        4, "ARMv7 Processor rev 4 (v7l)", "38.40",
        "half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm crc32", "0xd03", 4};
    // Any chip other than the first two gets the cortex_a53 entry.
    const core &c = board.chip == soc_chip::bcm2835 ? arm1176 : board.chip == soc_chip::bcm2836 ? cortex_a7 : cortex_a53;

    std::string text;
    char line[512];
    // One block per core, each closed by a blank line; only the processor number differs.
    for (int n = 0; n < c.cores; ++n) {
        std::snprintf(line, sizeof line,
                      "processor\t: %d\nmodel name\t: %s\nBogoMIPS\t: %s\nFeatures\t: %s \nCPU implementer\t: 0x41\n"
                      "CPU architecture: 7\nCPU variant\t: 0x0\nCPU part\t: %s\nCPU revision\t: %d\n\n",
                      n, c.model_name, c.bogomips, c.features, c.part, c.revision);
        text += line;
    }
    // The serial is derived from the low 16 bits of the revision, so it repeats from run to run:
    // 0xa02082 gives 000000005eed2082. Short codes are padded to four digits, as in 0002.
    std::snprintf(line, sizeof line, "Hardware\t: BCM2835\nRevision\t: %04x\nSerial\t\t: 00000000%08x\nModel\t\t: %s\n",
                  board.revision, 0x5eed0000u | (board.revision & 0xFFFF), board.model.c_str());
    text += line;
    return text;
}

} // namespace emu
