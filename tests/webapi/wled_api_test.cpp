// The home-automation clients' JSON API without a server: state changes
// and their refusals, and what the state and info say.
#include "wled_api.h"

#include <gtest/gtest.h>

using namespace ws2811d;
using ws2811net::effect;
using ws2811net::light_state;

namespace {

// The base state for these tests: two segments with default values, so ids 0 and 1 exist. The
// refusal of id 2 further down rests on this size.
light_state two_outputs()
{
    light_state l;
    l.segments.assign(2, ws2811net::segment_state{});
    return l;
}

// Applies a JSON body to a copy of a state and hands back the resulting light. The refusal's
// message is read only when the expectation fails, which is when the variant holds one. After a
// refusal the starting state comes back, so the test goes on to its own checks instead of throwing
// from std::get.
light_state changed(const std::string &body, const light_state &from = two_outputs())
{
    auto r = wled::changed_state(body, from);
    EXPECT_TRUE(std::holds_alternative<wled::state_change>(r)) << body << ": " << std::get<web::refusal>(r).message;
    return std::holds_alternative<wled::state_change>(r) ? std::get<wled::state_change>(r).light : from;
}

TEST(WledApi, ChangesReachTheirSegments)
{
    light_state l = changed(R"({"on": false, "bri": 7, "seg": [{"id": 1, "fx": 5, "sx": 9, "ix": 10,
                                "col": [[1, 2, 3], "0a0b0c", [4, 5, 6, 7]], "rev": true}]})");
    EXPECT_FALSE(l.on);
    EXPECT_EQ(l.brightness, 7);
    // The body named id 1, so segment 0 must still equal a default segment.
    EXPECT_EQ(l.segments[0], ws2811net::segment_state{});
    const auto &s = l.segments[1];
    EXPECT_EQ(s.fx, effect::chase);
    EXPECT_EQ(s.speed, 9);
    EXPECT_EQ(s.intensity, 10);
    // Colours are packed with red, green and blue in the low three bytes and a fourth value,
    // white, in the top one: [4, 5, 6, 7] becomes 0x07040506. A string is read as bare hex digits;
    // one with a leading # is among the refusals below.
    EXPECT_EQ(s.colours, (std::array<uint32_t, 3>{0x010203, 0x0A0B0C, 0x07040506}));
    EXPECT_TRUE(s.reverse);
    EXPECT_TRUE(l.effect_shown) << "a new effect shows";

    // Listed without ids, segments go in order; null and [] keep a colour.
    l = changed(R"({"seg": [{"bri": 1}, {"bri": 2, "col": [null, [9, 9, 9]]}]})");
    EXPECT_EQ(l.segments[0].brightness, 1);
    EXPECT_EQ(l.segments[1].brightness, 2);
    EXPECT_EQ(l.segments[1].colours[0], ws2811net::segment_state{}.colours[0]);
    EXPECT_EQ(l.segments[1].colours[1], 0x090909u);

    // A lone segment without id: every selected one. "t" toggles.
    light_state one_selected = two_outputs();
    // With segment 0 deselected, the lone object reaches segment 1 alone, and the toggle turns
    // that one from on to off.
    one_selected.segments[0].selected = false;
    l = changed(R"({"seg": {"on": "t", "start": 3, "stop": 0}})", one_selected);
    EXPECT_TRUE(l.segments[0].on);
    EXPECT_FALSE(l.segments[1].on);
    EXPECT_EQ(changed(R"({"on": "t"})").on, false);
    // Switched on, the light shows its effect; unknown keys are ignored.
    EXPECT_TRUE(changed(R"({"on": true, "ps": 3, "nl": {"on": true}})").effect_shown);
}

TEST(WledApi, BadValuesAreRefusedNamingTheKey)
{
    // Each key is the path to the offending value, with array positions counted from 0: in [1, 2,
    // 300] the third number is at fault, hence col[0][2]. The key is empty when the body as a
    // whole is wrong, being no object or no complete JSON.
    const struct {
        const char *body;
        const char *key;
    } rows[] = {
        {R"({"bri": 256})", "bri"},
        {R"({"bri": "full"})", "bri"},
        {R"({"on": 1})", "on"},
        {R"({"transition": -1})", "transition"},
        {R"({"seg": 3})", "seg"},
        {R"({"seg": [{"id": 2}]})", "seg[0].id"},
        {R"({"seg": [{}, {"fx": 8}]})", "seg[1].fx"},
        {R"({"seg": [{"pal": 1}]})", "seg[0].pal"},
        {R"({"seg": [{"col": [[1, 2]]}]})", "seg[0].col[0]"},
        {R"({"seg": [{"col": [[1, 2, 300]]}]})", "seg[0].col[0][2]"},
        {R"({"seg": [{"col": ["#ffffff"]}]})", "seg[0].col[0]"},
        {R"({"seg": [{"col": [[], [], [], []]}]})", "seg[0].col"},
        {R"({"seg": [{"stop": "end"}]})", "seg[0].stop"},
        {R"({"seg": [{"sel": "yes"}]})", "seg[0].sel"},
        {R"({"v": 1})", "v"},
        {R"([1])", ""},
        {R"({"bri": )", ""},
    };
    for (const auto &row : rows) {
        const auto r = wled::changed_state(row.body, two_outputs());
        // This must be an ASSERT, since the lines after it take the refusal out of the variant.
        ASSERT_TRUE(std::holds_alternative<web::refusal>(r)) << row.body;
        EXPECT_EQ(std::get<web::refusal>(r).status, 400) << row.body;
        EXPECT_EQ(std::get<web::refusal>(r).key, row.key) << row.body;
    }
}

TEST(WledApi, StateAndInfoDescribeEachOutputAsASegment)
{
    const light_state l = two_outputs();
    const auto state = wled::state_json(l, {30, 40});
    ASSERT_EQ(state["seg"].size(), 2u);
    EXPECT_EQ(state["seg"][1]["id"], 1);
    EXPECT_EQ(state["seg"][1]["len"], 40);
    // The stop is 40 and not 70, so positions count within the segment's own output, not on from
    // the 30 LEDs before it.
    EXPECT_EQ(state["seg"][1]["stop"], 40);
    EXPECT_EQ(state["seg"][0]["col"][0], nlohmann::json({255, 160, 0}));

    wled::device_info d;
    d.name = "porch";
    d.version = "1.2.3";
    d.counts = {30, 40};
    d.colours = {3, 4};
    const auto info = wled::info_json(d);
    EXPECT_EQ(info["brand"], "ws2811d");
    EXPECT_EQ(info["ver"], wled::api_version);
    // The number matches version 1.2.3 as 1 * 10000 + 2 * 100 + 3, while ver carries the API's
    // version instead.
    EXPECT_EQ(info["vid"], 10203);
    EXPECT_EQ(info["leds"]["count"], 70);
    EXPECT_EQ(info["leds"]["maxseg"], 2);
    // An output with three colours gives 1 and one with four gives 3. A single four-colour output
    // is enough for rgbw to be true.
    EXPECT_EQ(info["leds"]["seglc"], nlohmann::json({1, 3}));
    EXPECT_EQ(info["leds"]["rgbw"], true);
    EXPECT_EQ(info["fxcount"], wled::effects_json().size());
    EXPECT_EQ(info["palcount"], wled::palettes_json().size());
    for (const char *key : {"name", "product", "arch", "mac", "ip", "uptime", "fs", "wifi"})
        EXPECT_TRUE(info.contains(key)) << key;
}

} // namespace
