#include "effects.h"

#include <algorithm>

namespace ws2811net {
namespace {

constexpr const char *effect_names[effect_count] = {"solid",   "blink", "breathe", "wipe",
                                                     "rainbow", "chase", "twinkle", "fire"};

// Each byte of `c` at `level` / 255.
uint32_t scaled(uint32_t c, uint32_t level)
{
    const uint32_t rb = ((c & 0x00FF00FFu) * level >> 8) & 0x00FF00FFu;
    const uint32_t wg = ((c >> 8 & 0x00FF00FFu) * level) & 0xFF00FF00u;
    return rb | wg;
}

// From `a` (level 0) to `b` (level 255).
uint32_t mixed(uint32_t a, uint32_t b, uint32_t level)
{
    return scaled(a, 256 - level) + scaled(b, level + 1);
}

// A hue of 0 to 1535 at full saturation: red, yellow, green, cyan, blue,
// magenta, 256 steps each.
uint32_t hue_colour(uint32_t hue)
{
    const uint32_t up = hue & 0xFF, down = 255 - up;
    switch (hue >> 8) {
    case 0: return 0xFF0000u | up << 8;
    case 1: return down << 16 | 0x00FF00u;
    case 2: return 0x00FF00u | up;
    case 3: return down << 8 | 0x0000FFu;
    case 4: return up << 16 | 0x0000FFu;
    default: return 0xFF0000u | down;
    }
}

// Black through red and yellow to white.
uint32_t heat_colour(uint8_t heat)
{
    const uint32_t t = heat * 191u / 255u;
    const uint32_t ramp = (t & 63u) << 2;
    if (t >= 128)
        return 0xFFFF00u | ramp;
    if (t >= 64)
        return 0xFF0000u | ramp << 8;
    return ramp << 16;
}

} // namespace

const char *effect_name(effect e)
{
    return effect_names[static_cast<int>(e)];
}

std::optional<effect> effect_named(std::string_view name)
{
    for (int i = 0; i < effect_count; i++)
        if (name == effect_names[i])
            return static_cast<effect>(i);
    return std::nullopt;
}

int light_state::dimming(size_t o) const
{
    if (!on)
        return 0;
    const segment_state *s = o < segments.size() ? &segments[o] : nullptr;
    if (s && !s->on)
        return 0;
    return s ? brightness * s->brightness / 255 : brightness;
}

effects_engine::effects_engine(std::vector<output_layout> layouts, clock::time_point start)
    : layouts_(std::move(layouts)), pixels_(layouts_.size()), heat_(layouts_.size()), start_(start)
{
    for (size_t o = 0; o < layouts_.size(); o++) {
        pixels_[o].assign(static_cast<size_t>(layouts_[o].data_pixels()), 0);
        heat_[o].assign(pixels_[o].size(), 0);
    }
}

uint32_t effects_engine::random()
{
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return random_;
}

void effects_engine::draw(const light_state &light, clock::time_point now, unsigned outputs)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto ms = static_cast<uint32_t>(duration_cast<milliseconds>(now - start_).count());
    // Twinkles fade and flames cool by the time since the last frame, at
    // most a second of it.
    const auto elapsed = last_ == clock::time_point{} ? 0 : duration_cast<milliseconds>(now - last_).count();
    last_ = now;
    const segment_state fallback;
    for (size_t o = 0; o < layouts_.size(); o++)
        if (outputs >> o & 1u)
            draw_output(o < light.segments.size() ? light.segments[o] : fallback, o, ms,
                        static_cast<uint32_t>(std::clamp<long long>(elapsed, 0, 1000)));
}

void effects_engine::draw_output(const segment_state &s, size_t o, uint32_t ms, uint32_t elapsed_ms)
{
    std::vector<uint32_t> &px = pixels_[o];
    const size_t n = px.size();
    if (n == 0)
        return;
    const uint32_t c1 = s.colours[0], c2 = s.colours[1];
    const auto speed = static_cast<uint32_t>(s.speed), intensity = static_cast<uint32_t>(s.intensity);
    // Pixel i of the effect lands on data pixel at(i).
    const auto at = [&](size_t i) -> uint32_t & { return px[s.reverse ? n - 1 - i : i]; };
    switch (s.fx) {
    case effect::solid:
        std::fill(px.begin(), px.end(), c1);
        break;
    case effect::blink: {
        // 2.1 s a blink at speed 0 down to 0.1 s; intensity: the part lit.
        const uint32_t period = 100 + (255 - speed) * 8;
        std::fill(px.begin(), px.end(), ms % period * 256 < period * (intensity + 1) ? c1 : c2);
        break;
    }
    case effect::breathe: {
        // From the second colour to the first and back, eased, in 5.6 s at
        // speed 0 down to 0.5 s.
        const uint32_t period = 500 + (255 - speed) * 20;
        const uint32_t phase = static_cast<uint32_t>(uint64_t{ms % period} * 65536 / period);
        const uint32_t triangle = phase < 32768 ? phase * 2 : (65535 - phase) * 2;
        const uint32_t eased = static_cast<uint32_t>(uint64_t{triangle} * triangle >> 16);
        std::fill(px.begin(), px.end(), mixed(c2, c1, eased >> 8));
        break;
    }
    case effect::wipe: {
        // The first colour fills the strip from its start, then the second
        // one does; 1 pixel a ms at speed 127.
        const uint64_t position = uint64_t{ms} * (speed + 1) / 128 % (2 * n);
        const bool filling = position < n;
        const size_t edge = filling ? position : position - n;
        for (size_t i = 0; i < n; i++)
            at(i) = (i < edge) == filling ? c1 : c2;
        break;
    }
    case effect::rainbow: {
        // Intensity: how many rainbows lie along the strip (1 to 8).
        const uint64_t base = uint64_t{ms} * (speed + 1) / 32;
        const uint64_t spread = 1536 * (1 + intensity / 32);
        for (size_t i = 0; i < n; i++)
            at(i) = hue_colour(static_cast<uint32_t>((base + i * spread / n) % 1536));
        break;
    }
    case effect::chase: {
        // Every gap-th pixel in the first colour, moving on; intensity
        // brings them closer (every 17th to every 2nd).
        const uint32_t gap = 2 + (255 - intensity) / 16;
        const uint64_t offset = uint64_t{ms} * (speed + 1) / 2048;
        const size_t shift = gap - static_cast<size_t>(offset % gap);
        for (size_t i = 0; i < n; i++)
            at(i) = (i + shift) % gap == 0 ? c1 : c2;
        break;
    }
    case effect::twinkle: {
        // Pixels light up in the first colour at random and fade to the
        // second; intensity: how many, speed: how fast they fade.
        std::vector<uint8_t> &level = heat_[o];
        const uint32_t fade = elapsed_ms * (speed + 16) / 64;
        const uint32_t chance = (intensity + 1) * elapsed_ms; // out of 2^18
        for (size_t i = 0; i < n; i++) {
            uint32_t l = level[i] > fade ? level[i] - fade : 0;
            if ((random() & 0x3FFFF) < chance)
                l = 255;
            level[i] = static_cast<uint8_t>(l);
            at(i) = mixed(c2, c1, l);
        }
        break;
    }
    case effect::fire: {
        // Heat rises from the strip's start, cools as it goes and flares
        // anew at the bottom; intensity: taller flames, speed: more sparks.
        std::vector<uint8_t> &heat = heat_[o];
        const uint32_t cooling = 3 + (255 - intensity) / 6;
        for (size_t i = 0; i < n; i++) {
            const uint32_t cool = random() % cooling;
            heat[i] = static_cast<uint8_t>(heat[i] > cool ? heat[i] - cool : 0);
        }
        for (size_t i = n - 1; i >= 2; i--)
            heat[i] = static_cast<uint8_t>((heat[i - 1] + 2 * heat[i - 2]) / 3);
        if (random() % 256 < 32 + speed / 2) {
            const size_t y = random() % std::min<size_t>(7, n);
            heat[y] = static_cast<uint8_t>(std::min<uint32_t>(255, heat[y] + 160 + random() % 96));
        }
        for (size_t i = 0; i < n; i++)
            at(i) = heat_colour(heat[i]);
        break;
    }
    }
}

} // namespace ws2811net
