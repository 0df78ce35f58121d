/*
 * Publishes the node's services over DNS-SD, driven by Avahi's callbacks. start() makes the poll
 * loop and the client, then starts the thread; client state changes lead to publish(), which fills
 * and commits an entry group, and the group's state changes either report the outcome or go back
 * through rename() and publish(). update() enters the same path from the caller's thread, under
 * the poll lock. The group belongs to the client and dies with it, so the two pointers must be
 * dropped together.
 */
#include "announce.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <net/if.h>

namespace ws2811d {

// Everything here but start() and the destructor runs on Avahi's thread,
// or under its lock.
struct announcer::state {
    announcement what;
    std::string name; // what.name, or the alternative a collision made
    std::function<void(const std::string &)> log;
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;
    AvahiEntryGroup *group = nullptr;
    // Limits the absence message to one per outage: set while connecting, cleared when the client
    // runs.
    bool said_absent = false;

    void connect();
    void publish(AvahiClient *c);
    void rename()
    {
        char *other = avahi_alternative_service_name(name.c_str());
        name = other;
        avahi_free(other);
        log("dns-sd: the name is taken on the network: announcing as \"" + name + "\"");
    }
};

namespace {

void group_changed(AvahiEntryGroup *g, AvahiEntryGroupState s, void *data)
{
    auto &st = *static_cast<announcer::state *>(data);
    if (s == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        st.log("dns-sd: announced \"" + st.name + "\" as _http._tcp" + (st.what.wled ? " and _wled._tcp" : "") +
               " on port " + std::to_string(st.what.port));
    } else if (s == AVAHI_ENTRY_GROUP_COLLISION) {
        // The group still holds the services under the refused name; publish() resets it before
        // adding them under the new one.
        st.rename();
        st.publish(avahi_entry_group_get_client(g));
    } else if (s == AVAHI_ENTRY_GROUP_FAILURE) {
        st.log(std::string("dns-sd: the announcement failed: ") +
               avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
    }
}

void client_changed(AvahiClient *c, AvahiClientState s, void *data)
{
    auto &st = *static_cast<announcer::state *>(data);
    switch (s) {
    case AVAHI_CLIENT_S_RUNNING:
        st.said_absent = false;
        st.publish(c);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host's name changes: announced again once it runs.
        if (st.group)
            avahi_entry_group_reset(st.group);
        break;
    case AVAHI_CLIENT_CONNECTING:
        if (!st.said_absent)
            st.log("dns-sd: avahi-daemon is not running: the node is announced once it starts");
        st.said_absent = true;
        break;
    case AVAHI_CLIENT_FAILURE:
        // The daemon went away: a new client waits for it to come back.
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
            // Both pointers are cleared before connect(): with a stale group, publish() would
            // reset freed memory instead of making a new group.
            avahi_client_free(c);
            st.client = nullptr;
            st.group = nullptr; // freed with its client
            st.connect();
        } else {
            st.log(std::string("dns-sd: ") + avahi_strerror(avahi_client_errno(c)) + ": the node is not announced");
        }
        break;
    }
}

} // namespace

void announcer::state::connect()
{
    int error = 0;
    // The callback may run before this returns: it gets the client itself.
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, client_changed, this, &error);
    if (!client)
        log(std::string("dns-sd: ") + avahi_strerror(error) + ": the node is not announced");
}

void announcer::state::publish(AvahiClient *c)
{
    // Reached again after a collision, an update or a daemon restart, so an existing group is
    // emptied and reused.
    if (!group)
        group = avahi_entry_group_new(c, group_changed, this);
    else
        avahi_entry_group_reset(group);
    if (!group) {
        log(std::string("dns-sd: ") + avahi_strerror(avahi_client_errno(c)) + ": the node is not announced");
        return;
    }
    const AvahiIfIndex interface =
        what.interface.empty() ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(if_nametoindex(what.interface.c_str()));
    const AvahiProtocol protocol = what.ipv6 ? AVAHI_PROTO_UNSPEC : AVAHI_PROTO_INET;
    AvahiStringList *txt = what.mac.empty() ? nullptr : avahi_string_list_new(("mac=" + what.mac).c_str(), nullptr);
    int result = 0;
    for (const char *type : {"_http._tcp", "_wled._tcp"}) {
        if (type[1] == 'w' && !what.wled)
            break;
        result = avahi_entry_group_add_service_strlst(group, interface, protocol, AvahiPublishFlags{}, name.c_str(), type,
                                                      nullptr, nullptr, static_cast<uint16_t>(what.port), txt);
        if (result < 0)
            break;
    }
    avahi_string_list_free(txt);
    // A clash with a service this machine already registered shows up here at once; one with
    // another host arrives later in group_changed(). The second pass begins with a reset, so an
    // _http._tcp entry added before _wled._tcp was refused does not linger under the old name.
    if (result == AVAHI_ERR_COLLISION) {
        rename();
        publish(c);
        return;
    }
    // Added services stay unannounced until the commit, which an earlier error skips.
    if (result >= 0)
        result = avahi_entry_group_commit(group);
    if (result < 0)
        log(std::string("dns-sd: ") + avahi_strerror(result) + ": the node is not announced");
}

std::unique_ptr<announcer> announcer::start(const announcement &what, std::function<void(const std::string &)> log)
{
    std::unique_ptr<announcer> a(new announcer);
    a->state_ = std::make_unique<state>();
    state &s = *a->state_;
    s.what = what;
    s.name = what.name;
    s.log = std::move(log);
    s.poll = avahi_threaded_poll_new();
    if (!s.poll) {
        s.log("dns-sd: cannot start Avahi's thread: the node is not announced");
        return nullptr;
    }
    // No lock is needed, as the thread is not running yet. If a later step fails, the destructor
    // of `a` releases what was made.
    s.connect();
    if (!s.client || avahi_threaded_poll_start(s.poll) < 0)
        return nullptr;
    return a;
}

void announcer::update(const announcement &what)
{
    state &s = *state_;
    avahi_threaded_poll_lock(s.poll);
    // An unchanged announcement leaves the group alone. A changed one starts again from the
    // configured name, dropping any alternative; if the client is not running, the new values wait
    // for client_changed() to publish them.
    if (!(what == s.what)) {
        s.what = what;
        s.name = what.name;
        if (s.client && avahi_client_get_state(s.client) == AVAHI_CLIENT_S_RUNNING)
            s.publish(s.client);
    }
    avahi_threaded_poll_unlock(s.poll);
}

announcer::~announcer()
{
    if (!state_ || !state_->poll)
        return;
    // Once the thread has stopped no callback can run, so the client is freed without the lock.
    // The poll goes last because the client is attached to it.
    avahi_threaded_poll_stop(state_->poll);
    if (state_->client)
        avahi_client_free(state_->client);
    avahi_threaded_poll_free(state_->poll);
}

int listen_port(const std::string &listen)
{
    // The last colon counts, since IPv6 addresses contain others: "[::]:8080" gives 8080, and "80"
    // is taken whole. std::stoi throws when no number is there.
    const auto colon = listen.rfind(':');
    return std::stoi(colon == std::string::npos ? listen : listen.substr(colon + 1));
}

} // namespace ws2811d
