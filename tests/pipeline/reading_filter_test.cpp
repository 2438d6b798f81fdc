// What counts as a line of text before it costs a translation, and when a
// watch reading repeats a line already shown: tables of real subtitle lines
// and of what footage reads as.
#include "pipeline/reading_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tolvaro::pipeline;

TEST(ReadingFilter, LinesOfTextPassAndFootageReadAsLettersDoesNot) {
    struct Case {
        std::string text;
        std::optional<double> confidence;
        bool text_like;
    };
    const Case cases[] = {
        {"Where were you last night?", std::nullopt, true},
        {"We have to leave before the storm, or nobody gets out of here.", std::nullopt, true},
        {"No.", std::nullopt, true},
        {"Hmm...", std::nullopt, true},
        {"OK", std::nullopt, true},
        {"It's 5 o'clock, not 6.", std::nullopt, true},
        // Numbers as subtitles write them.
        {"Call 911!", std::nullopt, true},
        {"Call 555 1234, or 555 9876.", std::nullopt, true},
        {"Room 101, at 5:30.", std::nullopt, true},
        {"It cost 10,000 dollars in 1999.", std::nullopt, true},
        {"- Well-known U.S. agents? - Yes!", std::nullopt, true},
        {"- Where are you going? - Home, I said ... now.", std::nullopt, true},
        {"\u00bfD\u00f3nde est\u00e1s?", std::nullopt, true},
        {"Ich wei\u00df es nicht.", std::nullopt, true},
        {"\u6211\u4eec\u8d70\u5427\u3002", std::nullopt, true},
        {"Where were you last night?", 0.93, true},
        {"Where were you last night?", 0.31, false},  // the recogniser doubts it
        // What moving shapes read as (the first from a real run over busy footage).
        {"@ o \u2014_ QO w \u201c @o%", std::nullopt, false},
        // The fallback's reading of a busy photo after the video's end.
        {"Y wt gg UVES, ae : se os ide , & 2 aq. _ 3 & \u2018 f a \u201che e a - Pe. f ae . e i be rd", std::nullopt,
         false},
        {"o", std::nullopt, false},
        {"ooo", std::nullopt, false},
        {"|||", std::nullopt, false},
        {"\u2014 _ \u2014", std::nullopt, false},
        {"@@ ## %% &", std::nullopt, false},
        {"a b c d e", std::nullopt, false},
        {"Q w o l", std::nullopt, false},
        {"x7#q$@z%", std::nullopt, false},
        // Digits alone, or with a letter or two, are what a clock in the footage reads as.
        {"O270007 00", std::nullopt, false},
        {"12 34 56 7", std::nullopt, false},
        {"3 a 8 0 4 b 1", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto reason = not_text_reason(c.text, c.confidence);
        EXPECT_EQ(!reason.has_value(), c.text_like) << reason.value_or("");
    }
}

TEST(ReadingFilter, OneCueReadTwiceAddsNothingAndALineSaidAgainIsNew) {
    const std::string said = "Where were you last night?";
    const std::vector<std::string> recent = {"Then go.", "I waited for hours at the station.", said, "Get in."};
    struct Case {
        const char* name;
        std::string reading;
        std::vector<std::string> shown;
        bool repeats;
    };
    const Case cases[] = {
        {"the newest line again", "Then go.", recent, true},
        {"the newest in other case and spacing", "THEN  go", recent, true},
        {"a variant of the newest", "Then g0.", {"Then go."}, true},
        {"a variant of the newest, two letters off", "Where were yu last nigh?", {said}, true},
        {"a variant of an older line", "I waited for hour at the statlon", recent, true},
        {"an older line exactly, others between: said again", said, recent, false},
        {"an older line with other punctuation: exact too", "where were you last night", recent, false},
        {"a new line", "Nobody knows.", recent, false},
        {"a close line beyond the last few", "Get in", {"a", "b", "c", "d", "Get in."}, false},
        {"nothing shown yet", said, {}, false},
        {"lines of one shape but other words", "I told them to stay here.", {"I told you to wait here."}, false},
        {"the closest distinct lines measured", "Keep your voice down, they are listening.",
         {"Keep your voice down, guards are sleeping."}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repeats_recent(c.reading, c.shown), c.repeats) << line_distance(c.reading, c.shown.empty() ? "" : c.shown[0]);
    }
}

TEST(ReadingFilter, LineDistanceIsNormalisedEditDistance) {
    EXPECT_DOUBLE_EQ(line_distance("Then go.", "then  GO"), 0.0);
    EXPECT_DOUBLE_EQ(line_distance("", ""), 0.0);
    EXPECT_DOUBLE_EQ(line_distance("abc", ""), 1.0);
    EXPECT_DOUBLE_EQ(line_distance("kitten", "sitting"), 3.0 / 7.0);
    // Code points, not bytes: one letter of two bytes is one edit.
    EXPECT_DOUBLE_EQ(line_distance("\u00e7ok", "cok"), 1.0 / 3.0);
}
