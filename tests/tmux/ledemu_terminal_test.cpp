// The launcher's display in a real terminal: a shell under tmux, driven by
// keys as a user drives it, read back from tmux's screen and history.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string ledemu = LEDEMU_PATH;
const std::string talk = TALK_PATH;

std::string output_of(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
        out.append(buffer, n);
    pclose(p);
    return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One tmux server of its own with one window running an interactive shell.
class terminal {
public:
    // A server of its own each time: one just killed may still hold its socket.
    terminal(int columns, int rows)
        : tmux_("tmux -L ledemu-test-" + std::to_string(getpid()) + "-" + std::to_string(++made_) + " ")
    {
        output_of(tmux_ + "-f /dev/null new-session -d -x " + std::to_string(columns) + " -y " +
                  std::to_string(rows) + " \"env PS1='$ ' bash --norc --noprofile -i\"");
        // The terminal's modes as the shell leaves them, to compare with later.
        type("S0=$(stty -g); clear");
    }
    ~terminal() { output_of(tmux_ + "kill-server 2>/dev/null"); }

    void type(const std::string &text)
    {
        output_of(tmux_ + "send-keys -l '" + text + "'");
        key("Enter");
    }
    void key(const std::string &name) { output_of(tmux_ + "send-keys " + name); }
    void resize(int columns, int rows)
    {
        output_of(tmux_ + "resize-window -x " + std::to_string(columns) + " -y " + std::to_string(rows));
    }
    std::string screen() const { return output_of(tmux_ + "capture-pane -p"); }
    // The screen with its colours as escape sequences.
    std::string colours() const { return output_of(tmux_ + "capture-pane -p -e"); }
    // The history and the screen, oldest line first.
    std::string everything() const { return output_of(tmux_ + "capture-pane -p -S - -E -"); }
    int value(const std::string &format) const
    {
        return std::atoi(output_of(tmux_ + "display-message -p '#{" + format + "}'").c_str());
    }
    int history() const { return value("history_size"); }
    bool alternate_screen() const { return value("alternate_on") == 1; }

    // Waits up to 60 s for `text` on the screen.
    bool shows(const std::string &text) const
    {
        return until([&] { return screen().find(text) != std::string::npos; });
    }
    static bool until(const std::function<bool()> &done)
    {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // The frames GPIO 18's status line counts (its first digits, where the
    // window cuts the line), -1 while it shows none.
    long frames_shown() const
    {
        static const std::regex counted(R"(GPIO 18 PWM \|[^|]*\| (\d+))");
        std::smatch m;
        const std::string text = screen();
        return std::regex_search(text, m, counted) ? std::stol(m[1]) : -1;
    }
    // Waits until the status line counts `more` frames beyond what it shows now.
    bool frames_pass(long more) const
    {
        const long from = frames_shown();
        return until([&] { return frames_shown() >= from + more; });
    }

    // The shell's verdict on the terminal's modes, the cursor and the screen.
    void expect_restored()
    {
        EXPECT_FALSE(alternate_screen());
        EXPECT_EQ(value("cursor_flag"), 1) << "the cursor shows";
        type("[ \"$(stty -g)\" = \"$S0\" ] && echo MODES-KEPT || echo MODES-CHANGED");
        EXPECT_TRUE(shows("MODES-KEPT")) << screen();
    }

private:
    static inline int made_ = 0;
    std::string tmux_;
};

std::vector<std::string> status_lines(const std::string &screen)
{
    std::vector<std::string> found;
    for (const std::string &line : lines_of(screen))
        if (line.rfind("GPIO 18 PWM", 0) == 0)
            found.push_back(line);
    return found;
}

// The line of the screen that holds the first status line; -1 for none.
int status_row(const std::string &screen)
{
    const std::vector<std::string> lines = lines_of(screen);
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].rfind("GPIO 18 PWM", 0) == 0)
            return static_cast<int>(i);
    return -1;
}

bool have_tmux() { return system("tmux -V >/dev/null 2>&1") == 0; }

#define REQUIRE_TMUX()                                      \
    if (!have_tmux())                                       \
        GTEST_SKIP() << "tmux is not installed";

TEST(LedemuTerminal, the_quick_start_fits_the_window_and_never_scrolls)
{
    REQUIRE_TMUX();
    // The window's size, the lines an LED takes there, and the status
    // line, its fields shortened or left out to fit, never cut.
    const struct {
        int columns, rows, scale;
        std::string status;
    } sizes[] = {
        {80, 24, 2, "^GPIO 18 PWM \\| 64 LEDs ws2812b GBR \\| [0-9]+ frames [0-9.]+ fps( \\| a02082)? \\| (Ctrl-|\\^)\\] quits$"},
        {40, 12, 1, "^GPIO 18 PWM \\| 64 LEDs GBR \\| [0-9]+ frames$"},
        {200, 60, 5, "^GPIO 18 PWM \\| 64 LEDs ws2812b GBR \\| [0-9]+ frames [0-9.]+ fps \\| "
                     "Raspberry Pi 3 Model B Rev 1.2 \\(a02082\\) \\| Ctrl-\\] quits$"},
    };
    for (const auto &size : sizes) {
        SCOPED_TRACE(testing::Message() << size.columns << "x" << size.rows);
        terminal t(size.columns, size.rows);
        t.type(ledemu + "; echo EXIT=$?");
        ASSERT_TRUE(t.shows("GPIO 18 PWM")) << t.screen();
        EXPECT_TRUE(t.alternate_screen());
        const int history = t.history();
        ASSERT_TRUE(t.frames_pass(20)) << t.screen();
        EXPECT_EQ(t.history(), history) << "nothing scrolled while the demo ran";
        const std::string screen = t.screen();
        EXPECT_EQ(status_row(screen), 8 * size.scale) << "the status line under the 8 rows of the matrix: " << screen;
        const std::vector<std::string> lines = lines_of(screen);
        ASSERT_GT(lines.size(), static_cast<size_t>(8 * size.scale));
        const std::string &status = lines[static_cast<size_t>(8 * size.scale)];
        EXPECT_TRUE(std::regex_search(status, std::regex(size.status))) << status;
        EXPECT_LE(status.size(), static_cast<size_t>(size.columns));
        EXPECT_EQ(status_lines(screen).size(), 1u);
        t.key("C-c");
        EXPECT_TRUE(t.shows("EXIT=0")) << t.screen();
        t.expect_restored();
    }
}

TEST(LedemuTerminal, a_resize_redraws_the_whole_display)
{
    REQUIRE_TMUX();
    terminal t(80, 24);
    // The demo's size in spellings of its own, which the layout follows.
    t.type(ledemu + " -- --wid 20 --height=10; echo EXIT=$?");
    ASSERT_TRUE(t.shows("GPIO 18 PWM")) << t.screen();
    const int history = t.history();
    // The redraw is done when the screen holds the one status line, on its
    // row: copies drawn before the resize go with it.
    auto redrawn = [&](size_t row, const std::string &status) {
        return t.until([&] {
            const std::string screen = t.screen();
            const auto lines = lines_of(screen);
            return lines.size() > row && lines[row].rfind(status, 0) == 0 && status_lines(screen).size() == 1;
        });
    };
    t.resize(30, 8);
    // 15 of the 20 columns and 5 of the 10 rows fit beside the program's
    // line; the status line says so as briefly as it must.
    EXPECT_TRUE(redrawn(5, "GPIO 18 PWM | clipped")) << t.screen();
    t.resize(60, 20);
    EXPECT_TRUE(redrawn(10, "GPIO 18 PWM | 200 LEDs")) << "no stale copies: " << t.screen();
    EXPECT_EQ(t.history(), history);
    t.key("C-c");
    EXPECT_TRUE(t.shows("EXIT=0")) << t.screen();
    t.expect_restored();
}

// Sixteen chains on the SMI's data lines take a line each: a short status
// and the LEDs beside it, all above the program's region.
TEST(LedemuTerminal, sixteen_chains_fit_the_window_a_line_each)
{
    REQUIRE_TMUX();
    terminal t(80, 24);
    std::string chains;
    for (int pin = 8; pin < 24; ++pin)
        chains += " --chain " + std::to_string(pin) + ":" + std::to_string(3 + (pin - 8) % 3);
    t.type(ledemu + chains + " -- " + SMI_LANES_PATH + " 0; echo EXIT=$?");
    // Each chain's line, once every chain has latched a frame.
    auto chain_lines = [](const std::string &screen) {
        const std::vector<std::string> lines = lines_of(screen);
        int found = 0;
        for (int pin = 8; pin < 24; ++pin) {
            char expected[40];
            std::snprintf(expected, sizeof expected, "GPIO %-2d SMI  %4d LEDs", pin, 3 + (pin - 8) % 3);
            const size_t row = static_cast<size_t>(pin - 8);
            found += row < lines.size() && lines[row].rfind(expected, 0) == 0 && lines[row].size() <= 80;
        }
        return found;
    };
    ASSERT_TRUE(t.shows("GPIO 23 SMI")) << t.screen();
    const int history = t.history();
    EXPECT_TRUE(t.until([&] { return chain_lines(t.screen()) == 16; })) << t.screen();
    const std::string first = lines_of(t.screen())[0];
    EXPECT_TRUE(first.ends_with(" Ctrl-] quits")) << "the first line names the key: " << first;
    EXPECT_EQ(t.history(), history);
    t.key("C-c");
    EXPECT_TRUE(t.shows("EXIT=0")) << t.screen();
    t.expect_restored();
}

TEST(LedemuTerminal, the_programs_lines_all_reach_the_terminal)
{
    REQUIRE_TMUX();
    terminal t(80, 24);
    t.type(ledemu + " --chain 18:3 -- " + talk + " 40; echo EXIT=$?");
    ASSERT_TRUE(t.shows("GPIO 18 PWM")) << t.screen();
    const int history = t.history();
    ASSERT_TRUE(t.shows("out 20")) << t.screen();
    EXPECT_TRUE(t.alternate_screen());
    EXPECT_EQ(t.history(), history) << "the program's lines scroll in their region only";
    EXPECT_EQ(status_lines(t.screen()).size(), 1u) << "the LEDs stay above the program's lines";
    ASSERT_TRUE(t.shows("EXIT=0")) << t.screen();
    const std::string all = t.everything();
    for (int i = 0; i < 40; i++) {
        EXPECT_NE(all.find("out " + std::to_string(i) + "\n"), std::string::npos) << i;
        EXPECT_NE(all.find("err " + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    t.expect_restored();
}

TEST(LedemuTerminal, typed_keys_never_draw_over_the_leds_and_ctrl_c_ends_the_demo)
{
    REQUIRE_TMUX();
    terminal t(80, 24);
    t.type(ledemu + "; echo EXIT=$?");
    ASSERT_TRUE(t.shows("GPIO 18 PWM")) << t.screen();
    // q among them: the demo's standard input is the terminal, so every
    // key is the demo's, echoed in its region below the LEDs.
    t.key("x");
    t.key("q");
    t.key("y");
    ASSERT_TRUE(t.shows("xqy")) << t.screen();
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(lines_of(t.screen())[static_cast<size_t>(i)].find_first_not_of(' '), std::string::npos)
            << "row " << i << " of the matrix holds only LED cells";
    EXPECT_EQ(t.screen().find("EXIT="), std::string::npos) << "q is no key of the launcher's here";
    t.key("C-c");
    EXPECT_TRUE(t.shows("EXIT=0")) << "the demo ran its exit sequence: " << t.screen();
    t.expect_restored();
}

TEST(LedemuTerminal, ctrl_z_gives_the_terminal_back_and_fg_draws_again)
{
    REQUIRE_TMUX();
    terminal t(80, 24);
    t.type(ledemu);
    ASSERT_TRUE(t.shows("GPIO 18 PWM")) << t.screen();
    t.key("C-z");
    ASSERT_TRUE(t.shows("Stopped")) << t.screen();
    t.expect_restored();
    // The demo, in a session of its own on its pty, is stopped with it.
    t.type("read P _ </proc/$(jobs -p)/task/$(jobs -p)/children; grep State /proc/$P/status");
    EXPECT_TRUE(t.shows("T (stopped)")) << t.screen();
    t.type("clear; fg");
    ASSERT_TRUE(t.until([&] { return t.alternate_screen() && status_lines(t.screen()).size() == 1; }))
        << t.screen();
    EXPECT_EQ(status_row(t.screen()), 16) << "drawn in place again, LEDs of two lines: " << t.screen();
    EXPECT_EQ(t.value("cursor_flag"), 0) << "the cursor hidden again";
    t.key("C-c");
    ASSERT_TRUE(t.until([&] { return !t.alternate_screen(); })) << t.screen();
    t.type("echo EXIT=$?");
    EXPECT_TRUE(t.shows("EXIT=0")) << t.screen();
    t.expect_restored();
}

TEST(LedemuTerminal, a_program_that_crashes_leaves_the_terminal_restored)
{
    REQUIRE_TMUX();
    terminal t(80, 24);
    t.type(ledemu + " --chain 18:3 -- " + talk + " 5 abort; echo EXIT=$?");
    ASSERT_TRUE(t.shows("EXIT=134")) << t.screen();
    EXPECT_NE(t.everything().find("out 4\n"), std::string::npos);
    t.expect_restored();
}

TEST(LedemuTerminal, q_ends_the_demo_whatever_its_standard_input)
{
    REQUIRE_TMUX();
    terminal t(80, 24);
    // As under `cmake --build`, whose make gives its commands /dev/null.
    t.type(ledemu + " </dev/null; echo EXIT=$?");
    ASSERT_TRUE(t.shows("GPIO 18 PWM")) << t.screen();
    EXPECT_TRUE(t.shows("| q quits")) << "the status line names the key: " << t.screen();
    t.key("q");
    EXPECT_TRUE(t.shows("EXIT=0")) << t.screen();
    t.expect_restored();
}

TEST(LedemuTerminal, typed_keys_are_echoed_once_as_a_terminal_echoes_them)
{
    REQUIRE_TMUX();
    terminal t(80, 24);
    t.type(ledemu + " --chain 18:3 -- " + talk + " 3 hold; echo EXIT=$?");
    ASSERT_TRUE(t.shows("out 2")) << t.screen();
    t.key("w");
    t.key("x");
    t.key("z");
    t.key("Enter");
    ASSERT_TRUE(t.shows("wxz")) << t.screen();
    t.key("C-c");
    ASSERT_TRUE(t.shows("EXIT=0")) << t.screen();
    const std::string all = t.everything();
    const size_t echo = all.find("\nwxz\n");
    EXPECT_NE(echo, std::string::npos) << "the keys' echo, in the output written out at the end: " << all;
    EXPECT_EQ(all.find("wxz", echo + 4), std::string::npos) << "echoed once: " << all;
    t.expect_restored();
}

TEST(LedemuTerminal, a_chain_shows_once_its_pin_is_set_up_and_counts_its_first_frame)
{
    REQUIRE_TMUX();
    terminal t(80, 24);
    // No frame yet: the pin is set up, the chain's length is not known.
    t.type(ledemu + " -- " + talk + " 0 hold; echo EXIT=$?");
    EXPECT_TRUE(t.shows("GPIO 18 PWM | ws2812b GRB | no frame yet | a02082")) << t.screen();
    t.key("C-c");
    ASSERT_TRUE(t.shows("EXIT=0")) << t.screen();
    t.type("clear");
    // A chain of a given length shows its dark LEDs; one frame has no rate.
    t.type(ledemu + " --chain 18:3 -- " + talk + " 1 hold; echo EXIT=$?");
    EXPECT_TRUE(t.shows("GPIO 18 PWM | 3 LEDs ws2812b GRB | 1 frame | a02082")) << t.screen();
    t.key("C-c");
    EXPECT_TRUE(t.shows("EXIT=0")) << t.screen();
}

TEST(LedemuTerminal, colours_in_24_bits_where_the_terminal_says_so_and_in_256_otherwise)
{
    REQUIRE_TMUX();
    for (const auto &[colorterm, sequence, other] :
         {std::tuple{"truecolor", "48;2;", "48;5;"}, std::tuple{"24bit", "48;2;", "48;5;"},
          std::tuple{"", "48;5;", "48;2;"}}) {
        SCOPED_TRACE(colorterm);
        terminal t(80, 24);
        t.type("COLORTERM=" + std::string(colorterm) + " " + ledemu + " --chain 18:3 -- " + talk +
               " 1 hold; echo EXIT=$?");
        ASSERT_TRUE(t.shows("1 frame")) << t.screen();
        const std::string coloured = t.colours();
        EXPECT_NE(coloured.find(sequence), std::string::npos) << coloured;
        EXPECT_EQ(coloured.find(other), std::string::npos) << coloured;
        t.key("C-c");
        EXPECT_TRUE(t.shows("EXIT=0")) << t.screen();
    }
}

// The launcher's pid, while it runs in the window's shell.
pid_t launcher_in(const terminal &t)
{
    const int shell = t.value("pane_pid");
    std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
    pid_t pid = 0;
    return children >> pid ? pid : 0;
}

// Signals sent to the launcher are the program's: the launcher ends with
// the program, with its status, and gives the terminal back as it was.
TEST(LedemuTerminal, signals_to_the_launcher_reach_the_program_and_leave_the_terminal_as_it_was)
{
    REQUIRE_TMUX();
    const struct {
        std::string program, ready;
        int signum;
        std::string shown;
    } cases[] = {
        {"", "GPIO 18 PWM", SIGUSR1, "EXIT=" + std::to_string(128 + SIGUSR1)},  // the demo dies of it
        {" --chain 18:3 -- " + talk + " 1 catch", "out 0", SIGQUIT, "EXIT=" + std::to_string(SIGQUIT)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.signum));
        terminal t(80, 24);
        t.type(ledemu + c.program + "; echo EXIT=$?");
        ASSERT_TRUE(t.shows(c.ready)) << t.screen();
        const pid_t launcher = launcher_in(t);
        ASSERT_GT(launcher, 0);
        kill(launcher, c.signum);
        EXPECT_TRUE(t.shows(c.shown)) << t.screen();
        t.expect_restored();
    }
}

// Python's prompt reads the terminal: what is typed is echoed and edited
// as in a terminal of its own, q included, and Ctrl-C interrupts.
TEST(LedemuTerminal, python_reads_and_echoes_what_is_typed)
{
    REQUIRE_TMUX();
    terminal t(80, 24);
    // A sanitized preload library under a Python that is not: the
    // interpreter's own leaks are its own.
    t.type("ASAN_OPTIONS=detect_leaks=0 " + ledemu + " --chain 18:3 -- /usr/bin/python3 -q; echo EXIT=$?");
    ASSERT_TRUE(t.shows(">>>")) << t.screen();
    t.type("6 * 7");
    EXPECT_TRUE(t.shows(">>> 6 * 7\n42\n")) << t.screen();
    // Ctrl-C through the pty: a KeyboardInterrupt, at the prompt as in a terminal.
    t.key("C-c");
    EXPECT_TRUE(t.shows("KeyboardInterrupt")) << t.screen();
    t.type("quit()");
    EXPECT_TRUE(t.shows("EXIT=0")) << t.screen();
    t.expect_restored();
}

// Ctrl-] is the launcher's own key: it ends a program that reads none of
// the keys, and at a second press one that outlives SIGTERM as well.
TEST(LedemuTerminal, ctrl_close_bracket_ends_the_program_and_the_launcher)
{
    REQUIRE_TMUX();
    const struct {
        std::string program, ready;
        bool leds;  // a chain, and so a status line to name the key
        int presses;
        std::string shown;
    } cases[] = {
        {talk + " 1 hold", "out 0", true, 1, "EXIT=0"},
        {"sh -c \"trap : TERM; echo ready | tr a-z A-Z; while :; do sleep 1; done\"", "READY", false, 2,
         "EXIT=" + std::to_string(128 + SIGKILL)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        terminal t(80, 24);
        t.type(ledemu + " --chain 18:3 -- " + c.program + "; echo EXIT=$?");
        ASSERT_TRUE(t.shows(c.ready)) << t.screen();
        if (c.leds) {
            EXPECT_TRUE(t.shows("| Ctrl-] quits")) << "the status line names the key: " << t.screen();
        }
        for (int i = 0; i < c.presses; i++) {
            EXPECT_EQ(t.screen().find("EXIT="), std::string::npos) << t.screen();
            t.key("C-]");
        }
        EXPECT_TRUE(t.shows(c.shown)) << t.screen();
        t.expect_restored();
    }
}

} // namespace
