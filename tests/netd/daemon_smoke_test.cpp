// ws2811d under ledemu in a network namespace of the test's own, with
// only loopback: packets sent there reach the emulated LEDs, ArtPoll and
// DDP status queries are answered, SIGTERM blanks. Every send is bounded.
#include "net_packets.h"
#include "temp_file.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs the daemon inside the LED emulator as a child process and judges it from outside: UDP
// packets go in over loopback, and what comes back is replies, the child's standard error and the
// emulator's frame log. The fixture enters a fresh network namespace before a test starts its
// child, because the child takes the namespace over at fork. A test that sends packets first waits
// for the ready line, then sends, then calls finish, which collects standard error to its end.
// Checks of the final report and of last_frame come after finish, since they search only the text
// collected so far.
extern char **environ;

using namespace net_packets;
using namespace std::chrono_literals;

namespace {

// This test process moves into a network namespace of its own with `lo`
// up and carrying multicast; what it starts inherits the namespace.
bool own_loopback_namespace()
{
    // A new network namespace holds only a loopback interface that is down, with no routes, so the
    // rest of this function has to bring it into use.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    // The flags are read first because SIOCSIFFLAGS replaces the whole word. The chain of && also
    // keeps a failed socket's -1 away from ioctl and carries the first failure to the result.
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags |= IFF_UP | IFF_MULTICAST;
    up = up && ioctl(fd, SIOCSIFFLAGS, &r) == 0;
    // The multicast groups through lo, as a node's network routes them.
    rtentry route{};
    auto *to = reinterpret_cast<sockaddr_in *>(&route.rt_dst);
    auto *mask = reinterpret_cast<sockaddr_in *>(&route.rt_genmask);
    to->sin_family = mask->sin_family = AF_INET;
    to->sin_addr.s_addr = htonl(0xE0000000);
    mask->sin_addr.s_addr = htonl(0xF0000000);
    route.rt_flags = RTF_UP;
    // rt_dev is a plain char pointer, so the name needs a writable array that lives until the
    // ioctl.
    char lo[] = "lo";
    route.rt_dev = lo;
    up = up && ioctl(fd, SIOCADDRT, &route) == 0;
    if (fd >= 0)
        close(fd);
    return up;
}

// ledemu running ws2811d, its standard error collected.
class node_process {
public:
    node_process(const std::string &config_text, std::vector<std::string> ledemu_args,
                 std::vector<std::string> daemon_args = {})
    {
        // The name depends only on the test process's id, so two nodes in one test share the file:
        // the later one rewrites it and either destructor removes it. Start a second node only
        // once the first no longer needs its configuration.
        config_path_ = testing::TempDir() + "ws2811d_smoke_" + std::to_string(getpid()) + ".toml";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the child can read it.
        std::ofstream(config_path_) << config_text;
        std::vector<std::string> args = {LEDEMU_PATH, "--no-display", "--report", "--log-frames", frame_log_.path()};
        args.insert(args.end(), ledemu_args.begin(), ledemu_args.end());
        // What stands before "--" is for ledemu; what follows is the daemon's own command line, so
        // daemon_args must be added last.
        args.insert(args.end(), {"--", WS2811D_PATH, "--config", config_path_});
        args.insert(args.end(), daemon_args.begin(), daemon_args.end());
        std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0"};
#ifdef LEDEMU_PRELOAD_FIRST
        env.push_back(std::string("LD_PRELOAD=") + LEDEMU_PRELOAD_FIRST);
#endif
        // Both ends close on exec, so the child keeps only the copy made by dup2. End of file on
        // the pipe then means that no process holds that standard error any more.
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0)
            return;
        // These hold pointers into the strings of args and env, so neither vector may change from
        // here until the fork.
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        // Inherited values of the two variables are left out, so the child does not get a second,
        // conflicting entry. 11 and 13 are the lengths of the names with their equals sign.
        for (char **e = environ; *e; e++)
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
                envp.push_back(*e);
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], STDERR_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execve(argv[0], argv.data(), envp.data());
            // _exit skips the exit handlers and buffered output copied from the test process.
            // finish then returns 127 if the emulator could not be started.
            _exit(127);
        }
        // With the parent's write end still open, read would not report end of file and finish
        // would sit out its full timeout.
        close(err[1]);
        err_fd_ = err[0];
    }

    ~node_process()
    {
        // A test that leaves early through a failed ASSERT still has a running child, which is
        // killed and reaped here. Once finish has reaped it, ended_ prevents a signal to a process
        // id that may belong to another process by now.
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_fd_ >= 0)
            close(err_fd_);
        std::remove(config_path_.c_str());
    }

    // Reads standard error until `text` appears or the time is up.
    bool wait_for(const std::string &text, std::chrono::milliseconds limit = 30s)
    {
        // The limit covers the whole wait, not each read: if output without the text arrives after
        // 12 s of 30, the next poll gets 18 s. Text collected by an earlier call counts at once.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (err_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms || !read_some(static_cast<int>(left.count())))
                return err_.find(text) != std::string::npos;
        }
        return true;
    }

    // Waits for the end (sending `signal` first if not 0); its exit status.
    int finish(int signal = 0)
    {
        if (signal)
            kill(pid_, signal);
        // The pipe is drained before waitpid, because a child blocked on a full pipe could not
        // exit. The loop ends at end of file or after 30 s without output.
        while (read_some(30000)) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        ended_ = true;
        // A child ended by a signal gives -1, so it cannot pass for an exit status of 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Holds only what wait_for and finish have read, which can be less than the child has written.
    const std::string &err() const { return err_; }

    // Waits until the LEDs have latched `frames` frames in all.
    bool wait_for_frames(size_t frames)
    {
        return wait_until([&] { return frame_log_.lines() >= frames; });
    }

    // The colours of the last frame the LEDs on `pin` latched.
    std::vector<uint32_t> last_frame(int pin) const
    {
        std::vector<uint32_t> colours;
        // The colon after the number keeps pin 1 from matching a line for gpio18. Without a
        // matching line the result is empty, which fails the callers' comparisons.
        const std::string prefix = "ledemu: gpio" + std::to_string(pin) + ": last frame:";
        std::istringstream lines(err_);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(prefix, 0) != 0)
                continue;
            std::istringstream words(line.substr(prefix.size()));
            // Each word is read as hexadecimal, so 102030 becomes 0x102030: red, green and blue
            // from the top byte down.
            for (std::string w; words >> w;)
                colours.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
        }
        return colours;
    }

private:
    bool read_some(int timeout_ms)
    {
        // poll also wakes when the last writer closes the pipe; read then returns 0. False
        // therefore stands for time-out, end of file or error alike.
        pollfd p{err_fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = read(err_fd_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        err_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    std::string config_path_;
    // Being a member with an initialiser, it exists before the constructor's body runs, which
    // already needs its path for the emulator's arguments.
    temp_file frame_log_{"ws2811d-smoke", ".log"};
    pid_t pid_ = -1;
    int err_fd_ = -1;
    bool ended_ = false;
    std::string err_;
};

// A UDP socket on 127.0.0.2 (so that replies to port 6454 reach it and not
// the daemon, which listens on every address).
int test_socket(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one); // beside the daemon's port
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, enough where replies go back to the sender's own
    // port.
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    // ASSERT needs a function returning void, so a failed bind is recorded here and the test goes
    // on.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
    return fd;
}

// The packet leaves from the address test_socket bound, so an answer to the sender arrives on the
// same descriptor.
void send_to_node(int fd, const packet &p, uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

// One datagram within 30 s, or an empty packet.
packet receive(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0)
        return {};
    packet b(2048);
    const ssize_t n = recv(fd, b.data(), b.size(), 0);
    // An error gives an empty packet too, so callers check the size before they index into it.
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// SetUp runs before each test, so each gets a namespace with its ports unused. A skip or a failed
// ASSERT here keeps the test body from running.
class DaemonSmoke : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to make a network namespace of its own";
        ASSERT_TRUE(own_loopback_namespace()) << "cannot make a network namespace of its own";
    }
};

TEST_F(DaemonSmoke, e131_unicast_reaches_the_leds)
{
    // finish gets no signal in this test, so the run has to end by itself after the one frame
    // asked for. Blanking is off so that the last frame is still the one sent.
    node_process node("[node]\nblank_on_exit = false\n[[output]]\ncount = 4\n", {"--chain", "18:4", "--frames", "1"});
    ASSERT_TRUE(node.wait_for("ws2811d: ready")) << node.err();
    const int fd = test_socket(0);
    e131_fields f;
    f.slots = {0x10, 0x20, 0x30, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF};
    // Resent a few times, a packet lost to start-up costs nothing.
    for (int i = 0; i < 5 && node.err().find("new source") == std::string::npos; i++) {
        // E1.31 receivers discard a repeated sequence number, so each resend needs a new one.
        f.sequence = static_cast<uint8_t>(i);
        send_to_node(fd, make_e131(f), 5568);
        node.wait_for("new source", 5s);
    }
    EXPECT_EQ(node.finish(), 0) << node.err();
    EXPECT_EQ(node.last_frame(18), (std::vector<uint32_t>{0x102030, 0xFF0000, 0x00FF00, 0x0000FF})) << node.err();
    // On the DMA channel configured, not the firmware's.
    EXPECT_NE(node.err().find("ledemu: guest errors: 0\n"), std::string::npos) << node.err();
    close(fd);
}

TEST_F(DaemonSmoke, a_test_pattern_lights_the_outputs_through_their_string_settings_and_budget)
{
    // Six LEDs, two of them null pixels, reversed, within 50 mA: the
    // four lit ones ask 6 mA idle and 4 x 20 mA of red, 86 mA.
    node_process node("[node]\nblank_on_exit = false\n[[output]]\ncount = 6\nnull_pixels = 2\nreverse = true\n"
                      "max_current_ma = 50\n",
                      {"--chain", "18:6", "--frames", "1"}, {"--test", "red"});
    EXPECT_EQ(node.finish(), 0) << node.err();
    EXPECT_NE(node.err().find("ws2811d: showing the test pattern red until stopped"), std::string::npos) << node.err();
    const std::vector<uint32_t> leds = node.last_frame(18);
    ASSERT_EQ(leds.size(), 6u) << node.err();
    // The null pixels stay first on the wire although the output is reversed.
    EXPECT_EQ(leds[0], 0u);
    EXPECT_EQ(leds[1], 0u);
    const uint32_t red = leds[2] >> 16;
    EXPECT_EQ(leds[2] & 0xFFFF, 0u);
    for (int i = 3; i < 6; i++)
        EXPECT_EQ(leds[i], leds[2]);
    // The limit leaves 44 mA for colour. Red may be at most 140 (6 + 43.9 mA) and, by the next
    // check, at least 127 (39.8 mA), so dimming far below the budget fails as well.
    const double ma = 6 + 4 * red / 255.0 * 20;
    EXPECT_LE(ma, 50);
    EXPECT_GE(ma - 6, 0.9 * 44);

    node_process refused("", {}, {"--test", "purple"});
    EXPECT_EQ(refused.finish(), 2);
    EXPECT_NE(refused.err().find("--test wants red, green, blue, white or chase, not 'purple'"), std::string::npos)
        << refused.err();
}

TEST_F(DaemonSmoke, artpoll_and_ddp_status_are_answered_and_sigterm_blanks)
{
    node_process node("[node]\nshort_name = \"smoke\"\n[[output]]\ncount = 2\nuniverse = 7\n", {"--chain", "18:2"});
    ASSERT_TRUE(node.wait_for("ws2811d: ready")) << node.err();
    // ArtPoll replies come to port 6454 whatever port the poll came from, hence the fixed port;
    // the DDP answer returns to the sender's port.
    const int artnet = test_socket(6454), ddp = test_socket(0);

    send_to_node(artnet, make_artpoll(), 6454);
    const packet reply = receive(artnet);
    ASSERT_EQ(reply.size(), 239u) << node.err();
    // The opcode 0x2100 is sent low byte first, so its high byte is at offset 9.
    EXPECT_EQ(reply[9], 0x21);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&reply[26])), "smoke");
    EXPECT_EQ(reply[190], 7); // SwOut: universe 7

    send_to_node(ddp, make_ddp(0, {}, false, 0, 251, 0x02), 4048);
    const packet status = receive(ddp);
    ASSERT_GT(status.size(), 10u);
    // 0x04 is DDP's reply flag. The JSON text starts after the ten-byte header, which the size
    // check above has made certain is there.
    EXPECT_EQ(status[0] & 0x04, 0x04);
    EXPECT_NE(std::string(status.begin() + 10, status.end()).find("\"status\""), std::string::npos);

    send_to_node(ddp, make_ddp(0, {1, 2, 3, 4, 5, 6}, true), 4048);
    // The frame must be latched before SIGTERM, or the count of two below, this frame and the
    // blank one, would not be certain.
    EXPECT_TRUE(node.wait_for_frames(1)) << node.err();
    EXPECT_EQ(node.finish(SIGTERM), 0) << node.err();
    EXPECT_NE(node.err().find("ledemu: gpio18: PWM, 2 LEDs (ws2812b GRB): 2 frames"), std::string::npos) << node.err();
    EXPECT_EQ(node.last_frame(18), (std::vector<uint32_t>{0, 0})) << node.err();
    close(artnet);
    close(ddp);
}

// Every datagram waiting on the socket, without waiting for more.
std::vector<packet> drain(int fd)
{
    std::vector<packet> list;
    for (;;) {
        packet b(2048);
        const ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
        // An empty queue and a real error both end the loop, while a datagram of no bytes is kept
        // as an empty packet.
        if (n < 0)
            return list;
        b.resize(static_cast<size_t>(n));
        list.push_back(std::move(b));
    }
}

TEST_F(DaemonSmoke, a_burst_of_polls_gets_one_round_of_replies_of_four_ports_each)
{
    // Nine universes: three replies (4 + 4 + 1 ports) for ten polls.
    node_process node("[[output]]\ncount = 1530\n", {"--chain", "18:1530"});
    ASSERT_TRUE(node.wait_for("ws2811d: ready")) << node.err();
    const int artnet = test_socket(6454), ddp = test_socket(0);
    for (int i = 0; i < 10; i++)
        send_to_node(artnet, make_artpoll(), 6454);
    send_to_node(ddp, make_ddp(0, {}, false, 0, 7, 0x02), 4048); // an id this node does not serve
    const packet first = receive(artnet);
    ASSERT_EQ(first.size(), 239u) << node.err();
    // All of them were queued before the first reply: handled before the
    // signal, and counted in the lines at exit.
    EXPECT_EQ(node.finish(SIGTERM), 0) << node.err();
    EXPECT_NE(node.err().find("dropped poll_rate 9"), std::string::npos) << node.err();
    EXPECT_NE(node.err().find("query_unserved 1"), std::string::npos) << node.err();
    // The daemon has exited, so its replies are already queued and a read that does not wait finds
    // the rest.
    std::vector<packet> replies = drain(artnet);
    // The first reply goes back to the front because the loop below expects order of arrival:
    // start universes 1, 5 and 9.
    replies.insert(replies.begin(), first);
    ASSERT_EQ(replies.size(), 3u) << node.err();
    for (size_t i = 0; i < replies.size(); i++) {
        EXPECT_EQ(replies[i][211], i + 1) << "BindIndex";
        EXPECT_EQ(replies[i][173], i < 2 ? 4 : 1) << "NumPorts";
        EXPECT_EQ(replies[i][190], 4 * i + 1) << "SwOut[0]";
    }
    EXPECT_TRUE(drain(ddp).empty());
    close(artnet);
    close(ddp);
}

TEST_F(DaemonSmoke, source_names_cannot_forge_log_lines)
{
    node_process node("[[output]]\ncount = 4\n", {"--chain", "18:4"});
    ASSERT_TRUE(node.wait_for("ws2811d: ready")) << node.err();
    const int fd = test_socket(0);
    e131_fields f;
    // Printed raw, this name would begin a new line that looks like the ready line and send the
    // terminal an escape sequence.
    f.name = "evil\nws2811d: ready\x1b]0;owned\x07";
    for (int i = 0; i < 5 && node.err().find("new source") == std::string::npos; i++) {
        f.sequence = static_cast<uint8_t>(i);
        send_to_node(fd, make_e131(f), 5568);
        node.wait_for("new source", 200ms);
    }
    EXPECT_EQ(node.finish(SIGTERM), 0) << node.err();
    // In the raw string \x0a is four visible characters, the escaped form expected in the log.
    EXPECT_NE(node.err().find(R"(new source "evil\x0aws2811d: ready\x1b]0;owned\x07")"), std::string::npos)
        << node.err();
    size_t ready_lines = 0;
    for (size_t at = node.err().find("ws2811d: ready"); at != std::string::npos;
         at = node.err().find("ws2811d: ready", at + 1))
        ready_lines += at == 0 || node.err()[at - 1] == '\n';
    EXPECT_EQ(ready_lines, 1u) << node.err();
    EXPECT_EQ(node.err().find('\x1b'), std::string::npos);
    close(fd);
}

// Two lanes of the parallel output beside a PWM output, with a DMA
// channel of their own: one DDP frame reaches all three chains.
TEST_F(DaemonSmoke, parallel_outputs_beside_a_pwm_output_show_one_ddp_frame)
{
    node_process node("[node]\nblank_on_exit = false\n"
                      "[[output]]\ngpio = 18\ncount = 2\n"
                      "[[output]]\ngpio = 8\ncount = 2\nparallel = true\nddp_offset = 6\n"
                      "[[output]]\ngpio = 23\ncount = 3\nparallel = true\nddp_offset = 12\n",
                      {"--chain", "18:2", "--chain", "8:2", "--chain", "23:3"});
    ASSERT_TRUE(node.wait_for("ws2811d: ready")) << node.err();
    const int ddp = test_socket(0);
    std::vector<uint8_t> data;
    // The 21 values, 10 to 210, all differ and fit a byte, so a swapped channel or chain shows up.
    // They fill seven LEDs: bytes 0 to 5, 6 to 11 and 12 to 20.
    for (int i = 1; i <= 21; i++)
        data.push_back(static_cast<uint8_t>(10 * i));
    send_to_node(ddp, make_ddp(0, data, true), 4048);
    // Each of the three chains adds its own line to the frame log for the one DDP frame.
    EXPECT_TRUE(node.wait_for_frames(3)) << node.err();
    EXPECT_EQ(node.finish(SIGTERM), 0) << node.err();
    const auto rgb = [&](int first) {
        return uint32_t(data[first]) << 16 | uint32_t(data[first + 1]) << 8 | data[first + 2];
    };
    EXPECT_EQ(node.last_frame(18), (std::vector<uint32_t>{rgb(0), rgb(3)})) << node.err();
    EXPECT_EQ(node.last_frame(8), (std::vector<uint32_t>{rgb(6), rgb(9)})) << node.err();
    EXPECT_EQ(node.last_frame(23), (std::vector<uint32_t>{rgb(12), rgb(15), rgb(18)})) << node.err();
    EXPECT_NE(node.err().find("ledemu: gpio8: SMI"), std::string::npos) << node.err();
    // Both outputs on the DMA channels configured, none of the firmware's.
    EXPECT_NE(node.err().find("ledemu: guest errors: 0\n"), std::string::npos) << node.err();
    close(ddp);
}

} // namespace
