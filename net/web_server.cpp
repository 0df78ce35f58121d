/*
 * Serves the node's page, its JSON API and its WebSockets through civetweb, whose worker threads
 * call the handlers near the end. A request passes framing_refused, then handle() routes it;
 * whatever touches the node is queued by on_loop() and carried out by run_tasks() on the daemon's
 * loop, while the worker waits for the answer. Changes are checked for form, then for who sends
 * them, before their body is read. Frames take another way: publish() swaps in the newest message
 * and a writer thread per viewer sends it. The shared state sits in web_server::state under
 * several mutexes, and no worker here holds one of them while it waits in on_loop().
 */
#include "web_server.h"

#include "http_password.h"
#include "udp.h"
#include "web_page.h"

#include <civetweb.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <thread>

namespace ws2811d::web {
namespace {

using steady = std::chrono::steady_clock;
using nlohmann::json;

// In bytes and inclusive: 65536 pass, 65537 are refused. Sequence uploads have a limit of their
// own in player_request.
constexpr long long max_body = 64 * 1024;
// Bounds how long a worker is tied up by a busy loop; the queued work itself is not withdrawn when
// the time is up.
constexpr auto loop_answer_timeout = std::chrono::seconds(5);
constexpr auto live_interval = std::chrono::milliseconds(40); // 25 messages a second
// The wait after an address's first wrong password; it doubles with each further one up to the
// longest: 1, 2, 4, 8, 16, 32, then 60 s.
constexpr auto first_password_delay = std::chrono::milliseconds(1000);
constexpr auto longest_password_delay = std::chrono::seconds(60);
// Bounds the memory that failed logins can take, since the table has one entry per client address.
constexpr size_t tracked_addresses = 256;
// Wrong passwords of all addresses together, in a second and at once: the
// table's delays alone let each of many addresses guess. A check is made
// only while one is left; a right password gives its own back.
constexpr double shared_checks_per_second = 10;
// WebSocket connections at once: each holds one of the 16 workers, the
// others serve the page and the API.
constexpr size_t most_live_views = 8;
// A viewer whose socket takes no message for this long is closed.
constexpr auto live_stall_limit = std::chrono::seconds(5);
constexpr size_t max_socket_message = 8192; // a state change of every output

// An answer put together before anything is sent, so that the loop can build it and the worker
// send it. Each line in extra_headers has to end in CR LF of its own, because send() puts the text
// straight before the blank line that ends the head.
struct response {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    std::string extra_headers;
};

response json_response(int status, const json &j)
{
    // Names from the network may hold any bytes: invalid UTF-8 is replaced.
    return {status, "application/json", j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", ""};
}

// The key names the setting a message is about, and is left out of the JSON when empty.
response error_response(int status, const std::string &message, const std::string &key = "")
{
    json j = {{"error", message}};
    if (!key.empty())
        j["key"] = key;
    return json_response(status, j);
}

const char *reason_of(int status)
{
    const char *text = mg_get_response_code_text(nullptr, status);
    return text ? text : "";
}

// Content-Length is the size of the full body for HEAD too, and just the body is held back, so
// HEAD gives the same head as GET. Each answer closes its connection, which frees the worker for
// the next client.
void send(mg_connection *conn, const response &r)
{
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
              "Content-Security-Policy: default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'; "
              "img-src 'self' data:\r\nConnection: close\r\n%s\r\n",
              r.status, reason_of(r.status), r.type.c_str(), r.body.size(), r.extra_headers.c_str());
    const mg_request_info *ri = mg_get_request_info(conn);
    if (std::strcmp(ri->request_method, "HEAD") != 0)
        mg_write(conn, r.body.data(), r.body.size());
}

bool loopback(const char *address)
{
    in_addr v4;
    if (inet_pton(AF_INET, address, &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    if (inet_pton(AF_INET6, address, &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// The player's part of the API: /api/player, /api/sequences and
// /api/sequences/NAME.
response player_request(web_server::state &s, mg_connection *conn);

// Whether `host` (as host_of gives it) is an address of one of the
// machine's interfaces now.
bool own_address(const std::string &host)
{
    in_addr v4;
    in6_addr v6;
    const bool is_v4 = inet_pton(AF_INET, host.c_str(), &v4) == 1;
    if (!is_v4 && inet_pton(AF_INET6, host.c_str(), &v6) != 1)
        return false;
    // The interfaces are asked on each call, so an address the machine has gained since the start
    // is accepted without a restart.
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return false;
    bool found = false;
    for (const ifaddrs *i = interfaces; i && !found; i = i->ifa_next) {
        // An interface without an address is listed with a null pointer here.
        if (!i->ifa_addr)
            continue;
        if (is_v4 && i->ifa_addr->sa_family == AF_INET)
            found = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        else if (!is_v4 && i->ifa_addr->sa_family == AF_INET6)
            found = std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
    freeifaddrs(interfaces);
    return found;
}

// Whether `host` is `localhost`, the machine's host name, that name in
// .local or one of the configuration's `names`.
bool own_name(const std::string &host, const std::vector<std::string> &names)
{
    if (host == "localhost" || std::find(names.begin(), names.end(), host) != names.end())
        return true;
    char buffer[HOST_NAME_MAX + 1] = "";
    if (gethostname(buffer, sizeof buffer) != 0)
        return false;
    // The machine's name is lowered before it is compared: with the host name Porch, "porch" and
    // "porch.local" both match. `host` itself is compared as given.
    std::string name = buffer;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return !name.empty() && (host == name || host == name + ".local");
}

// Why a request is refused before it is looked at: a Host that is none of
// the node's own (a page of another site, through DNS rebinding, asking in
// the node's name), or a body whose length could be read two ways.
std::optional<response> framing_refused(const mg_connection *conn, const std::vector<std::string> &names)
{
    const mg_request_info *ri = mg_get_request_info(conn);
    // HTTP/1.0 does not require a Host header, so its absence is accepted for that version and
    // refused for the others.
    if (const char *host = mg_get_header(conn, "Host")) {
        const auto name = host_of(host);
        if (!name || !(own_name(*name, names) || loopback(name->c_str()) || own_address(*name)))
            return error_response(421, "this node answers to its own names and addresses only");
    } else if (std::strcmp(ri->http_version, "1.0") != 0) {
        return error_response(400, "a request needs a Host header");
    }
    int lengths = 0;
    bool transfer_encoding = false;
    // The headers are counted one by one because a lookup by name would hide a second
    // Content-Length. One length passes and so does a Transfer-Encoding alone; two lengths, or one
    // length beside a Transfer-Encoding, do not.
    for (int i = 0; i < ri->num_headers; i++) {
        lengths += strcasecmp(ri->http_headers[i].name, "Content-Length") == 0;
        transfer_encoding = transfer_encoding || strcasecmp(ri->http_headers[i].name, "Transfer-Encoding") == 0;
    }
    if (lengths > 1 || (lengths == 1 && transfer_encoding))
        return error_response(400, "a request has one Content-Length, and none beside a Transfer-Encoding");
    return std::nullopt;
}

// The descriptor of the connection's socket: the one whose ends are the
// request's. Civetweb keeps it; the live view writes to it without
// waiting, which civetweb's own writes do not allow.
int socket_of(const mg_request_info &ri)
{
    in_addr v4{};
    in6_addr v6{};
    // The request gives the peer's address as text, so it is read back into binary form once and
    // compared with what the kernel reports for each descriptor.
    const bool is_v4 = inet_pton(AF_INET, ri.remote_addr, &v4) == 1;
    if (!is_v4 && inet_pton(AF_INET6, ri.remote_addr, &v6) != 1)
        return -1;
    auto port_of = [](const sockaddr_storage &a) {
        return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(a).sin_port
                                            : reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
    };
    auto is_peer = [&](const sockaddr_storage &a) {
        if (port_of(a) != ri.remote_port)
            return false;
        if (a.ss_family == AF_INET)
            return is_v4 && reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr == v4.s_addr;
        const in6_addr &peer = reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr;
        // A socket that listens on IPv6 may report an IPv4 peer as ::ffff:a.b.c.d; its last four
        // bytes are then compared with the IPv4 address.
        if (is_v4)
            return IN6_IS_ADDR_V4MAPPED(&peer) && std::memcmp(peer.s6_addr + 12, &v4, 4) == 0;
        return std::memcmp(&peer, &v6, sizeof v6) == 0;
    };
    DIR *folder = opendir("/proc/self/fd");
    if (!folder)
        return -1;
    int found = -1;
    // Walks the process's open descriptors. The entries "." and ".." fail the number test and the
    // folder's own descriptor is skipped; files and listening sockets drop out because getpeername
    // fails on them. The local port is compared as well, since one peer address and port can be
    // connected to two ports of this process.
    while (const dirent *entry = readdir(folder)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(folder))
            continue;
        sockaddr_storage peer{}, local{};
        socklen_t peer_size = sizeof peer, local_size = sizeof local;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &peer_size) == 0 &&
            (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) && is_peer(peer) &&
            getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&local), &local_size) == 0 &&
            port_of(local) == ri.server_port) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(folder);
    return found;
}

// A server's WebSocket message, unmasked: FIN and binary, the length, the
// payload.
std::vector<uint8_t> websocket_message(const std::vector<uint8_t> &payload)
{
    // The length takes 1, 3 or 9 bytes, high byte first: 100 is sent as 100, 300 as 126, 1, 44,
    // and 70000 as 127 followed by eight bytes.
    std::vector<uint8_t> m{0x82};
    const uint64_t n = payload.size();
    if (n < 126) {
        m.push_back(static_cast<uint8_t>(n));
    } else if (n < 65536) {
        m.insert(m.end(), {126, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        m.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            m.push_back(static_cast<uint8_t>(n >> shift));
    }
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

} // namespace

// What the handlers, the daemon's loop, the render thread and the writer threads share. The loop
// takes password_mutex in status_with_counters, so a worker that waited in on_loop while holding
// it would block the very loop it waits for. Civetweb hands the address of this object to the
// handlers, so it has to stay in place until mg_stop has returned.
struct web_server::state {
    server_settings settings;
    web_node *node = nullptr;
    std::function<void(const std::string &)> log;
    mg_context *context = nullptr;
    // An eventfd that is readable while tasks may be waiting. Workers write to it, so it is closed
    // after they have ended.
    int event = -1;

    // Work for the daemon's loop, and where its answer goes.
    struct task {
        std::function<response()> work;
        std::promise<response> answer;
    };
    std::mutex tasks_mutex;
    std::deque<task> tasks;
    // Set under tasks_mutex by the destructor; from then on on_loop queues nothing more, since
    // nobody would run it.
    bool closing = false;

    std::mutex password_mutex;
    std::string password_hash;
    // The address may try again at next_try; `delay` is the wait last imposed, from which the next
    // one is doubled.
    struct failures {
        steady::time_point next_try;
        steady::duration delay;
    };
    std::map<std::string, failures> failed; // by client address, bounded
    // A store of password checks that refills with time, full at the start. It is fractional so
    // that short gaps between requests add up.
    double shared_checks = shared_checks_per_second;
    steady::time_point shared_checks_since = steady::now();

    std::atomic<uint64_t> requests{0}, refused{0}, wrong_password{0};

    // The live view. Each WebSocket connection has a writer of its own
    // that sends it the newest frame whenever its socket takes one; the
    // render thread only swaps that frame in, and nobody holds live_mutex
    // while writing.
    struct viewer {
        mg_connection *conn = nullptr;
        int socket = -1;
        int wake = -1; // readable: stop waiting for the socket
        bool watching = false;
        bool stop = false;
        uint64_t shown = 0; // the number of the frame last sent
        std::thread writer;
    };
    std::mutex live_mutex; // the newest frame, each viewer's flags
    std::condition_variable live_wake;
    // Shared and constant: a writer keeps the message it is sending alive while the render thread
    // puts a newer one in its place.
    std::shared_ptr<const std::vector<uint8_t>> newest;
    // Goes up with each new message. A writer compares it with `shown` to tell whether there is
    // something to send, so storing a message without raising it would leave the viewers waiting.
    uint64_t newest_number = 0;
    // Viewers being sent frames: none, and no message is built.
    std::atomic<int> watching{0};
    // A place is taken in websocket_connect, before the handshake, and given back in
    // websocket_close.
    std::atomic<size_t> live_connections{0};
    std::mutex viewers_mutex; // the map; each viewer is its connection's worker's
    std::map<const mg_connection *, std::unique_ptr<viewer>> viewers;

    // Runs `work` on the daemon's loop and waits for its answer.
    response on_loop(std::function<response()> work)
    {
        std::future<response> answer;
        {
            std::lock_guard lock(tasks_mutex);
            if (closing)
                return error_response(503, "the node is shutting down");
            tasks.push_back({std::move(work), {}});
            // The future is taken before the lock is released, because from then on the loop may
            // move the task out and tasks.back() would be another one, or none.
            answer = tasks.back().answer.get_future();
        }
        const uint64_t one = 1;
        // Writes add up in the eventfd's counter, so several requests may cause a single wake-up;
        // run_tasks makes up for that by emptying the whole queue.
        [[maybe_unused]] const ssize_t w = write(event, &one, sizeof one);
        if (answer.wait_for(loop_answer_timeout) != std::future_status::ready)
            return error_response(503, "the node did not answer in time");
        return answer.get();
    }

    response refuse(const response &r)
    {
        refused++;
        return r;
    }

    // Whether a change may go ahead: who may change, and how the change is sent.
    std::optional<response> change_refused(mg_connection *conn, bool body_needed)
    {
        if (auto r = change_form_refused(conn, body_needed))
            return r;
        return unauthorised(conn);
    }

    // How a change is sent: from the page's own origin, as JSON of a
    // bounded length.
    std::optional<response> change_form_refused(mg_connection *conn, bool body_needed)
    {
        const mg_request_info *ri = mg_get_request_info(conn);
        const char *origin = mg_get_header(conn, "Origin");
        const char *host = mg_get_header(conn, "Host");
        // A client that sends no Origin, as programs other than browsers commonly do, passes; one
        // that does send it has to match the Host it asked.
        if (origin && !same_origin(origin, host ? host : ""))
            return refuse(error_response(403, "cross-origin request refused"));
        if (body_needed) {
            const char *type = mg_get_header(conn, "Content-Type");
            // The 16 characters of the type have to be followed by the end or by a parameter:
            // "application/json; charset=utf-8" passes, "application/jsonp" does not.
            if (!type || std::strncmp(type, "application/json", 16) != 0 ||
                (type[16] != '\0' && type[16] != ';'))
                return refuse(error_response(415, "changes are sent as application/json"));
            // A negative length means that none was given. This test and the next also give
            // read_body its precondition, a size between 0 and max_body.
            if (ri->content_length < 0)
                return refuse(error_response(411, "a change needs a Content-Length"));
            if (ri->content_length > max_body)
                return refuse(error_response(413, "a request is at most 64 KiB"));
        }
        return std::nullopt;
    }

    // Who may change: with the password, or from this machine while there
    // is none.
    std::optional<response> unauthorised(mg_connection *conn)
    {
        const mg_request_info *ri = mg_get_request_info(conn);
        // Held to the end, so the hash, the table of failures and the shared checks are seen
        // together, and password checks run one at a time.
        std::lock_guard lock(password_mutex);
        if (password_hash.empty()) {
            if (!loopback(ri->remote_addr))
                return refuse(error_response(
                    403, "changes are taken from this machine only until a password is set: put the line that "
                         "ws2811d --hash-password prints into the [http] table of the configuration file"));
            return std::nullopt;
        }
        const std::string address = ri->remote_addr;
        // Read after the lock is taken, so the times that reach take_shared_check do not run
        // backwards between threads.
        const auto now = steady::now();
        auto f = failed.find(address);
        // An address still in its delay is turned away before its password is looked at, even a
        // right one, and the attempt does not lengthen the delay. The wait is rounded up: with 1.2
        // s left the client is told 2.
        if (f != failed.end() && now < f->second.next_try) {
            const auto wait = std::chrono::ceil<std::chrono::seconds>(f->second.next_try - now).count();
            response r = error_response(429, "too many wrong passwords: try again in " + std::to_string(wait) + " s");
            r.extra_headers = "Retry-After: " + std::to_string(wait) + "\r\n";
            return refuse(r);
        }
        // A request without credentials uses no check and is not counted as a wrong password; it
        // gets the 401 below, which makes a browser ask for one.
        const char *authorization = mg_get_header(conn, "Authorization");
        if (authorization && !take_shared_check(now)) {
            response r = error_response(429, "too many password checks from the network: try again in 1 s");
            r.extra_headers = "Retry-After: 1\r\n";
            return refuse(r);
        }
        // Credentials that cannot be read as Basic ones give no password and are treated as a
        // wrong one from here on.
        const auto password = authorization ? basic_password(authorization) : std::nullopt;
        if (password && password_matches(password_hash, *password)) {
            if (f != failed.end())
                failed.erase(f);
            shared_checks = std::min(shared_checks_per_second, shared_checks + 1); // only wrong ones count
            return std::nullopt;
        }
        if (authorization) {
            wrong_password++;
            // With a full table no place may be found; `f` then stays at the end and the address
            // gets no delay of its own.
            if (f == failed.end())
                f = track(address, now);
            if (f != failed.end()) {
                // A new entry starts with a delay of zero, and doubling zero would stay there; the
                // lower bound of the clamp is what turns it into 1 s. Later ones go from 32 s to
                // 60, not 64.
                f->second.delay =
                    std::clamp<steady::duration>(f->second.delay * 2, first_password_delay, longest_password_delay);
                f->second.next_try = now + f->second.delay;
            }
        }
        response r = error_response(401, authorization ? "wrong password" : "this change needs the password (user admin)");
        r.extra_headers = "WWW-Authenticate: Basic realm=\"ws2811d\", charset=\"UTF-8\"\r\n";
        return refuse(r);
    }

    // One of the checks all addresses share, if one is left; password_mutex held.
    bool take_shared_check(steady::time_point now)
    {
        // At 10 a second, 0.25 s after the store ran empty there are 2.5 checks: two are granted
        // and the half is kept towards the next. The cap means that a quiet hour leaves no more
        // than 10.
        const double refilled = std::chrono::duration<double>(now - shared_checks_since).count() * shared_checks_per_second;
        shared_checks = std::min(shared_checks_per_second, shared_checks + refilled);
        shared_checks_since = now;
        if (shared_checks < 1)
            return false;
        shared_checks -= 1;
        return true;
    }

    // A place in the table for `address`: a free one, or one of an address
    // whose delay ended long ago. An entry still delaying its address keeps
    // its place: when all do, other addresses are not tracked (the shared
    // checks limit them). password_mutex held.
    std::map<std::string, failures>::iterator track(const std::string &address, steady::time_point now)
    {
        if (failed.size() >= tracked_addresses) {
            // An entry is given up once its delay ended more than 60 s ago: one that could try
            // again at 100 s may be replaced after 160 s. Forgetting it sooner would let an
            // address start again from the shortest delay.
            const auto quiet = std::find_if(failed.begin(), failed.end(), [&](const auto &entry) {
                return entry.second.next_try + longest_password_delay < now;
            });
            if (quiet == failed.end())
                return failed.end();
            failed.erase(quiet);
        }
        return failed.emplace(address, failures{now, steady::duration::zero()}).first;
    }

    std::optional<std::string> read_body(mg_connection *conn)
    {
        // Needs a length that has been checked, as change_form_refused does when a body is needed:
        // a negative one would turn into an enormous size here.
        const long long length = mg_get_request_info(conn)->content_length;
        std::string body(static_cast<size_t>(length), '\0');
        size_t got = 0;
        while (got < body.size()) {
            // One read may bring just part of the body. An end or an error before the announced
            // length gives nothing, so a cut-off body does not reach the parsers.
            const int n = mg_read(conn, body.data() + got, body.size() - got);
            if (n <= 0)
                return std::nullopt;
            got += static_cast<size_t>(n);
        }
        return body;
    }

    // To be called on the loop, since it asks the node. The lock is taken after node->status() has
    // returned, so the node's code does not run under it.
    node_status status_with_counters()
    {
        node_status s = node->status();
        s.http.requests = requests;
        s.http.refused = refused;
        s.http.wrong_password = wrong_password;
        s.http.live_views = live_connections;
        std::lock_guard lock(password_mutex);
        s.http.password_set = !password_hash.empty();
        return s;
    }

    // The steps are one task on the loop, so two changes cannot interleave and the running
    // configuration used as the base cannot move in between. Both checks come before the file is
    // touched. The file is then saved before the node applies it, and its former text is written
    // back if the node fails to.
    response put_config(std::string body)
    {
        return on_loop([this, body = std::move(body)] {
            auto checked = config_from_json(body, node->running());
            if (auto *r = std::get_if<refusal>(&checked))
                return error_response(r->status, r->message, r->key);
            const config &fresh = std::get<config>(checked);
            if (const auto r = node->refuse(fresh))
                return error_response(r->status, r->message, r->key);
            if (settings.config_file.empty())
                return error_response(409, "the node was started without --config: there is no file to save to");
            // What is put back should the node fail to take the new file.
            const auto previous = read_file(settings.config_file);
            if (!previous)
                return error_response(500, "cannot read " + settings.config_file + " before saving over it: " +
                                               std::strerror(errno));
            if (const auto problem = save(config_file_text(fresh)))
                return error_response(500, *problem);
            if (const auto failure = node->apply(fresh)) {
                const auto unsaved = save(*previous);
                return error_response(500, "the node could not take the configuration: " + *failure +
                                               "; the running configuration is unchanged, " +
                                               (unsaved ? *unsaved : settings.config_file + " as it was"));
            }
            // The answer is read back from the node after the change, so the client sees what is
            // running and not merely what it sent.
            return json_response(200, config_json(node->running()));
        });
    }

    static std::optional<std::string> read_file(const std::string &path)
    {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        if (!f)
            return std::nullopt;
        std::string text;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            text.append(buffer, n);
        // Looked up before fclose. The caller prints errno, which closing may have altered, so a
        // read error is set to EIO afterwards.
        const bool read = !std::ferror(f);
        std::fclose(f);
        if (!read)
            errno = EIO;
        return read ? std::optional<std::string>(std::move(text)) : std::nullopt;
    }

    // Writes the file whole or not at all: a new file beside it, renamed
    // over it once it is on the disk.
    std::optional<std::string> save(const std::string &text)
    {
        const std::string &path = settings.config_file;
        const auto slash = path.rfind('/');
        // The new file has to be in the same folder, since a rename is one step within a single
        // file system. "node.toml" gives ".", and "/node.toml" gives an empty folder, whose
        // temporary name still starts at the root.
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
        std::string temporary = folder + "/.ws2811d-config-XXXXXX";
        const int fd = mkstemp(temporary.data());
        if (fd < 0)
            return "cannot save " + path + ": " + std::strerror(errno);
        bool ok = true;
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
        // The file keeps its mode (the password hash is in it).
        struct stat old {};
        // Where the old file's mode cannot be read, the new one is readable by its owner and group
        // and by nobody else.
        const mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0640;
        ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
        // Kept at once, because close may overwrite it. A failure of the rename is reported from
        // errno instead, as it happens later.
        const int saved_errno = errno;
        close(fd);
        if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
            const int e = ok ? errno : saved_errno;
            unlink(temporary.c_str());
            return "cannot save " + path + ": " + std::strerror(e);
        }
        return std::nullopt;
    }

    // Finds the route first, so an unknown path gets 404 and a known one with the wrong method 405
    // before anything is asked of the node. Paths are compared whole, apart from the sequences,
    // whose name follows the prefix.
    response handle(mg_connection *conn)
    {
        const mg_request_info *ri = mg_get_request_info(conn);
        const std::string method = ri->request_method;
        const std::string uri = ri->local_uri ? ri->local_uri : "";
        const bool get = method == "GET" || method == "HEAD";
        if (uri == "/" || uri == "/api/state" || uri == "/api/config" || uri == "/api/test" || uri == "/api/light") {
            // HEAD goes along with GET. /api/test is the one path here that cannot be read, so a
            // GET on it is answered with 405.
            const bool allowed = get ? uri != "/api/test" : (method == "PUT" && uri == "/api/config") ||
                                                               (method == "POST" && (uri == "/api/test" || uri == "/api/light"));
            if (!allowed) {
                response r = refuse(error_response(405, method + " is not served on " + uri));
                r.extra_headers = std::string("Allow: ") +
                                  (uri == "/api/config"  ? "GET, HEAD, PUT"
                                   : uri == "/api/test"  ? "POST"
                                   : uri == "/api/light" ? "GET, HEAD, POST"
                                                         : "GET, HEAD") +
                                  "\r\n";
                return r;
            }
        } else if (uri == "/api/player" || uri == "/api/sequences" || uri.rfind("/api/sequences/", 0) == 0) {
            // Applies its own rules for methods and bodies, because an upload is neither JSON nor
            // held to 64 KiB.
            return player_request(*this, conn);
        } else if (uri == "/api/live" || uri == "/ws") {
            // A WebSocket handshake on these paths goes to the handlers set in start(); what
            // arrives here is a plain request.
            return refuse(error_response(426, uri + " is a WebSocket"));
        } else if (wled_enabled() && wled_path(uri)) {
            return wled_request(conn, method, uri);
        } else {
            return refuse(error_response(404, "not found: only the page (/) and the API (/api/...) are served"));
        }
        if (get) {
            if (uri == "/")
                return on_loop([this] {
                    return response{200, "text/html; charset=utf-8",
                                    page_html(status_with_counters()), ""};
                });
            if (uri == "/api/state")
                return on_loop([this] { return json_response(200, state_json(status_with_counters())); });
            // The address is copied into the task, since the connection may be finished by the
            // time a late task runs.
            if (uri == "/api/light")
                return on_loop([this, peer = std::string(ri->remote_addr)] {
                    return json_response(200, wled_context(peer)["state"]);
                });
            return on_loop([this] { return json_response(200, config_json(node->running())); });
        }
        // Asked before the body is read, so a refused client cannot make the node take in its
        // data.
        if (auto r = change_refused(conn, true))
            return *r;
        auto body = read_body(conn);
        if (!body)
            return refuse(error_response(400, "the body ended early"));
        if (uri == "/api/config")
            return put_config(std::move(*body));
        if (uri == "/api/light")
            return change_light(*body, ri->remote_addr, true);
        // Parsed on the worker, as it needs nothing of the node; just the change itself takes the
        // loop's time.
        auto pattern = test_pattern_from_json(*body);
        if (auto *r = std::get_if<refusal>(&pattern))
            return error_response(r->status, r->message, r->key);
        return on_loop([this, p = std::get<test_pattern>(pattern)] {
            node->show_test_pattern(p);
            return json_response(200, {{"test_pattern", p == test_pattern::off ? json(nullptr)
                                                                               : json(test_pattern_name(p))}});
        });
    }

    // The JSON API of home-automation clients, with [wled] enabled.
    std::mutex wled_mutex;
    // A copy that set_wled replaces while requests are served, so it is read under wled_mutex.
    wled_config wled;
    std::set<mg_connection *> wled_sockets; // on /ws, told of each change
    std::atomic<int> wled_socket_count{0};  // read on the loop without the lock

    bool wled_enabled()
    {
        std::lock_guard lock(wled_mutex);
        return wled.enabled;
    }

    static bool wled_path(const std::string &uri)
    {
        for (const char *p : {"/json", "/json/state", "/json/info", "/json/si", "/json/eff", "/json/pal", "/json/cfg",
                              "/presets.json"})
            if (uri == p)
                return true;
        return false;
    }

    // Whether `address` is on a network whose clients change the light
    // without a password.
    bool lan_client(const char *address)
    {
        in_addr v4;
        in6_addr v6;
        // In host byte order, like the networks it is compared with. The first byte is widened to
        // unsigned before the shift by 24, because 192 shifted as an int would reach the sign bit.
        uint32_t a;
        if (inet_pton(AF_INET, address, &v4) == 1)
            a = ntohl(v4.s_addr);
        else if (inet_pton(AF_INET6, address, &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6))
            a = static_cast<uint32_t>(v6.s6_addr[12]) << 24 | v6.s6_addr[13] << 16 | v6.s6_addr[14] << 8 | v6.s6_addr[15];
        else
            return false;
        // Copied so that the lock is released before the machine's networks are looked up.
        std::optional<std::vector<ws2811net::ipv4_network>> allow;
        {
            std::lock_guard lock(wled_mutex);
            allow = wled.allow;
        }
        const auto networks = allow ? *allow : ws2811d::local_networks();
        return std::any_of(networks.begin(), networks.end(),
                           [a](const ws2811net::ipv4_network &n) { return (a & n.mask) == n.address; });
    }

    // A client outside those networks is not turned away outright: it may still change the light
    // under the rules of unauthorised().
    std::optional<response> light_change_refused(mg_connection *conn)
    {
        if (lan_client(mg_get_request_info(conn)->remote_addr))
            return std::nullopt;
        return unauthorised(conn);
    }

    // {state, info}: what a client is told of the light, on the loop.
    json wled_context(const std::string &peer)
    {
        wled::device_info d = node->device(peer);
        d.websockets = wled_socket_count;
        return {{"state", wled::state_json(node->light(), d.counts)}, {"info", wled::info_json(d)}};
    }

    // Takes a change, on the loop; the new context goes to every /ws
    // client.
    response change_light(const std::string &body, const std::string &peer, bool state_only)
    {
        // Shared with the task, which may write to it after this function has given up waiting.
        auto context_text = std::make_shared<std::string>();
        response r = on_loop([this, body, peer, state_only, context_text] {
            // The change is worked out on the loop, from the light as it is at that moment, so
            // that two clients' partial changes build on each other.
            auto changed = wled::changed_state(body, node->light());
            if (auto *e = std::get_if<refusal>(&changed))
                return error_response(e->status, e->message, e->key);
            const auto &change = std::get<wled::state_change>(changed);
            node->set_light(change.light);
            // Built after set_light, so the answer and the message to the other clients show the
            // new light.
            const json context = wled_context(peer);
            *context_text = context.dump(-1, ' ', false, json::error_handler_t::replace);
            if (!change.full_answer)
                return json_response(200, {{"success", true}});
            return json_response(200, state_only ? context["state"] : context);
        });
        // Sent from the worker and not in the task, so that a slow client does not hold up the
        // daemon's loop. A refused change is told to nobody else.
        if (r.status == 200)
            tell_wled_sockets(*context_text);
        return r;
    }

    void tell_wled_sockets(const std::string &message)
    {
        // Held while writing: a closing connection has to pass wled_socket, which waits for this
        // lock, so the pointers in the set stay valid until the last message is out.
        std::lock_guard lock(wled_mutex);
        for (mg_connection *c : wled_sockets)
            mg_websocket_write(c, MG_WEBSOCKET_OPCODE_TEXT, message.data(), message.size());
    }

    // Reads are answered from the loop. A change goes through the same form check as the rest of
    // the API, but light_change_refused decides who may send it, so clients on the allowed
    // networks need no password.
    response wled_request(mg_connection *conn, const std::string &method, const std::string &uri)
    {
        const bool get = method == "GET" || method == "HEAD";
        const bool changes = uri == "/json" || uri == "/json/state";
        if (!get && !(method == "POST" && (changes || uri == "/json/cfg"))) {
            response r = refuse(error_response(405, method + " is not served on " + uri));
            r.extra_headers = std::string("Allow: GET, HEAD") + (changes ? ", POST" : "") + "\r\n";
            return r;
        }
        const std::string peer = mg_get_request_info(conn)->remote_addr;
        if (get)
            return on_loop([this, uri, peer] {
                if (uri == "/presets.json")
                    return json_response(200, json::object());
                if (uri == "/json/eff")
                    return json_response(200, wled::effects_json());
                if (uri == "/json/pal")
                    return json_response(200, wled::palettes_json());
                const json context = wled_context(peer);
                if (uri == "/json/state")
                    return json_response(200, context["state"]);
                if (uri == "/json/info")
                    return json_response(200, context["info"]);
                if (uri == "/json/si")
                    return json_response(200, context);
                if (uri == "/json/cfg")
                    return json_response(200, wled::config_json(node->device(peer)));
                // What is left is /json, which holds the state, the info and both lists together.
                json all = context;
                all["effects"] = wled::effects_json();
                all["palettes"] = wled::palettes_json();
                return json_response(200, all);
            });
        if (uri == "/json/cfg")
            return refuse(error_response(
                403, "the configuration is changed through /api/config or the configuration file, not this API"));
        if (auto r = change_form_refused(conn, true))
            return *r;
        if (auto r = light_change_refused(conn))
            return *r;
        auto body = read_body(conn);
        if (!body)
            return refuse(error_response(400, "the body ended early"));
        return change_light(*body, peer, uri == "/json/state");
    }

    // A /ws client's text message other than the live view's: a change,
    // or {"v": true} for the context; the answer goes to that client.
    void wled_message(mg_connection *conn, std::string_view text)
    {
        if (!wled_enabled())
            return;
        const std::string peer = mg_get_request_info(conn)->remote_addr;
        const json j = json::parse(text, nullptr, false);
        std::string answer;
        // An object whose one key is "v" asks for the context, whatever the value; with another
        // key beside it the message is taken as a change.
        if (j.is_object() && j.size() == 1 && j.contains("v")) {
            // A socket message has no status line, so just the body of the answer is sent, also
            // when it is an error.
            answer = on_loop([this, peer] { return json_response(200, wled_context(peer)); }).body;
        } else if (!lan_client(peer.c_str())) {
            refused++;
            answer = error_response(403, "changes over the WebSocket are taken from the networks of [wled] allow only").body;
        } else {
            const response r = change_light(std::string(text), peer, false);
            // Nothing is sent after a success, because change_light has already written the new
            // context to the /ws clients in the set.
            if (r.status != 200)
                answer = r.body;
        }
        if (!answer.empty())
            mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, answer.data(), answer.size());
    }

    void wled_socket(mg_connection *conn, bool open)
    {
        // The switch is looked at for opening alone: a socket that joined before the API was
        // turned off still has to be taken out when it closes. Removing one that is not in the set
        // does nothing.
        if (open && !wled_enabled())
            return;
        {
            std::lock_guard lock(wled_mutex);
            if (open)
                wled_sockets.insert(conn);
            else
                wled_sockets.erase(conn);
            wled_socket_count = static_cast<int>(wled_sockets.size());
        }
        // Greeted after it has joined the set, so a change made in between still reaches it. The
        // lock is released first, since on_loop may wait for seconds.
        if (open) {
            const std::string peer = mg_get_request_info(conn)->remote_addr;
            const std::string hello = on_loop([this, peer] { return json_response(200, wled_context(peer)); }).body;
            mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, hello.data(), hello.size());
        }
    }

    // Whether `message` went out whole within the stall limit; the
    // connection is locked meanwhile, so that civetweb's own pings and
    // pongs go between messages.
    bool send_whole(viewer &v, const std::vector<uint8_t> &message)
    {
        // One deadline for the whole message: a client that takes a few bytes now and then does
        // not win more time with each of them.
        const auto deadline = steady::now() + live_stall_limit;
        mg_lock_connection(v.conn);
        size_t done = 0;
        bool ok = true;
        while (ok && done < message.size()) {
            // MSG_DONTWAIT leaves the waiting to poll below, which can be interrupted;
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
            // SIGPIPE, which would end the process.
            const ssize_t n = ::send(v.socket, message.data() + done, message.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                // Waits until the socket takes data, the deadline passes or close_viewer writes to
                // `wake`; the last two end the message. The time left is rounded up to whole
                // milliseconds, so a remainder of 0.4 ms waits 1 ms and is not cut to zero.
                pollfd waits[2] = {{v.socket, POLLOUT, 0}, {v.wake, POLLIN, 0}};
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
                ok = (errno == EAGAIN || errno == EWOULDBLOCK) && left > 0 &&
                     poll(waits, 2, static_cast<int>(left)) > 0 && waits[1].revents == 0;
            }
        }
        mg_unlock_connection(v.conn);
        return ok;
    }

    // A viewer's writer: at most one message per interval, the newest
    // frame, the ones in between left out.
    void write_live(viewer &v)
    {
        // Set one interval back, so the first frame goes out without a wait.
        auto last = steady::now() - live_interval;
        for (;;) {
            std::shared_ptr<const std::vector<uint8_t>> frame;
            {
                std::unique_lock lock(live_mutex);
                // The first wait keeps the pace and ends early for `stop` alone; the second waits
                // until there is a frame this viewer has not had. Frames that arrive during the
                // first replace each other, so at 100 a second about every fourth is sent.
                live_wake.wait_until(lock, last + live_interval, [&] { return v.stop; });
                live_wake.wait(lock, [&] { return v.stop || (v.watching && newest && v.shown != newest_number); });
                if (v.stop)
                    return;
                // Just the pointer is copied under the lock; the message is sent after it is
                // released, so a slow viewer does not delay the render thread.
                frame = newest;
                v.shown = newest_number;
            }
            last = steady::now();
            // A message that broke off midway leaves the stream out of step, so the connection
            // cannot be used further and is shut down.
            if (!send_whole(v, websocket_message(*frame))) {
                // Civetweb's worker sees the end and closes the connection.
                shutdown(v.socket, SHUT_RDWR);
                return;
            }
        }
    }

    void open_viewer(mg_connection *conn)
    {
        auto v = std::make_unique<viewer>();
        v->conn = conn;
        v->socket = socket_of(*mg_get_request_info(conn));
        v->wake = eventfd(0, EFD_CLOEXEC);
        // The connection stays open without a viewer in this case; subscribe() and close_viewer()
        // find no entry for it and return.
        if (v->socket < 0 || v->wake < 0) {
            log(std::string("http: a live view cannot be served: ") +
                (v->socket < 0 ? "its socket is not found" : std::strerror(errno)));
            if (v->wake >= 0)
                close(v->wake);
            return;
        }
        // The reference outlives the move: the map takes over the pointer, while the viewer stays
        // where it is on the heap.
        viewer &opened = *v;
        {
            std::lock_guard lock(viewers_mutex);
            viewers[conn] = std::move(v);
        }
        opened.writer = std::thread([this, &opened] { write_live(opened); });
    }

    // Ends the viewer's writer before civetweb closes the socket.
    void close_viewer(const mg_connection *conn)
    {
        std::unique_ptr<viewer> v;
        {
            std::lock_guard lock(viewers_mutex);
            // Whoever takes the viewer out of the map ends it. On shutdown both the destructor and
            // websocket_close may come here for the same connection, and the second finds nothing.
            if (auto found = viewers.find(conn); found != viewers.end()) {
                v = std::move(found->second);
                viewers.erase(found);
            }
        }
        if (!v)
            return;
        {
            std::lock_guard lock(live_mutex);
            if (v->watching)
                watching--;
            // Set under live_mutex, so the writer cannot test it and then go to sleep past the
            // notification.
            v->stop = true;
        }
        // The writer may be in either of two waits: the condition variable wakes it in write_live,
        // the eventfd in send_whole. Without the second, the join below could last until the stall
        // limit.
        live_wake.notify_all();
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = write(v->wake, &one, sizeof one);
        v->writer.join();
        close(v->wake);
    }

    void subscribe(mg_connection *conn, bool on)
    {
        viewer *v = nullptr;
        {
            std::lock_guard lock(viewers_mutex);
            if (auto found = viewers.find(conn); found != viewers.end())
                v = found->second.get();
        }
        if (!v)
            return;
        uint64_t number;
        {
            std::lock_guard lock(live_mutex);
            // A request for what is already so changes nothing.
            if (v->watching == on)
                return;
            v->watching = on;
            number = newest_number;
            if (!on || watching++ > 0) {
                live_wake.notify_all();
                return;
            }
        }
        // The first viewer gets the LEDs as they are, without waiting for
        // the next frame: none was built while nobody watched.
        auto message = std::make_shared<std::vector<uint8_t>>();
        // Both mutexes are free during this wait, so frames can be published in the meantime.
        on_loop([this, message] {
            *message = node->live_frame();
            return response{};
        });
        std::lock_guard lock(live_mutex);
        // If the number has moved on, a newer frame was published while this one was being built,
        // and storing it would take the viewers back. The message also stays empty when the loop
        // did not answer.
        if (newest_number == number && !message->empty()) {
            newest = std::move(message);
            newest_number++;
        }
        live_wake.notify_all();
    }

    // Built only while someone watches: a copy of at most 1024 LEDs beside
    // a render that sends them all.
    void publish(const std::vector<ws2811_channel_t *> &outputs)
    {
        if (watching == 0)
            return;
        std::shared_ptr<const std::vector<uint8_t>> message = std::make_shared<const std::vector<uint8_t>>(
            live_message(std::vector<const ws2811_channel_t *>(outputs.begin(), outputs.end())));
        {
            std::lock_guard lock(live_mutex);
            // Swapped and not assigned: the former message leaves with the local pointer, so if
            // this was its last holder it is freed after the lock is released.
            std::swap(newest, message);
            newest_number++;
        }
        live_wake.notify_all();
    }

    void close_viewers()
    {
        // The connections are listed first, because close_viewer takes viewers_mutex itself and
        // changes the map.
        std::vector<const mg_connection *> open;
        {
            std::lock_guard lock(viewers_mutex);
            for (const auto &entry : viewers)
                open.push_back(entry.first);
        }
        for (const mg_connection *conn : open)
            close_viewer(conn);
    }
};

namespace {

response player_request(web_server::state &s, mg_connection *conn)
{
    const mg_request_info *ri = mg_get_request_info(conn);
    const std::string method = ri->request_method, uri = ri->local_uri ? ri->local_uri : "";
    const bool get = method == "GET" || method == "HEAD";
    // The prefix is 15 characters long. "/api/sequences/" with nothing after it gives an empty
    // name and is treated as the list.
    const std::string name = uri.rfind("/api/sequences/", 0) == 0 ? uri.substr(15) : "";
    const char *allow = uri == "/api/player" ? "GET, HEAD, POST" : name.empty() ? "GET, HEAD" : "PUT, DELETE";
    if (!(uri == "/api/player" ? get || method == "POST"
                               : name.empty() ? get : method == "PUT" || method == "DELETE")) {
        response r = s.refuse(error_response(405, method + " is not served on " + uri));
        r.extra_headers = std::string("Allow: ") + allow + "\r\n";
        return r;
    }
    // The settings as the loop has them (shared: a late answer outlives the request).
    auto settings = std::make_shared<player_config>();
    // The configuration belongs to the loop, so the player's part is copied there; the disk work
    // below then runs on this worker and does not hold the loop up.
    const response fetched = s.on_loop([&s, settings] {
        *settings = s.node->running().player;
        return response{};
    });
    if (fetched.status != 200)
        return fetched;
    const std::string &folder = settings->folder;
    if (get && uri == "/api/player")
        return s.on_loop([&s] { return json_response(200, player_json(s.node->player())); });
    if (get)
        return json_response(200, sequences_json(folder));
    // Changes: a command in JSON, or a sequence file as the body.
    if (auto r = s.change_refused(conn, method == "POST"))
        return *r;
    if (method == "POST") {
        auto body = s.read_body(conn);
        if (!body)
            return s.refuse(error_response(400, "the body ended early"));
        auto command = player_command_from_json(*body);
        if (auto *r = std::get_if<refusal>(&command))
            return error_response(r->status, r->message, r->key);
        return s.on_loop([&s, c = std::get<player_command>(command)] {
            if (const auto r = s.node->command_player(c))
                return error_response(r->status, r->message, r->key);
            return json_response(200, player_json(s.node->player()));
        });
    }
    // Has to come before both uses of the name below, which join it to the folder's path.
    if (const auto problem = sequence_name_problem(name))
        return s.refuse(error_response(400, *problem));
    if (method == "DELETE") {
        if (const auto r = delete_sequence(folder, name))
            return error_response(r->status, r->message);
        return json_response(200, {{"deleted", name}});
    }
    if (ri->content_length < 0)
        return s.refuse(error_response(411, "an upload needs a Content-Length"));
    // The limit is in MiB: 200 allows 209715200 bytes. It is widened before the shift, so that
    // large settings do not overflow an int.
    if (ri->content_length > static_cast<long long>(settings->max_upload_mb) << 20)
        return s.refuse(error_response(413, "an upload is at most " + std::to_string(settings->max_upload_mb) + " MiB"));
    // From here on each early return destroys the upload, which removes the partly written file.
    auto upload = sequence_upload::begin(folder);
    if (auto *r = std::get_if<refusal>(&upload))
        return error_response(r->status, r->message);
    // Streamed to the file: a block at a time in memory.
    std::vector<char> block(64 * 1024);
    for (long long left = ri->content_length; left > 0;) {
        // Asks for no more than what is left of the announced length, so the file ends exactly
        // there.
        const int n = mg_read(conn, block.data(), static_cast<size_t>(std::min<long long>(left, block.size())));
        if (n <= 0)
            return s.refuse(error_response(400, "the body ended early"));
        if (!std::get<sequence_upload>(upload).write(block.data(), static_cast<size_t>(n)))
            return error_response(507, "cannot store " + name + ": " + std::strerror(errno));
        left -= n;
    }
    // The file is checked once it is complete; until then nothing is to be seen under its real
    // name, and a sequence already stored there stays as it was.
    auto stored = std::get<sequence_upload>(upload).finish(name);
    if (auto *r = std::get_if<refusal>(&stored))
        return error_response(r->status, r->message);
    return json_response(201, std::get<json>(stored));
}

web_server::state &state_of(const mg_connection *conn)
{
    return *static_cast<web_server::state *>(mg_get_user_data(mg_get_context(conn)));
}

int request_handler(mg_connection *conn, void *)
{
    auto &s = state_of(conn);
    s.requests++;
    // Comes before any routing, so a request under a foreign host name learns nothing of the node.
    // Returning 1 tells civetweb that the request is dealt with.
    const auto refused = framing_refused(conn, s.settings.http.hosts);
    send(conn, refused ? s.refuse(*refused) : s.handle(conn));
    return 1;
}

// Called before the handshake: 0 lets it go on, anything else ends the connection. HTTP handlers
// do not see this request, so the tests for the host and the origin are made here again.
int websocket_connect(const mg_connection *conn, void *)
{
    auto &s = state_of(conn);
    s.requests++;
    const char *origin = mg_get_header(conn, "Origin");
    const char *host = mg_get_header(conn, "Host");
    auto refused = framing_refused(conn, s.settings.http.hosts);
    if (!refused && origin && !same_origin(origin, host ? host : ""))
        refused = error_response(403, "cross-origin live view refused");
    // Counted first and compared afterwards, in one atomic step, so two clients arriving together
    // cannot both take the last place: of 8 and 9 the second is refused. Its place is given back
    // at once, because websocket_close is not called for a refused connection.
    if (!refused && ++s.live_connections > most_live_views) {
        s.live_connections--;
        refused = error_response(503, "the live view has " + std::to_string(most_live_views) +
                                          " viewers already: try again later");
        refused->extra_headers = "Retry-After: 5\r\n";
    }
    if (refused) {
        // Civetweb closes the connection once the answer is sent.
        send(const_cast<mg_connection *>(conn), s.refuse(*refused));
        return 1;
    }
    return 0;
}

void websocket_ready(mg_connection *conn, void *path)
{
    auto &s = state_of(conn);
    // Has to come before subscribe(), which looks the viewer up by its connection.
    s.open_viewer(conn);
    // /api/live streams at once; /ws waits for {"lv":true}, and tells of
    // the light.
    if (std::strcmp(static_cast<const char *>(path), "/api/live") == 0)
        s.subscribe(conn, true);
    else
        s.wled_socket(conn, true);
}

int websocket_data(mg_connection *conn, int flags, char *data, size_t length, void *path)
{
    // The low four bits of the flags are the opcode: 0x81, a final text frame, gives 1. Returning
    // 0 closes the connection and 1 keeps it open.
    const int opcode = flags & 0xF;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE)
        return 0;
    if (opcode != MG_WEBSOCKET_OPCODE_TEXT || length > max_socket_message)
        return 1; // pings, pongs and anything else: ignored
    if (std::strcmp(static_cast<const char *>(path), "/ws") != 0)
        return 1;
    const json j = json::parse(std::string_view(data, length), nullptr, false);
    // Turning the live view on or off is told apart by a boolean "lv"; any other value of it goes
    // to the light's API with the rest.
    if (j.is_object() && j.contains("lv") && j["lv"].is_boolean())
        state_of(conn).subscribe(conn, j["lv"].get<bool>());
    else
        state_of(conn).wled_message(conn, std::string_view(data, length));
    return 1;
}

void websocket_close(const mg_connection *conn, void *)
{
    auto &s = state_of(conn);
    // The writer is joined first, while the socket is still civetweb's open one; after this
    // function returns the descriptor may be closed and its number used again.
    s.close_viewer(conn);
    s.wled_socket(const_cast<mg_connection *>(conn), false);
    s.live_connections--;
}

int log_message(const mg_connection *conn, const char *message)
{
    if (conn) {
        const mg_context *ctx = mg_get_context(conn);
        // Messages without a connection are dropped, as they give no way to the state and its log.
        if (ctx)
            if (auto *s = static_cast<web_server::state *>(mg_get_user_data(ctx)); s && s->log)
                s->log(std::string("http: ") + message);
    }
    return 1;
}

// Where a browser on this machine finds the page: the listening address,
// or localhost where the page listens on every address.
std::string page_address(const std::string &listen)
{
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos)
        return "http://localhost:" + listen + "/";
    const std::string address = listen.substr(0, colon);
    if (address == "0.0.0.0" || address == "[::]")
        return "http://localhost" + listen.substr(colon) + "/";
    return "http://" + listen + "/";
}

} // namespace

std::unique_ptr<web_server> web_server::start(const server_settings &settings, web_node &node,
                                              std::function<void(const std::string &)> log)
{
    // A static, so the library is set up once however many servers are started.
    static const bool library = (mg_init_library(MG_FEATURES_WEBSOCKET | MG_FEATURES_IPV6), true);
    (void)library;
    std::unique_ptr<web_server> server(new web_server);
    server->state_ = std::make_unique<state>();
    state &s = *server->state_;
    s.settings = settings;
    s.node = &node;
    s.log = std::move(log);
    s.password_hash = settings.http.password_hash;
    s.wled = settings.wled;
    // Made before civetweb starts, since a worker may use it with its first request. It does not
    // block, so run_tasks can read it when nothing is pending.
    s.event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.event < 0) {
        s.log(std::string("http: eventfd: ") + std::strerror(errno) + "; running without the web page");
        return nullptr;
    }
    // "80", "127.0.0.1:8080" and "[::1]:80" are civetweb's own forms.
    const std::string &ports = settings.http.listen;
    // One worker per connection: 16 at most, 8 of them for WebSockets
    // (most_live_views), each slow client dropped after 5 s of silence;
    // request heads of 8 KiB at most, bodies of
    // 64 KiB (checked by the handler); no files from any folder.
    const char *options[] = {"listening_ports", ports.c_str(),
                             "num_threads", "16",
                             "connection_queue", "4",
                             "listen_backlog", "16",
                             "request_timeout_ms", "5000",
                             "keep_alive_timeout_ms", "500",
                             "websocket_timeout_ms", "30000",
                             "enable_websocket_ping_pong", "yes",
                             "max_request_size", "8192",
                             "enable_keep_alive", "no",
                             "enable_directory_listing", "no",
                             "decode_url", "yes",
                             nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = log_message;
    mg_init_data init{&callbacks, &s, options};
    char error_text[256] = "";
    mg_error_data error{nullptr, error_text, sizeof error_text};
    s.context = mg_start2(&init, &error);
    if (!s.context) {
        s.log("http: cannot listen on " + settings.http.listen + ": " + error_text + "; running without the web page");
        // The server built so far is destroyed here, which closes the eventfd; the caller gets
        // null and goes on without a page.
        return nullptr;
    }
    mg_set_request_handler(s.context, "/", request_handler, nullptr);
    // Static, because civetweb keeps the pointer and passes it to the handlers, which compare the
    // text to tell the two sockets apart.
    static char live_path[] = "/api/live", wled_path[] = "/ws";
    for (char *path : {live_path, wled_path})
        mg_set_websocket_handler(s.context, path, websocket_connect, websocket_ready, websocket_data,
                                 websocket_close, path);
    s.log("http: serving the page and the API on " + settings.http.listen + ": " + page_address(settings.http.listen));
    return server;
}

// The order matters: mg_stop waits for the workers, so those waiting in on_loop and those with a
// live view have to be released first. The eventfd goes last, once no worker is left to write to
// it.
web_server::~web_server()
{
    state &s = *state_;
    {
        // Requests still waiting for the loop are answered: it has stopped,
        // and the node may be gone.
        std::lock_guard lock(s.tasks_mutex);
        s.closing = true;
        for (auto &t : s.tasks)
            t.answer.set_value(error_response(503, "the node is shutting down"));
        s.tasks.clear();
    }
    s.close_viewers();
    // A server that failed to start has no context.
    if (s.context)
        mg_stop(s.context);
    s.close_viewers(); // any that opened meanwhile
    if (s.event >= 0)
        close(s.event);
}

// For the daemon's loop to wait on: when it becomes readable, run_tasks() is to be called. The
// descriptor stays the server's.
int web_server::event_fd() const
{
    return state_->event;
}

void web_server::run_tasks()
{
    uint64_t count;
    // The counter is cleared before the queue is emptied. A task added after the last look at the
    // queue then makes the descriptor readable again; clearing it afterwards could swallow that
    // signal.
    [[maybe_unused]] const ssize_t r = read(state_->event, &count, sizeof count);
    for (;;) {
        state::task t;
        {
            std::lock_guard lock(state_->tasks_mutex);
            if (state_->tasks.empty())
                return;
            t = std::move(state_->tasks.front());
            state_->tasks.pop_front();
        }
        // Runs without the lock, so requests can be queued meanwhile. An exception becomes the 500
        // of that one request and does not end the daemon's loop. If the worker has stopped
        // waiting, the answer is simply dropped.
        try {
            t.answer.set_value(t.work());
        } catch (const std::exception &e) {
            t.answer.set_value(error_response(500, std::string("the node failed to answer: ") + e.what()));
        }
    }
}

void web_server::publish_frame(const std::vector<ws2811_channel_t *> &outputs)
{
    state_->publish(outputs);
}

void web_server::set_password(const std::string &hash)
{
    std::lock_guard lock(state_->password_mutex);
    state_->password_hash = hash;
    // Delays earned under the former password do not carry over to the new one.
    state_->failed.clear();
}

// Holds from the next request on; /ws clients already in the set stay there until they close.
void web_server::set_wled(const wled_config &wled)
{
    std::lock_guard lock(state_->wled_mutex);
    state_->wled = wled;
}

} // namespace ws2811d::web
