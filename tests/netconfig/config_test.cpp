// ws2811d's configuration: the built-in values, what a file sets, and
// errors that name the file, the line and the key; the daemon's --check.
#include "config.h"
#include "run_process.h"
#include "temp_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

using namespace ws2811d;

namespace {

config parsed(const std::string &text)
{
    // ADD_FAILURE is used because GoogleTest's ASSERT macros need a function that returns void.
    // The test is marked as failed with the error's text, and the caller goes on with a default
    // config.
    auto r = parse_config(text, "node.toml");
    if (auto *e = std::get_if<config_error>(&r))
        ADD_FAILURE() << e->text();
    return std::holds_alternative<config>(r) ? std::get<config>(r) : config{};
}

TEST(Config, built_in_values)
{
    // An empty file is valid and still gives one output. Its 170 pixels of three colours take 510
    // of a universe's 512 slots, the most that fit.
    const config c = parsed("");
    ASSERT_EQ(c.outputs.size(), 1u);
    EXPECT_EQ(c.outputs[0].gpio, 18);
    EXPECT_EQ(c.outputs[0].layout.count, 170);
    EXPECT_EQ(c.outputs[0].strip_type, 0x00081000);
    EXPECT_EQ(c.outputs[0].layout.universe, 1);
    EXPECT_EQ(c.outputs[0].layout.pixels_per_universe, 170);
    EXPECT_FALSE(c.outputs[0].gamma);
    EXPECT_TRUE(c.enabled[0] && c.enabled[1] && c.enabled[2]);
    EXPECT_EQ(c.dma, 10);
    EXPECT_EQ(c.freq, 800000u);
    EXPECT_FALSE(c.blank_on_data_loss);
    EXPECT_TRUE(c.blank_on_exit);
}

TEST(Config, an_empty_group_beside_an_empty_user_stays_with_the_running_account)
{
    // The two empty strings together are accepted. A group that is named while no user is given is
    // an error, as the table of errors below shows.
    const config c = parsed("[node]\nuser = \"\"\ngroup = \"\"\n");
    EXPECT_EQ(c.user, "");
    EXPECT_EQ(c.group, "");
}

TEST(Config, a_full_file)
{
    // Sets values that differ from the built-in ones, so a key that was parsed but not stored
    // shows up. Keys that one output leaves out, such as pixels_per_universe in the first and
    // max_current_ma in the first, show what is filled in.
    const config c = parsed(R"(
[node]
short_name = "left"
long_name = "left wall"
allowed_sources = ["10.1.0.0/16", "127.0.0.1"]
settle_ms = 5
data_loss_ms = 1000
on_data_loss = "blank"
blank_on_exit = false
user = "nobody"
group = "nogroup"
[driver]
dma = 5
freq = 400000
[e131]
max_sources = 2
[artnet]
enabled = false
pollers = ["10.2.0.0/16"]
[[output]]
gpio = 12
count = 300
strip = "grbw"
gamma = 2
universe = 10
start_slot = 5
[[output]]
gpio = 13
count = 20
strip = "rgb"
pixels_per_universe = 10
ddp_offset = 1200
null_pixels = 2
group = 3
reverse = true
zigzag = 4
max_current_ma = 500
[power]
supply_ma = 4000.5
ma_per_colour = 12.5
idle_ma = 0.3
[http]
hosts = ["Stage.Example.org", "left-wall"]
)");
    EXPECT_EQ(c.short_name, "left");
    // Host names are stored in lower case, so a later comparison need not care how the file wrote
    // them.
    EXPECT_EQ(c.http.hosts, (std::vector<std::string>{"stage.example.org", "left-wall"}));
    ASSERT_EQ(c.allowed_sources.size(), 2u);
    EXPECT_EQ(c.allowed_sources[0].address, 0x0A010000u);
    EXPECT_EQ(c.allowed_sources[0].mask, 0xFFFF0000u);
    EXPECT_EQ(c.allowed_sources[1].mask, 0xFFFFFFFFu);
    EXPECT_TRUE(c.blank_on_data_loss);
    EXPECT_EQ(c.user, "nobody");
    EXPECT_EQ(c.group, "nogroup");
    // Index 1 is the [artnet] section, the one the file turns off.
    EXPECT_FALSE(c.enabled[1]);
    ASSERT_EQ(c.pollers.size(), 1u);
    EXPECT_EQ(c.pollers[0].address, 0x0A020000u);
    // The pollers have to reach the settings made from the config as well, not just the config
    // itself.
    EXPECT_EQ(c.node_settings().pollers.size(), 1u);
    ASSERT_EQ(c.outputs.size(), 2u);
    EXPECT_EQ(c.outputs[0].strip_type, 0x18081000);
    EXPECT_EQ(c.outputs[0].layout.colours, 4);
    // From slot 5 on, 512 - 4 = 508 slots are left, and 508 / 4 = 127. The file sets no
    // pixels_per_universe here, so the value is worked out from the start slot and the colours.
    EXPECT_EQ(c.outputs[0].layout.pixels_per_universe, 127) << "128 four-colour pixels do not fit from slot 5";
    // The file writes the integer 2 where an exponent is a floating-point value; both forms are
    // taken.
    EXPECT_EQ(c.outputs[0].gamma, 2.0);
    EXPECT_EQ(c.outputs[1].layout.null_pixels, 2);
    EXPECT_EQ(c.outputs[1].layout.group, 3);
    EXPECT_TRUE(c.outputs[1].layout.reverse);
    EXPECT_EQ(c.outputs[1].layout.zigzag, 4);
    EXPECT_EQ(c.outputs[1].max_current_ma, 500);
    // 0 is what an output without the key gets, so the limit of the second output has not spread
    // to the first.
    EXPECT_EQ(c.outputs[0].max_current_ma, 0);
    EXPECT_EQ(c.power.supply_ma, 4000.5);
    EXPECT_EQ(c.power.ma_per_colour, 12.5);
    EXPECT_EQ(c.power.idle_ma, 0.3);
    // The null pixels come off before the grouping: 20 - 2 = 18 LEDs, and 18 / 3 = 6 pixels of
    // data. At 10 pixels per universe they need one universe.
    EXPECT_EQ(c.outputs[1].layout.data_pixels(), 6) << "18 LEDs behind 2 null pixels, grouped by 3";
    EXPECT_EQ(c.outputs[1].layout.universes(), 1);
    EXPECT_EQ(c.outputs[1].layout.ddp_offset, 1200u);
}

TEST(Config, errors_name_file_line_and_key)
{
    const struct {
        // The file's text. Its line breaks matter, because the expected message carries the line
        // number.
        const char *text;
        const char *message;
    } rows[] = {
        {"[node]\nsettle_ms = \"soon\"\n", "node.toml:2: node.settle_ms: must be an integer"},
        {"[node]\n\nshort_name = \"a name longer than 17\"\n", "node.toml:3: node.short_name: at most 17 characters"},
        {"[node]\non_data_loss = \"fade\"\n", "node.toml:2: node.on_data_loss: must be \"hold\" or \"blank\""},
        {"[node]\nallowed_sources = [\"10.0.0.0/33\"]\n", "node.toml:2: node.allowed_sources: not an IPv4"},
        {"[artnet]\npollers = \"10.2.0.0/16\"\n", "node.toml:2: artnet.pollers: must be a list of networks"},
        {"[artnet]\npollers = [\"10.2.0.0/\"]\n", "node.toml:2: artnet.pollers: not an IPv4"},
        {"[effects]\neffect = \"strobe\"\n", "node.toml:2: effects.effect: unknown effect \"strobe\""},
        {"[effects]\ncolour = \"#ffa000\"\n", "node.toml:2: effects.colour: must be \"RRGGBB\""},
        {"[effects]\nspeed = 256\n", "node.toml:2: effects.speed: must be 0 to 255"},
        {"[wled]\nallow = [\"192.168.1.0/40\"]\n", "node.toml:2: wled.allow: not an IPv4"},
        {"[node]\ncolour = 1\n", "node.toml:2: node.colour: unknown key"},
        {"[node]\ngroup = \"nogroup\"\n", "node.toml:2: node.group: needs a user to run as"},
        {"[driver]\nfreq = 0\n", "node.toml:2: driver.freq: must be 400000 to 1200000"},
        {"[e131]\nmax_sources = 0\n", "node.toml:2: e131.max_sources: must be 1 to 64"},
        {"[ddp]\nenabled = 1\n", "node.toml:2: ddp.enabled: must be true or false"},
        {"[[output]]\nstrip = \"rgbx\"\n", "node.toml:2: output[0].strip: unknown strip \"rgbx\""},
        {"[[output]]\nstart_slot = 400\npixels_per_universe = 40\n", "node.toml:3: output[0].pixels_per_universe: the pixels of one universe"},
        {"[[output]]\nstart_slot = 512\n", "node.toml:1: output[0].pixels_per_universe: the pixels of one universe"},
        {"[[output]]\npixels_per_universe = 171\n", "node.toml:2: output[0].pixels_per_universe: the pixels"},
        {"[[output]]\n[[output]]\n[[output]]\n", "node.toml:1: output: one or two"},
        {"[[output]]\ngpio = 18\n[[output]]\ngpio = 18\n", "node.toml:3: output[1].gpio: both outputs on one pin"},
        {"[[output]]\ngpio = 18\n[[output]]\ngpio = 18\nparallel = true\n",
         "node.toml:3: output[1].gpio: both outputs on one pin"},
        {"[[output]]\ngpio = 7\nparallel = true\n", "node.toml:1: output[0].gpio: a parallel output is on GPIO 8 to 23"},
        {"[[output]]\nparallel = 1\n", "node.toml:2: output[0].parallel: must be true or false"},
        {"[driver]\nparallel_dma = 11\ndma = 11\n[[output]]\n[[output]]\ngpio = 8\nparallel = true\n",
         "node.toml:4: driver.parallel_dma: the parallel outputs and the others need DMA channels of their own"},
        {"[driver]\nparallel_dma = 15\n", "node.toml:2: driver.parallel_dma: must be 0 to 14"},
        {"[[output]]\ngamma = 0\n", "node.toml:2: output[0].gamma: must be an exponent"},
        {"[[output]]\ncount = 70000\n", "node.toml:2: output[0].count: must be 1 to 65535"},
        {"[[output]]\nuniverse = 64000\n", "node.toml:2: output[0].universe: must be 1 to 63999"},
        {"[[output]]\nnull_pixels = -1\n", "node.toml:2: output[0].null_pixels: must be 0 to 65535"},
        {"[[output]]\ncount = 10\nnull_pixels = 11\n", "node.toml:3: output[0].null_pixels: more than the count of 10"},
        {"[[output]]\ngroup = 0\n", "node.toml:2: output[0].group: must be 1 to 65535"},
        {"[[output]]\nzigzag = -4\n", "node.toml:2: output[0].zigzag: must be 0 to 65535"},
        {"[[output]]\nreverse = 1\n", "node.toml:2: output[0].reverse: must be true or false"},
        {"[[output]]\nmax_current_ma = -5\n", "node.toml:2: output[0].max_current_ma: must be 0 to 1e+07"},
        {"[[output]]\ncount = 100\nmax_current_ma = 99.5\n",
         "node.toml:3: output[0].max_current_ma: below the idle draw of its 100 LEDs, 100 mA"},
        {"[power]\nidle_ma = 2\nsupply_ma = 300\n", "node.toml:3: power.supply_ma: below the idle draw of all outputs' LEDs, 340 mA"},
        {"[power]\nma_per_colour = \"lots\"\n", "node.toml:2: power.ma_per_colour: must be a number"},
        {"[power]\nidle_ma = -0.5\n", "node.toml:2: power.idle_ma: must be 0 to 10000"},
        {"[power]\nvolts = 5\n", "node.toml:2: power.volts: unknown key"},
        {"[http]\nhosts = \"stage\"\n", "node.toml:2: http.hosts: must be a list of host names"},
        {"[http]\nhosts = [\"stage\",\n \"evil.example/x\"]\n", "node.toml:3: http.hosts: not a host name"},
        {"[http]\nhosts = [\"-stage\"]\n", "node.toml:2: http.hosts: not a host name"},
        {"[http]\nhosts = [\"stage..example\"]\n", "node.toml:2: http.hosts: not a host name"},
        {"[http]\nhosts = [\"10.0.0.5:80\"]\n", "node.toml:2: http.hosts: not a host name"},
        {"[http]\nhosts = [5]\n", "node.toml:2: http.hosts: not a host name"},
        {"output = 3\n", "node.toml:1: output: must be [[output]] tables"},
        {"node = 3\n", "node.toml:1: node: must be a table"},
        {"[node\n", "node.toml:1: "},
        {"[[  # a comment where the name begins\n", "node.toml:1: "},
        {"[node]\nlong_name = \"caf\xc3\xa9\"\n", "node.toml:2: only ASCII characters are taken"},
        {"# \xc8\xbe\n", "node.toml:1: only ASCII characters are taken"},
    };
    // The current limits are judged against the idle draw. 100 LEDs draw 100 mA at the built-in 1
    // mA each, so 99.5 is refused. With idle_ma = 2 the built-in output of 170 LEDs draws 340 mA,
    // which is more than the supply of 300.
    for (const auto &row : rows) {
        const auto r = parse_config(row.text, "node.toml");
        // Prints the row's text when a file was wrongly accepted. std::get below would throw in
        // that case, so this has to stop the test first.
        ASSERT_TRUE(std::holds_alternative<config_error>(r)) << row.text;
        const std::string text = std::get<config_error>(r).text();
        // rfind with position 0 looks at the start of the text and nowhere else, so this asks
        // whether the error begins with the message.
        EXPECT_EQ(text.rfind(row.message, 0), 0u) << text;
    }
}

TEST(Config, the_example_runs_as_the_packages_user)
{
    // The path comes from the build. This reads the example that goes with the daemon, so an edit
    // that makes it invalid or changes its user fails here.
    const auto r = load_config(WS2811D_EXAMPLE);
    // The streamed text is evaluated only when the assertion fails, so std::get<config_error> does
    // not throw for a valid example.
    ASSERT_TRUE(std::holds_alternative<config>(r)) << std::get<config_error>(r).text();
    EXPECT_EQ(std::get<config>(r).user, "ws2811d");
}

TEST(Config, check_option_and_exit_statuses)
{
    const temp_file file("ws2811d-check", ".toml");
    // Refers to the name held by file, which therefore has to stay in scope until the last row has
    // run.
    const std::string &path = file.path();
    const struct {
        const char *text;
        std::vector<std::string> args;
        // 0 for a valid configuration, 2 for a wrong command line and 3 for a configuration that
        // cannot be read or is refused. The message goes to standard error in each case, for a
        // valid file too.
        int status;
        const char *err;
    } rows[] = {
        {"[node]\nsettle_ms = 20\n", {"--check", "--board", "a02082", "--config", path}, 0, ": valid for board a02082"},
        {"[node]\nsettle = 20\n", {"--check", "--config", path}, 3, ":2: node.settle: unknown key"},
        {"", {"--check", "--board", "xyz"}, 2, "--board wants a revision code"},
        {"", {"--board", "a02082"}, 2, "--board goes with --check"},
        {"", {"--config", path + ".missing", "--check"}, 3, "cannot read"},
        {"", {"--bogus"}, 2, "Usage:"},
        {"", {"--check", "extra"}, 2, "unexpected argument"},
    };
    for (const auto &row : rows) {
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the daemon opens it. Opening it also empties it, and nothing of the
        // previous row remains.
        std::ofstream(path) << row.text;
        const process_result r = run_process(WS2811D_PATH, row.args);
        EXPECT_EQ(r.exit_status, row.status) << r.err;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        // A refused configuration has to start its message with the program's name. Usage errors
        // are not held to that.
        if (row.status == 3) {
            EXPECT_EQ(r.err.rfind("ws2811d: ", 0), 0u) << r.err;
        }
    }
    // Help that was asked for goes to standard output with status 0, unlike the usage text after a
    // wrong option, which goes to standard error with status 2.
    const process_result help = run_process(WS2811D_PATH, {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("--config FILE"), std::string::npos);
}

// What --check passed though start-up would refuse it: outputs the board
// cannot drive, an interface or a user the node does not have. The board's
// own judgement for another board with --board; on the node (here the
// emulated board, under the launcher) the interface and the user too.
// [[output]] tables of parallel outputs on GPIO 8 to 23, but `skip`.
std::string lanes_text(std::initializer_list<int> skip)
{
    std::string text;
    // 8 to 23 are 16 pins. An empty skip gives sixteen tables; leaving out 18 and 19 gives
    // fourteen and frees those two pins for the PWM outputs added by the caller.
    for (int pin = 8; pin <= 23; pin++)
        if (std::find(skip.begin(), skip.end(), pin) == skip.end())
            text += "[[output]]\ngpio = " + std::to_string(pin) + "\nparallel = true\n";
    return text;
}

TEST(Config, check_refuses_what_start_up_refuses)
{
    // These strings own the text that the two pointers below refer to, so they have to live as
    // long as the table and must not be changed after the pointers are taken.
    const std::string sixteen = lanes_text({}),
                      fourteen = lanes_text({18, 19}) + "[[output]]\ngpio = 18\n[[output]]\ngpio = 19\n";
    const char *SIXTEEN_LANES = sixteen.c_str(), *FOURTEEN_LANES_AND_PWM = fourteen.c_str();
    // The process number keeps test runs that share a temporary folder from writing to each
    // other's file.
    const std::string path = testing::TempDir() + "ws2811d_refused_" + std::to_string(getpid()) + ".toml";
    const struct {
        const char *text;
        // Chooses what the check can judge. With a board given by revision code it is the outputs:
        // pins, pairs of pins and how many LEDs fit. Without it the interface, the user and the
        // group are looked up on the running system too.
        bool on_the_node; // under the launcher, without --board
        int status;
        const char *err;
    } rows[] = {
        {"[[output]]\ngpio = 13\n", false, 3, "Gpio 13 is illegal for LED channel 0"},
        {"[[output]]\ngpio = 5\n", false, 3, "Gpio 5 is illegal for LED channel 0"},
        {"[[output]]\ngpio = 18\n[[output]]\ngpio = 21\n", false, 3, "Gpio 21 cannot drive LED channel 1 beside gpio 18"},
        {"[[output]]\ngpio = 10\ncount = 10000\n", false, 3, "at most 453 LEDs fit"},
        {"[[output]]\ngpio = 18\n[[output]]\ngpio = 13\n", false, 0, ": valid for board a02082"},
        // Sixteen lanes, or fourteen beside two PWM outputs on pins no lane takes.
        {SIXTEEN_LANES, false, 0, ": valid for board a02082"},
        {FOURTEEN_LANES_AND_PWM, false, 0, ": valid for board a02082"},
        // A pin both a lane and a PWM output would take.
        {"[[output]]\ngpio = 18\n[[output]]\ngpio = 18\nparallel = true\n", false, 3, "both outputs on one pin"},
        {"[node]\ninterface = \"nosuch0\"\n", true, 3, "node.interface: nosuch0: No such device"},
        {"[node]\nuser = \"nosuchuser\"\n", true, 3, "node.user: no user \"nosuchuser\" on this system"},
        {"[node]\nuser = \"nobody\"\ngroup = \"nosuchgroup\"\n", true, 3, "node.group: no group \"nosuchgroup\""},
        {"[node]\nuser = \"nobody\"\ngroup = \"nogroup\"\n", true, 0, ".toml: valid\n"},
    };
    process_options options;
    // Turns off the leak check at exit in builds with AddressSanitizer, for the launcher and for
    // the daemon, which inherits its environment. Other builds ignore the variable.
    options.extra_env = {"ASAN_OPTIONS=detect_leaks=0"};
    // Cross-built, the launcher runs under the emulator and cannot start
    // a program of the board's architecture itself.
    const bool launcher_runs_programs = std::string(WS2811_TEST_EMULATOR).empty();
    for (const auto &row : rows) {
        // Rows that need the launcher are passed over, not failed, when it cannot start the
        // daemon. The rows with --board run the daemon directly and are kept.
        if (row.on_the_node && !launcher_runs_programs)
            continue;
        std::ofstream(path) << row.text;
        // Everything after "--" is the command line the launcher runs, so the exit status and the
        // error text compared below are the daemon's as passed on by the launcher.
        const process_result r =
            row.on_the_node
                ? run_process(LEDEMU_PATH, {"--no-display", "--", WS2811D_PATH, "--check", "--config", path}, options)
                : run_process(WS2811D_PATH, {"--check", "--board", "a02082", "--config", path});
        EXPECT_EQ(r.exit_status, row.status) << row.text << r.err;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << row.text << r.err;
    }
    // Reached even when rows fail, since the loop uses EXPECT and does not leave the test early.
    std::remove(path.c_str());
}

TEST(Config, only_a_regular_file_of_at_most_a_mebibyte_is_read)
{
    const std::string folder = testing::TempDir() + "ws2811d_files_" + std::to_string(getpid());
    // mkdir fails if the folder is already there, so the test starts with an empty one or not at
    // all.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = folder + "/fifo.toml", big = folder + "/big.toml", full = folder + "/full.toml";
    // Nothing opens this FIFO for writing. A daemon that opened it for reading in the ordinary
    // blocking way would hang, and the test with it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Comment lines up to the limit, and one byte more.
    std::string comments;
    // Adds lines of 64 bytes, 63 signs and a line break, until the limit is reached. As comments
    // they are valid TOML, so the size alone decides.
    while (comments.size() < max_config_size)
        comments += std::string(63, '#') + "\n";
    // One byte below the limit. The line break written next brings full.toml to exactly the limit,
    // and the two written to big.toml make it one byte larger. A cut inside a comment line leaves
    // it a comment.
    comments.resize(max_config_size - 1);
    std::ofstream(full) << comments << "\n";
    std::ofstream(big) << comments << "\n\n";
    // A reader that took /dev/zero whole would run out of memory: bounded
    // here, so that it fails instead of taking the machine's.
    process_options limited;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves a very large range of addresses for itself, so a limit on the
    // address space would stop the program from starting. Its own limit on the size of one
    // allocation, 256 MB, takes that place.
    limited.extra_env.push_back("ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=256");
#else
    // 1 << 30 bytes is 1 GiB. The shift is done in rlim_t, the type that the limit has.
    limited.address_space_limit = rlim_t{1} << 30;
#endif
    const struct {
        std::string path;
        int status;
        // The whole of standard error, line break included, so a second message or a changed
        // wording fails the row.
        std::string err;
    } rows[] = {
        {folder, 3, "ws2811d: " + folder + ": not a regular file but a folder\n"},
        {"/dev/zero", 3, "ws2811d: /dev/zero: not a regular file but a character device\n"},
        {fifo, 3, "ws2811d: " + fifo + ": not a regular file but a FIFO\n"},
        {big, 3, "ws2811d: " + big + ": larger than 1024 KiB\n"},
        {folder + "/missing.toml", 3, "ws2811d: " + folder + "/missing.toml: cannot read: No such file or directory\n"},
        {full, 0, "ws2811d: " + full + ": valid for board a02082 (the interface and the user are checked on the node itself)\n"},
    };
    for (const auto &row : rows) {
        const process_result r =
            run_process(WS2811D_PATH, {"--check", "--board", "a02082", "--config", row.path}, limited);
        EXPECT_EQ(r.exit_status, row.status) << row.path << ": " << r.err;
        // Compared for equality, not searched as in the tests above: for the refused files the
        // message must name the path and the reason and say nothing more.
        EXPECT_EQ(r.err, row.err) << row.path;
    }
    // The files have to go first, because rmdir removes a folder only when it is empty.
    for (const auto &file : {fifo, big, full})
        std::remove(file.c_str());
    rmdir(folder.c_str());
}

} // namespace
