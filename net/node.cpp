/*
 * Turns E1.31, Art-Net and DDP packets and the sequence player's frames into pixels in the map and
 * due times in the scheduler. A packet passes the checks in receive, is parsed, and is then merged
 * per universe (take_universe, then show_universe) or, for DDP, written straight to the map. The
 * player's frames enter the same merges as one more source. Time comes in as an argument, and
 * silent sources are removed only in take_due, so the caller has to call that when next_event
 * says. The merges, scheduler and sync table are shared without a lock, so calls must not overlap.
 */
#include "node.h"

#include "artnet.h"
#include "e131.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

namespace ws2811net {
namespace {

constexpr uint8_t artnet_priority = 100; // Art-Net carries none
constexpr int source_lines_per_second = 10;
constexpr uint8_t ddp_served[] = {ddp_destination_default, ddp_destination_control, ddp_destination_config,
                                  ddp_destination_status, ddp_destination_all};

// Joins several lambdas into one visitor for std::visit. Each alternative of the parsed packet
// needs a lambda that takes it, or the call does not compile.
template <class... F> struct overloaded : F... {
    using F::operator()...;
};
template <class... F> overloaded(F...) -> overloaded<F...>;

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The player's source: no protocol's.
constexpr uint8_t player_tag = 0xFF;
// Byte 16 of a source id holds the protocol's number, so the same leading bytes under two
// protocols are two sources. 0xFF lies outside the protocol numbers 0 to 2, which keeps the player
// apart from any sender.
constexpr source_id player_source = [] {
    source_id id{};
    id[16] = player_tag;
    return id;
}();

// Gives nullopt for the player's tag, the same value that fed_by_ uses for an output fed by the
// player.
std::optional<protocol> protocol_of_source(const source_id &id)
{
    if (id[16] < protocol_count)
        return static_cast<protocol>(id[16]);
    return std::nullopt;
}

// Takes host byte order, top byte first. The longest text has 15 characters, which with the
// terminator fills the buffer.
std::string dotted(uint32_t a)
{
    char b[16];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF);
    return b;
}

// The network's address must have its host bits clear, or nothing matches it. An empty list
// matches no address.
bool on_network(uint32_t address, const std::vector<ipv4_network> &networks)
{
    return std::any_of(networks.begin(), networks.end(),
                       [&](const ipv4_network &n) { return (address & n.mask) == n.address; });
}

// The length of the UTF-8 sequence at `at` if it is valid and encodes a
// character that shows as itself, else 0.
size_t printable_sequence(std::string_view s, size_t at)
{
    // Reads past the end give 0, which is not a continuation byte, so a sequence cut off by the
    // end of the text is refused below without a length check.
    const auto byte = [&](size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u; };
    const unsigned lead = byte(0);
    size_t length;
    uint32_t c;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 and above only values beyond
    // Unicode, so neither counts as a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts with c = 3 and ends with 3 << 6 |
        // 0x29 = 0xE9.
        c = c << 6 | (byte(i) & 0x3F);
    }
    // Indexed by length: the smallest value that needs that many bytes. E0 80 80 decodes to 0,
    // below 0x800, and is refused as overlong.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0; // overlong, beyond Unicode, surrogate
    if (c < 0xA0 || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
        return 0; // C1 controls, line separators, direction marks
    return length;
}

// The order is that of the outputs, so an output's index here is also its number in the scheduler
// and its bit in the masks.
std::vector<int> universes_per_output(const std::vector<output_layout> &outputs)
{
    std::vector<int> n;
    for (const auto &o : outputs)
        n.push_back(o.universes());
    return n;
}

} // namespace

// A byte that fits nowhere is escaped alone and reading resumes at the next one, so the bytes 41
// 0A C3 become A\x0a\xc3. Because a backslash is doubled, a name that spells out \x0a in plain
// characters stays distinct from an escaped byte.
std::string printable(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\' || c == '"')
                out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (const size_t n = printable_sequence(text, i)) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
            i++;
        }
    }
    return out;
}

// A refusal leaves the time of the last answer alone, so an asker that keeps asking is still
// answered once a second: answered at 0 s, refused at 0.4 s, answered again at 1.0 s.
bool answer_limiter::allow(uint32_t address, clock::time_point now)
{
    auto it = std::find_if(askers_.begin(), askers_.end(), [&](const asker &a) { return a.address == address; });
    if (it == askers_.end()) {
        if (askers_.size() < max_askers) {
            askers_.push_back({address, now});
            return true;
        }
        // With the table full, an entry whose last answer is at least a second old is taken over.
        // Nothing is lost by that, since its asker would be allowed again anyway.
        it = std::find_if(askers_.begin(), askers_.end(), [&](const asker &a) { return now - a.answered >= interval; });
        if (it == askers_.end())
            return false;
        it->address = address;
    } else if (now - it->answered < interval) {
        return false;
    }
    it->answered = now;
    return true;
}

const char *protocol_name(protocol p)
{
    switch (p) {
    case protocol::e131: return "e131";
    case protocol::artnet: return "artnet";
    case protocol::ddp: return "ddp";
    }
    return "unknown";
}

// settings_ is declared first in the class and so is filled before map_ and scheduler_ read it.
// universe_index_ has an entry for every 16-bit number, so a universe or sync address from a
// packet can index it without a range check.
node::node(node_settings settings)
    : settings_(std::move(settings)), map_(settings_.outputs),
      scheduler_(universes_per_output(settings_.outputs), settings_.timing), universe_index_(65536, -1),
      fed_by_(settings_.outputs.size(), protocol::e131)
{
    // The set sorts the universes and removes duplicates, so outputs that share a universe share
    // one merge. Outputs on universes 1-2 and 2-3 give the states 1, 2, 3 at indexes 0, 1, 2.
    std::set<uint16_t> used;
    for (const auto &o : settings_.outputs)
        for (int k = 0; k < o.universes(); k++)
            used.insert(static_cast<uint16_t>(o.universe + k));
    for (uint16_t u : used) {
        universe_index_[u] = static_cast<int32_t>(universes_.size());
        universes_.push_back({u, universe_merge(settings_.max_sources, settings_.source_timeout)});
    }
}

std::vector<uint16_t> node::universes() const
{
    std::vector<uint16_t> list;
    for (const auto &u : universes_)
        list.push_back(u.number);
    return list;
}

bool node::allowed(uint32_t sender) const
{
    return settings_.allowed_sources.empty() || on_network(sender, settings_.allowed_sources);
}

// Here empty lists match nobody, whereas an empty allowed_sources lets every sender in.
bool node::nearby_poller(uint32_t sender) const
{
    return on_network(sender, settings_.local_networks) || on_network(sender, settings_.pollers);
}

// True also means that log is set, so callers may call it straight away. Of 13 lines within one
// window, 10 are said and 3 are counted for the summary.
bool node::source_line_allowed(clock::time_point now)
{
    if (!log)
        return false;
    // Must come before the window is restarted: afterwards the window would look new and the
    // summary of the old one would be held back.
    say_left_out(now);
    if (now - log_window_ >= std::chrono::seconds(1)) {
        log_window_ = now;
        log_lines_in_window_ = 0;
    }
    if (log_lines_in_window_ < source_lines_per_second) {
        log_lines_in_window_++;
        return true;
    }
    log_left_out_++;
    return false;
}

// take_due calls this too, so the summary comes out even when no further line about a source
// follows.
void node::say_left_out(clock::time_point now)
{
    if (log_left_out_ == 0 || now - log_window_ < std::chrono::seconds(1))
        return;
    if (log)
        log(std::to_string(log_left_out_) + " more lines about sources left out");
    log_left_out_ = 0;
}

// Adds delta to the count of each sync address that the merge's sources name. Callers take a
// universe's counts off before its merge changes and put them back afterwards. An entry may pass
// through 0 in between, so nothing is removed here.
void node::tally_sync_users(const universe_merge &m, int delta)
{
    m.for_each_sync_address([&](uint16_t a) {
        const auto it = std::find_if(sync_table_.begin(), sync_table_.end(),
                                     [&](const sync_entry &e) { return e.address == a; });
        if (it != sync_table_.end()) {
            it->users += delta;
        } else if (delta > 0 && sync_table_.size() < max_sync_addresses) {
            sync_table_.push_back({a, delta});
            scheduler_.watch_sync(a);
            // Left and back before the daemon heard of it: it stays joined.
            const auto left = std::find(gone_sync_addresses_.begin(), gone_sync_addresses_.end(), a);
            if (left != gone_sync_addresses_.end())
                gone_sync_addresses_.erase(left);
            else if (universe_index_[a] < 0) // the group of a universe of ours is joined already
                new_sync_addresses_.push_back(a);
        }
    });
}

// Call it only once the counts are complete again, since between the two tallies an address still
// in use can stand at 0.
void node::forget_unused_sync_addresses(clock::time_point now)
{
    // The predicate does the leaving as well as the test. It runs exactly once per entry, so each
    // removed address is unwatched and reported once.
    std::erase_if(sync_table_, [&](const sync_entry &e) {
        if (e.users > 0)
            return false;
        scheduler_.unwatch_sync(e.address, now);
        // Joined and gone before the daemon heard of it: nothing to leave.
        const auto fresh = std::find(new_sync_addresses_.begin(), new_sync_addresses_.end(), e.address);
        if (fresh != new_sync_addresses_.end())
            new_sync_addresses_.erase(fresh);
        else if (universe_index_[e.address] < 0)
            gone_sync_addresses_.push_back(e.address);
        return true;
    });
}

// For use after sources have expired: their addresses are already gone from the merges and can't
// be subtracted, so all counts are built anew from what is left.
void node::recount_sync_users(clock::time_point now)
{
    for (auto &e : sync_table_)
        e.users = 0;
    for (const auto &u : universes_)
        tally_sync_users(u.merge, 1);
    forget_unused_sync_addresses(now);
}

void node::drop(protocol p, const char *reason)
{
    counters_[static_cast<int>(p)].drops[reason]++;
}

// Packets are counted before any check, so the total includes those dropped. Only Art-Net and DDP
// can lead to an answer; otherwise its kind stays none.
node_answer node::receive(protocol p, bytes packet, uint32_t sender, clock::time_point now)
{
    counters_[static_cast<int>(p)].packets++;
    if (!settings_.enabled[static_cast<int>(p)]) {
        drop(p, "disabled");
        return {};
    }
    if (!allowed(sender)) {
        drop(p, "not_allowed");
        return {};
    }
    switch (p) {
    case protocol::e131:
        receive_e131(packet, now);
        return {};
    case protocol::artnet:
        return receive_artnet(packet, sender, now);
    case protocol::ddp:
        return receive_ddp(packet, sender, now);
    }
    return {};
}

// Writes the merged output, not the packet's own slots, to each place the universe has in the
// outputs. The pixels are written before the scheduler hears of them. A sync of 0 means the data
// waits for no synchronisation.
void node::show_universe(universe_state &u, std::optional<protocol> p, uint32_t sync, bool force_sync,
                         clock::time_point now)
{
    universe_hit hits[2];
    const int n = map_.hits(u.number, hits);
    for (int i = 0; i < n; i++) {
        map_.write_universe(hits[i], u.merge.output());
        fed_by_[static_cast<size_t>(hits[i].output)] = p;
        scheduler_.universe_arrived(hits[i].output, hits[i].index, sync, force_sync, now);
    }
}

// Merges one packet's data and acts on the outcome. The merge doesn't report joining or leaving,
// so both are read from the source count before and after.
void node::take_universe(protocol p, universe_state &u, const universe_input &in, uint32_t sync, bool force_sync,
                         clock::time_point now, const std::function<std::string()> &who)
{
    const size_t before = u.merge.source_count();
    // Without synchronisation anywhere (Art-Net, most E1.31) there is
    // nothing to count.
    const bool syncing = in.sync_address != 0 || !sync_table_.empty();
    // Taken off while the merge still holds the old addresses. When a source changes from address
    // 7 to 9, 7 is subtracted here, 9 is added after accept, and 7 is then forgotten if no one
    // else names it.
    if (syncing)
        tally_sync_users(u.merge, -1);
    const merge_outcome outcome = u.merge.accept(in, now);
    if (syncing) {
        tally_sync_users(u.merge, 1);
        forget_unused_sync_addresses(now);
    }
    const size_t after = u.merge.source_count();
    // The limiter is asked only for a real newcomer, and who() builds its text only when the line
    // will be said.
    if (after > before && source_line_allowed(now))
        log(std::string(protocol_name(p)) + ": new source " + who() + " on universe " + std::to_string(u.number));
    if (in.sync_address != 0 && (outcome == merge_outcome::shown || outcome == merge_outcome::held) &&
        std::none_of(sync_table_.begin(), sync_table_.end(),
                     [&](const sync_entry &e) { return e.address == in.sync_address; })) {
        // No room to watch its sync: the data shows as unsynchronised data.
        drop(p, "sync_addresses_full");
        // The drop just counted concerns the synchronisation only; the data is still used. Keeping
        // the address would make it wait for a sync that isn't watched.
        sync = 0;
    }
    switch (outcome) {
    case merge_outcome::shown:
        show_universe(u, p, sync, force_sync, now);
        // next_expiry_ may be earlier than needed but not later: take_due works out the exact time
        // from the merges. Held data shows nothing now, but its source must be watched for silence
        // too.
        next_expiry_ = std::min(next_expiry_, now + settings_.source_timeout);
        return;
    case merge_outcome::held:
        next_expiry_ = std::min(next_expiry_, now + settings_.source_timeout);
        return;
    case merge_outcome::out_of_sequence:
        drop(p, "out_of_sequence");
        return;
    case merge_outcome::sources_full:
        drop(p, "sources_full");
        return;
    case merge_outcome::terminated:
        // A terminating packet from a source not in the merge leaves the count unchanged, so
        // repeats are neither logged nor acted on.
        if (after < before) {
            if (source_line_allowed(now))
                log(std::string(protocol_name(p)) + ": source " + who() + " terminated universe " +
                    std::to_string(u.number));
            source_left(u, now);
        }
        return;
    }
}

// What remains is shown with sync 0, so the change doesn't wait for a synchronisation packet. If
// several sources remain, the frame is credited to the protocol of the first one listed.
void node::source_left(universe_state &u, clock::time_point now)
{
    if (u.merge.source_count() == 0) {
        universe_hit hits[2];
        const int n = map_.hits(u.number, hits);
        for (int i = 0; i < n; i++)
            scheduler_.universe_lost(hits[i].output);
    } else {
        show_universe(u, protocol_of_source(u.merge.sources().front()), 0, false, now);
    }
}

void node::receive_e131(bytes packet, clock::time_point now)
{
    constexpr protocol p = protocol::e131;
    std::visit(overloaded{
                   [&](e131_refusal r) { drop(p, refusal_name(r)); },
                   [&](const e131_discovery &) { drop(p, "discovery"); },
                   [&](const e131_sync &s) { scheduler_.sync_arrived(s.sync_address, now); },
                   [&](const e131_data &d) {
                       if (d.preview)
                           return drop(p, "preview");
                       // Other start codes don't carry levels. A terminating packet passes
                       // whatever its start code, because it serves to remove the source and not
                       // to bring data.
                       if (d.start_code != 0 && !d.terminated)
                           return drop(p, "start_code");
                       const int32_t index = universe_index_[d.universe];
                       if (index < 0)
                           return drop(p, "other_universe");
                       universe_input in{};
                       std::copy(d.cid.begin(), d.cid.end(), in.source.begin());
                       in.source[16] = static_cast<uint8_t>(p);
                       in.priority = d.priority;
                       in.sequence = d.sequence;
                       in.sequenced = true;
                       in.terminated = d.terminated;
                       in.slots = d.slots;
                       in.sync_address = d.sync_address;
                       in.name = d.source_name;
                       take_universe(p, universes_[static_cast<size_t>(index)], in, d.sync_address, d.force_sync,
                                     now, [&] {
                                         return "\"" + printable(d.source_name) + "\" (" +
                                                hex(d.cid.data(), d.cid.size()) + ")";
                                     });
                   },
               },
               parse_e131(packet));
}

// Merges Art-Net data under an id made from the sender's address, so two programs on one host
// count as one source.
node_answer node::receive_artnet(bytes packet, uint32_t sender, clock::time_point now)
{
    constexpr protocol p = protocol::artnet;
    node_answer answer;
    std::visit(overloaded{
                   [&](artnet_refusal r) { drop(p, refusal_name(r)); },
                   [&](const artnet_other &) { drop(p, "other_opcode"); },
                   [&](const artnet_poll &) {
                       // The network check comes first so that pollers from elsewhere take up no
                       // place in the limiter's table.
                       if (!nearby_poller(sender))
                           return drop(p, "poll_elsewhere");
                       if (!poll_limiter_.allow(sender, now))
                           return drop(p, "poll_rate");
                       answer.kind = node_answer::artpoll_reply;
                   },
                   [&](const artnet_sync &) { scheduler_.sync_arrived(artsync_key, now); },
                   [&](const artnet_dmx &d) {
                       const int32_t index = universe_index_[d.port_address];
                       if (index < 0)
                           return drop(p, "other_universe");
                       universe_input in{};
                       for (int i = 0; i < 4; i++)
                           in.source[static_cast<size_t>(i)] = static_cast<uint8_t>(sender >> (24 - 8 * i));
                       in.source[16] = static_cast<uint8_t>(p);
                       in.priority = artnet_priority;
                       in.sequence = d.sequence;
                       // In Art-Net, sequence 0 means that the sender doesn't number its packets,
                       // so their order isn't checked.
                       in.sequenced = d.sequence != 0;
                       in.terminated = false;
                       in.slots = d.data;
                       // Data is held for ArtSync only while the scheduler regards that sync as
                       // active; otherwise it is passed on as unsynchronised.
                       const uint32_t sync = scheduler_.sync_active(artsync_key, now) ? artsync_key : 0;
                       take_universe(p, universes_[static_cast<size_t>(index)], in, sync, false, now,
                                     [&] { return dotted(sender); });
                   },
               },
               parse_artnet(packet));
    return answer;
}

// DDP addresses pixels by offset and not by universe, so its data passes by the merges: no
// priority applies, and a later write to the same pixels replaces the earlier one.
node_answer node::receive_ddp(bytes packet, uint32_t sender, clock::time_point now)
{
    constexpr protocol p = protocol::ddp;
    node_answer answer;
    std::visit(overloaded{
                   [&](ddp_refusal r) { drop(p, refusal_name(r)); },
                   [&](const ddp_other &) { drop(p, "not_data"); },
                   [&](const ddp_query &q) {
                       if (std::find(std::begin(ddp_served), std::end(ddp_served), q.destination) ==
                           std::end(ddp_served))
                           return drop(p, "query_unserved");
                       if (!query_limiter_.allow(sender, now))
                           return drop(p, "query_rate");
                       answer.kind = node_answer::ddp_status;
                       answer.query = q;
                   },
                   [&](const ddp_data &d) {
                       // touched has a bit per output, so 0b10 means output 1 alone. A push that
                       // touches none still counts, since it releases data that came before it.
                       const unsigned touched = map_.write_ddp(d.offset, d.data, d.pixel_bytes);
                       if (touched == 0 && !d.push)
                           return drop(p, "outside_outputs");
                       for (size_t o = 0; o < fed_by_.size(); o++)
                           if (touched & 1u << o)
                               fed_by_[o] = p;
                       // A sender that pushes has its packets held for the
                       // push; one that never pushes has each shown.
                       if (d.push) {
                           // The data is announced before the push, so that the packet's own
                           // pixels belong to the frame it releases.
                           scheduler_.data_arrived(touched, ddp_push_key, now);
                           scheduler_.sync_arrived(ddp_push_key, now);
                       } else {
                           const bool pushing = scheduler_.sync_active(ddp_push_key, now);
                           scheduler_.data_arrived(touched, pushing ? ddp_push_key : 0, now);
                       }
                   },
               },
               parse_ddp(packet));
    return answer;
}

// Silent sources go first, so that the frames reported as due already reflect their leaving.
unsigned node::take_due(clock::time_point now)
{
    say_left_out(now);
    if (now >= next_expiry_) {
        // Reset before the loop, because taking the minimum with the old, past time would never
        // let it move forward.
        next_expiry_ = clock::time_point::max();
        bool expired = false;
        for (auto &u : universes_) {
            const size_t before = u.merge.source_count();
            if (u.merge.expire(now)) {
                expired = true;
                if (source_line_allowed(now))
                    log("source lost on universe " + std::to_string(u.number) + " (" +
                        std::to_string(before - u.merge.source_count()) + " gone silent)");
                source_left(u, now);
            }
            next_expiry_ = std::min(next_expiry_, u.merge.next_expiry());
        }
        if (expired)
            recount_sync_users(now);
    }
    return scheduler_.take_due(now);
}

unsigned node::take_lost(clock::time_point now)
{
    return scheduler_.take_lost(now);
}

// Besides expiries and frames, a pending summary of left-out log lines needs a wake-up, one second
// after its window began.
clock::time_point node::next_event() const
{
    auto next = std::min(next_expiry_, scheduler_.next_event());
    if (log_left_out_ > 0)
        next = std::min(next, log_window_ + std::chrono::seconds(1));
    return next;
}

// Counts a frame once per protocol, however many outputs it fed. With outputs 0b11 both fed by
// Art-Net, artnet rises by 1; with one fed by E1.31 and one by DDP, each rises by 1. Outputs fed
// by the player count for none.
void node::count_frame(unsigned outputs)
{
    bool counted[protocol_count] = {};
    for (size_t o = 0; o < fed_by_.size(); o++)
        if (outputs & 1u << o && fed_by_[o])
            counted[static_cast<int>(*fed_by_[o])] = true;
    for (int p = 0; p < protocol_count; p++)
        if (counted[p])
            counters_[p].frames++;
}

// A source on four universes counts once. DDP senders enter no merge, so the count for ddp is 0.
size_t node::source_count(protocol p) const
{
    std::set<source_id> distinct;
    for (const auto &u : universes_)
        for (const auto &id : u.merge.sources())
            if (id[16] == static_cast<uint8_t>(p))
                distinct.insert(id);
    return distinct.size();
}

// Gathers the per-universe entries by source id. universes_ is in ascending order, so each
// source's list is too; the name is the one from its highest universe.
std::vector<node::source_info> node::sources() const
{
    std::map<source_id, source_info> by_id;
    for (const auto &u : universes_)
        for (const auto &v : u.merge.source_views()) {
            if (!protocol_of_source(v.id))
                continue; // the player, which tells of itself
            auto &info = by_id[v.id];
            info.from = static_cast<protocol>(v.id[16]);
            info.id = v.id;
            info.priority = std::max<int>(info.priority, v.priority);
            info.universes.push_back(u.number);
            info.last_seen = std::max(info.last_seen, v.last_seen);
            info.name = v.name;
        }
    std::vector<source_info> list;
    for (auto &[id, info] : by_id)
        list.push_back(std::move(info));
    return list;
}

// Hands the list over and leaves it empty, so each change is reported once.
std::vector<uint16_t> node::take_new_sync_addresses()
{
    return std::exchange(new_sync_addresses_, {});
}

std::vector<uint16_t> node::take_gone_sync_addresses()
{
    return std::exchange(gone_sync_addresses_, {});
}

std::vector<uint16_t> node::sync_addresses() const
{
    std::vector<uint16_t> list;
    for (const auto &e : sync_table_)
        list.push_back(e.address);
    return list;
}

// A start_channel of 0 means directly after the previous output. With 150 pixels of 3 colours
// first, the next output starts at 450; given start_channel 1001 it starts at 1000, and a
// following 0 goes on from its end.
std::vector<uint32_t> node::sequence_starts() const
{
    std::vector<uint32_t> starts;
    uint32_t next = 0;
    for (const auto &l : settings_.outputs) {
        const uint32_t start = l.start_channel ? l.start_channel - 1 : next;
        starts.push_back(start);
        next = start + static_cast<uint32_t>(l.data_pixels() * l.colours);
    }
    return starts;
}

// The furthest end counts and not the last output's, as set start channels may put outputs in any
// order or let them overlap.
uint32_t node::sequence_channels() const
{
    const std::vector<uint32_t> starts = sequence_starts();
    uint32_t end = 0;
    for (size_t o = 0; o < starts.size(); o++) {
        const auto &l = settings_.outputs[o];
        end = std::max(end, starts[o] + static_cast<uint32_t>(l.data_pixels() * l.colours));
    }
    return end;
}

// Sorts the frame's channels into universes so that the player competes with network senders by
// priority. It calls accept directly and not take_universe, so the player causes no log lines,
// drop counts or sync tallies.
void node::show_sequence(bytes channels, uint8_t priority, clock::time_point now)
{
    sequence_slots_.resize(universes_.size());
    sequence_lengths_.assign(universes_.size(), 0);
    const std::vector<uint32_t> starts = sequence_starts();
    for (size_t o = 0; o < starts.size(); o++) {
        const auto &l = settings_.outputs[o];
        const auto colours = static_cast<size_t>(l.colours);
        for (int i = 0; i < l.data_pixels(); i++) {
            // Relies on the constructor having entered this universe; a -1 would turn into a huge
            // index. With universe 1, start slot 1, 170 pixels per universe and 3 colours, pixel
            // 171 goes to universe 2, slot offset 3, and is read from 513 channels past the
            // output's start.
            const size_t u = static_cast<size_t>(universe_index_[static_cast<size_t>(l.universe + i / l.pixels_per_universe)]);
            const size_t slot = static_cast<size_t>(l.start_slot - 1 + (i % l.pixels_per_universe) * l.colours);
            const size_t from = starts[o] + static_cast<size_t>(i) * colours;
            for (size_t c = 0; c < colours; c++)
                sequence_slots_[u][slot + c] = from + c < channels.size() ? channels[from + c] : 0;
            // Outputs can share a universe, so the length must reach the furthest slot that any of
            // them uses.
            sequence_lengths_[u] = std::max(sequence_lengths_[u], slot + colours);
        }
    }
    for (size_t u = 0; u < universes_.size(); u++) {
        if (sequence_lengths_[u] == 0)
            continue;
        universe_input in{};
        in.source = player_source;
        in.priority = priority;
        in.slots = bytes(sequence_slots_[u].data(), sequence_lengths_[u]);
        if (universes_[u].merge.accept(in, now) == merge_outcome::shown)
            show_universe(universes_[u], std::nullopt, 0, false, now);
        // The player expires like any sender: if its frames stop without end_sequence, take_due
        // removes it after the timeout.
        next_expiry_ = std::min(next_expiry_, now + settings_.source_timeout);
    }
}

// Only universes whose source count falls are updated, so those without the player's data are
// neither shown again nor reported lost.
void node::end_sequence(clock::time_point now)
{
    for (auto &u : universes_) {
        const size_t before = u.merge.source_count();
        universe_input in{};
        in.source = player_source;
        in.terminated = true;
        u.merge.accept(in, now);
        if (u.merge.source_count() < before)
            source_left(u, now);
    }
}

} // namespace ws2811net
