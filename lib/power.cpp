// The current a frame draws, estimated from the bytes that go out, and
// the one factor per chain that holds a frame within its budgets.
#include "ws2811.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t unscaled = 65536;  // a scale of 1, in 65536ths

int colours_of(int strip_type) { return (strip_type & 0xF0000000) ? 4 : 3; }

// An output byte after a scale in 65536ths, rounded to the nearest.
uint8_t scaled(uint8_t byte, uint32_t scale) { return static_cast<uint8_t>((byte * scale + unscaled / 2) >> 16); }

double byte_ma(uint64_t byte_sum, const ws2811_power_t &power) { return byte_sum / 255.0 * power.ma_per_colour; }

// A chain's frame as a count of each output byte value: enough to
// estimate it at any scale without going over the LEDs again.
struct frame_bytes {
    // Frames of at most this many bytes sum to no more than 32 bits.
    static constexpr uint64_t narrow_bytes = 0xFFFFFFFFu / 255;
    uint64_t of_value[256] = {};
    uint32_t narrow_of_value[256] = {};
    uint64_t bytes = 0, value_sum = 0;
    double idle_ma = 0;
    mutable uint32_t last_scale_ = ~0u;
    mutable uint64_t last_sum_ = 0;

    frame_bytes(const ws2811_channel_t &channel, const uint8_t *gamma, const ws2811_power_t &power)
    {
        const int count = channel.leds && channel.count > 0 ? channel.count : 0;
        idle_ma = count * power.idle_ma;
        const uint32_t brightness = channel.brightness + 1u;
        const int colours = colours_of(channel.strip_type);
        // A table per colour, so that the counts of one LED do not wait
        // on each other.
        uint32_t of_input[4][256] = {};
        const ws2811_led_t *leds = channel.leds;
        if (colours == 3) {
            for (int i = 0; i < count; i++) {
                const ws2811_led_t w = leds[i];
                of_input[0][(w >> 16) & 0xFF]++;
                of_input[1][(w >> 8) & 0xFF]++;
                of_input[2][w & 0xFF]++;
            }
        } else {
            for (int i = 0; i < count; i++) {
                const ws2811_led_t w = leds[i];
                of_input[0][(w >> 16) & 0xFF]++;
                of_input[1][(w >> 8) & 0xFF]++;
                of_input[2][w & 0xFF]++;
                of_input[3][w >> 24]++;
            }
        }
        for (int b = 0; b < 256; b++) {
            const uint32_t level = (b * brightness) >> 8;
            of_value[gamma ? gamma[level] : level] += of_input[0][b] + of_input[1][b] + of_input[2][b] + of_input[3][b];
        }
        bytes = static_cast<uint64_t>(count) * colours;
        for (int v = 0; v < 256; v++) {
            value_sum += of_value[v] * v;
            narrow_of_value[v] = static_cast<uint32_t>(of_value[v]);
        }
    }

    // The sum of the output bytes at `scale`. The last sum is kept: the
    // limit asks again for the scale it settled on.
    uint64_t byte_sum(uint32_t scale) const
    {
        if (scale == last_scale_)
            return last_sum_;
        uint64_t sum = 0;
        if (bytes <= narrow_bytes) {
            // The whole sum fits 32 bits, in which the vector unit
            // multiplies and adds four counts at a time.
            uint32_t narrow_sum = 0;
            for (uint32_t v = 0; v < 256; v++)
                narrow_sum += narrow_of_value[v] * ((v * scale + unscaled / 2) >> 16);
            sum = narrow_sum;
        } else {
            for (int v = 0; v < 256; v++)
                sum += of_value[v] * scaled(static_cast<uint8_t>(v), scale);
        }
        last_scale_ = scale;
        last_sum_ = sum;
        return sum;
    }

    double current_ma(uint32_t scale, const ws2811_power_t &power) const
    {
        return idle_ma + byte_ma(byte_sum(scale), power);
    }

    // The largest sum of output bytes whose estimate stays within
    // `budget_ma`, or -1 where the idle draw alone exceeds it: solved from
    // the estimate, linear in the sum, then settled on the exact test as
    // current_ma() makes it.
    int64_t sum_within(double budget_ma, const ws2811_power_t &power) const
    {
        const auto fits = [&](uint64_t sum) { return idle_ma + byte_ma(sum, power) <= budget_ma; };
        const uint64_t full = bytes * 255;
        if (!fits(0))
            return -1;
        if (fits(full))
            return static_cast<int64_t>(full);
        const double solved = (budget_ma - idle_ma) / power.ma_per_colour * 255.0;
        auto sum = static_cast<uint64_t>(std::fmin(std::fmax(solved, 0.0), static_cast<double>(full)));
        while (sum < full && fits(sum + 1))
            sum++;
        while (sum > 0 && !fits(sum))
            sum--;
        return static_cast<int64_t>(sum);
    }

    // The largest scale up to `most` whose estimate stays within
    // `budget_ma` (0 where none does); the estimate only grows with the
    // scale. The bytes scale to about scale / 65536 of their sum, which
    // gives the scale; its rounding is settled from there.
    uint32_t scale_within(double budget_ma, uint32_t most, const ws2811_power_t &power) const
    {
        const int64_t limit = sum_within(budget_ma, power);
        const auto fits = [&](uint32_t scale) { return static_cast<int64_t>(byte_sum(scale)) <= limit; };
        if (limit < 0)
            return 0;
        if (fits(most))
            return most;
        // value_sum > 0 here: a frame of dark bytes fits at any scale. A
        // second step from the first guess takes out most of the rounding.
        const auto within = [&](double scale) {
            return static_cast<uint32_t>(std::fmin(std::fmax(scale, 0.0), most - 1.0));
        };
        const double target = static_cast<double>(limit), slope = static_cast<double>(value_sum) / unscaled;
        const uint32_t first = within(target / slope);
        const uint32_t guess = within(first + (target - static_cast<double>(byte_sum(first))) / slope);
        // low fits (0 always does: every byte scales to 0), high does not;
        // steps that double from the guess bracket the answer.
        uint32_t low = 0, high = most;
        if (fits(guess)) {
            low = guess;
            for (uint32_t step = 1; low + step < high; step *= 2) {
                if (!fits(low + step)) {
                    high = low + step;
                    break;
                }
                low += step;
            }
        } else {
            high = guess;
            for (uint32_t step = 1; step <= high; step *= 2) {
                if (fits(high - step)) {
                    low = high - step;
                    break;
                }
                high -= step;
            }
        }
        while (high - low > 1) {
            const uint32_t mid = low + (high - low) / 2;
            (fits(mid) ? low : high) = mid;
        }
        return low;
    }
};

bool valid_model(const ws2811_power_t *power)
{
    return power && std::isfinite(power->ma_per_colour) && power->ma_per_colour >= 0 &&
           std::isfinite(power->idle_ma) && power->idle_ma >= 0 && std::isfinite(power->supply_ma) &&
           power->supply_ma >= 0;
}

} // namespace

extern "C" {

double ws2811_bytes_current(const uint8_t *bytes, size_t size, int leds, const ws2811_power_t *power)
{
    if (!valid_model(power) || leds < 0 || (size && !bytes))
        return -1;
    uint64_t sum = 0;
    for (size_t i = 0; i < size; i++)
        sum += bytes[i];
    return leds * power->idle_ma + byte_ma(sum, *power);
}

int ws2811_power_limit(ws2811_power_channel_t *channels, int n, const ws2811_power_t *power)
{
    if (!valid_model(power) || n < 0 || (n && !channels))
        return -1;
    for (int i = 0; i < n; i++)
        if (!channels[i].channel || !std::isfinite(channels[i].max_ma) || channels[i].max_ma < 0)
            return -1;
    // Each chain's table is written with its own factor.
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++)
            if (channels[i].channel->gamma && channels[i].channel->gamma == channels[j].channel->gamma)
                return -1;

    // Each chain's own budget first.
    double remaining = power->supply_ma, asked = 0, idle = 0;
    std::vector<frame_bytes> frames;
    frames.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        ws2811_power_channel_t &c = channels[i];
        const frame_bytes &f = frames.emplace_back(*c.channel, c.gamma, *power);
        c.requested_ma = f.current_ma(unscaled, *power);
        c.scale = c.max_ma > 0 ? f.scale_within(c.max_ma, unscaled, *power) : unscaled;
        c.current_ma = f.current_ma(c.scale, *power);
        asked += c.current_ma - f.idle_ma;
        idle += f.idle_ma;
    }
    // Then the supply, shared in proportion to what each still asks above
    // its idle draw; what rounding to whole bytes leaves over goes on to
    // the chains after.
    if (power->supply_ma > 0 && idle + asked > power->supply_ma) {
        for (int i = 0; i < n; i++) {
            ws2811_power_channel_t &c = channels[i];
            const frame_bytes &f = frames[static_cast<size_t>(i)];
            const double ask = c.current_ma - f.idle_ma;
            const double share = asked > 0 ? std::fmax(remaining - idle, 0) * ask / asked : 0;
            asked -= ask;
            idle -= f.idle_ma;
            c.scale = f.scale_within(f.idle_ma + share, c.scale, *power);
            c.current_ma = f.current_ma(c.scale, *power);
            remaining -= c.current_ma;
        }
    }

    int limited = 0;
    for (int i = 0; i < n; i++) {
        ws2811_power_channel_t &c = channels[i];
        limited |= c.scale != unscaled;
        if (uint8_t *table = c.channel->gamma)
            for (int v = 0; v < 256; v++)
                table[v] = scaled(c.gamma ? c.gamma[v] : static_cast<uint8_t>(v), c.scale);
    }
    return limited;
}

} // extern "C"
