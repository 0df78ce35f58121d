// When each output's frame is due. An output renders when every one of its
// universes has arrived since its last frame, when the sync its data waits
// for comes (an E1.31 synchronisation packet, an ArtSync, a DDP push), or
// `settle` after its newest data when neither happens. Data that names a
// sync is held until that sync; if no sync came for `sync_fallback`, it is
// shown anyway unless its sender forces synchronisation. Only the syncs it
// is told to watch count (ArtSync and DDP push always), so that syncs
// nobody's data names cannot crowd out the ones that matter. An output
// whose data stops for `data_loss` is reported lost once.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace ws2811net {

using clock = std::chrono::steady_clock;

// What a sync is: an E1.31 synchronisation address (1 to 63999), or one of
// these for ArtSync and DDP push.
constexpr uint32_t artsync_key = 0x10000;
constexpr uint32_t ddp_push_key = 0x10001;

struct scheduler_timing {
    clock::duration settle = std::chrono::milliseconds(10);
    clock::duration data_loss = std::chrono::milliseconds(2500);
    clock::duration sync_fallback = std::chrono::milliseconds(2500);
};

class frame_scheduler {
public:
    frame_scheduler(const std::vector<int> &universes_per_output, scheduler_timing timing);

    // Universe `index` of `output` got new data; `sync` 0 for none.
    void universe_arrived(int output, int index, uint32_t sync, bool force_sync, clock::time_point now);
    // Data for the outputs in `mask` that is complete as it stands (DDP):
    // due at once, or at `sync` if that is not 0.
    void data_arrived(unsigned mask, uint32_t sync, clock::time_point now);
    // A sync of a watched key; others are ignored.
    void sync_arrived(uint32_t sync, clock::time_point now);
    // The E1.31 synchronisation addresses whose syncs count. Data held for
    // an address no longer watched shows after the settle time.
    void watch_sync(uint32_t sync);
    void unwatch_sync(uint32_t sync, clock::time_point now);
    // The universe has no source left: its outputs count as lost now.
    void universe_lost(int output);

    // A bit per output whose frame is due; each is due once per new data.
    unsigned take_due(clock::time_point now);
    // A bit per output that newly lost its data.
    unsigned take_lost(clock::time_point now);
    // A bit per output with new data not yet due.
    unsigned pending() const;
    // When take_due or take_lost next has something to say, if ever.
    clock::time_point next_event() const;

    // Whether a sync was seen within the fallback time.
    bool sync_active(uint32_t sync, clock::time_point now) const;

private:
    struct output_state {
        std::vector<bool> arrived;
        int arrived_count = 0;
        bool pending = false;      // new data since the last frame
        bool ready = false;        // due now
        uint32_t waiting_sync = 0; // held for this sync
        bool forced = false;
        clock::time_point newest{};
        clock::time_point held_since{};
        clock::time_point last_data{};
        bool has_data = false;
        bool lost = false;
        bool gone = false; // its sources left: lost without waiting
    };
    struct watched_sync {
        uint32_t key;
        clock::time_point seen; // the latest; min(): never
    };

    void note_data(output_state &o, uint32_t sync, bool force_sync, clock::time_point now);

    scheduler_timing timing_;
    std::vector<output_state> outputs_;
    std::vector<watched_sync> watched_; // as many as the owner watches
};

} // namespace ws2811net
