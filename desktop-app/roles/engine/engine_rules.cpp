#include "roles/engine/engine_rules.hpp"

#include "ocr/ocr_engine.hpp"
#include "vocabulary/translator.hpp"
#include "vocabulary/unicode_text.hpp"

#include <algorithm>
#include <cstdlib>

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
    if (error == "session_expired")
        return quoted + " kaydedilemedi - oturumunun süresi doldu, web panelinde yeniden giriş yap.";
    if (error == "timeout") return quoted + " kaydedilemedi - sunucu zamanında yanıt vermedi, yeniden dene.";
    if (error == "busy") return quoted + " şimdi kaydedilemedi - sırada çok fazla kayıt var, biraz sonra yeniden dene.";
    return quoted + " kaydedilemedi: " + error;
}

std::string saving_status_line(const std::string& word) { return "'" + word + "' kaydediliyor..."; }

bool save_counts_as_saved(bool success, const std::string& error) { return success || error == "duplicate"; }

std::string save_failure_reason(const std::string& error) {
    if (error == "no_session") return "Önce web panelinde giriş yapmalısın.";
    if (error == "session_expired") return "Oturumunun süresi doldu, yeniden giriş yap.";
    if (error == "connection_error") return "Bağlantı kurulamadı.";
    if (error == "timeout") return "Sunucu zamanında yanıt vermedi.";
    if (error == "daily_limit") return "Günlük limite ulaştın.";
    if (error == "busy") return "Sırada çok fazla kayıt var.";
    return "Kaydedilemedi: " + error;
}

std::string translation_failed_line(TranslationFailure failure) {
    const std::string lead = "Alt yazı okundu, ama çevirisi alınamadı: ";
    switch (failure) {
        case TranslationFailure::none:
            break;
        case TranslationFailure::no_connection:
            return lead + "çeviri hizmetine ulaşılamadı, internet bağlantını kontrol et.";
        case TranslationFailure::busy:
            return lead + "çeviri hizmeti şu an yoğun ya da yanıt vermiyor, biraz sonra yeniden dene.";
        case TranslationFailure::refused:
            return lead + "çeviri hizmeti isteği geri çevirdi.";
        case TranslationFailure::unusable:
            return lead + "çeviri hizmetinin yanıtı kullanılamadı.";
    }
    return "";
}

bool overlaps(const CaptureRegion& a, const CaptureRegion& b) {
    if (!a.is_valid() || !b.is_valid()) return false;
    const long long a_right = 0LL + a.left + a.width, a_bottom = 0LL + a.top + a.height;
    const long long b_right = 0LL + b.left + b.width, b_bottom = 0LL + b.top + b.height;
    return a.left < b_right && b.left < a_right && a.top < b_bottom && b.top < a_bottom;
}

std::optional<CaptureRegion> place_outside(const CaptureRegion& window, const CaptureRegion& region,
                                           const CaptureRegion& screen) {
    if (!overlaps(window, region)) return window;
    constexpr int GAP = 8;
    const long long screen_right = 0LL + screen.left + screen.width;
    const long long screen_bottom = 0LL + screen.top + screen.height;
    // The other axis stays where it was, pulled onto the screen where it can be.
    auto clamp = [](long long value, long long low, long long high) { return std::max(low, std::min(value, high)); };
    const long long kept_left = clamp(window.left, screen.left, screen_right - window.width);
    const long long kept_top = clamp(window.top, screen.top, screen_bottom - window.height);
    const long long candidates[4][2] = {
        {0LL + region.left - GAP - window.width, kept_top},   // left of it
        {0LL + region.left + region.width + GAP, kept_top},   // right of it
        {kept_left, 0LL + region.top - GAP - window.height},  // above it
        {kept_left, 0LL + region.top + region.height + GAP},  // below it
    };
    std::optional<CaptureRegion> best;
    long long best_distance = 0;
    for (int i = 0; i < 4; ++i) {
        const long long left = candidates[i][0], top = candidates[i][1];
        const bool horizontal = i < 2;
        const bool fits = horizontal ? left >= screen.left && left + window.width <= screen_right
                                     : top >= screen.top && top + window.height <= screen_bottom;
        if (!fits) continue;
        const CaptureRegion moved{.top = static_cast<int>(top), .left = static_cast<int>(left), .width = window.width,
                                  .height = window.height};
        if (overlaps(moved, region)) continue;
        const long long distance = std::abs(left - window.left) + std::abs(top - window.top);
        if (!best || distance < best_distance) {
            best = moved;
            best_distance = distance;
        }
    }
    return best;
}

std::string lang_pack_progress_line(const std::string& lang_code, bool ok) {
    auto it = ocr::LANGUAGE_NAMES.find(lang_code);
    const std::string name = it == ocr::LANGUAGE_NAMES.end() ? lang_code : it->second;
    return ok ? "Dil paketi kuruldu: " + name : "Dil paketi indirilemedi: " + name + " (internet bağlantını kontrol et)";
}

std::optional<std::string> lang_pack_done_line(int installed_count) {
    if (installed_count <= 0) return std::nullopt;
    return std::to_string(installed_count) + " yeni dil paketi kuruldu. Hazırsın!";
}

bool auto_capture_enabled(const nlohmann::json& setting) { return setting.is_boolean() && setting.get<bool>(); }

}  // namespace tolvaro::engine_rules
