/*
 * Plays a generated video in mpv, ties the player's clock to the wall clock, and scores what was
 * read off the screen against the subtitle cues. MpvPlayer answers the playback-time queries that
 * MediaClock::sample turns into offsets. With at least one offset, media_at converts wall times,
 * such as those from timed_lines, into the media seconds that score_readings compares with the
 * cues. The resulting VideoScore is what describe prints.
 */
#include "media/subtitle_video.hpp"

#include "text_metrics.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvaro::testing {
namespace {

using wall_clock = std::chrono::system_clock;

constexpr auto GENERATE_TIMEOUT = std::chrono::minutes(5);
constexpr auto START_TIMEOUT = std::chrono::seconds(30);
// Checked after all complete lines have been taken out of _pending, so it limits a single line
// that never ends, not the traffic as a whole.
constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;

double wall_ms(wall_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // A string of white space alone ends here, so the search from the back below is sure to find
    // something.
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// "00:00:03,400" in seconds; nothing when malformed.
std::optional<double> srt_time(const std::string& s) {
    int h = 0, m = 0, sec = 0, ms = 0;
    // All four numbers and the comma are needed: "00:01:03,400" gives 63.4, while "00:01:03.400"
    // stops after three fields and gives nothing.
    if (std::sscanf(s.c_str(), "%d:%d:%d,%d", &h, &m, &sec, &ms) != 4) return std::nullopt;
    return h * 3600.0 + m * 60.0 + sec + ms / 1000.0;
}

int connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array that also has to hold the closing zero. A longer path is
    // refused, since cutting it would name a different socket.
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts later.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string ensure_test_videos() {
    const std::string dir = TOLVARO_TEST_VIDEO_DIR;
    std::filesystem::create_directories(dir);
    // The folder has to exist by now, because it is the script's working directory and holds its
    // log.
    ChildProcess make({"/bin/sh", TOLVARO_TEST_VIDEO_SCRIPT, dir}, {}, dir, dir + "/make.log");
    if (make.wait(GENERATE_TIMEOUT) != 0) return "";
    // An exit status of 0 is not enough: each background's video must really be there.
    for (const std::string& name : VIDEO_BACKGROUNDS)
        if (!std::filesystem::exists(dir + "/" + name + ".mkv")) return "";
    return dir;
}

std::vector<Cue> read_srt(const std::string& path) {
    std::vector<Cue> cues;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty()) continue;
        Cue cue;
        cue.index = std::atoi(line.c_str());
        if (!std::getline(in, line)) break;
        const auto arrow = line.find("-->");
        // What is left of a malformed cue is then read in pairs as index and timing. Those pairs
        // fail here as well, until the blank line is passed and the next cue is read normally.
        if (arrow == std::string::npos) continue;
        const auto start = srt_time(trimmed(line.substr(0, arrow)));
        const auto end = srt_time(trimmed(line.substr(arrow + 3)));
        if (!start || !end) continue;
        cue.start_s = *start;
        cue.end_s = *end;
        // The lines "Hi" and "there" become "Hi there". The end of the file closes a cue just as a
        // blank line does, so a last cue without one is kept.
        while (std::getline(in, line) && !trimmed(line).empty())
            cue.text += (cue.text.empty() ? "" : " ") + trimmed(line);
        cues.push_back(cue);
    }
    return cues;
}

std::vector<Cue> subtitle_cues() { return read_srt(TOLVARO_TEST_VIDEO_CUES); }

// Starts mpv paused, connects to its socket and waits for the picture. Nothing is thrown here when
// one of these steps fails; the descriptor stays or becomes -1, and the caller has to ask ok().
MpvPlayer::MpvPlayer(const std::map<std::string, std::string>& env, const std::string& video, int x, int y,
                     const std::string& work_dir)
    : _log(work_dir + "/mpv.log"), _socket_path(work_dir + "/mpv.sock") {
    const std::string geometry =
        std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) + "+" + std::to_string(x) + "+" + std::to_string(y);
    _process = ChildProcess(
        {TOLVARO_MPV, "--no-config", "--quiet", "--vo=x11", "--ao=null", "--hwdec=no", "--no-osc", "--osd-level=0",
         "--no-border", "--geometry=" + geometry, "--title=tolvaro-test-player", "--force-window=immediate",
         "--pause", "--keep-open=yes", "--sid=1", "--input-ipc-server=" + _socket_path, video},
        env, work_dir, _log);
    const auto give_up = std::chrono::steady_clock::now() + START_TIMEOUT;
    // The socket appears some time after the process starts, so connecting is retried every 50 ms,
    // and given up early if mpv has already exited.
    while (_fd < 0 && std::chrono::steady_clock::now() < give_up && _process.running()) {
        _fd = connect_unix(_socket_path);
        if (_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The first frame on the screen, so that the band holds the footage from the start.
    const bool shown = wait_until(
        [&] {
            const auto reply = _fd >= 0 ? command({"get_property", "vo-configured"}) : std::nullopt;
            // A reply without "data", such as an error reply, counts as "not yet" and the wait
            // goes on.
            return reply && reply->value("data", false);
        },
        START_TIMEOUT);
    // With no picture in time the connection is dropped, so ok() turns false and command returns
    // nothing from then on.
    if (!shown && _fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

MpvPlayer::~MpvPlayer() {
    if (_fd >= 0) ::close(_fd);
}

// Sends one line of JSON and reads lines until the one with the same request_id. Calls must not
// overlap, as they share the socket, _next_id and _pending.
std::optional<nlohmann::json> MpvPlayer::command(const nlohmann::json& args) {
    if (_fd < 0) return std::nullopt;
    // A new id for each call means that a late answer to a command that timed out is skipped, not
    // taken for this one's.
    const int id = _next_id++;
    const std::string request = nlohmann::json{{"command", args}, {"request_id", id}}.dump() + "\n";
    // MSG_NOSIGNAL turns a closed socket into an error return; without it SIGPIPE would end the
    // whole test process. A partial send also counts as failure.
    if (::send(_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    const auto give_up = std::chrono::steady_clock::now() + COMMAND_TIMEOUT;
    while (true) {
        // Events come on the same socket between replies: lines without our id.
        for (auto newline = _pending.find('\n'); newline != std::string::npos; newline = _pending.find('\n')) {
            const std::string line = _pending.substr(0, newline);
            // The line is removed before it is looked at, so what follows the reply stays in
            // _pending for the next call.
            _pending.erase(0, newline + 1);
            const auto reply = nlohmann::json::parse(line, nullptr, false);
            if (reply.is_object() && reply.value("request_id", -1) == id) return reply;
        }
        // Worked out anew each round, so a steady stream of events can't stretch the wait beyond
        // COMMAND_TIMEOUT.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0 || _pending.size() > MAX_REPLY_BYTES) return std::nullopt;
        pollfd fd{_fd, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(_fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return std::nullopt;
        _pending.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<double> MpvPlayer::playback_time() {
    const auto reply = command({"get_property", "playback-time"});
    // No time to report is told apart from time 0, which would be a real position.
    if (!reply || !reply->contains("data") || !(*reply)["data"].is_number()) return std::nullopt;
    return (*reply)["data"].get<double>();
}

bool MpvPlayer::set_paused(bool paused) {
    const auto reply = command({"set_property", "pause", paused});
    return reply && reply->value("error", "") == "success";
}

void MediaClock::sample(MpvPlayer& player) {
    const auto before = wall_clock::now();
    const auto media = player.playback_time();
    const auto after = wall_clock::now();
    // A slow answer says little about when the time was read.
    if (!media || after - before > std::chrono::milliseconds(20)) return;
    // The read is placed midway between the two clock readings, which leaves an error of at most
    // half their distance, 10 ms. With readings at 1000 and 1010 ms and media time 0.5 s, the
    // offset is 1005 - 500 = 505 ms.
    _offsets.push_back((wall_ms(before) + wall_ms(after)) / 2 - *media * 1000.0);
}

// The median keeps a few odd samples from shifting the mapping. Without samples it is 0, which
// would place the media's start at the epoch, so check ready() first.
double MediaClock::_offset_ms() const { return median_of(_offsets); }

wall_clock::time_point MediaClock::wall_at(double media_s) const {
    const double ms = _offset_ms() + media_s * 1000.0;
    // Fractional milliseconds don't convert implicitly to the clock's whole-number ticks, hence
    // the cast. An offset of 505 ms and media time 2 s give 2505 ms.
    return wall_clock::time_point(std::chrono::duration_cast<wall_clock::duration>(
        std::chrono::duration<double, std::milli>(ms)));
}

double MediaClock::media_at(wall_clock::time_point wall) const { return (wall_ms(wall) - _offset_ms()) / 1000.0; }

std::string normalised_text(const std::string& text) {
    std::string plain = text;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"\xE2\x80\x98", "'"}, {"\xE2\x80\x99", "'"}, {"\xE2\x80\x9C", "\""}, {"\xE2\x80\x9D", "\""}}) {
        // The search resumes at the replaced spot; the plain quote put there can't match again, so
        // the loop ends.
        for (auto at = plain.find(from); at != std::string::npos; at = plain.find(from, at))
            plain.replace(at, from.size(), to);
    }
    std::string out;
    for (char ch : plain) {
        // isspace is undefined for negative values, which the bytes of non-ASCII letters can be in
        // a signed char.
        if (std::isspace(static_cast<unsigned char>(ch))) {
            // White space at the start is dropped because out is still empty; at most one space is
            // left at the end for the check below the loop.
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += ch;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

double text_similarity(const std::string& a, const std::string& b) {
    const std::string x = normalised_text(a), y = normalised_text(b);
    const std::size_t longer = std::max(x.size(), y.size());
    // Two empty texts count as equal, which also avoids dividing by zero. Otherwise one edit
    // against a longer text of 7 bytes gives 1 - 1/7, about 0.86.
    if (longer == 0) return 1.0;
    return 1.0 - static_cast<double>(bench::edit_distance(x, y)) / static_cast<double>(longer);
}

// Gives each reading to at most one cue, or to junk, then sums up per cue. The readings have to
// come in time order, since the first one met for a cue sets its latency and exactness.
VideoScore score_readings(const std::vector<Cue>& cues, const std::vector<Reading>& shown) {
    VideoScore score;
    score.cues.resize(cues.size());
    for (const Reading& reading : shown) {
        std::optional<std::size_t> best;
        double best_similarity = CUE_MATCH_SIMILARITY;
        for (std::size_t i = 0; i < cues.size(); ++i) {
            // Never before the cue (a little slack for the clock's mapping).
            if (reading.media_s < cues[i].start_s - 0.05 || reading.media_s > cues[i].end_s + CUE_LATE_S) continue;
            const double similarity = text_similarity(reading.text, cues[i].text);
            // Starting from the threshold with >= lets a similarity of exactly 0.6 match. Windows
            // of neighbouring cues overlap through CUE_LATE_S, and on a tie the later cue wins.
            if (similarity >= best_similarity) {
                best_similarity = similarity;
                best = i;
            }
        }
        if (!best) {
            score.junk.push_back(reading);
            continue;
        }
        CueOutcome& outcome = score.cues[*best];
        // Only the first reading fills these fields; later ones just raise the count. A cue
        // starting at 10.0 s and first read at 10.4 s gets 400 ms; the slack before the start
        // allows down to -50 ms.
        if (outcome.times_read++ == 0) {
            outcome.first_text = reading.text;
            outcome.exact = normalised_text(reading.text) == normalised_text(cues[*best].text);
            outcome.latency_ms = (reading.media_s - cues[*best].start_s) * 1000.0;
        }
    }
    std::vector<double> latencies;
    for (const CueOutcome& outcome : score.cues) {
        if (outcome.times_read == 0) continue;
        ++score.read;
        score.exact += outcome.exact ? 1 : 0;
        // A cue read three times counts as one read and two duplicates.
        score.duplicates += static_cast<std::size_t>(outcome.times_read - 1);
        latencies.push_back(*outcome.latency_ms);
    }
    // Left empty when no cue was read, because median_of would give 0 and look like a perfect
    // latency.
    if (!latencies.empty()) score.median_latency_ms = median_of(latencies);
    return score;
}

// Uses the same matching, so a reading that still resembles a cue within CUE_LATE_S of its end is
// not returned.
std::vector<Reading> gap_readings(const std::vector<Cue>& cues, const std::vector<Reading>& readings) {
    return score_readings(cues, readings).junk;
}

std::vector<TimedLine> timed_lines(const std::string& log, const std::string& mark) {
    std::vector<TimedLine> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(mark);
        if (at == std::string::npos) continue;
        std::tm tm{};
        int ms = 0;
        // The line must begin with a full time stamp; one that holds the mark but no stamp is left
        // out.
        if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d,%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &ms) != 7)
            continue;
        // std::tm counts years from 1900 and months from 0, so a scanned 2026 and 12 become 126
        // and 11.
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        // A negative value has mktime work out for itself whether summer time applied at that
        // local time.
        tm.tm_isdst = -1;
        out.push_back({wall_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms),
                       line.substr(at + mark.size())});
    }
    return out;
}

std::string describe(const std::vector<Cue>& cues, const VideoScore& score) {
    std::ostringstream out;
    char line[512];
    for (std::size_t i = 0; i < cues.size() && i < score.cues.size(); ++i) {
        const CueOutcome& c = score.cues[i];
        // The string temporaries behind c_str() live until this call ends, so they must stay
        // inside it. The text that was read is added only for a "near" cue; for an exact one it
        // would repeat the cue. A line longer than the buffer is cut.
        std::snprintf(line, sizeof(line), "  cue %2d %5.1f s  read %d  %-5s %7s  \"%s\"%s%s%s\n", cues[i].index,
                      cues[i].start_s, c.times_read, c.times_read ? (c.exact ? "exact" : "near") : "-",
                      c.latency_ms ? (std::to_string(static_cast<int>(std::lround(*c.latency_ms))) + " ms").c_str()
                                   : "",
                      cues[i].text.c_str(), c.times_read && !c.exact ? " as \"" : "",
                      c.times_read && !c.exact ? c.first_text.c_str() : "", c.times_read && !c.exact ? "\"" : "");
        out << line;
    }
    for (const Reading& junk : score.junk) {
        std::snprintf(line, sizeof(line), "  junk at %5.1f s: \"%s\"\n", junk.media_s, junk.text.c_str());
        out << line;
    }
    std::snprintf(line, sizeof(line), "  read %zu/%zu, exact %zu, duplicates %zu, junk %zu, median latency %s\n",
                  score.read, cues.size(), score.exact, score.duplicates, score.junk.size(),
                  score.median_latency_ms
                      ? (std::to_string(static_cast<int>(std::lround(*score.median_latency_ms))) + " ms").c_str()
                      : "-");
    out << line;
    return out.str();
}

// Takes a copy because it sorts, so the caller's order is kept. An even count averages the middle
// two: 1, 3, 8, 10 gives 5.5.
double median_of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace tolvaro::testing
