/*
 * Connects signals to pins according to the function select registers and passes guest reads and
 * writes of the block on to latches and pins. A function select write reaches select(), which
 * finds the new source with source_for() and moves the pin to it from the old one. Set and clear
 * writes change the output latches, which show on a pin once it is routed to its latch. Level
 * reads go the other way, from the pins. code_ and route_ describe the same routing and must
 * change together, as select() does.
 */
#include "models/gpio.h"

#include "models/gpio_registers.h"

#include <optional>
#include <string>

namespace emu {

using namespace gpio_registers;

namespace {

struct alternate {
    int pin;
    uint32_t code;
    peripheral_signal signal;
};

// Looked up by the pair of pin and code, so one signal may be listed for several pins and can
// drive them at the same time. A pair must not appear twice, because the first match wins.
constexpr alternate fixed_alternates[] = {
    {12, FSEL_ALT0, peripheral_signal::pwm0},     {18, FSEL_ALT5, peripheral_signal::pwm0},
    {40, FSEL_ALT0, peripheral_signal::pwm0},     {13, FSEL_ALT0, peripheral_signal::pwm1},
    {19, FSEL_ALT5, peripheral_signal::pwm1},     {41, FSEL_ALT0, peripheral_signal::pwm1},
    {45, FSEL_ALT0, peripheral_signal::pwm1},     {21, FSEL_ALT0, peripheral_signal::pcm_dout},
    {31, FSEL_ALT2, peripheral_signal::pcm_dout}, {10, FSEL_ALT0, peripheral_signal::spi0_mosi},
    {6, FSEL_ALT1, peripheral_signal::smi_soe},   {7, FSEL_ALT1, peripheral_signal::smi_swe},
};
// ALT1 of GPIO 8 to 25: the SMI's data lines SD0 to SD17.
constexpr int smi_first_data_pin = 8, smi_data_lines = 18;

std::optional<peripheral_signal> alternate_signal(int number, uint32_t code)
{
    for (const alternate &a : fixed_alternates)
        if (a.pin == number && a.code == code)
            return a.signal;
    if (code == FSEL_ALT1 && number >= smi_first_data_pin && number < smi_first_data_pin + smi_data_lines)
        return smi_data_line(number - smi_first_data_pin);
    return std::nullopt;
}

const char *signal_name(peripheral_signal s)
{
    switch (s) {
    case peripheral_signal::pwm0:
    case peripheral_signal::pwm1: return "PWM";
    case peripheral_signal::pcm_dout: return "PCM";
    case peripheral_signal::spi0_mosi: return "SPI";
    // Covers SOE, SWE and the data lines, of which SD1 to SD16 have no enumerator to write a case
    // for. A new signal outside the SMI needs its own case above.
    default: return "SMI";
    }
}

const char *alternate_name(uint32_t code)
{
    // In the order of the 3-bit codes, not of the ALT numbers: code 2 is ALT5 and code 4 is ALT0.
    static const char *const names[8] = {"input", "output", "ALT5", "ALT4", "ALT0", "ALT1", "ALT2", "ALT3"};
    return names[code & 7];
}

// Level of a pin nothing drives: GPIO 0 to 8 are pulled up after reset,
// the others down.
bool pull_level(int number) { return number <= 8; }

// One entry per word from GPEDS0 to GPPUDCLK1, with nullptr for the gaps; is_plain() relies on
// both. Offset 0x48 gives index (0x48 - 0x40) / 4 = 2, a gap, and 0x4C gives 3, GPREN0.
const char *const plain_names[] = {
    "GPEDS0", "GPEDS1", nullptr, "GPREN0", "GPREN1", nullptr, "GPFEN0", "GPFEN1", nullptr, "GPHEN0", "GPHEN1", nullptr,
    "GPLEN0", "GPLEN1", nullptr, "GPAREN0", "GPAREN1", nullptr, "GPAFEN0", "GPAFEN1", nullptr, "GPPUD", "GPPUDCLK0",
    "GPPUDCLK1",
};

} // namespace

gpio::gpio(soc &board) : device(board, "GPIO")
{
    // Appending to a deque leaves the earlier elements where they are, so references from at()
    // stay valid.
    for (int n = 0; n < pin_count; ++n)
        pins_.emplace_back(n);
}

void gpio::reset()
{
    // Pins leave their latches before the latches are lowered, so clearing a latch does not show
    // as an edge on an output pin.
    for (int n = 0; n < pin_count; ++n)
        select(n, FSEL_INPUT);
    for (auto &latch : latch_)
        latch.set(board_.now(), false);
    plain_.fill(0);
}

// The result points into latch_ or peripheral_, which live as long as the model; source_name()
// identifies a source by that address.
signal *gpio::source_for(int number, uint32_t code)
{
    if (code == FSEL_OUTPUT)
        return &latch_[number];
    if (const auto s = alternate_signal(number, code))
        return &output(*s);
    return nullptr;  // input, or a function that is not modelled: nothing drives the pin
}

const char *gpio::source_name(int number) const
{
    const signal *source = route_.at(static_cast<size_t>(number));
    if (!source)
        return "";
    if (source == &latch_[number])
        return "GPIO";
    for (size_t i = 0; i < peripheral_.size(); i++)
        if (source == &peripheral_[i])
            return signal_name(static_cast<peripheral_signal>(i));
    return "";
}

void gpio::select(int number, uint32_t code)
{
    // GPFSEL5 has fields for pins 50 to 59, of which 54 and up do not exist. An unchanged code
    // must stop here too: a guest rewrites ten pins to change one, and the other nine should keep
    // their connection and give no second warning.
    if (number >= pin_count || code == code_[number])
        return;
    const picos now = board_.now();
    pin &p = pins_[number];
    signal *source = source_for(number, code);
    // The old source lets go first, so the pin never follows two signals.
    if (route_[number])
        route_[number]->disconnect(p);
    if (source)
        source->connect(p, now);
    if (!source && code != FSEL_INPUT)
        board_.guest_error("GPIO " + std::to_string(number) + ": switched to " + alternate_name(code) +
                           ", a function no model drives; the pin carries nothing");
    // A pin that loses its source falls back to its pull level. One without a driven level needs
    // nothing here, as levels() already reports the pull for it.
    if (!source && p.driven())
        p.drive(now, pull_level(number));
    code_[number] = code;
    route_[number] = source;
    // Comes last, so that the board finds the new routing if it asks source_name() now.
    board_.pin_routed(number);
}

// Zero bits leave their latches alone. From first_pin 32, bit 21 is GPIO 53 and higher bits are
// dropped. A latch also changes while its pin is in another mode, and the pin takes that level
// when it is switched to output.
void gpio::write_latch(int first_pin, uint32_t bits, bool level)
{
    for (int i = 0; i < 32 && first_pin + i < pin_count; ++i)
        if (bits & (1u << i))
            latch_[first_pin + i].set(board_.now(), level);
}

uint32_t gpio::levels(int first_pin) const
{
    uint32_t bits = 0;
    for (int i = 0; i < 32 && first_pin + i < pin_count; ++i) {
        const pin &p = pins_[first_pin + i];
        if (p.driven() ? p.level() : pull_level(first_pin + i))
            bits |= 1u << i;
    }
    return bits;
}

bool gpio::is_fsel(uint32_t offset) { return offset <= GPFSEL5 && offset % 4 == 0; }

// Does not check alignment, so callers test offset % 4 first. The range tests must precede the
// index into plain_names.
bool gpio::is_plain(uint32_t offset) { return offset >= GPEDS0 && offset <= GPPUDCLK1 && plain_names[(offset - GPEDS0) / 4]; }

uint32_t gpio::read(uint32_t offset)
{
    if (is_fsel(offset)) {
        // Offset 0x08 starts at pin 20, so the code of GPIO 21 lands in bits 3 to 5.
        const int first = static_cast<int>(offset / 4) * 10;
        uint32_t value = 0;
        for (int i = 0; i < 10 && first + i < pin_count; ++i)
            value |= code_[first + i] << (3 * i);
        return value;
    }
    if (offset % 4 == 0 && is_plain(offset))
        return plain_[(offset - GPEDS0) / 4];
    switch (offset) {
    case GPSET0:
    case GPSET1:
    case GPCLR0:
    case GPCLR1:
        return 0;  // write-only
    case GPLEV0: return levels(0);
    case GPLEV1: return levels(32);
    default: break;
    }
    unknown_register("read", offset);
    return 0;
}

void gpio::write(uint32_t offset, uint32_t value)
{
    if (is_fsel(offset)) {
        for (int i = 0; i < 10; ++i)
            select(static_cast<int>(offset / 4) * 10 + i, (value >> (3 * i)) & 7);
        return;
    }
    if (offset % 4 == 0 && is_plain(offset)) {
        if (offset < GPEDS0 + 8)
            plain_[(offset - GPEDS0) / 4] &= ~value;  // event flags clear by writing 1
        else
            plain_[(offset - GPEDS0) / 4] = value;
        return;
    }
    switch (offset) {
    case GPSET0: write_latch(0, value, true); return;
    case GPSET1: write_latch(32, value, true); return;
    case GPCLR0: write_latch(0, value, false); return;
    case GPCLR1: write_latch(32, value, false); return;
    case GPLEV0:
    case GPLEV1:
        board_.guest_error("GPIO: write to the read-only level register ignored");
        return;
    default: break;
    }
    unknown_register("write", offset);
}

const char *gpio::register_name(uint32_t offset) const
{
    static const char *const fsel[] = {"GPFSEL0", "GPFSEL1", "GPFSEL2", "GPFSEL3", "GPFSEL4", "GPFSEL5"};
    // An unaligned offset would otherwise be rounded down to its neighbour's name by the divisions
    // below.
    if (offset % 4)
        return nullptr;
    if (is_fsel(offset))
        return fsel[offset / 4];
    if (is_plain(offset))
        return plain_names[(offset - GPEDS0) / 4];
    switch (offset) {
    case GPSET0: return "GPSET0";
    case GPSET1: return "GPSET1";
    case GPCLR0: return "GPCLR0";
    case GPCLR1: return "GPCLR1";
    case GPLEV0: return "GPLEV0";
    case GPLEV1: return "GPLEV1";
    default: return nullptr;
    }
}

} // namespace emu
