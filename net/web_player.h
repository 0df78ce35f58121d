// The player over the web API: the folder's sequences and what plays as
// JSON, the commands of POST /api/player, and uploads that land in the
// folder only once checked as every sequence file is checked.
#pragma once

#include "web_api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ws2811d::web {

struct player_view {
    std::string sequence; // empty: nothing plays
    uint32_t frame = 0, frames = 0, step_ms = 0;
    std::string playlist;
    std::optional<long> next_start_minutes;
    std::string multisync = "off";
    std::vector<std::string> peers; // MultiSync systems seen
    uint64_t frames_shown = 0, frames_skipped = 0;
};
nlohmann::json player_json(const player_view &p);

// The folder's sequences, by name, each with its header's figures or why
// it cannot play; hidden files (uploads under way) left out.
nlohmann::json sequences_json(const std::string &folder);

struct player_command {
    enum { play, playlist, stop } kind = stop;
    std::string name;
};
std::variant<player_command, refusal> player_command_from_json(std::string_view body);

// A sequence received into the folder under a hidden name of its own,
// moved to its name only when finish() finds it sound; otherwise, and if
// never finished, it is removed.
class sequence_upload {
public:
    static std::variant<sequence_upload, refusal> begin(const std::string &folder);
    sequence_upload(sequence_upload &&other) noexcept;
    sequence_upload &operator=(sequence_upload &&) = delete;
    ~sequence_upload();

    bool write(const char *data, size_t size);
    // The file checked and renamed to `name`; its figures as JSON, or the
    // refusal.
    std::variant<nlohmann::json, refusal> finish(const std::string &name);

private:
    sequence_upload(std::string folder, std::string path, int fd) : folder_(std::move(folder)), path_(std::move(path)), fd_(fd) {}
    std::string folder_, path_;
    int fd_;
};

// DELETE: the sequence removed from the folder, or why not.
std::optional<refusal> delete_sequence(const std::string &folder, const std::string &name);

} // namespace ws2811d::web
