/*
 * Turns settings, outcomes and rectangles into the answers the controller shows or acts on: a
 * language name, a Turkish status line, a free place for a window. The functions here keep no
 * state between calls and touch no widget, so the caller passes in what they need and applies the
 * answer itself. Language settings go through split_languages first, and outcomes go through
 * switches whose leftover cases share the text after the switch. Window placement rests on
 * overlaps, which decides whether a move is needed and then checks each place tried.
 */
#include "roles/engine/engine_rules.hpp"

#include "common/languages.hpp"
#include "vocabulary/unicode_text.hpp"

#include <algorithm>
#include <cstdlib>

namespace tolvaro::engine_rules {

// Cuts from one "+" to the next, so "eng+tur" gives "eng" and "tur", and "eng+" gives "eng" and
// "". An empty setting still gives one empty piece: the result has at least one element, and
// source_language_name relies on that when it calls front().
std::vector<std::string> split_languages(const std::string& ocr_languages) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t plus = ocr_languages.find('+', start);
        // Without a further "+", plus is npos and plus - start is a huge count; substr cuts it to
        // what is left, which makes the last piece.
        pieces.push_back(ocr_languages.substr(start, plus - start));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return pieces;
}

// Empty pieces do not count: "eng+" is one language although it splits in two, while "eng++tur" is
// several.
bool is_several_languages(const std::string& ocr_languages) {
    auto pieces = split_languages(ocr_languages);
    return std::count_if(pieces.begin(), pieces.end(), [](const std::string& p) { return !p.empty(); }) > 1;
}

// With one language configured the detected code is ignored, even when there is one; the setting
// alone names the language.
std::string source_language_name(const std::string& ocr_languages, const std::optional<std::string>& detected_lang) {
    if (is_several_languages(ocr_languages)) {
        if (!detected_lang) return "";
        return languages::name_of_detected_code(*detected_lang).value_or("");
    }
    return languages::name_of_ocr_code(split_languages(ocr_languages).front()).value_or("");
}

namespace {

// The backend's own answer, in the words the user has seen for it so far.
std::string server_error_text(long status) { return "Sunucu hatası (" + std::to_string(status) + ")"; }

}  // namespace

// server_error leaves the switch for the last line, the only one that uses result.status: a status
// of 503 ends in "Sunucu hatası (503)". The daily limit's line leaves the word out, since it
// concerns the whole day and not this word.
std::string save_status_line(const std::string& word, const SaveResult& result) {
    const std::string quoted = "'" + word + "'";
    switch (result.outcome) {
        case SaveOutcome::saved: return quoted + " sözlüğe eklendi!";
        case SaveOutcome::duplicate: return quoted + " zaten sözlüğünüzde mevcut.";
        case SaveOutcome::no_session: return quoted + " kaydedilemedi - önce web panelinde giriş yapmalısın.";
        case SaveOutcome::no_server:
            return quoted + " kaydedilemedi - Tolvaro sunucusu yanıt vermiyor; tepsiden Sözlüğü Aç ile başlatıp yeniden dene.";
        case SaveOutcome::connection_error: return quoted + " kaydedilemedi - internet bağlantını kontrol et.";
        case SaveOutcome::daily_limit: return "Günlük yakalama limitine ulaştın - yarın devam edebilirsin.";
        case SaveOutcome::session_expired:
            return quoted + " kaydedilemedi - oturumunun süresi doldu, web panelinde yeniden giriş yap.";
        case SaveOutcome::timeout: return quoted + " kaydedilemedi - sunucu zamanında yanıt vermedi, yeniden dene.";
        case SaveOutcome::busy:
            return quoted + " şimdi kaydedilemedi - sırada çok fazla kayıt var, biraz sonra yeniden dene.";
        case SaveOutcome::server_error: break;
    }
    return quoted + " kaydedilemedi: " + server_error_text(result.status);
}

std::string saving_status_line(const std::string& word) { return "'" + word + "' kaydediliyor…"; }

bool save_counts_as_saved(SaveOutcome outcome) {
    return outcome == SaveOutcome::saved || outcome == SaveOutcome::duplicate;
}

// The empty answer must stay tied to the same two outcomes that save_counts_as_saved accepts: the
// controller asks for a reason only when that function says no.
std::string save_failure_reason(const SaveResult& result) {
    switch (result.outcome) {
        case SaveOutcome::saved:
        case SaveOutcome::duplicate: return "";
        case SaveOutcome::no_session: return "Önce web panelinde giriş yapmalısın.";
        case SaveOutcome::no_server: return "Tolvaro sunucusu yanıt vermiyor.";
        case SaveOutcome::session_expired: return "Oturumunun süresi doldu, yeniden giriş yap.";
        case SaveOutcome::connection_error: return "Bağlantı kurulamadı.";
        case SaveOutcome::timeout: return "Sunucu zamanında yanıt vermedi.";
        case SaveOutcome::daily_limit: return "Günlük limite ulaştın.";
        case SaveOutcome::busy: return "Sırada çok fazla kayıt var.";
        case SaveOutcome::server_error: break;
    }
    return "Kaydedilemedi: " + server_error_text(result.status);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a failure is added. Until it gets a case, such a value would give the empty line, as none
// does.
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

// Right and bottom edges are exclusive: a rectangle at left 0 with width 10 and another at left 10
// touch without overlapping. The sums are made in long long, because left + width could overflow
// an int. A rectangle that is not valid overlaps nothing.
bool overlaps(const CaptureRegion& a, const CaptureRegion& b) {
    if (!a.is_valid() || !b.is_valid()) return false;
    const long long a_right = 0LL + a.left + a.width, a_bottom = 0LL + a.top + a.height;
    const long long b_right = 0LL + b.left + b.width, b_bottom = 0LL + b.top + b.height;
    return a.left < b_right && b.left < a_right && a.top < b_bottom && b.top < a_bottom;
}

// On a 1920x1080 screen at 0,0, take a region at left 400, top 900, 1100x120, and a window at left
// 500, top 800, 300x200. Left of the region means left 92, a move of 408; right means 1508, a move
// of 1008; above means top 692, a move of 108; below would end at 1228, past the screen. Above
// wins. A window that does not overlap comes back unchanged, even if it is partly off the screen.
std::optional<CaptureRegion> place_outside(const CaptureRegion& window, const CaptureRegion& region,
                                           const CaptureRegion& screen) {
    if (!overlaps(window, region)) return window;
    constexpr int GAP = 8;
    const long long screen_right = 0LL + screen.left + screen.width;
    const long long screen_bottom = 0LL + screen.top + screen.height;
    // The other axis stays where it was, pulled onto the screen where it can be.
    auto clamp = [](long long value, long long low, long long high) { return std::max(low, std::min(value, high)); };
    // For a window larger than the screen the upper bound falls below the lower one. The lambda
    // then gives the lower bound, pinning the window to the left or top edge, where std::clamp
    // would be undefined.
    const long long kept_left = clamp(window.left, screen.left, screen_right - window.width);
    const long long kept_top = clamp(window.top, screen.top, screen_bottom - window.height);
    // The order matters twice: the first two entries move sideways and the last two up or down,
    // which the index test in the loop relies on, and an earlier entry wins a tie.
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
        // Only the axis that moves is tested. The other was clamped above and may still overhang
        // when the window is larger than the screen.
        const bool fits = horizontal ? left >= screen.left && left + window.width <= screen_right
                                     : top >= screen.top && top + window.height <= screen_bottom;
        if (!fits) continue;
        const CaptureRegion moved{.top = static_cast<int>(top), .left = static_cast<int>(left), .width = window.width,
                                  .height = window.height};
        if (overlaps(moved, region)) continue;
        const long long distance = std::abs(left - window.left) + std::abs(top - window.top);
        // Strictly less, so of two equal moves the first in the table stays.
        if (!best || distance < best_distance) {
            best = moved;
            best_distance = distance;
        }
    }
    return best;
}

namespace {

// A code without a known name is shown as it is, so the line still says which pack is meant.
std::string language_name(const std::string& lang_code) {
    return languages::name_of_ocr_code(lang_code).value_or(lang_code);
}

// none and network share the text after the switch, which is also the answer for a value without a
// case.
std::string pack_failure_reason(ocr::PackFailure failure) {
    switch (failure) {
        case ocr::PackFailure::server: return "sunucu paketi vermedi";
        case ocr::PackFailure::incomplete: return "indirme yarım kaldı";
        case ocr::PackFailure::too_large: return "paket beklenenden büyük";
        case ocr::PackFailure::disk: return "diske yazılamadı";
        case ocr::PackFailure::invalid_code: return "geçersiz dil kodu";
        case ocr::PackFailure::none:
        case ocr::PackFailure::network: break;
    }
    return "internet bağlantını kontrol et";
}

}  // namespace

std::string lang_pack_installed_line(const std::string& lang_code) {
    return "Dil paketi kuruldu: " + language_name(lang_code);
}

// Two packs installed and one failed on disk give the installed count followed by the failed
// pack's name and reason in one line. With two or more failures only their number is said. The
// pointers in failed refer into results and last no longer than this call.
std::optional<std::string> lang_pack_summary_line(const ocr::InstallResults& results, bool user_asked) {
    int installed = 0;
    std::vector<const ocr::PackResult*> failed;
    for (const auto& result : results) {
        if (result.ok) ++installed;
        else failed.push_back(&result);
    }
    const std::string installed_part = std::to_string(installed) + " yeni dil paketi kuruldu.";
    if (failed.empty()) {
        if (installed > 0) return installed_part + " Hazırsın!";
        if (user_asked) return "Eksik dil paketi yok.";
        return std::nullopt;
    }
    const std::string failed_part =
        failed.size() == 1
            ? "Dil paketi indirilemedi: " + language_name(failed[0]->code) + " (" +
                  pack_failure_reason(failed[0]->failure) + ")"
            : std::to_string(failed.size()) + " dil paketi indirilemedi; bağlantı gelince yeniden denenecek";
    return installed > 0 ? installed_part + " " + failed_part : failed_part;
}

std::string start_balloon_text(bool icon_shows_logo) {
    return std::string("Ekran okuyucu başlatıldı. Panel açık değilse sistem tepsisinde, ") +
           (icon_shows_logo ? "lacivert kare üzerindeki konuşma balonu simgesine tıklayın."
                            : "lacivert kare üzerindeki altın çerçeveli T simgesine tıklayın.");
}

// The type is checked first because get<bool>() throws on a value of another type. A missing key
// read as null, the number 1 and the string "true" all mean off.
bool auto_capture_enabled(const nlohmann::json& setting) { return setting.is_boolean() && setting.get<bool>(); }

}  // namespace tolvaro::engine_rules
