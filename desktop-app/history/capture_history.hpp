#pragma once

#include "common/types.hpp"

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace tolvaro::history {

// One remembered result of this run; nothing changes it once made.
struct HistoryEntry {
    std::string sentence;
    std::string translation;
    std::vector<WordEntry> words;
    std::string language;
    std::string time;  // "HH:MM", local time of the capture

    bool operator==(const HistoryEntry&) const = default;
};

// How many results a run keeps; older ones fall off the end.
inline constexpr std::size_t HISTORY_LIMIT = 30;

// A sentence as watch mode compares it: white-space runs as one space, no
// white space at the ends, lower case.
std::string normalized_sentence(const std::string& sentence);
// A watch reading that repeats the sentence shown last adds nothing.
bool same_sentence(const std::string& a, const std::string& b);

// The results of this run, newest first, and the dictionary words that the
// cards of a replayed result show as known.
class CaptureHistory {
public:
    // Every result is kept, a repeated sentence too: only watch mode skips
    // repeats, and it asks `repeats_latest` before it adds.
    void add(const CaptureResult& result, std::string time);

    const std::vector<HistoryEntry>& entries() const { return _entries; }
    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    // The `index`-th newest entry; `index` must be below size().
    const HistoryEntry& operator[](std::size_t index) const { return _entries[index]; }

    // The newest entry's sentence, "" while the history is empty.
    std::string latest_sentence() const;
    // Whether `sentence` is the newest entry's, compared as watch mode does.
    bool repeats_latest(const std::string& sentence) const;

    // The saved words (lower case) as of the result shown last.
    void set_known_words(std::set<std::string> words) { _known_words = std::move(words); }
    // A save that landed: the word counts as known from now on.
    void mark_saved(const std::string& word);
    bool is_known(const std::string& word) const;
    const std::set<std::string>& known_words() const { return _known_words; }

    // An entry as the result it came from, to be shown again; the failure
    // kind is not kept, so a missing translation replays as just missing.
    static CaptureResult replay(const HistoryEntry& entry);

private:
    std::vector<HistoryEntry> _entries;
    std::set<std::string> _known_words;
};

}  // namespace tolvaro::history
