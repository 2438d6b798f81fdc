/*
 * Supplies fixed capture results for the overlay demo and benchmarks, with no OCR or translation
 * run. One builder gives a realistic sentence with its word list, the other a result of chosen
 * length, and both return fresh values the caller may change.
 */
#pragma once

#include "common/types.hpp"

#include <QSet>
#include <QString>

#include <string>
#include <vector>

namespace tolvaro::overlay::demo {

// `original` is the word as it stands in the sentence, punctuation included ("here,"), while
// `word` is the bare form ("here").
inline WordEntry entry(const char* original, const char* word, const char* translation, const char* type) {
    WordEntry e;
    e.original = original;
    e.details.word = word;
    e.details.translation = translation;
    e.details.type = type;
    return e;
}

// A result as the engine would hand it over, with Turkish text throughout.
inline CaptureResult sample_result() {
    CaptureResult r;
    r.sentence = "I can't believe you're still here, the ship leaves tonight.";
    r.translation = "Hâlâ burada olduğuna inanamıyorum, gemi bu gece kalkıyor.";
    r.detected_lang = "en";
    r.language = "İngilizce";
    r.words = {entry("believe", "believe", "inanmak", "verb"), entry("still", "still", "hâlâ", "adverb"),
               entry("here,", "here", "burada", "adverb"), entry("ship", "ship", "gemi", "noun"),
               entry("leaves", "leaves", "ayrılır, kalkış yapar", "verb"),
               entry("tonight.", "tonight", "bu gece", "")};
    return r;
}

// These equal the `word` of two sample entries, not their `original`, which for one is "here,".
inline QSet<QString> sample_known_words() { return {"ship", "here"}; }

// `count` words cycling through a small vocabulary (benchmarks).
inline CaptureResult result_with_words(int count) {
    // Built once and then copied from, so repeated calls don't rebuild the entries.
    static const std::vector<WordEntry> vocabulary = {
        entry("Göz", "göz", "eye", "noun"), entry("şarkı", "şarkı", "song", "noun"),
        entry("quickly", "quickly", "hızlıca", "adverb"), entry("brown", "brown", "kahverengi", "adjective"),
        entry("jumps", "jumps", "zıplar", "verb"), entry("über", "über", "üzerinde", "preposition")};
    CaptureResult r;
    r.translation = "Çeviri metni: ığüşöçİ";
    r.language = "İngilizce";
    for (int i = 0; i < count; ++i) {
        // With six entries, i = 6 starts again at "Göz".
        r.words.push_back(vocabulary[i % vocabulary.size()]);
        // The sentence grows from the same words, so it holds each `original` in order, split by
        // single spaces. A count of 0 leaves both empty, while the translation stays the same for
        // any count.
        r.sentence += (i ? " " : "") + r.words.back().original;
    }
    return r;
}

}  // namespace tolvaro::overlay::demo
