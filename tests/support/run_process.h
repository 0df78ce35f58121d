// Runs a program as a child process and collects what it leaves behind:
// its standard output and standard error apart, and how it ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

extern char **environ;

struct process_result {
    int exit_status = -1; // -1: ended by a signal
    int signal = 0;       // the signal that ended it, if one did
    std::string out;
    std::string err;
};

struct process_options {
    std::vector<std::string> extra_env; // "NAME=value", set over ours
    rlim_t address_space_limit = RLIM_INFINITY;
    int send_signal = 0;                // sent to the child once, as soon as
    // `signal_when` holds: asked whenever output arrives and every few
    // milliseconds (it may look at a file the child writes). Without it the
    // signal goes at once. If it never holds, the signal goes after
    // `signal_bound_ms`, and the test fails on what the child left.
    std::function<bool(const process_result &)> signal_when;
    int signal_bound_ms = 120000;
};

namespace process_detail {

inline std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (auto &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Whether extra_env sets the variable of the "NAME=value" entry.
inline bool overridden(const std::string &entry, const std::vector<std::string> &extra_env)
{
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (const auto &e : extra_env)
        if (e.compare(0, name.size(), name) == 0)
            return true;
    return false;
}

// Reads both pipes until each is closed, so neither can fill and stall the
// child; sends the child the options' signal on the way.
inline void drain(int out_fd, int err_fd, process_result &result, pid_t pid, const process_options &options)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool signal_due = options.send_signal != 0;
    constexpr int recheck_ms = 5;
    while (open_count > 0) {
        if (signal_due) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (!options.signal_when || options.signal_when(result) || elapsed >= options.signal_bound_ms) {
                kill(pid, options.send_signal);
                signal_due = false;
            }
        }
        const int ready = poll(fds, 2, signal_due ? recheck_ms : -1);
        if (ready == 0)
            continue;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
}

// The command that runs a program built for the target: empty natively;
// when cross-built, the emulator (e.g. "qemu-arm -L /usr/arm-linux-gnueabihf")
// that the build names in WS2811_TEST_EMULATOR, words split at blanks.
inline std::vector<std::string> target_runner()
{
    std::vector<std::string> words;
    std::string word;
    for (const char *c = WS2811_TEST_EMULATOR;; c++) {
        if (*c && *c != ' ') {
            word += *c;
            continue;
        }
        if (!word.empty())
            words.push_back(word);
        word.clear();
        if (!*c)
            return words;
    }
}

} // namespace process_detail

// argv[0] is the path itself. Standard input is inherited.
inline process_result run_process(const std::string &path, const std::vector<std::string> &args,
                                  const process_options &options = {})
{
    std::vector<std::string> argv_strings = process_detail::target_runner();
    const bool emulated = !argv_strings.empty();
    argv_strings.push_back(path);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    const std::string program = argv_strings.front();
    std::vector<std::string> own_env = options.extra_env;
    // qemu-user keeps a guest's RLIMIT_AS from the host, where it would bind
    // the emulator itself; a 64-bit guest gets the limit as the size of its
    // address space instead. A 32-bit guest keeps its 4 GiB, the least
    // qemu-arm runs in (its kernel helper page sits at the top).
    if (emulated && options.address_space_limit != RLIM_INFINITY && sizeof(void *) == 8)
        own_env.push_back("QEMU_RESERVED_VA=" + std::to_string(options.address_space_limit));
    std::vector<std::string> env_strings = own_env;
    for (char **e = environ; *e; e++)
        if (!process_detail::overridden(*e, own_env))
            env_strings.emplace_back(*e);
    // Built before fork: the child only calls async-signal-safe functions.
    std::vector<char *> child_argv = process_detail::c_strings(argv_strings);
    std::vector<char *> child_env = process_detail::c_strings(env_strings);

    process_result result;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        if (options.address_space_limit != RLIM_INFINITY) {
            const rlimit limit{options.address_space_limit, options.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        execve(program.c_str(), child_argv.data(), child_env.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }

    process_detail::drain(out_pipe[0], err_pipe[0], result, pid, options);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}
