// ledemu: runs a program that uses the LED driver on the emulated board
// and shows its LEDs live in the terminal.
//
// The program runs unmodified: the emulated board comes into its process
// as a preloaded library, configured through the environment, and sends
// each latched frame back over a socket.
#include "display.h"
#include "led_chain.h"
#include "options.h"
#include "protocol.h"
#include "revision.h"
#include "ws2811_version.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <termios.h>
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
#include <utility>
#include <vector>

namespace {

using ledemu::program_name;

constexpr int usage_status = 2;
constexpr int cannot_run_status = 127;
// Room in the waveform's pipe for the edges of many frames, where the
// system allows it, so that the board seldom waits for the launcher.
constexpr int waveform_pipe_bytes = 1 << 20;

const char usage_text[] =
    "Usage: ledemu [OPTIONS] [-- PROGRAM [ARGS...]]\n"
    "Runs PROGRAM (default: the matrix demo) on an emulated Raspberry Pi and\n"
    "shows its LEDs. After --, arguments that start with '-' go to the demo.\n"
    "\n"
    "  --board REV             board revision code in hex (default a02082, a Pi 3)\n"
    "  --chain PIN:COUNT[:CHIP][:ORDER][:inverted]\n"
    "                          LEDs on a pin; CHIP one of ws2811, ws2812, ws2812b,\n"
    "                          ws2812b-v5, sk6812, sk6812-rgbw (default ws2812b);\n"
    "                          ORDER a strip keyword of the demo (rgb, grb, gbr,\n"
    "                          rgbw...; default the chip's own); inverted: behind an\n"
    "                          inverting level shifter. Without it every driven pin\n"
    "                          gets a chain as long as its data, for the demo in the\n"
    "                          order of its -s\n"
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
    "  --current MA_PER_COLOUR[:IDLE_MA]\n"
    "                          the report's estimate of each chain's current: mA of\n"
    "                          a colour at full output, and of an LED however lit\n"
    "                          (default 20:1)\n"
    "  --log-frames FILE       write a line per latched frame: time in ns, pin,\n"
    "                          frame number, each LED's colour in hex\n"
    "  --log-latches FILE      write a line per latch: the host's CLOCK_MONOTONIC\n"
    "                          time in ns when the board reached it, pin, frame\n"
    "                          number (comparable across processes)\n"
    "  --no-display            do not draw the LEDs\n"
    "  -h, --help              this information\n"
    "  --version               the version\n"
    "Keys while the LEDs are shown: Ctrl-] ends the program and ledemu; when the\n"
    "program reads the terminal every other key goes to it, otherwise q ends it\n"
    "as Ctrl-C does. HUP, INT, QUIT, TERM, USR1 and USR2 go to the program.\n";

struct options {
    std::string board = "a02082";
    std::vector<std::string> chains;  // PIN:COUNT:CHIP:ORDER[:inverted]
    std::optional<ledemu::layout> shape;
    std::string frames;
    std::string vcd;
    int vcd_fd = -1;
    bool report = false;
    std::string current = "20:1";
    bool dirty_boot = false;
    std::string frame_log;
    std::string latch_log;
    bool show = true;
    std::vector<std::string> command;  // empty: the demo
    std::vector<std::string> demo_args;
};

[[noreturn]] void usage_error(const char *fmt, const char *arg)
{
    std::fprintf(stderr, "%s: ", program_name);
    std::fprintf(stderr, fmt, arg);
    std::fputc('\n', stderr);
    std::fputs(usage_text, stderr);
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

// The wire order of a strip-type word: the letter of the colour byte
// sent first, second, third and, for four colours, fourth.
std::string wire_order(int strip_type)
{
    auto letter = [strip_type](int byte) { return "BGRW"[((strip_type >> (8 * byte)) & 0xFF) / 8 % 4]; };
    std::string order = {letter(2), letter(1), letter(0)};
    if (strip_type & 0xF0000000)
        order += letter(3);
    return order;
}

// A number of mA, 0 or more, such as 20 or 0.3.
std::optional<double> milliamps(const std::string &text)
{
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (*end)
        return std::nullopt;
    return value;
}

// MA_PER_COLOUR[:IDLE_MA] as the board expects it, IDLE_MA 1 by default.
std::optional<std::string> current_spec(const std::string &text)
{
    const std::vector<std::string> parts = ledemu::split(text, ':');
    if (parts.size() > 2 || !milliamps(parts[0]) || (parts.size() == 2 && !milliamps(parts[1])))
        return std::nullopt;
    return parts[0] + ":" + (parts.size() == 2 ? parts[1] : "1");
}

// PIN:COUNT[:CHIP][:ORDER][:inverted], the fields after COUNT told apart
// by their values, in the form the board expects.
std::optional<std::string> chain_spec(const std::string &text)
{
    const std::vector<std::string> parts = ledemu::split(text, ':');
    if (parts.size() < 2 || parts.size() > 5)
        return std::nullopt;
    const auto pin = number_in(parts[0], 0, 53);
    const auto count = number_in(parts[1], 1, 100000);
    if (!pin || !count)
        return std::nullopt;
    std::optional<emu::chip> kind;
    std::string order;
    bool inverted = false;
    for (size_t i = 2; i < parts.size(); i++) {
        const int strip_type = strip_type_named(parts[i].c_str());
        if (!kind && emu::chip_named(parts[i]))
            kind = emu::chip_named(parts[i]);
        else if (!inverted && parts[i] == "inverted")
            inverted = true;
        else if (order.empty() && strip_type != 0)
            order = wire_order(strip_type);
        else
            return std::nullopt;
    }
    if (!kind)
        kind = order.size() == 4 ? emu::chip::sk6812_rgbw : emu::chip::ws2812b;
    const emu::chip_timing &chip = emu::timing_of(*kind);
    if (order.empty())
        order = chip.colour_order;
    if (static_cast<int>(order.size()) != chip.bytes_per_led)
        usage_error("--chain: %s", (std::string(chip.name) + " LEDs take " + std::to_string(chip.bytes_per_led) +
                                    " colours, the order " + order + " has " + std::to_string(order.size()))
                                       .c_str());
    return std::to_string(*pin) + ":" + std::to_string(*count) + ":" + chip.name + ":" + order +
           (inverted ? ":inverted" : "");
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
    enum { opt_board = 256, opt_chain, opt_layout, opt_frames, opt_vcd, opt_report, opt_no_display, opt_dirty_boot, opt_log_frames,
           opt_log_latches, opt_current, opt_version };
    static const option longopts[] = {
        {"board", required_argument, nullptr, opt_board},   {"chain", required_argument, nullptr, opt_chain},
        {"layout", required_argument, nullptr, opt_layout}, {"frames", required_argument, nullptr, opt_frames},
        {"vcd", required_argument, nullptr, opt_vcd},       {"report", no_argument, nullptr, opt_report},
        {"no-display", no_argument, nullptr, opt_no_display}, {"help", no_argument, nullptr, 'h'},
        {"dirty-boot", no_argument, nullptr, opt_dirty_boot},
        {"log-frames", required_argument, nullptr, opt_log_frames},
        {"log-latches", required_argument, nullptr, opt_log_latches},
        {"current", required_argument, nullptr, opt_current},
        {"version", no_argument, nullptr, opt_version},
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
            std::fputs(usage_text, stdout);
            std::exit(0);
        case opt_version:
            std::printf("%s %s\n", program_name, WS2811_VERSION);
            std::exit(0);
        case opt_board:
            if (!hex_code(arg) || !emu::describe_revision(static_cast<uint32_t>(std::stoul(arg, nullptr, 16))))
                usage_error("--board wants the hex revision code of a Raspberry Pi 1 to 3, not '%s'", arg.c_str());
            o.board = arg;
            break;
        case opt_chain: {
            const auto spec = chain_spec(arg);
            if (!spec)
                usage_error("--chain wants PIN:COUNT[:CHIP][:ORDER][:inverted], not '%s'", arg.c_str());
            o.chains.push_back(*spec);
            break;
        }
        case opt_layout:
            o.shape = layout_spec(arg);
            if (!o.shape)
                usage_error("--layout wants WxH[:serpentine], not '%s'", arg.c_str());
            break;
        case opt_frames:
            if (!number_in(arg, 1, 999999999))
                usage_error("--frames wants a number of frames, not '%s'", arg.c_str());
            o.frames = arg;
            break;
        case opt_vcd:
            if (arg.empty())
                usage_error("--vcd wants a file name%s", "");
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
        case opt_current:
            if (!current_spec(arg))
                usage_error("--current wants MA_PER_COLOUR[:IDLE_MA], numbers of mA, not '%s'", arg.c_str());
            o.current = *current_spec(arg);
            break;
        case opt_log_frames:
            if (arg.empty())
                usage_error("--log-frames wants a file name%s", "");
            o.frame_log = arg;
            break;
        case opt_log_latches:
            if (arg.empty())
                usage_error("--log-latches wants a file name%s", "");
            o.latch_log = arg;
            break;
        default:
            usage_error("unknown option or missing value: '%s'", argv[optind - 1]);
        }
    }
    if (optind < argc) {
        if (std::strcmp(argv[optind - 1], "--") != 0)
            usage_error("put the program after --: '%s'", argv[optind]);
        std::vector<std::string> rest(argv + optind, argv + argc);
        if (rest[0][0] == '-')
            o.demo_args = rest;
        else
            o.command = rest;
    }
    // The waveform file is made now, so that a path that cannot be written
    // stops the run before the program starts.
    if (!o.vcd.empty()) {
        o.vcd_fd = open(o.vcd.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (o.vcd_fd < 0) {
            std::fprintf(stderr, "%s: cannot write the waveform file %s: %s\n", program_name, o.vcd.c_str(),
                         std::strerror(errno));
            std::exit(usage_status);
        }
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

// The display while it is up: the launcher's own lines go into it when
// standard error is the terminal it draws on.
ledemu::display *shown = nullptr;

// A line of the launcher's own on standard error; while the LEDs are
// shown on that terminal, in the program's region, and so also in the
// output written out at the end.
void say(const std::string &line)
{
    const std::string text = std::string(program_name) + ": " + line + "\n";
    if (shown && isatty(STDERR_FILENO))
        shown->program_output(text.data(), text.size());
    else
        std::fputs(text.c_str(), stderr);
}

// A file the launcher writes as the run goes. The first write that fails
// (a full disk, a closed pipe) is said once, with the file's name and the
// error, and the file is closed as far as it got; the run goes on.
class output_file {
public:
    output_file(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~output_file()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    void write(const char *data, size_t size)
    {
        while (fd_ >= 0 && size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fail(n < 0 ? errno : EIO);
                return;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    void write(const std::string &text) { write(text.data(), text.size()); }

    // Closes the file (a file system may tell of a lost write only here);
    // false if any of it was lost.
    bool finish()
    {
        if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0 && errno != EINTR)
            fail(errno);
        return !failed_;
    }

private:
    void fail(int error)
    {
        failed_ = true;
        say("cannot write " + path_ + ": " + std::strerror(error) + "; the file holds what was written before");
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

    std::string path_;
    int fd_;
    bool failed_ = false;
};

// The files asked for, written as the run goes: the frame and latch logs
// from the frames the board sends, the waveform from what the board
// writes to a pipe of the launcher's.
struct run_files {
    std::unique_ptr<output_file> frames, latches, waveform;
    int waveform_pipe = -1;  // the launcher's end

    // One line per latched frame in each log, written out at once so that
    // a reader following the file sees each frame as it latches.
    void write(const ledemu::frame_header &header, const uint32_t *colours) const
    {
        if (header.frames == 0) // not a latch: a chain whose pin was only set up
            return;
        const std::string latch =
            std::to_string(header.pin) + " " + std::to_string(static_cast<unsigned long long>(header.frames));
        if (frames) {
            std::string line = std::to_string(static_cast<unsigned long long>(header.time_ns)) + " " + latch;
            char colour[12];
            for (uint32_t i = 0; i < header.count; i++) {
                std::snprintf(colour, sizeof colour, header.bytes_per_led == 4 ? " %08x" : " %06x", colours[i]);
                line += colour;
            }
            frames->write(line + "\n");
        }
        if (latches)
            latches->write(std::to_string(static_cast<unsigned long long>(header.host_ns)) + " " + latch + "\n");
    }

    // Copies what the board wrote of the waveform to the file, and takes
    // it all however the file fares, so that the board never waits on a
    // full pipe; false once every copy of the pipe's other end is closed.
    bool copy_waveform() const
    {
        char buffer[65536];
        for (;;) {
            const ssize_t n = read(waveform_pipe, buffer, sizeof buffer);
            if (n > 0)
                waveform->write(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                return n != 0;
        }
    }

    // Closes every file: false if anything of one was lost.
    bool finish()
    {
        bool whole = true;
        for (output_file *file : {frames.get(), latches.get(), waveform.get()})
            if (file)
                whole &= file->finish();
        return whole;
    }
};

std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The demo's settings, read from its arguments as the demo reads them.
demo_settings demo_options(std::vector<std::string> args)
{
    args.insert(args.begin(), "matrix");
    std::vector<char *> argv = c_strings(args);
    return read_demo_options(static_cast<int>(args.size()), argv.data());
}

// Why execvp failed, in words that say what to do about it.
std::string cannot_run(const std::string &name, int error)
{
    struct stat st;
    const bool exists = stat(name.c_str(), &st) == 0;
    std::string why;
    // A bare name is looked up on PATH, whose folders give ENOENT or, when
    // one cannot be searched, EACCES: neither is about the file here.
    if ((error == ENOENT || error == EACCES) && exists && name.find('/') == std::string::npos)
        why = "no program of that name on PATH; for the file in this folder, write ./" + name;
    else if (error == ENOENT && exists)
        why = "the file exists, but the interpreter or loader it names does not";
    else if (error == EACCES && exists && S_ISDIR(st.st_mode))
        why = "it is a folder";
    else if (error == EACCES && exists)
        why = "it is not executable (chmod +x " + name + ")";
    else if (error == ENOEXEC)
        why = "it is not a program for this machine, nor a script with a #! line";
    else
        why = std::strerror(error);
    return std::string(program_name) + ": cannot run " + name + ": " + why + "\n";
}

pid_t child = -1;
// Whether the program is in the launcher's process group, where a signal
// from the terminal's keys reaches it as well as the launcher: so it is
// without the display; with it, the program has a session of its own on
// its pty.
bool program_shares_terminal = true;
int signal_pipe[2] = {-1, -1};

// Signals sent to the launcher that are the program's: it gets them, and
// the launcher waits for it to end.
constexpr int passed_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

sigset_t passed_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signum : passed_signals)
        sigaddset(&set, signum);
    return set;
}

// The terminal's driver sent the signal for a key (Ctrl-C, Ctrl-Z), to
// its whole foreground process group.
bool from_the_terminal(const siginfo_t *info) { return info->si_code == SI_KERNEL; }

// Sends the program a signal, to its process group with `whole_group`;
// nothing once it has been reaped (its pid may be another's by then).
void signal_program(int signum, bool whole_group = false)
{
    if (child > 0)
        kill(whole_group ? -child : child, signum);
}

void pass_on(int signum, siginfo_t *info, void *)
{
    if (!(program_shares_terminal && from_the_terminal(info)))
        signal_program(signum);
}

// Handled in the main loop, where the display can act on it: the signal
// and whether a key sent it.
void note_signal(int signum, siginfo_t *info, void *)
{
    const char message[2] = {static_cast<char>(signum), static_cast<char>(from_the_terminal(info))};
    [[maybe_unused]] ssize_t n = write(signal_pipe[1], message, sizeof message);
}

// The launcher itself fails: the terminal comes back first.
void die_restoring_terminal(int signum, siginfo_t *, void *)
{
    ledemu::restore_terminal_now();
    signal(signum, SIG_DFL);
    raise(signum);
}

void on_signal(int signum, void (*handler)(int, siginfo_t *, void *))
{
    struct sigaction sa = {};
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO;
    sigaction(signum, &sa, nullptr);
}

bool ignored(int signum)
{
    struct sigaction now;
    return sigaction(signum, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
}

// Whether the program has ended, with its wait status in `status`. The
// passed signals are held while it is reaped, so that none can reach a
// process that takes its pid after it.
bool program_ended(int &status, bool wait)
{
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG)) != 0)
        if (errno != EINTR)
            return true;  // nothing left to wait for
    if (info.si_pid == 0)
        return false;
    const sigset_t passed = passed_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &passed, &before);
    waitpid(child, &status, 0);
    child = -1;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return true;
}

void set_window(int pty, const ledemu::display &view)
{
    winsize size{};
    size.ws_row = static_cast<unsigned short>(std::max(1, view.output_rows()));
    size.ws_col = static_cast<unsigned short>(view.columns());
    ioctl(pty, TIOCSWINSZ, &size);
}

// A terminal for the program while the LEDs are shown, in the modes a new
// terminal has: the keys the program reads are echoed and edited by its
// line discipline, as in a terminal of its own.
int open_pty(int &secondary)
{
    const int primary = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (primary < 0 || grantpt(primary) != 0 || unlockpt(primary) != 0)
        return -1;
    const char *name = ptsname(primary);
    secondary = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (secondary < 0) {
        close(primary);
        return -1;
    }
    fcntl(primary, F_SETFL, O_NONBLOCK);
    return primary;
}

// Takes every frame waiting on the socket and hands it to `use`; false
// once the stream has ended (the program and all its copies are gone).
template <typename Use>
bool take_frames(int frames_socket, std::vector<uint32_t> &buffer, Use use)
{
    constexpr size_t header_words = sizeof(ledemu::frame_header) / 4;
    ssize_t n;
    while ((n = recv(frames_socket, buffer.data(), buffer.size() * 4, MSG_DONTWAIT)) > 0) {
        ledemu::frame_header header;
        if (static_cast<size_t>(n) < sizeof header)
            continue;
        std::memcpy(&header, buffer.data(), sizeof header);
        if (header.magic == ledemu::frame_magic && static_cast<size_t>(n) == sizeof header + 4ull * header.count)
            use(header, buffer.data() + header_words);
    }
    return n != 0;
}

std::vector<uint32_t> frame_buffer() { return std::vector<uint32_t>(sizeof(ledemu::frame_header) / 4 + 100000); }

// Without a display: the frames go to the logs and the waveform to its
// file, until the program ends; returns its wait status.
int log_until_exit(int frames_socket, const run_files &files)
{
    std::vector<uint32_t> buffer = frame_buffer();
    enum { frames_fd, waveform_fd };
    pollfd fds[] = {{frames_socket, POLLIN, 0}, {files.waveform_pipe, POLLIN, 0}};
    int status = 0;
    for (bool ended = false; !ended;) {
        ended = program_ended(status, false);
        if (poll(fds, 2, ended ? 0 : 40) < 0 && errno != EINTR)
            break;
        if (fds[frames_fd].fd >= 0 &&
            !take_frames(frames_socket, buffer, [&](const ledemu::frame_header &header, const uint32_t *colours) {
                files.write(header, colours);
            }))
            fds[frames_fd].fd = -1;
        if (fds[waveform_fd].fd >= 0 && !files.copy_waveform())
            fds[waveform_fd].fd = -1;
    }
    return status;
}

// The keys typed while the LEDs are shown. Ctrl-] is the launcher's own:
// it ends the program with SIGTERM, and at a second press with SIGKILL.
// When the program reads the terminal, every other key goes to it through
// its pty; otherwise q ends it as Ctrl-C does.
void take_keys(const char *keys, size_t count, int pty, bool keys_to_program, int &quit_presses)
{
    std::string to_program;
    for (size_t i = 0; i < count; i++) {
        if (keys[i] == ledemu::quit_key)
            signal_program(quit_presses++ ? SIGKILL : SIGTERM);
        else if (keys_to_program)
            to_program += keys[i];
        else if (keys[i] == 'q')
            signal_program(SIGINT);
    }
    // As a terminal drops what its line discipline has no room for.
    if (!to_program.empty())
        [[maybe_unused]] ssize_t written = write(pty, to_program.data(), to_program.size());
}

// Shows the LEDs until the program has ended; returns its wait status.
int show_until_exit(ledemu::display &view, int frames_socket, int pty, const run_files &files, bool keys_to_program)
{
    std::vector<uint32_t> buffer = frame_buffer();
    enum { frames_fd, pty_fd, signals_fd, waveform_fd, keys_fd };
    std::vector<pollfd> fds = {{frames_socket, POLLIN, 0},
                               {pty, POLLIN, 0},
                               {signal_pipe[0], POLLIN, 0},
                               {files.waveform_pipe, POLLIN, 0},
                               {view.keys(), POLLIN, 0}};
    set_window(pty, view);
    int status = 0;
    int quit_presses = 0;
    for (bool ended = false; !ended;) {
        ended = program_ended(status, false);
        if (poll(fds.data(), fds.size(), ended ? 0 : 40) < 0 && errno != EINTR)
            break;
        // A stream that has ended is polled no more: it would wake the
        // loop at once, again and again.
        if (fds[frames_fd].fd >= 0 &&
            !take_frames(frames_socket, buffer, [&](const ledemu::frame_header &header, const uint32_t *colours) {
                files.write(header, colours);
                view.update(header, colours);
            }))
            fds[frames_fd].fd = -1;
        if (fds[waveform_fd].fd >= 0 && !files.copy_waveform())
            fds[waveform_fd].fd = -1;
        ssize_t n;
        char text[4096];
        while ((n = read(pty, text, sizeof text)) > 0)
            view.program_output(text, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno == EIO))
            fds[pty_fd].fd = -1;  // every copy of the program's end is closed
        if (fds[keys_fd].revents) {
            n = read(view.keys(), text, sizeof text);
            if (n > 0)
                take_keys(text, static_cast<size_t>(n), pty, keys_to_program, quit_presses);
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                fds[keys_fd].fd = -1;  // the terminal hung up
        }
        for (char message[2]; read(signal_pipe[0], message, sizeof message) == sizeof message;) {
            const int signum = message[0];
            if (signum == SIGWINCH) {
                view.resize();
                set_window(pty, view);
            } else if (signum == SIGTSTP) {
                // Ctrl-Z stops the program too, as it did when they shared
                // the terminal's foreground group.
                const bool key = message[1];
                if (key)
                    signal_program(SIGSTOP, true);
                view.suspend();
                signal(SIGTSTP, SIG_DFL);
                raise(SIGTSTP);  // stopped here until fg
                on_signal(SIGTSTP, note_signal);
                if (key)
                    signal_program(SIGCONT, true);
                view.resume();
                set_window(pty, view);
            } else if (signum == SIGCONT) {
                view.resume();
            }
        }
        view.draw();
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse(argc, argv);
    const companions found = find_companions(own_folder());
    const bool demo = o.command.empty();
    const demo_settings demo_set = demo_options(o.demo_args);
    if (demo) {
        o.command = {found.demo};
        o.command.insert(o.command.end(), o.demo_args.begin(), o.demo_args.end());
        const std::string order = wire_order(demo_set.strip_type);
        std::string keyword;
        for (char c : order)
            keyword += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const std::string &spec : o.chains) {
            const std::vector<std::string> part = ledemu::split(spec, ':');
            if (std::stoi(part[0]) == demo_set.gpionum && part[3] != order)
                std::fprintf(stderr, "%s: the demo sends its colours in the order %s, the chain on gpio%s reads %s: "
                             "add :%s to its --chain to see the demo's colours\n",
                             program_name, order.c_str(), part[0].c_str(), part[3].c_str(), keyword.c_str());
        }
    }
    const uint32_t code = static_cast<uint32_t>(std::stoul(o.board, nullptr, 16));
    const ledemu::layout shape = o.shape ? *o.shape
                                 : demo  ? ledemu::layout{demo_set.width, demo_set.height, true}
                                         : ledemu::layout{};
    const bool show = o.show && isatty(STDOUT_FILENO);
    // The program reads the terminal through its pty, keys and all.
    const bool keys_to_program = show && isatty(STDIN_FILENO);
    run_files files;
    for (auto [path, file] : {std::pair{&o.frame_log, &files.frames}, std::pair{&o.latch_log, &files.latches}}) {
        if (path->empty())
            continue;
        const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::fprintf(stderr, "ledemu: cannot write %s: %s\n", path->c_str(), std::strerror(errno));
            return 1;
        }
        *file = std::make_unique<output_file>(*path, fd);
    }
    const bool listen = show || files.frames || files.latches;

    int sockets[2] = {-1, -1};
    int pty = -1, pty_secondary = -1;
    if ((listen && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) ||
        (show && (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || (pty = open_pty(pty_secondary)) < 0))) {
        std::fprintf(stderr, "%s: cannot set up the display: %s\n", program_name, std::strerror(errno));
        return 1;
    }
    // The board writes the waveform to a pipe and the launcher the file, so
    // that a file that fails (a full disk, a reader gone) is the launcher's
    // to tell of, and never stops the program.
    int waveform_pipe[2] = {-1, -1};
    if (o.vcd_fd >= 0) {
        if (pipe2(waveform_pipe, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "%s: pipe: %s\n", program_name, std::strerror(errno));
            return 1;
        }
        fcntl(waveform_pipe[0], F_SETFL, O_NONBLOCK);
        fcntl(waveform_pipe[0], F_SETPIPE_SZ, waveform_pipe_bytes);  // a larger pipe where the system allows
        files.waveform = std::make_unique<output_file>(o.vcd, o.vcd_fd);
        files.waveform_pipe = waveform_pipe[0];
    }

    std::vector<std::string> env = {
        std::string(ledemu::env_board) + "=" + o.board,
        std::string(ledemu::env_chains) + "=" + [&] {
            std::string joined;
            for (const std::string &c : o.chains)
                joined += (joined.empty() ? "" : ",") + c;
            return joined;
        }(),
        std::string(ledemu::env_order) + "=" + (demo ? wire_order(demo_set.strip_type) : ""),
        std::string(ledemu::env_frames) + "=" + o.frames,
        std::string(ledemu::env_vcd) + "=" + (waveform_pipe[1] >= 0 ? std::to_string(waveform_pipe[1]) : ""),
        std::string(ledemu::env_report) + "=" + (o.report ? "1" : ""),
        std::string(ledemu::env_socket) + "=" + (listen ? std::to_string(sockets[1]) : ""),
        std::string(ledemu::env_dirty_boot) + "=" + (o.dirty_boot ? "1" : ""),
        std::string(ledemu::env_current) + "=" + o.current,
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

    // Signals sent to the launcher are passed on, and it waits for the
    // program to end; a write to a file whose reader has gone fails, and
    // is told of, rather than ending the launcher.
    program_shares_terminal = !show;
    for (int signum : passed_signals)
        if (!ignored(signum))  // as nohup leaves SIGHUP: ignored by the program too
            on_signal(signum, pass_on);
    signal(SIGPIPE, SIG_IGN);
    if (show) {
        for (int signum : {SIGWINCH, SIGTSTP, SIGCONT})
            on_signal(signum, note_signal);
        for (int signum : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
            on_signal(signum, die_restoring_terminal);
    }

    // Tells the launcher why exec failed; closed unread when it worked.
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "%s: pipe: %s\n", program_name, std::strerror(errno));
        return 1;
    }
    const pid_t launcher = getpid();
    // Held until the program's pid is known, so that none is lost.
    const sigset_t passed = passed_set();
    sigset_t unblocked;
    sigprocmask(SIG_BLOCK, &passed, &unblocked);
    child = fork();
    if (child < 0) {
        std::fprintf(stderr, "%s: fork: %s\n", program_name, std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        // The program dies with the launcher, however the launcher ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != launcher)
            _exit(cannot_run_status);
        // The signals as the launcher found them; exec resets the handlers.
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        if (listen)
            fcntl(sockets[1], F_SETFD, 0);  // inherited across exec
        if (show) {
            // A session of its own, the pty its terminal: its keys and
            // their signals come through the pty's line discipline.
            setsid();
            ioctl(pty_secondary, TIOCSCTTY, 0);
            dup2(pty_secondary, STDOUT_FILENO);
            if (isatty(STDERR_FILENO))
                dup2(pty_secondary, STDERR_FILENO);
            if (keys_to_program)
                dup2(pty_secondary, STDIN_FILENO);
        }
        if (waveform_pipe[1] >= 0)
            fcntl(waveform_pipe[1], F_SETFD, 0);
        // A path is run as it is: execvpe would hand a file that is no
        // program to the shell, as it does for names found on PATH.
        if (std::strchr(child_argv[0], '/'))
            execve(child_argv[0], child_argv.data(), child_env.data());
        else
            execvpe(child_argv[0], child_argv.data(), child_env.data());
        const int error = errno;
        [[maybe_unused]] ssize_t n = write(exec_pipe[1], &error, sizeof error);
        _exit(cannot_run_status);
    }
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    close(exec_pipe[1]);
    int exec_error = 0;
    ssize_t got;
    while ((got = read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    close(exec_pipe[0]);
    if (waveform_pipe[1] >= 0)
        close(waveform_pipe[1]);
    int status = 0;
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        std::fputs(cannot_run(child_argv[0], exec_error).c_str(), stderr);
        program_ended(status, true);
        return cannot_run_status;
    }

    if (show) {
        close(sockets[1]);
        close(pty_secondary);
        ledemu::display view(emu::describe_revision(code)->model, o.board, shape, keys_to_program);
        shown = &view;
        status = show_until_exit(view, sockets[0], pty, files, keys_to_program);
        shown = nullptr;
        close(sockets[0]);
    } else if (listen || files.waveform) {
        close(sockets[1]);
        status = log_until_exit(sockets[0], files);
        close(sockets[0]);
    } else {
        program_ended(status, true);
    }
    const bool written = files.finish();
    const int program_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    // A run that lost what it was asked to write has not succeeded.
    return program_status == 0 && !written ? EX_IOERR : program_status;
}
