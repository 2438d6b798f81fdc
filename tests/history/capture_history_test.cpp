/*
 * Checks the list of past capture results and the set of known words kept beside it. Results built
 * by one helper go in through add() with a time passed as text, and come back by index, through
 * entries() or as a replayed result. Sentence comparison is tried both against the newest entry
 * and on plain string pairs. Every test builds the history it needs, so none depends on another's
 * entries.
 */
#include "history/capture_history.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvaro::history {
namespace {

// The translation is derived from the sentence, so an entry that mixed up two results would show.
// The word list is the same for every sentence, which lets a test compare it against
// result("x").words.
CaptureResult result(const std::string& sentence) {
    CaptureResult r;
    r.sentence = sentence;
    r.translation = "tr:" + sentence;
    r.translation_failure = TranslationFailure::none;
    r.detected_lang = "en";
    r.words = {WordEntry{"Night", WordDetails{"night", "gece", "noun", "", "", ""}}};
    r.language = "İngilizce";
    return r;
}

std::vector<std::string> sentences(const CaptureHistory& h) {
    std::vector<std::string> out;
    for (const HistoryEntry& e : h.entries()) out.push_back(e.sentence);
    return out;
}

TEST(CaptureHistory, KeepsTheNewestThirtyNewestFirst) {
    CaptureHistory h;
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.latest_sentence(), "");
    // One more than the limit, so exactly one entry must go. The minute is 10 + i: the first entry
    // gets 10:11, the 31st 10:41.
    for (int i = 1; i <= 31; ++i) h.add(result("sentence " + std::to_string(i)), "10:" + std::to_string(10 + i));
    ASSERT_EQ(h.size(), HISTORY_LIMIT);
    EXPECT_EQ(h[0].sentence, "sentence 31");
    EXPECT_EQ(h[0].time, "10:41");
    EXPECT_EQ(h[29].sentence, "sentence 2");  // the first fell off
    EXPECT_EQ(h.latest_sentence(), "sentence 31");
    // The entry keeps what the panel shows again: text, translation, words, language.
    EXPECT_EQ(h[0], (HistoryEntry{"sentence 31", "tr:sentence 31", result("x").words, "İngilizce", "10:41"}));
}

TEST(CaptureHistory, KeepsRepeatsAndTellsWhenOneRepeatsTheLatest) {
    CaptureHistory h;
    // latest_sentence() is "" on an empty history and same_sentence() takes blank texts as equal,
    // so comparing those two alone would report a repeat here.
    EXPECT_FALSE(h.repeats_latest(""));  // nothing shown yet: nothing to repeat
    h.add(result("Where were you?"), "09:00");
    h.add(result("Where were you?"), "09:01");  // a hot-key capture of the same line
    // add() does not drop duplicates; a caller that wants none has to ask repeats_latest() before
    // adding.
    EXPECT_EQ(sentences(h), (std::vector<std::string>{"Where were you?", "Where were you?"}));

    struct Case {
        std::string reading;
        bool repeats;
    };
    const Case cases[] = {
        {"where  were\tyou?", true},
        {"  WHERE were you?\n", true},
        {"Where were you", false},  // punctuation counts
        {"Where are you?", false},
    };
    for (const Case& c : cases) EXPECT_EQ(h.repeats_latest(c.reading), c.repeats) << c.reading;
    // Only the newest entry counts.
    h.add(result("Last night."), "09:02");
    // This sentence is still in the list, twice, but no longer at its head.
    EXPECT_FALSE(h.repeats_latest("Where were you?"));
    EXPECT_TRUE(h.repeats_latest("last night."));
}

TEST(CaptureHistory, WatchReadingsCompareAfterWhiteSpaceAndCase) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"Where were you?", "where  were\tyou?", true},
        {"  Where were you?\n", "Where were you?", true},
        {"Where were you?\nLast night.", "Where were you? Last night.", true},  // two lines read as one
        {"İSTANBUL", "i̇stanbul", true},                                          // Unicode, not ASCII, lower case
        {"Where were you?", "Where were you", false},                           // punctuation counts
        {"Where were you?", "Where are you?", false},
        {"", " \n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_sentence(c.a, c.b), c.same) << c.a << " | " << c.b;
    // The no-break space counts as white space too, the double space shrinks to one and the ends
    // are trimmed.
    EXPECT_EQ(normalized_sentence(" Open\u00a0the  DOOR "), "open the door");
}

TEST(CaptureHistory, ReplayGivesTheResultBackWithoutItsFailureKind) {
    CaptureResult untranslated = result("Open the door");
    untranslated.translation.clear();
    untranslated.translation_failure = TranslationFailure::busy;
    CaptureHistory h;
    h.add(untranslated, "11:30");
    // The entry went in with "busy" and "en"; the replay carries neither, so an empty translation
    // comes back with no reason attached.
    const CaptureResult replayed = CaptureHistory::replay(h[0]);
    EXPECT_EQ(replayed.sentence, "Open the door");
    EXPECT_EQ(replayed.translation, "");
    EXPECT_EQ(replayed.translation_failure, TranslationFailure::none);
    EXPECT_EQ(replayed.detected_lang, std::nullopt);
    EXPECT_EQ(replayed.words, untranslated.words);
    EXPECT_EQ(replayed.language, "İngilizce");
    EXPECT_EQ(h.size(), 1u);  // a replay adds nothing
}

TEST(CaptureHistory, ASavedWordStaysKnownUntilTheNextResultBringsItsOwnSet) {
    CaptureHistory h;
    EXPECT_FALSE(h.is_known("night"));
    h.set_known_words({"night"});
    EXPECT_TRUE(h.is_known("night"));
    EXPECT_TRUE(h.is_known("Night"));  // cards ask with the word as cleaned or not
    EXPECT_FALSE(h.is_known("young"));

    h.mark_saved("Young");
    h.mark_saved("İstanbul");  // Unicode lower case, not ASCII
    EXPECT_TRUE(h.is_known("young"));
    EXPECT_TRUE(h.is_known("i̇stanbul"));
    // Saved words are stored in lower case, so the set holds "young" although "Young" was marked.
    EXPECT_EQ(h.known_words(), (std::set<std::string>{"i̇stanbul", "night", "young"}));

    // The next result's set comes from the dictionary and replaces this one.
    h.set_known_words({"door"});
    // The new set replaces the old one instead of merging, so words added by mark_saved() go as
    // well.
    EXPECT_FALSE(h.is_known("young"));
    EXPECT_TRUE(h.is_known("door"));
}

}  // namespace
}  // namespace tolvaro::history
