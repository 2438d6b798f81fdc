/*
 * Keeps the results of a run newest first and tells whether a new reading repeats the latest one.
 * Sentences and looked-up words are lower-cased before they are compared, so letter case does not
 * count.
 */
#include "history/capture_history.hpp"

#include "vocabulary/unicode_text.hpp"

namespace tolvaro::history {

std::string normalized_sentence(const std::string& sentence) {
    std::string joined;
    // Pieces are joined by single spaces: "  Good   Morning " becomes "good morning".
    for (const std::string& piece : unicode_text::split_whitespace(sentence)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return unicode_text::to_lower(joined);
}

bool same_sentence(const std::string& a, const std::string& b) { return normalized_sentence(a) == normalized_sentence(b); }

void CaptureHistory::add(const CaptureResult& result, std::string time) {
    // The older entries move back by one, so an index or reference taken from entries() before
    // this call no longer names the same entry.
    _entries.insert(_entries.begin(),
                    HistoryEntry{result.sentence, result.translation, result.words, result.language, std::move(time)});
    // One entry comes per call: 30 grow to 31, and the oldest, at the back, is dropped.
    if (_entries.size() > HISTORY_LIMIT) _entries.resize(HISTORY_LIMIT);
}

std::string CaptureHistory::latest_sentence() const { return _entries.empty() ? std::string() : _entries.front().sentence; }

bool CaptureHistory::repeats_latest(const std::string& sentence) const {
    return !_entries.empty() && same_sentence(sentence, _entries.front().sentence);
}

void CaptureHistory::mark_saved(const std::string& word) { _known_words.insert(unicode_text::to_lower(word)); }

bool CaptureHistory::is_known(const std::string& word) const {
    return _known_words.contains(unicode_text::to_lower(word));
}

CaptureResult CaptureHistory::replay(const HistoryEntry& entry) {
    CaptureResult result;
    result.sentence = entry.sentence;
    result.translation = entry.translation;
    result.words = entry.words;
    result.language = entry.language;
    return result;
}

}  // namespace tolvaro::history
