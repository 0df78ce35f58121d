// The current estimate of a frame and the limit that holds it within
// budgets, on chains set up by hand (no driver running).
#include "ws2811.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr ws2811_power_t model{20, 1, 0};

// A chain of LEDs with its own gamma table, as the driver leaves it after
// start-up.
struct chain {
    std::vector<ws2811_led_t> leds;
    std::vector<uint8_t> table = std::vector<uint8_t>(256);
    std::vector<uint8_t> base = std::vector<uint8_t>(256);
    ws2811_channel_t channel{};

    chain(std::vector<ws2811_led_t> colours, int strip_type = 0x00081000, uint8_t brightness = 255, double gamma = 1)
        : leds(std::move(colours))
    {
        for (int v = 0; v < 256; v++)
            base[v] = table[v] = static_cast<uint8_t>(std::lround(255 * std::pow(v / 255.0, gamma)));
        channel.count = static_cast<int>(leds.size());
        channel.leds = leds.data();
        channel.strip_type = strip_type;
        channel.brightness = brightness;
        channel.gamma = table.data();
    }

    // The colour bytes that go out, as the encoder makes them.
    std::vector<uint8_t> output_bytes() const
    {
        const int colours = (channel.strip_type & 0xF0000000) ? 4 : 3;
        std::vector<uint8_t> out;
        for (ws2811_led_t led : leds)
            for (int shift : {16, 8, 0, 24}) {
                if (shift == 24 && colours == 3)
                    continue;
                const uint8_t level = static_cast<uint8_t>((((led >> shift) & 0xFF) * (channel.brightness + 1u)) >> 8);
                out.push_back(channel.gamma[level]);
            }
        return out;
    }

    double estimate(const ws2811_power_t &power = model) const
    {
        const auto bytes = output_bytes();
        return ws2811_bytes_current(bytes.data(), bytes.size(), channel.count, &power);
    }

    ws2811_power_channel_t part(double max_ma = 0) { return {&channel, base.data(), max_ma, 0, 0, 0}; }
};

std::vector<ws2811_led_t> random_frame(int n, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<ws2811_led_t> leds(static_cast<size_t>(n));
    for (auto &led : leds)
        led = random() & 0xFFFFFFFF;
    return leds;
}

TEST(Power, estimate_counts_idle_draw_and_each_colour_byte_as_it_goes_out)
{
    struct example {
        const char *what;
        std::vector<ws2811_led_t> leds;
        int strip_type;
        uint8_t brightness;
        double gamma;
        double ma;
    } const examples[] = {
        {"white RGB", std::vector<ws2811_led_t>(10, 0x00FFFFFF), 0x00081000, 255, 1, 10 + 10 * 3 * 20},
        {"dark", std::vector<ws2811_led_t>(10, 0), 0x00081000, 255, 1, 10},
        {"white byte left out of three colours", std::vector<ws2811_led_t>(4, 0xFF000000), 0x00081000, 255, 1, 4},
        {"RGBW counts white", std::vector<ws2811_led_t>(4, 0xFF000000), 0x18100800, 255, 1, 4 + 4 * 20},
        // (255 x 128) >> 8 = 127 goes out for each byte.
        {"half brightness", std::vector<ws2811_led_t>(2, 0x00FFFFFF), 0x00081000, 127, 1, 2 + 6 * 127 / 255.0 * 20},
        // 128 through gamma 2: round(255 x (128/255)^2) = 64.
        {"after gamma", std::vector<ws2811_led_t>(1, 0x00800000), 0x00081000, 255, 2, 1 + 64 / 255.0 * 20},
    };
    for (const auto &e : examples) {
        chain c(e.leds, e.strip_type, e.brightness, e.gamma);
        EXPECT_NEAR(c.estimate(), e.ma, 1e-9) << e.what;
        auto part = c.part();
        EXPECT_EQ(ws2811_power_limit(&part, 1, &model), 0) << e.what;
        EXPECT_NEAR(part.requested_ma, e.ma, 1e-9) << e.what;
        EXPECT_NEAR(part.current_ma, e.ma, 1e-9) << e.what;
    }
}

TEST(Power, decimal_model_parameters)
{
    const ws2811_power_t decimal{12.5, 0.3, 0};
    const uint8_t bytes[] = {255, 0, 51};
    EXPECT_NEAR(ws2811_bytes_current(bytes, 3, 1, &decimal), 0.3 + 12.5 + 51 / 255.0 * 12.5, 1e-9);
}

TEST(Power, frame_within_every_budget_goes_out_unchanged)
{
    chain c(random_frame(50, 1), 0x00081000, 200, 2.2);
    const double asked = c.estimate();
    ws2811_power_t supply = model;
    supply.supply_ma = asked + 1;
    auto part = c.part(asked);
    EXPECT_EQ(ws2811_power_limit(&part, 1, &supply), 0);
    EXPECT_EQ(part.scale, 65536u);
    EXPECT_EQ(c.table, c.base);
    EXPECT_DOUBLE_EQ(c.estimate(), asked);
}

// Over its budget, a chain's output bytes are scaled so that what goes
// out is within the budget and, above the idle draw, at least 90% of what
// the budget leaves.
void expect_within(const chain &c, const ws2811_power_channel_t &part, double budget, const char *what)
{
    const double idle = c.channel.count * model.idle_ma;
    EXPECT_LE(c.estimate(), budget + 1e-9) << what;
    EXPECT_GE(c.estimate() - idle, 0.9 * (budget - idle)) << what;
    EXPECT_NEAR(c.estimate(), part.current_ma, 1e-9) << what;
}

TEST(Power, one_chain_over_its_budget_is_scaled_to_fit)
{
    struct example {
        const char *what;
        std::vector<ws2811_led_t> leds;
        double gamma;
        double budget;
    } const examples[] = {
        {"full white", std::vector<ws2811_led_t>(300, 0x00FFFFFF), 1, 5000},
        {"random frame after gamma", random_frame(300, 2), 2.2, 1500},
        {"just over", std::vector<ws2811_led_t>(100, 0x00FFFFFF), 1, 100 + 300 * 20 - 1},
        {"idle only", std::vector<ws2811_led_t>(100, 0x00FFFFFF), 1, 100},
    };
    for (const auto &e : examples) {
        chain c(e.leds, 0x00081000, 255, e.gamma);
        auto part = c.part(e.budget);
        EXPECT_EQ(ws2811_power_limit(&part, 1, &model), 1) << e.what;
        EXPECT_LT(part.scale, 65536u) << e.what;
        EXPECT_GT(part.requested_ma, e.budget) << e.what;
        expect_within(c, part, e.budget, e.what);
        // Each byte of the base table scaled by the factor reported, to the nearest.
        for (int v = 0; v < 256; v++)
            ASSERT_EQ(c.table[v], std::lround(c.base[v] * (part.scale / 65536.0))) << e.what << ", byte " << v;
        // The same base table the next frame: the same result, not a
        // limit on the last one's.
        auto again = c.part(e.budget);
        ws2811_power_limit(&again, 1, &model);
        EXPECT_EQ(again.scale, part.scale) << e.what;
    }
}

// The estimate of the chain's bytes at `scale`, as they go out once scaled.
double estimate_at(const chain &c, uint32_t scale, const ws2811_power_t &power)
{
    std::vector<uint8_t> bytes = c.output_bytes();
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>((b * scale + 32768) >> 16);
    return ws2811_bytes_current(bytes.data(), bytes.size(), c.channel.count, &power);
}

// The largest scale up to `most` whose estimate is within the budget, 0
// where none is, by bisection over the estimates.
uint32_t searched_scale(const chain &c, double budget, uint32_t most, const ws2811_power_t &power)
{
    if (estimate_at(c, most, power) <= budget)
        return most;
    uint32_t low = 0, high = most;
    while (high - low > 1) {
        const uint32_t mid = low + (high - low) / 2;
        (estimate_at(c, mid, power) <= budget ? low : high) = mid;
    }
    return low;
}

// On random frames, strip types, brightness, gamma and budgets, the
// chain's own budget and then the supply give the scale a search over
// the estimates finds.
TEST(Power, the_scale_is_the_largest_within_the_budget)
{
    std::mt19937 random(11);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int count = 1 + static_cast<int>(random() % 300);
        const int strip_type = random() % 2 ? 0x00081000 : 0x18100800;
        // Mostly dark frames now and then, where few bytes carry the sum.
        std::vector<ws2811_led_t> leds = random_frame(count, static_cast<uint32_t>(random()));
        if (round % 3 == 0)
            for (auto &led : leds)
                led &= random() % 8 == 0 ? 0xFFFFFFFF : 0x01010101;
        chain c(leds, strip_type, static_cast<uint8_t>(random()), 0.5 + (random() % 30) / 10.0);
        const ws2811_power_t power{0.5 + (random() % 400) / 10.0, (random() % 20) / 10.0, 0};
        const double idle = count * power.idle_ma, asked = c.estimate(power);
        const auto between = [&](double from, double to) {
            return from + (to - from) * (random() % 1001) / 1000.0;
        };
        const double budget = between(idle * 0.99, asked * 1.01);
        ws2811_power_t supply = power;
        supply.supply_ma = round % 2 ? between(idle * 0.99, asked * 1.01) : 0;
        // Searched on the chain's table as it was, which the limit rewrites.
        // A budget of 0 is none.
        uint32_t expected = budget > 0 ? searched_scale(c, budget, 65536, power) : 65536;
        const double current = estimate_at(c, expected, power);
        if (supply.supply_ma > 0 && idle + (current - idle) > supply.supply_ma) {
            const double above = current - idle;
            const double share = above > 0 ? std::fmax(supply.supply_ma - idle, 0) * above / above : 0;
            expected = searched_scale(c, idle + share, expected, power);
        }
        auto part = c.part(budget);
        ASSERT_GE(ws2811_power_limit(&part, 1, &supply), 0);
        EXPECT_EQ(part.scale, expected);
    }
}

// A chain of so many LEDs that its bytes sum past 32 bits: white, so that
// every byte scales alike and the estimate at a scale is one product.
TEST(Power, a_chain_whose_bytes_sum_past_32_bits_is_scaled_as_any_other)
{
    const int count = 5'700'000;  // 17.1 million bytes of 255
    chain c(std::vector<ws2811_led_t>(count, 0x00FFFFFF));
    const double idle = count * model.idle_ma, budget = idle + 0.37 * (c.estimate() - idle);
    const auto fits = [&](uint32_t scale) {
        const uint64_t sum = uint64_t{3} * count * ((255 * scale + 32768) >> 16);
        return idle + sum / 255.0 * model.ma_per_colour <= budget;
    };
    uint32_t low = 0, high = 65536;
    while (high - low > 1) {
        const uint32_t mid = low + (high - low) / 2;
        (fits(mid) ? low : high) = mid;
    }
    auto part = c.part(budget);
    ASSERT_EQ(ws2811_power_limit(&part, 1, &model), 1);
    EXPECT_EQ(part.scale, low);
}

TEST(Power, supply_is_shared_in_proportion_to_what_each_chain_asks)
{
    chain bright(std::vector<ws2811_led_t>(200, 0x00FFFFFF)), dim(std::vector<ws2811_led_t>(100, 0x00404040));
    ws2811_power_t supply = model;
    supply.supply_ma = 3000;
    ws2811_power_channel_t parts[] = {bright.part(), dim.part()};
    const double bright_asks = bright.estimate() - 200, dim_asks = dim.estimate() - 100;
    ASSERT_EQ(ws2811_power_limit(parts, 2, &supply), 1);
    const double total = bright.estimate() + dim.estimate();
    EXPECT_LE(total, 3000 + 1e-9);
    EXPECT_GE(total - 300, 0.9 * (3000 - 300));
    const double above_idle = 3000 - 300;
    EXPECT_NEAR(bright.estimate() - 200, above_idle * bright_asks / (bright_asks + dim_asks), 0.05 * above_idle);
    EXPECT_NEAR(dim.estimate() - 100, above_idle * dim_asks / (bright_asks + dim_asks), 0.05 * above_idle);
}

TEST(Power, chain_budgets_apply_first_and_what_one_chain_leaves_goes_to_the_other)
{
    chain capped(std::vector<ws2811_led_t>(100, 0x00FFFFFF)), free_chain(std::vector<ws2811_led_t>(100, 0x00FFFFFF));
    ws2811_power_t supply = model;
    supply.supply_ma = 7000;
    ws2811_power_channel_t parts[] = {capped.part(1100), free_chain.part()};
    ASSERT_EQ(ws2811_power_limit(parts, 2, &supply), 1);
    expect_within(capped, parts[0], 1100, "the capped chain");
    // Together they ask 1100 + 6100, above the supply: the capped chain
    // stays within its own budget and the other takes the rest.
    const double total = capped.estimate() + free_chain.estimate();
    EXPECT_LE(total, 7000 + 1e-9);
    EXPECT_GE(total - 200, 0.9 * (7000 - 200));
    EXPECT_LE(capped.estimate(), 1100 + 1e-9);

    // A supply both fit within leaves the uncapped chain alone.
    supply.supply_ma = 7300;
    ws2811_power_channel_t again[] = {capped.part(1100), free_chain.part()};
    ws2811_power_limit(again, 2, &supply);
    EXPECT_EQ(again[1].scale, 65536u);
}

// LEDs that draw nothing unlit, as the configuration allows: frames are
// still limited, by their colour bytes alone.
TEST(Power, a_model_without_idle_draw_limits_all_the_same)
{
    const ws2811_power_t no_idle{20, 0, 0};
    chain c(std::vector<ws2811_led_t>(10, 0x00FFFFFF));
    const std::vector<uint8_t> bytes = c.output_bytes();
    EXPECT_NEAR(ws2811_bytes_current(bytes.data(), bytes.size(), 10, &no_idle), 600, 1e-9);
    auto part = c.part(300);
    ASSERT_EQ(ws2811_power_limit(&part, 1, &no_idle), 1);
    EXPECT_NEAR(part.requested_ma, 600, 1e-9);
    EXPECT_LE(c.estimate(no_idle), 300 + 1e-9);
    EXPECT_GE(c.estimate(no_idle), 0.99 * 300);
}

// Whole bytes leave each chain a little under its share of the supply;
// the chains after it take that up, so that the last leaves less than one
// byte step of its own (three colours of one LED: 3 x 20 / 255 mA).
TEST(Power, what_rounding_leaves_under_a_share_goes_to_the_chains_after)
{
    std::vector<chain> chains;
    chains.reserve(10);  // each part points into its chain
    for (int i = 0; i < 10; i++)
        chains.emplace_back(std::vector<ws2811_led_t>(1, 0x00FFFFFF));
    ws2811_power_t supply = model;
    supply.supply_ma = 10 + 305;  // 30.5 mA each above the idle draw: no whole byte lands on it
    std::vector<ws2811_power_channel_t> parts;
    for (chain &c : chains)
        parts.push_back(c.part());
    ASSERT_EQ(ws2811_power_limit(parts.data(), 10, &supply), 1);
    double total = 0;
    for (const chain &c : chains)
        total += c.estimate();
    EXPECT_LE(total, supply.supply_ma + 1e-9);
    EXPECT_GT(total, supply.supply_ma - 3 * 20 / 255.0);
}

TEST(Power, bad_models_and_arguments_are_refused_with_nothing_written)
{
    chain a(std::vector<ws2811_led_t>(10, 0x00FFFFFF)), b(std::vector<ws2811_led_t>(10, 0x00FFFFFF));
    const ws2811_power_t negative{-1, 1, 0}, not_a_number{20, NAN, 0}, negative_supply{20, 1, -5};
    for (const ws2811_power_t *power : {&negative, &not_a_number, &negative_supply}) {
        auto part = a.part(10);
        EXPECT_EQ(ws2811_power_limit(&part, 1, power), -1);
        EXPECT_EQ(ws2811_bytes_current(nullptr, 0, 1, power), -1);
    }
    auto negative_budget = a.part(-1);
    EXPECT_EQ(ws2811_power_limit(&negative_budget, 1, &model), -1);
    EXPECT_EQ(ws2811_power_limit(nullptr, 1, &model), -1);
    b.channel.gamma = a.channel.gamma;
    ws2811_power_channel_t shared[] = {a.part(20), b.part(20)};
    EXPECT_EQ(ws2811_power_limit(shared, 2, &model), -1);
    EXPECT_EQ(a.table, a.base);
    EXPECT_EQ(ws2811_bytes_current(nullptr, 3, 1, &model), -1);
}

} // namespace
