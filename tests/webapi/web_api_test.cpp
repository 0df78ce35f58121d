// The web API without a server: configurations to JSON and back, the
// refusals of a PUT body, the live view's bytes, the header checks and the
// password hash.
#include "http_password.h"
#include "web_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

using namespace ws2811d;
using namespace ws2811d::web;

namespace {

// A text that does not parse is reported with its error first; std::get then throws
// std::bad_variant_access, so the calling test ends there instead of going on with a made-up
// configuration.
config parsed(const std::string &text)
{
    auto result = parse_config(text, "test.toml");
    if (auto *e = std::get_if<config_error>(&result))
        ADD_FAILURE() << e->text();
    return std::get<config>(result);
}

// Several tests lean on these values: the source without a prefix length, the second output
// without gamma, the account, the listen address and the password hash. Change one and the
// expectations below have to follow.
config running_config()
{
    return parsed(R"(
[node]
user = "nobody"
group = "nogroup"
allowed_sources = ["10.1.0.0/16", "192.168.1.7"]
[http]
listen = "127.0.0.1:8080"
password = "$6$salt$hashhash"
[[output]]
gpio = 18
count = 30
gamma = 2.2
zigzag = 6
null_pixels = 2
max_current_ma = 900
[power]
supply_ma = 2000
[[output]]
gpio = 13
count = 8
strip = "rgbw"
universe = 9
)");
}

TEST(WebApi, TheFileWrittenBackReadsAsTheSameConfiguration)
{
    // The default configuration goes through as well, so the written file must also parse when
    // nothing has been set.
    for (const config &c : {config{}, running_config()}) {
        const config again = parsed(config_file_text(c));
        EXPECT_EQ(to_toml(again, true), to_toml(c, true));
    }
}

// Every key of a table, as "table.key" paths; arrays of tables by index.
void key_paths(const toml::table &t, const std::string &prefix, std::set<std::string> &out)
{
    // Tables are walked recursively and only their leaves are recorded, as in "output[0].gpio". An
    // array of plain values, such as node.allowed_sources, counts as one leaf, so its length plays
    // no part.
    for (const auto &[key, value] : t) {
        const std::string path = prefix + std::string(key.str());
        if (const auto *table = value.as_table())
            key_paths(*table, path + ".", out);
        else if (const auto *list = value.as_array(); list && list->is_array_of_tables())
            for (size_t i = 0; i < list->size(); i++)
                key_paths(*(*list)[i].as_table(), path + "[" + std::to_string(i) + "].", out);
        else
            out.insert(path);
    }
}

TEST(WebApi, TheConfigurationAsTomlHasEveryKeyOfTheExample)
{
    const toml::table example = toml::parse_file(WS2811D_EXAMPLE);
    std::set<std::string> wanted, written;
    key_paths(example, "", wanted);
    key_paths(to_toml(running_config(), true), "", written);
    // The check runs one way: keys written but absent from the example pass. As paths carry the
    // index, running_config needs at least as many outputs as the example, each with the optional
    // keys the example gives it.
    for (const auto &key : wanted)
        EXPECT_TRUE(written.count(key)) << key << " is in the example but not in what the API shows and saves";
}

TEST(WebApi, TheJsonConfigurationLeavesThePasswordOut)
{
    const auto j = config_json(running_config());
    EXPECT_FALSE(j["http"].contains("password"));
    // An address given without a prefix length comes back as a network of one host.
    EXPECT_EQ(j["node"]["allowed_sources"][1], "192.168.1.7/32");
    EXPECT_EQ(j["output"][0]["gamma"], 2.2);
    // A gamma that was not set is left out rather than shown as null; a null in a PUT is refused,
    // as the short_name case further down shows.
    EXPECT_FALSE(j["output"][1].contains("gamma"));
}

TEST(WebApi, ThePutOfTheJsonConfigurationIsTheRunningOne)
{
    const config running = running_config();
    // The JSON carries no password, so the hash can only come from the running configuration
    // passed as the second argument.
    auto result = config_from_json(config_json(running).dump(), running);
    // The message after << is evaluated only when the assertion fails, which is when the variant
    // does hold a refusal.
    ASSERT_TRUE(std::holds_alternative<config>(result)) << std::get<refusal>(result).message;
    EXPECT_EQ(to_toml(std::get<config>(result), true), to_toml(running, true));
}

TEST(WebApi, APutKeepsThePasswordAndTheAccountItLeavesOut)
{
    auto result = config_from_json(R"({"output": [{"gpio": 18, "count": 5, "brightness": 7}]})", running_config());
    ASSERT_TRUE(std::holds_alternative<config>(result)) << std::get<refusal>(result).message;
    const config &c = std::get<config>(result);
    EXPECT_EQ(c.http.password_hash, "$6$salt$hashhash");
    EXPECT_EQ(c.http.listen, "127.0.0.1:8080");
    EXPECT_EQ(c.user, "");  // [node] left out: the file's defaults
    // The list of outputs is replaced, not merged: one output in the body leaves one of the two
    // that were running.
    EXPECT_EQ(c.outputs.size(), 1u);
    EXPECT_EQ(c.outputs[0].brightness, 7);

    // With [node] present but without an account, user and group are carried over from the running
    // configuration, unlike above, where the whole table was missing.
    result = config_from_json(R"({"node": {"short_name": "x"}})", running_config());
    ASSERT_TRUE(std::holds_alternative<config>(result));
    EXPECT_EQ(std::get<config>(result).user, "nobody");
    EXPECT_EQ(std::get<config>(result).group, "nogroup");
}

TEST(WebApi, RefusalsOfAPutNameTheKey)
{
    // Malformed or invalid values give 400, and changes to [http] or the account give 403, even
    // for an unknown key in [http]. The three bodies under "a" are refused for depth: names and
    // indices each count as a step, and a table or array at the fifth step is too deep, as in a,
    // b, [0], c, [0].
    const struct {
        const char *body;
        int status;
        const char *key;
    } cases[] = {
        {"", 400, ""},
        {"{", 400, ""},
        {"[]", 400, ""},
        {R"({"node": {"settle_ms": "ten"}})", 400, "node.settle_ms"},
        {R"({"node": {"settle_ms": 1.5}})", 400, "node.settle_ms"},
        {R"({"node": {"short_name": null}})", 400, "node.short_name"},
        {R"({"driver": {"dma": 99999999999999999999}})", 400, "driver.dma"},
        {R"({"output": [{"gpio": 18}, {"gpio": 18}]})", 400, "output[1].gpio"},
        {R"({"output": [{"count": 0}]})", 400, "output[0].count"},
        {R"({"e131": {"colour": true}})", 400, "e131.colour"},
        {R"({"a": {"b": {"c": {"d": {"e": {"f": 1}}}}}})", 400, "a.b.c.d.e"},
        {R"({"a": [[[[[[[[1]]]]]]]]})", 400, "a[0][0][0][0]"},
        {R"({"a": {"b": [{"c": [[1]]}]}})", 400, "a.b[0].c[0]"},
        {R"({"http": 5})", 400, "http"},
        {R"({"http": {"password": "$6$salt$hashhash"}})", 403, "http.password"},
        {R"({"http": {"listen": "80"}})", 403, "http.listen"},
        {R"({"http": {"enabled": false}})", 403, "http.enabled"},
        {R"({"http": {"other": 1}})", 403, "http.other"},
        {R"({"http": {"hosts": ["evil.example"]}})", 403, "http.hosts"},
        {R"({"node": {"user": "root"}})", 403, "node.user"},
        {R"({"node": {"user": "nobody", "group": "root"}})", 403, "node.group"},
    };
    for (const auto &c : cases) {
        const auto result = config_from_json(c.body, running_config());
        ASSERT_TRUE(std::holds_alternative<refusal>(result)) << c.body;
        const refusal &r = std::get<refusal>(result);
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.message;
        EXPECT_EQ(r.key, c.key) << c.body << ": " << r.message;
        // Where the key is empty this holds for whatever message comes back, since an empty string
        // is found at position 0.
        EXPECT_NE(r.message.find(c.key), std::string::npos) << r.message;
    }
    // The [http] table as it runs is no change.
    EXPECT_TRUE(std::holds_alternative<config>(
        config_from_json(R"({"http": {"listen": "127.0.0.1:8080", "enabled": true}})", running_config())));
}

TEST(WebApi, TestPatterns)
{
    for (const char *name : {"off", "red", "green", "blue", "white", "chase"}) {
        const auto p = test_pattern_from_json(std::string(R"({"pattern": ")") + name + "\"}");
        ASSERT_TRUE(std::holds_alternative<test_pattern>(p)) << name;
        EXPECT_STREQ(test_pattern_name(std::get<test_pattern>(p)), name);
    }
    // Names are case-sensitive, and the body must be an object with nothing beside "pattern".
    for (const char *body : {R"({"pattern": "Red"})", R"({"pattern": 1})", R"({"pattern": "red", "x": 1})", "\"red\"", ""})
        EXPECT_TRUE(std::holds_alternative<refusal>(test_pattern_from_json(body))) << body;
}

// A driver record as ws2811_init leaves it: LED arrays and gamma tables.
struct fake_driver {
    // The channels point into this same object's leds and gamma, so a copy would still refer to
    // the original's arrays.
    ws2811_t d{};
    std::vector<ws2811_led_t> leds[2];
    uint8_t gamma[2][256];

    fake_driver(int count0, int count1, int strip1 = WS2811_STRIP_GRB)
    {
        const int counts[2] = {count0, count1};
        for (int c = 0; c < 2; c++) {
            // At least one LED is allocated even for a count of 0, so that data() has an element
            // to point to.
            leds[c].resize(static_cast<size_t>(std::max(counts[c], 1)));
            d.channel[c].count = counts[c];
            d.channel[c].leds = leds[c].data();
            d.channel[c].brightness = 255;
            d.channel[c].strip_type = c ? strip1 : WS2811_STRIP_GRB;
            for (int i = 0; i < 256; i++)
                gamma[c][i] = static_cast<uint8_t>(i);
            d.channel[c].gamma = gamma[c];
        }
    }
};

TEST(WebApi, TheLiveViewShowsTheLedsAsTheyGoOut)
{
    fake_driver f(2, 1, SK6812_STRIP_RGBW);
    // Give as many colours as the constructor's count: a longer list could move the storage that
    // channel.leds points to.
    f.leds[0] = {0x102030, 0xFF8001};
    f.d.channel[0].brightness = 127; // (byte x 128) >> 8
    f.leds[1] = {0x80F01020};        // white 0x80 added, at most 255
    f.gamma[1][0x20] = 0x21;
    // Channel 0: 0x30 x 128 >> 8 = 0x18 and 0x01 becomes 0. Channel 1: red 0xF0 + 0x80 stops at
    // 0xFF, green gives 0x90, and blue 0x20 becomes 0x21 by gamma before white is added, hence
    // 0xA1; adding white first would give 0xA0.
    const std::vector<uint8_t> expected = {'L', 1, 0x08, 0x10, 0x18, 0x7F, 0x40, 0x00, 0xFF, 0x90, 0xA1};
    EXPECT_EQ(live_message({&f.d.channel[0], &f.d.channel[1]}), expected);
}

TEST(WebApi, BeyondTheLimitTheLiveViewShowsEveryNthLed)
{
    // The step is the LED count divided by 1024, rounded up: 3073 LEDs need a step of 4, as 3
    // would still leave 1025.
    EXPECT_EQ(live_view_step(1024), 1);
    EXPECT_EQ(live_view_step(1025), 2);
    EXPECT_EQ(live_view_step(3 * 1024 + 1), 4);
    fake_driver f(1000, 500);
    for (size_t c = 0; c < 2; c++)
        for (size_t i = 0; i < f.leds[c].size(); i++)
            f.leds[c][i] = static_cast<ws2811_led_t>(c * 1000 + i); // the index in blue and green
    const auto m = live_message({&f.d.channel[0], &f.d.channel[1]});
    // Both channels count together: 1500 LEDs at step 2 leave 750, three bytes each after the two
    // leading bytes.
    ASSERT_EQ(m.size(), 2u + 3u * 750u);
    for (size_t n = 0; n < 750; n++) {
        // Full brightness and the straight gamma table leave the bytes as set, so green and blue
        // give back the index: the last LED shown, 1498, arrives as 0x05 and 0xDA.
        const unsigned index = static_cast<unsigned>(m[2 + 3 * n + 1]) << 8 | m[2 + 3 * n + 2];
        ASSERT_EQ(index, 2 * n) << n;
    }
}

TEST(WebApi, BasicCredentialsOfTheAdmin)
{
    EXPECT_EQ(basic_password("Basic YWRtaW46c2VjcmV0"), "secret");    // admin:secret
    // The scheme's case and extra spaces do not matter, and only the first colon separates the
    // name, so a password may contain colons.
    EXPECT_EQ(basic_password("basic  YWRtaW46YTpi"), "a:b");          // admin:a:b
    // An empty password is still a result, distinct from the nullopt given for another user,
    // another scheme or broken base64.
    EXPECT_EQ(basic_password("Basic YWRtaW46"), "");                  // admin:
    EXPECT_EQ(basic_password("Basic YWRtaW46Pz8/"), "???");           // the last six bits all ones: '/'
    EXPECT_EQ(basic_password("Basic YWRtaW46Pj4+"), ">>>");           // '+'
    EXPECT_EQ(basic_password("Basic cm9vdDpzZWNyZXQ="), std::nullopt); // root:secret
    EXPECT_EQ(basic_password("Bearer YWRtaW46c2VjcmV0"), std::nullopt);
    EXPECT_EQ(basic_password("Basic YWRta!W46"), std::nullopt);
    EXPECT_EQ(basic_password("Basic"), std::nullopt);
}

TEST(WebApi, OriginsAgainstTheHost)
{
    // A missing port on the host stands for the default of the origin's scheme, 80 or 443, and
    // names compare without regard to case. The whole host has to match, so one that merely begins
    // with the right address is refused, and an empty host matches no origin.
    const struct {
        const char *origin, *host;
        bool same;
    } cases[] = {
        {"http://10.0.0.5", "10.0.0.5", true},
        {"http://10.0.0.5:80", "10.0.0.5", true},
        {"http://10.0.0.5", "10.0.0.5:80", true},
        {"http://Node.local:8080", "node.local:8080", true},
        {"https://node.local", "node.local:443", true},
        {"http://10.0.0.5:8080", "10.0.0.5", false},
        {"http://evil.example", "10.0.0.5", false},
        {"http://10.0.0.5.evil.example", "10.0.0.5", false},
        {"null", "10.0.0.5", false},
        {"file://", "10.0.0.5", false},
        {"http://10.0.0.5", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(same_origin(c.origin, c.host), c.same) << c.origin << " vs " << c.host;
}

TEST(WebApi, TheHostOfAHostHeader)
{
    // The host comes back in lower case without port, brackets or trailing dot. A colon must be
    // followed by digits, and six of them are too many; brackets may hold only an address, with
    // nothing but a port after them.
    const struct {
        const char *header;
        std::optional<std::string> host;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5"},
        {"10.0.0.5:8080", "10.0.0.5"},
        {"Node.Local", "node.local"},
        {"node.local.:80", "node.local"},
        {"[fe80::1]:80", "fe80::1"},
        {"[::1]", "::1"},
        {"node:", std::nullopt},
        {"node:80x", std::nullopt},
        {"node:123456", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]80", std::nullopt},
        {"[]", std::nullopt},
        {"[evil.example]", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"evil.example/x", std::nullopt},
        {"user@node", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(host_of(c.header), c.host) << c.header;
}

TEST(WebApi, PasswordHashesAreSaltedAndChecked)
{
    const auto a = hash_password("ladder"), b = hash_password("ladder");
    // Both results are dereferenced below, so the test stops here if either hash could not be
    // made.
    ASSERT_TRUE(a && b);
    // The same password hashed twice differs because each hash has its own salt; stored hashes can
    // therefore be checked only through password_matches, not by comparing strings.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->rfind("$6$", 0), 0u);
    EXPECT_TRUE(password_matches(*a, "ladder"));
    EXPECT_FALSE(password_matches(*a, "Ladder"));
    EXPECT_FALSE(password_matches(*a, ""));
    // A malformed hash matches nothing, and an empty one does not even match the empty password.
    EXPECT_FALSE(password_matches("$6$broken", "ladder"));
    EXPECT_FALSE(password_matches("", ""));
}

} // namespace
