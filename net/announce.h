// The node found without an address: DNS-SD announcements of the page
// (_http._tcp) and, for home-automation clients, of the JSON API
// (_wled._tcp) through the machine's avahi-daemon, on a thread of
// Avahi's own. Without a running avahi-daemon the node says so once and
// goes on; the announcements come when the daemon does.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ws2811d {

struct announcement {
    std::string name;      // the service name, [node] short_name
    int port = 0;          // the page's port
    bool ipv6 = false;     // the page listens on IPv6 too
    std::string interface; // "": every interface
    std::string mac;       // the TXT record mac=
    bool wled = false;     // _wled._tcp beside _http._tcp

    bool operator==(const announcement &) const = default;
};

class announcer {
public:
    ~announcer();
    // Nothing when Avahi's client cannot be made at all (said in the log).
    static std::unique_ptr<announcer> start(const announcement &what, std::function<void(const std::string &)> log);
    // A reloaded configuration's announcements, replacing the old ones.
    void update(const announcement &what);

    struct state;

private:
    announcer() = default;
    std::unique_ptr<state> state_;
};

// The port of an [http] listen value ("80", "ADDRESS:PORT", "[::]:PORT").
int listen_port(const std::string &listen);

} // namespace ws2811d
