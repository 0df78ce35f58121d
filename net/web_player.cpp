/*
 * Turns the player's state and a folder of sequence files into JSON, reads the player's commands
 * from JSON, and takes uploads into that folder. The listing and an upload go through the same
 * reader, so both give the same figures and word a refusal alike. An upload runs begin(), write()
 * as often as needed, then finish(). Its open descriptor marks the hidden file as still to be
 * removed, until finish() has renamed it.
 */
#include "web_player.h"

#include "sequence_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ws2811d::web {
namespace {

using nlohmann::json;

// At most this many files are listed.
constexpr size_t max_listed = 1000;

json figures(const std::string &name, const ws2811net::sequence_file &f)
{
    const auto &h = f.header();
    // The duration is worked out in floating point, which keeps the fraction: 1230 frames of 25 ms
    // give 30.75 s.
    return {{"name", name},
            {"channels", h.span()},
            {"frames", h.frames},
            {"step_ms", h.step_ms},
            {"duration_s", h.frames * static_cast<double>(h.step_ms) / 1000.0},
            {"size", f.size()},
            {"compression", ws2811net::compression_name(h.compression)}};
}

// A reader's refusal, which starts with the path, told with the name.
std::string told_as(const std::string &why, const std::string &path, const std::string &name)
{
    // Only a leading path is swapped: for show.fseq, "/seq/.upload-a1B2c3: too short" becomes
    // "show.fseq: too short", so a client reads the name it sent and not the hidden one.
    return why.rfind(path, 0) == 0 ? name + why.substr(path.size()) : why;
}

} // namespace

json player_json(const player_view &p)
{
    // Frames count from 0, so the first of 200 gives a progress of 0.005 and the last gives 1.0;
    // with no frames the division is left out. Empty names become null.
    json j = {{"playing", p.sequence.empty() ? json(nullptr) : json(p.sequence)},
              {"frame", p.frame},
              {"frames", p.frames},
              {"step_ms", p.step_ms},
              {"progress", p.frames ? static_cast<double>(p.frame + 1) / p.frames : 0.0},
              {"playlist", p.playlist.empty() ? json(nullptr) : json(p.playlist)},
              {"next_start_minutes", p.next_start_minutes ? json(*p.next_start_minutes) : json(nullptr)},
              {"multisync", p.multisync},
              {"peers", p.peers},
              {"frames_shown", p.frames_shown},
              {"frames_skipped", p.frames_skipped}};
    return j;
}

json sequences_json(const std::string &folder)
{
    json list = json::array();
    json j = {{"folder", folder}};
    DIR *d = opendir(folder.c_str());
    if (!d) {
        j["error"] = folder + ": " + std::strerror(errno);
        j["sequences"] = list;
        return j;
    }
    std::vector<std::string> names;
    // The limit counts accepted names and applies before the sort, so in a larger folder readdir's
    // order decides which names are kept.
    while (const dirent *e = readdir(d))
        if (!sequence_name_problem(e->d_name) && names.size() < max_listed)
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a symbolic link is left out just as a folder is, and so
        // is a file that went away since the folder was read.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        auto opened = ws2811net::sequence_file::open(path);
        if (auto *why = std::get_if<std::string>(&opened))
            list.push_back({{"name", name}, {"size", st.st_size}, {"error", told_as(*why, path, name)}});
        else
            list.push_back(figures(name, *std::get<std::unique_ptr<ws2811net::sequence_file>>(opened)));
    }
    j["sequences"] = list;
    return j;
}

std::variant<player_command, refusal> player_command_from_json(std::string_view body)
{
    // Parsed without exceptions: text that is not JSON gives a discarded value, which is no object
    // and gets the same 400. Exactly one key is taken, so {"play": "a", "stop": true} is refused,
    // as is {"stop": false}.
    const json j = json::parse(body, nullptr, false);
    const char *form = "the body is {\"play\": NAME}, {\"playlist\": NAME} or {\"stop\": true}";
    if (!j.is_object() || j.size() != 1)
        return refusal{400, form, ""};
    if (j.contains("stop") && j["stop"] == true)
        return player_command{player_command::stop, ""};
    for (const auto &[key, kind] : {std::pair{"play", player_command::play}, std::pair{"playlist", player_command::playlist}})
        if (j.contains(key)) {
            if (!j[key].is_string())
                return refusal{400, form, key};
            return player_command{kind, j[key].get<std::string>()};
        }
    return refusal{400, form, ""};
}

std::variant<sequence_upload, refusal> sequence_upload::begin(const std::string &folder)
{
    std::string path = folder + "/.upload-XXXXXX";
    // mkostemp writes the final name into `path` and creates the file for its owner alone; the
    // mode is widened here because the later rename keeps it.
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return refusal{500, "cannot write to " + folder + ": " + std::strerror(errno), ""};
    fchmod(fd, 0644);
    return sequence_upload(folder, path, fd);
}

// The source is left with descriptor -1, so its destructor neither closes the descriptor nor
// removes the file that this object now owns.
sequence_upload::sequence_upload(sequence_upload &&other) noexcept
    : folder_(std::move(other.folder_)), path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1))
{
}

sequence_upload::~sequence_upload()
{
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
}

bool sequence_upload::write(const char *data, size_t size)
{
    // The kernel may take part of a block, so the rest is offered again. On failure errno is left
    // as it is for the caller's message.
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::variant<json, refusal> sequence_upload::finish(const std::string &name)
{
    // Flushed before the check and the rename, so that the final name does not come to stand for
    // data that is not yet on the disk. Each refusal below leaves the descriptor open, and the
    // destructor then removes the hidden file.
    if (fsync(fd_) != 0)
        return refusal{500, "cannot write to " + folder_ + ": " + std::strerror(errno), ""};
    auto opened = ws2811net::sequence_file::open(path_);
    if (auto *why = std::get_if<std::string>(&opened))
        return refusal{422, told_as(*why, path_, name), ""};
    auto &file = *std::get<std::unique_ptr<ws2811net::sequence_file>>(opened);
    if (auto why = file.verify())
        return refusal{422, told_as(*why, path_, name), ""};
    const json j = figures(name, file);
    // Replaces a sequence already stored under this name in one step.
    if (rename(path_.c_str(), (folder_ + "/" + name).c_str()) != 0)
        return refusal{500, "cannot store " + name + ": " + std::strerror(errno), ""};
    // The hidden name is gone now; with -1 the destructor has nothing left to close or remove.
    close(fd_);
    fd_ = -1;
    return j;
}

std::optional<refusal> delete_sequence(const std::string &folder, const std::string &name)
{
    // The name is joined to the folder as it stands, so the caller has to put it through
    // sequence_name_problem first, as player_request does.
    if (unlink((folder + "/" + name).c_str()) == 0)
        return std::nullopt;
    if (errno == ENOENT)
        return refusal{404, "no sequence " + name, ""};
    return refusal{500, "cannot delete " + name + ": " + std::strerror(errno), ""};
}

} // namespace ws2811d::web
