// ws2811d --play on the emulated board: the file's frames latched in
// order through the string settings, exit 0 at the end; --check judges the
// player's sequences. No protocol is on: nothing listens or sends.
#include "fseq_writer.h"
#include "run_process.h"
#include "temp_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Ends in a newline, so each test can append its own tables directly.
const char quiet_node[] = "[e131]\nenabled = false\n[artnet]\nenabled = false\n[ddp]\nenabled = false\n"
                          "[http]\nenabled = false\n";

process_options launcher_options()
{
    process_options o;
    // A leak reported at exit would change the exit status of a program built with
    // AddressSanitizer, and the tests compare that status.
    o.extra_env = {"ASAN_OPTIONS=detect_leaks=0"};
    return o;
}

bool launcher_runs_programs()
{
    // Cross-built, the launcher cannot start a program of the board's architecture.
    return std::string(WS2811_TEST_EMULATOR).empty();
}

// Each latched frame's colours, in order.
std::vector<std::vector<uint32_t>> frames_of(const std::string &log)
{
    // A log line holds three words (time, pin, number) and then one hexadecimal word per LED. The
    // pin is read but dropped, so the log must come from a run with a single chain. A log that
    // cannot be opened gives no frames, which the caller has to check.
    std::vector<std::vector<uint32_t>> frames;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string ns, pin, number;
        words >> ns >> pin >> number;
        std::vector<uint32_t> colours;
        for (std::string w; words >> w;)
            colours.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
        frames.push_back(colours);
    }
    return frames;
}

// Packs three neighbouring channels into one word, the first in the highest byte: values 0x12,
// 0x34 and 0x56 give 0x123456.
uint32_t colour(uint32_t k, uint32_t channel)
{
    return static_cast<uint32_t>(fseq_writer::value(k, channel)) << 16 |
           static_cast<uint32_t>(fseq_writer::value(k, channel + 1)) << 8 | fseq_writer::value(k, channel + 2);
}

TEST(PlayCommand, plays_the_file_in_order_and_exits_at_its_end)
{
    if (!launcher_runs_programs())
        GTEST_SKIP() << "the launcher runs no program of another architecture";
    temp_file show("show", ".fseq"), config("play", ".toml"), log("play", ".log");
    fseq_writer::layout l;
    l.compression = 1;
    constexpr uint32_t frames = 12;
    // 12 channels make the 4 pixels of 3 colours that the output below is set to.
    ASSERT_TRUE(fseq_writer::save(show, fseq_writer::write(l, 12, frames)));
    // Reversed on the chain: the string settings apply as to network data.
    std::ofstream(config.path()) << quiet_node << "[[output]]\ngpio = 18\ncount = 4\nreverse = true\n";
    // What follows the "--" is the command the launcher runs; the options before it are the
    // launcher's own, among them the log file and a chain of 4 LEDs on GPIO 18, which must agree
    // with the [[output]] table.
    const process_result r = run_process(LEDEMU_PATH,
                                         {"--no-display", "--log-frames", log, "--chain", "18:4", "--", WS2811D_PATH,
                                          "--config", config, "--play", show},
                                         launcher_options());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find(show.path() + ": played to its end"), std::string::npos) << r.err;
    const auto latched = frames_of(log);
    // At least two frames of the show and the dark one at exit. This also stops the test before
    // back() is called on an empty list.
    ASSERT_GE(latched.size(), 3u) << r.err;
    // Frames of the file in order (one late may be skipped), then dark at exit.
    EXPECT_EQ(latched.back(), std::vector<uint32_t>(4, 0));
    // The lowest file frame that may still appear. It moves past each match, so a frame shown
    // twice or out of order finds no match, while a skipped one is let through.
    uint32_t next = 0;
    // Leaves out the last latched frame, which is the dark one checked above.
    for (size_t i = 0; i + 1 < latched.size(); i++) {
        bool found = false;
        for (uint32_t k = next; k < frames && !found; k++) {
            // With the chain reversed, LED 0 shows the file's fourth pixel (channels 9 to 11) and
            // LED 3 its first (channels 0 to 2).
            const std::vector<uint32_t> expected = {colour(k, 9), colour(k, 6), colour(k, 3), colour(k, 0)};
            if (latched[i] == expected) {
                found = true;
                next = k + 1;
            }
        }
        EXPECT_TRUE(found) << "latched frame " << i << " is no later frame of the file";
    }
    // Only a match with frame 11 brings next to 12, so skipping is tolerated anywhere but at the
    // end.
    EXPECT_EQ(next, frames); // the last frame was shown
}

TEST(PlayCommand, a_broken_file_is_refused_with_its_fault)
{
    if (!launcher_runs_programs())
        GTEST_SKIP() << "the launcher runs no program of another architecture";
    temp_file show("broken", ".fseq"), config("play", ".toml");
    fseq_writer::layout l;
    auto bytes = fseq_writer::write(l, 12, 5);
    // One byte less than the whole file is enough for the refusal: the file is judged by its full
    // size before playing, not when the missing data is reached.
    bytes.resize(bytes.size() - 1);
    ASSERT_TRUE(fseq_writer::save(show, bytes));
    std::ofstream(config.path()) << quiet_node;
    const process_result r =
        run_process(LEDEMU_PATH, {"--no-display", "--", WS2811D_PATH, "--config", config, "--play", show},
                    launcher_options());
    EXPECT_EQ(r.exit_status, 3) << r.err;
    EXPECT_NE(r.err.find(show.path() + ": truncated"), std::string::npos) << r.err;
}

TEST(PlayCommand, check_judges_the_playlists_sequences)
{
    if (!launcher_runs_programs())
        GTEST_SKIP() << "the launcher runs no program of another architecture";
    // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ws2811d-shows-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    fseq_writer::layout l;
    ASSERT_TRUE(fseq_writer::save(folder + "/good.fseq", fseq_writer::write(l, 3, 4)));
    auto cut = fseq_writer::write(l, 3, 4);
    cut.pop_back();
    ASSERT_TRUE(fseq_writer::save(folder + "/cut.fseq", cut));
    temp_file config("check", ".toml");
    // One sequence per row, the only item of the playlist. A damaged file and a missing one both
    // give status 3, so the text is what tells them apart; the verdict on a good file is looked
    // for in stderr as well.
    const struct {
        const char *item;
        int status;
        std::string err;
    } rows[] = {
        {"good.fseq", 0, ": valid"},
        {"cut.fseq", 3, "playlist \"evening\": " + folder + "/cut.fseq: truncated"},
        {"gone.fseq", 3, folder + "/gone.fseq: No such file or directory"},
    };
    for (const auto &row : rows) {
        // Opening the stream empties the file, so each row starts from a new config. The stream is
        // a temporary and closes at the end of this statement, which gets the text to disk before
        // the program below reads it.
        std::ofstream(config.path()) << quiet_node << "[player]\nfolder = \"" << folder
                                     << "\"\n[[playlist]]\nname = \"evening\"\nitems = [{ sequence = \"" << row.item
                                     << "\" }]\n";
        const process_result r = run_process(
            LEDEMU_PATH, {"--no-display", "--", WS2811D_PATH, "--check", "--config", config}, launcher_options());
        EXPECT_EQ(r.exit_status, row.status) << row.item << r.err;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << row.item << r.err;
    }
    std::filesystem::remove_all(folder);
}

} // namespace
