// The node's web page and JSON API, served by civetweb beside the
// protocol receivers. The server's threads never touch the node: every
// request that reads or changes it is run on the daemon's loop (event_fd()
// readable: run_tasks()), and the daemon hands each frame it sends to
// publish_frame() for the live view, which builds its message only while
// a viewer is connected.
#pragma once

#include "config.h"
#include "web_api.h"
#include "web_player.h"
#include "wled_api.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ws2811d::web {

// What the server asks of the daemon, always on the daemon's loop.
class web_node {
public:
    virtual ~web_node() = default;
    virtual node_status status() = 0;
    virtual const config &running() const = 0;
    // Why `fresh` cannot be applied now (the 409 of a reload that needs a
    // restart), or nothing.
    virtual std::optional<refusal> refuse(const config &fresh) = 0;
    // Takes `fresh` as a reload does; what failed when it could not be
    // taken (the running configuration stays), or nothing.
    virtual std::optional<std::string> apply(const config &fresh) = 0;
    virtual void show_test_pattern(test_pattern p) = 0;
    // The sequence player: what plays, and a command of POST /api/player.
    virtual player_view player() { return {}; }
    virtual std::optional<refusal> command_player(const player_command &) { return refusal{404, "no player", ""}; }
    // The live view's message of the frame last sent.
    virtual std::vector<uint8_t> live_frame() = 0;
    // The light of the JSON API for home-automation clients.
    virtual ws2811net::light_state light() = 0;
    virtual void set_light(const ws2811net::light_state &light) = 0;
    // What those clients are told of the device; `peer` is the client's
    // address.
    virtual wled::device_info device(const std::string &peer) = 0;
};

struct server_settings {
    http_config http;
    std::string config_file; // where a new configuration is saved; empty: none
    std::string version;
    wled_config wled;
};

class web_server {
public:
    ~web_server();

    // Binds and starts serving, or says why not; the daemon runs without
    // the page then.
    static std::unique_ptr<web_server> start(const server_settings &settings, web_node &node,
                                             std::function<void(const std::string &)> log);

    int event_fd() const;
    void run_tasks();
    // The frame just sent on every output's channel, for the live view;
    // any thread.
    void publish_frame(const std::vector<ws2811_channel_t *> &outputs);
    // A reloaded configuration's password applies at once; the rest of
    // its [http] table at the next start.
    void set_password(const std::string &hash);
    // A reloaded [wled] table applies at once.
    void set_wled(const wled_config &wled);

    struct state;

private:
    web_server() = default;
    std::unique_ptr<state> state_;
};

} // namespace ws2811d::web
