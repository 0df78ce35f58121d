// ledemu: runs a program that uses the LED driver on the emulated board
// and shows its LEDs live in the terminal.
//
// The program runs unmodified: the emulated board comes into its process
// as a preloaded library, configured through the environment, and sends
// each latched frame back over a socket.
#include "display.h"
#include "protocol.h"
#include "revision.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int usage_status = 2;

const char usage_text[] =
    "Usage: %s [OPTIONS] [-- PROGRAM [ARGS...]]\n"
    "Runs PROGRAM (default: the matrix demo) on an emulated Raspberry Pi and\n"
    "shows its LEDs. After --, arguments that start with '-' go to the demo.\n"
    "\n"
    "  --board REV             board revision code in hex (default a02082, a Pi 3)\n"
    "  --chain PIN:COUNT[:CHIP]\n"
    "                          LEDs on a pin; CHIP one of ws2811, ws2812, ws2812b,\n"
    "                          ws2812b-v5, sk6812, sk6812-rgbw (default ws2812b).\n"
    "                          Without it every driven pin gets a chain as long as\n"
    "                          its data\n"
    "  --layout WxH[:serpentine]\n"
    "                          how to draw a chain (default: the demo's matrix,\n"
    "                          serpentine; otherwise one row wrapped to the terminal)\n"
    "  --frames N              end the program with SIGTERM after N latched frames;\n"
    "                          with none latched in 10 s of emulated time, say what\n"
    "                          the pins saw and end it (status 124)\n"
    "  --dirty-boot            start the board as a killed program left it: clocks,\n"
    "                          serialisers and a DMA channel running, pins in other\n"
    "                          functions\n"
    "  --vcd FILE              write every driven pin's waveform as a VCD file\n"
    "  --report                print each pin's timing report at exit\n"
    "  --log-frames FILE       write a line per latched frame: time in ns, pin,\n"
    "                          frame number, each LED's colour in hex\n"
    "  --no-display            do not draw the LEDs\n"
    "  -h, --help              this information\n";

struct options {
    std::string board = "a02082";
    std::vector<std::string> chains;
    std::optional<ledemu::layout> shape;
    std::string frames;
    std::string vcd;
    bool report = false;
    bool dirty_boot = false;
    std::string frame_log;
    bool show = true;
    std::vector<std::string> command;  // empty: the demo
    std::vector<std::string> demo_args;
};

[[noreturn]] void usage_error(const char *argv0, const char *fmt, const char *arg)
{
    std::fprintf(stderr, "%s: ", argv0);
    std::fprintf(stderr, fmt, arg);
    std::fputc('\n', stderr);
    std::fprintf(stderr, usage_text, argv0);
    std::exit(usage_status);
}

// A whole decimal number in [low, high], or nothing.
std::optional<long> number_in(const std::string &text, long low, long high)
{
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

bool known_chip(const std::string &name)
{
    static const char *const chips[] = {"ws2811", "ws2812", "ws2812b", "ws2812b-v5", "sk6812", "sk6812-rgbw"};
    for (const char *chip : chips)
        if (name == chip)
            return true;
    return false;
}

// PIN:COUNT[:CHIP] in the form the board expects, PIN:COUNT:CHIP.
std::optional<std::string> chain_spec(const std::string &text)
{
    const std::vector<std::string> parts = ledemu::split(text, ':');
    if (parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
    const auto pin = number_in(parts[0], 0, 53);
    const auto count = number_in(parts[1], 1, 100000);
    const std::string chip = parts.size() == 3 ? parts[2] : "ws2812b";
    if (!pin || !count || !known_chip(chip))
        return std::nullopt;
    return std::to_string(*pin) + ":" + std::to_string(*count) + ":" + chip;
}

std::optional<ledemu::layout> layout_spec(const std::string &text)
{
    const std::vector<std::string> parts = ledemu::split(text, ':');
    if (parts.size() > 2 || (parts.size() == 2 && parts[1] != "serpentine"))
        return std::nullopt;
    const std::vector<std::string> size = ledemu::split(parts[0], 'x');
    if (size.size() != 2)
        return std::nullopt;
    const auto width = number_in(size[0], 1, 10000);
    const auto height = number_in(size[1], 1, 10000);
    if (!width || !height)
        return std::nullopt;
    return ledemu::layout{static_cast<int>(*width), static_cast<int>(*height), parts.size() == 2};
}

bool hex_code(const std::string &text)
{
    if (text.empty() || text.size() > 8)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

options parse(int argc, char **argv)
{
    enum { opt_board = 256, opt_chain, opt_layout, opt_frames, opt_vcd, opt_report, opt_no_display, opt_dirty_boot, opt_log_frames };
    static const option longopts[] = {
        {"board", required_argument, nullptr, opt_board},   {"chain", required_argument, nullptr, opt_chain},
        {"layout", required_argument, nullptr, opt_layout}, {"frames", required_argument, nullptr, opt_frames},
        {"vcd", required_argument, nullptr, opt_vcd},       {"report", no_argument, nullptr, opt_report},
        {"no-display", no_argument, nullptr, opt_no_display}, {"help", no_argument, nullptr, 'h'},
        {"dirty-boot", no_argument, nullptr, opt_dirty_boot},
        {"log-frames", required_argument, nullptr, opt_log_frames},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    opterr = 0;
    // '+': stop at the first argument that is no option, so that the
    // program's own arguments are left alone.
    for (int c; (c = getopt_long(argc, argv, "+h", longopts, nullptr)) != -1;) {
        const std::string arg = optarg ? optarg : "";
        switch (c) {
        case 'h':
            std::fprintf(stdout, usage_text, argv[0]);
            std::exit(0);
        case opt_board:
            if (!hex_code(arg) || !emu::describe_revision(static_cast<uint32_t>(std::stoul(arg, nullptr, 16))))
                usage_error(argv[0], "--board wants the hex revision code of a Raspberry Pi 1 to 3, not '%s'",
                            arg.c_str());
            o.board = arg;
            break;
        case opt_chain: {
            const auto spec = chain_spec(arg);
            if (!spec)
                usage_error(argv[0], "--chain wants PIN:COUNT[:CHIP], not '%s'", arg.c_str());
            o.chains.push_back(*spec);
            break;
        }
        case opt_layout:
            o.shape = layout_spec(arg);
            if (!o.shape)
                usage_error(argv[0], "--layout wants WxH[:serpentine], not '%s'", arg.c_str());
            break;
        case opt_frames:
            if (!number_in(arg, 1, 999999999))
                usage_error(argv[0], "--frames wants a number of frames, not '%s'", arg.c_str());
            o.frames = arg;
            break;
        case opt_vcd:
            if (arg.empty())
                usage_error(argv[0], "--vcd wants a file name%s", "");
            o.vcd = arg;
            break;
        case opt_report:
            o.report = true;
            break;
        case opt_no_display:
            o.show = false;
            break;
        case opt_dirty_boot:
            o.dirty_boot = true;
            break;
        case opt_log_frames:
            if (arg.empty())
                usage_error(argv[0], "--log-frames wants a file name%s", "");
            o.frame_log = arg;
            break;
        default:
            usage_error(argv[0], "unknown option or missing value: '%s'", argv[optind - 1]);
        }
    }
    if (optind < argc) {
        if (std::strcmp(argv[optind - 1], "--") != 0)
            usage_error(argv[0], "put the program after --: '%s'", argv[optind]);
        std::vector<std::string> rest(argv + optind, argv + argc);
        if (rest[0][0] == '-')
            o.demo_args = rest;
        else
            o.command = rest;
    }
    return o;
}

// The folder of this executable.
std::string own_folder()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

struct companions {
    std::string preload;
    std::string demo;
};

// The preload library and the demo, found from this executable's folder:
// in the build tree the preload library is built beside the launcher;
// installed, both are where the install put them relative to it.
companions find_companions(const std::string &folder)
{
    const std::string beside = folder + "/libledemu_preload.so";
    if (access(beside.c_str(), F_OK) == 0)
        return {beside, folder + "/../app/matrix"};
    return {folder + "/" LEDEMU_INSTALLED_PRELOAD, folder + "/" LEDEMU_INSTALLED_DEMO};
}

// The demo's matrix: its -x/-y (or --width/--height) arguments, 8 by 8
// by default, drawn serpentine as the demo's rows run.
ledemu::layout demo_layout(const std::vector<std::string> &args)
{
    ledemu::layout shape{8, 8, true};
    for (size_t i = 0; i + 1 < args.size(); i++) {
        const std::string &a = args[i];
        const int value = std::atoi(args[i + 1].c_str());
        if (value <= 0)
            continue;
        if (a == "-x" || a == "--width")
            shape.width = value;
        else if (a == "-y" || a == "--height")
            shape.height = value;
    }
    return shape;
}

pid_t child = -1;

void forward_signal(int signum)
{
    if (child > 0)
        kill(child, signum);
}

// One line per latched frame, written out at once so that a reader
// following the file sees each frame as it latches.
void log_frame(FILE *log, const ledemu::frame_header &header, const uint32_t *colours)
{
    std::fprintf(log, "%llu %d %llu", static_cast<unsigned long long>(header.time_ns), header.pin,
                 static_cast<unsigned long long>(header.frames));
    for (uint32_t i = 0; i < header.count; i++)
        std::fprintf(log, header.bytes_per_led == 4 ? " %08x" : " %06x", colours[i]);
    std::fputc('\n', log);
    std::fflush(log);
}

std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse(argc, argv);
    const companions found = find_companions(own_folder());
    const bool demo = o.command.empty();
    if (demo) {
        o.command = {found.demo};
        o.command.insert(o.command.end(), o.demo_args.begin(), o.demo_args.end());
    }
    const ledemu::layout shape = o.shape ? *o.shape : demo ? demo_layout(o.demo_args) : ledemu::layout{};
    const bool show = o.show && isatty(STDOUT_FILENO);
    FILE *frame_log = nullptr;
    if (!o.frame_log.empty() && !(frame_log = std::fopen(o.frame_log.c_str(), "we"))) {
        std::fprintf(stderr, "ledemu: cannot write %s: %s\n", o.frame_log.c_str(), std::strerror(errno));
        return 1;
    }
    const bool listen = show || frame_log;

    int sockets[2] = {-1, -1};
    if (listen && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
        std::perror("ledemu: socketpair");
        return 1;
    }

    std::vector<std::string> env = {
        std::string(ledemu::env_board) + "=" + o.board,
        std::string(ledemu::env_chains) + "=" + [&] {
            std::string joined;
            for (const std::string &c : o.chains)
                joined += (joined.empty() ? "" : ",") + c;
            return joined;
        }(),
        std::string(ledemu::env_frames) + "=" + o.frames,
        std::string(ledemu::env_vcd) + "=" + o.vcd,
        std::string(ledemu::env_report) + "=" + (o.report ? "1" : ""),
        std::string(ledemu::env_socket) + "=" + (listen ? std::to_string(sockets[1]) : ""),
        std::string(ledemu::env_dirty_boot) + "=" + (o.dirty_boot ? "1" : ""),
    };
#ifdef LEDEMU_PRELOAD_FIRST
    const std::string preload = std::string(LEDEMU_PRELOAD_FIRST) + ":" + found.preload;
#else
    const std::string preload = found.preload;
#endif
    // Under a user-mode emulator (a cross build's tests) the program runs
    // inside it, and the preload must reach the program, not the emulator.
    std::vector<std::string> argv_strings;
    const char *emulator = std::getenv("LEDEMU_EMULATOR");
    if (emulator && *emulator) {
        argv_strings = ledemu::split(emulator, ' ');
        argv_strings.push_back("-E");
        argv_strings.push_back("LD_PRELOAD=" + preload);
    } else {
        // Whatever the caller preloads (a sanitizer's runtime, say) stays first.
        const char *existing = std::getenv("LD_PRELOAD");
        env.push_back("LD_PRELOAD=" + (existing && *existing ? std::string(existing) + ":" : std::string()) + preload);
    }
    argv_strings.insert(argv_strings.end(), o.command.begin(), o.command.end());
    for (char **e = environ; *e; e++) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &mine : env)
            replaced |= mine.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env.push_back(entry);
    }
    std::vector<char *> child_argv = c_strings(argv_strings);
    std::vector<char *> child_env = c_strings(env);

    // Ctrl-C reaches the program from the terminal; signals sent to the
    // launcher alone are passed on. Either way the launcher waits.
    struct sigaction sa = {};
    sa.sa_handler = forward_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    child = fork();
    if (child < 0) {
        std::perror("ledemu: fork");
        return 1;
    }
    if (child == 0) {
        if (listen) {
            // The program inherits its end of the socket across exec.
            fcntl(sockets[1], F_SETFD, 0);
        }
        execvpe(child_argv[0], child_argv.data(), child_env.data());
        std::fprintf(stderr, "ledemu: cannot run %s: %s\n", child_argv[0], std::strerror(errno));
        _exit(127);
    }

    std::unique_ptr<ledemu::display> view;
    if (listen) {
        close(sockets[1]);
        if (show) {
            const uint32_t code = static_cast<uint32_t>(std::stoul(o.board, nullptr, 16));
            view = std::make_unique<ledemu::display>(emu::describe_revision(code)->model + " (" + o.board + ")", shape);
        }
        constexpr size_t header_words = sizeof(ledemu::frame_header) / 4;
        std::vector<uint32_t> buffer(header_words + 100000);
        pollfd fd{sockets[0], POLLIN, 0};
        for (;;) {
            const int ready = poll(&fd, 1, 40);
            if (ready < 0 && errno != EINTR)
                break;
            bool ended = false;
            while (ready > 0) {
                const ssize_t n = recv(sockets[0], buffer.data(), buffer.size() * 4, MSG_DONTWAIT);
                if (n == 0)
                    ended = true;  // the program and all its copies of the socket are gone
                if (n <= 0)
                    break;
                ledemu::frame_header header;
                if (static_cast<size_t>(n) < sizeof header)
                    continue;
                std::memcpy(&header, buffer.data(), sizeof header);
                if (header.magic != ledemu::frame_magic ||
                    static_cast<size_t>(n) != sizeof header + 4ull * header.count)
                    continue;
                if (frame_log)
                    log_frame(frame_log, header, buffer.data() + header_words);
                if (view)
                    view->update(header, buffer.data() + header_words);
            }
            if (view)
                view->draw();
            if (ended)
                break;
        }
        close(sockets[0]);
    }

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    view.reset();
    if (frame_log)
        std::fclose(frame_log);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
