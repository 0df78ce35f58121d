// The node's own light when no sender drives it: one effect per output,
// drawn in the output's data pixels (placed on the chain by its string
// settings, as network data is), and the light's master switch and
// brightness, which dim every output whatever drives it.
#pragma once

#include "merge.h"
#include "pixel_map.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ws2811net {

enum class effect { solid, blink, breathe, wipe, rainbow, chase, twinkle, fire };
constexpr int effect_count = 8;
const char *effect_name(effect e);
std::optional<effect> effect_named(std::string_view name);

// What one output shows of the effect, and how bright it is.
struct segment_state {
    bool on = true;
    int brightness = 255;
    effect fx = effect::solid;
    std::array<uint32_t, 3> colours{0xFFA000, 0x000000, 0x000000}; // 0xWWRRGGBB: primary, secondary, third
    int speed = 128;     // 0 to 255
    int intensity = 128; // 0 to 255
    int palette = 0;     // only "Default": the segment's colours
    bool selected = true;
    bool reverse = false; // the effect runs from the far end

    bool operator==(const segment_state &) const = default;
};

struct light_state {
    bool on = true;          // false: every output dark, whatever drives it
    int brightness = 255;    // over every output and source
    int transition = 7;      // in 100 ms, as clients send it; changes are immediate
    bool effect_shown = false; // the effect shows where no sender drives an output
    std::vector<segment_state> segments; // one per output

    // The factor (0 to 255) on output o's own brightness.
    int dimming(size_t o) const;
    bool operator==(const light_state &) const = default;
};

class effects_engine {
public:
    // Effects run on the time since `start`.
    explicit effects_engine(std::vector<output_layout> layouts, clock::time_point start = clock::now());

    // Draws the frame of `now` for the outputs whose bit is set in
    // `outputs`; the rest keep their pixels.
    void draw(const light_state &light, clock::time_point now, unsigned outputs);
    const std::vector<uint32_t> &pixels(size_t output) const { return pixels_[output]; }
    size_t outputs() const { return layouts_.size(); }

private:
    void draw_output(const segment_state &s, size_t o, uint32_t ms, uint32_t elapsed_ms);
    uint32_t random();

    std::vector<output_layout> layouts_;
    std::vector<std::vector<uint32_t>> pixels_;
    std::vector<std::vector<uint8_t>> heat_; // fire and twinkle: per pixel
    clock::time_point start_;
    clock::time_point last_{};
    uint32_t random_ = 0x9E3779B9u;
};

} // namespace ws2811net
