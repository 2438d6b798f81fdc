#pragma once

#include "common/types.hpp"

#include <cstddef>
#include <string>

namespace tolvaro::vocabulary {

// Whole-exchange bound of one translation request. The web endpoint answers
// in well under a second; 8 s leaves room for a slow link while keeping a
// capture from hanging on a dead one.
inline constexpr double TRANSLATE_TIMEOUT_SECONDS = 8.0;
// A sentence's reply (translation and detection alike) is a few KiB.
inline constexpr std::size_t TRANSLATE_MAX_REPLY_BYTES = 2 * 1024 * 1024;

struct TranslationOutcome {
    bool ok = false;
    std::string text;   // the translation, when ok
    std::string error;  // why it failed, otherwise
    // What the user is told of a translation that is missing: set on every
    // failure, and on a success whose text is empty.
    TranslationFailure failure = TranslationFailure::none;
    // The reply itself, whatever its status: it also names the detected
    // source language (element 2), so a detection can be read from it.
    bool replied = false;
    std::string reply_body;
};

// A small client of Google Translate's public web endpoint
// ("/translate_a/single", client "gtx"). Stateless after construction, so one
// instance serves every worker thread.
class TranslationClient {
public:
    TranslationClient(std::string base_url, std::string source, std::string target,
                      double timeout_seconds = TRANSLATE_TIMEOUT_SECONDS);

    TranslationOutcome translate(const std::string& text) const;

    const std::string& target() const { return _target; }
    const std::string& source() const { return _source; }
    const std::string& base_url() const { return _base_url; }

private:
    std::string _base_url;
    std::string _source;
    std::string _target;
    double _timeout_seconds;
};

}  // namespace tolvaro::vocabulary
