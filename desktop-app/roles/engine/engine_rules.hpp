#pragma once

#include "common/types.hpp"
#include "ocr/language_packs.hpp"
#include "history/capture_history.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

// The engine's decisions that are worth a test of their own, free of Qt: the
// controller only calls them.
namespace tolvaro::engine_rules {

// The `ocr_languages` setting split at every "+", empty pieces kept.
std::vector<std::string> split_languages(const std::string& ocr_languages);

// More than one non-empty piece: the capture asks for source-language detection.
bool is_several_languages(const std::string& ocr_languages);

// The Turkish name of a capture's source language: the detected code's name
// when several languages are configured, else the first configured piece's
// name; "" when the code is null or has no name.
std::string source_language_name(const std::string& ocr_languages, const std::optional<std::string>& detected_lang);

// The status line of a finished save.
std::string save_status_line(const std::string& word, const SaveResult& result);
std::string saving_status_line(const std::string& word);
// The word is in the dictionary after the save: it landed, or it was there
// already (a retry of a save that timed out but landed meets a 409).
bool save_counts_as_saved(SaveOutcome outcome);
// Why a save failed, as the card says it under its retry button; "" for one
// that counts as saved.
std::string save_failure_reason(const SaveResult& result);

// The status line of a capture whose sentence came back without a translation.
std::string translation_failed_line(TranslationFailure failure);

// Whether two rectangles share a pixel.
bool overlaps(const CaptureRegion& a, const CaptureRegion& b);
// Where `window` goes so that it leaves `region` free: beside it on one side,
// inside `screen` on that axis, the shortest move of the four; nothing when
// no side has room.
std::optional<CaptureRegion> place_outside(const CaptureRegion& window, const CaptureRegion& region,
                                           const CaptureRegion& screen);

// The status lines of the language-pack installation: one per installed
// pack as it arrives, then one for the whole attempt, failures counted
// rather than listed (a single failure keeps its reason). Nothing when a
// start had nothing to do; `user_asked` always gets an answer.
std::string lang_pack_installed_line(const std::string& lang_code);
std::optional<std::string> lang_pack_summary_line(const ocr::InstallResults& results, bool user_asked);

// Watch mode's comparison lives with the history it compares against.
using history::normalized_sentence;
using history::same_sentence;

// The start-up balloon's text, naming the tray icon as it is drawn: the
// logo's speech bubble, or the drawn "T" when the logo could not be read.
std::string start_balloon_text(bool icon_shows_logo);

// The `auto_capture` setting: on only when it is the JSON value true.
bool auto_capture_enabled(const nlohmann::json& setting);

}  // namespace tolvaro::engine_rules
