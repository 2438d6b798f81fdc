#include "roles/engine/engine_rules.hpp"

#include "ocr/ocr_engine.hpp"
#include "vocabulary/translator.hpp"
#include "vocabulary/unicode_text.hpp"

#include <algorithm>

namespace tolvaro::engine_rules {

std::vector<std::string> split_languages(const std::string& ocr_languages) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t plus = ocr_languages.find('+', start);
        pieces.push_back(ocr_languages.substr(start, plus - start));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return pieces;
}

bool is_several_languages(const std::string& ocr_languages) {
    auto pieces = split_languages(ocr_languages);
    return std::count_if(pieces.begin(), pieces.end(), [](const std::string& p) { return !p.empty(); }) > 1;
}

std::string source_language_name(const std::string& ocr_languages, const std::optional<std::string>& detected_lang) {
    if (is_several_languages(ocr_languages)) {
        if (!detected_lang) return "";
        auto it = DETECTED_LANG_NAMES.find(*detected_lang);
        return it == DETECTED_LANG_NAMES.end() ? "" : it->second;
    }
    auto it = ocr::LANGUAGE_NAMES.find(split_languages(ocr_languages).front());
    return it == ocr::LANGUAGE_NAMES.end() ? "" : it->second;
}

std::set<std::string> known_word_set(const std::vector<nlohmann::json>& rows) {
    std::set<std::string> known;
    for (const auto& row : rows) {
        const nlohmann::json* english = row.is_object() && row.contains("english") ? &row["english"] : nullptr;
        known.insert(english && english->is_string() ? unicode_text::to_lower(english->get<std::string>()) : "");
    }
    return known;
}

std::string save_status_line(const std::string& word, bool success, const std::string& error) {
    const std::string quoted = "'" + word + "'";
    if (success) return quoted + " sözlüğe eklendi!";
    if (error == "duplicate") return quoted + " zaten sözlüğünüzde mevcut.";
    if (error == "no_session") return quoted + " kaydedilemedi - önce web panelinde giriş yapmalısın.";
    if (error == "connection_error") return quoted + " kaydedilemedi - internet bağlantını kontrol et.";
    if (error == "daily_limit") return "Günlük yakalama limitine ulaştın - yarın devam edebilirsin.";
    return quoted + " kaydedilemedi: " + error;
}

std::string saving_status_line(const std::string& word) { return "'" + word + "' kaydediliyor..."; }

std::string lang_pack_progress_line(const std::string& lang_code, bool ok) {
    auto it = ocr::LANGUAGE_NAMES.find(lang_code);
    const std::string name = it == ocr::LANGUAGE_NAMES.end() ? lang_code : it->second;
    return ok ? "Dil paketi kuruldu: " + name : "Dil paketi indirilemedi: " + name + " (internet bağlantını kontrol et)";
}

std::optional<std::string> lang_pack_done_line(int installed_count) {
    if (installed_count <= 0) return std::nullopt;
    return std::to_string(installed_count) + " yeni dil paketi kuruldu. Hazırsın!";
}

std::string normalized_sentence(const std::string& sentence) {
    std::string joined;
    for (const std::string& piece : unicode_text::split_whitespace(sentence)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return unicode_text::to_lower(joined);
}

bool same_sentence(const std::string& a, const std::string& b) { return normalized_sentence(a) == normalized_sentence(b); }

bool auto_capture_enabled(const nlohmann::json& setting) { return setting.is_boolean() && setting.get<bool>(); }

}  // namespace tolvaro::engine_rules
