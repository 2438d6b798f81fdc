#pragma once

#include "watch/text_mask.hpp"

#include <opencv2/core.hpp>

#include <optional>

namespace tolvaro::watch {

// Where subtitle-like text stands in a band: its text mask, and at a coarse
// grid the share of each cell's pixels that are strokes.
struct BandSignature {
    static constexpr int CELL = 8;  // band pixels per cell side

    TextMask mask;
    cv::Mat cells;           // CV_32F, values 0..1
    double text_pixels = 0;  // stroke cells of the mask

    // Too little text to be a subtitle: the band starts nothing.
    bool empty() const;
};

// The signature of an 8-bit BGR (or BGRA) band at its sampling scale; an
// empty image gives an empty one.
BandSignature band_signature(const cv::Mat& band);
// The signature of a mask already made (what two samples have in common).
BandSignature band_signature(TextMask mask);

// How different two signatures are: 0 for the same text layout, 1 for nothing
// in common (the L1 distance of the cells over the larger of the two totals).
double signature_distance(const BandSignature& a, const BandSignature& b);

// Decides, sample by sample, when a new subtitle stands still in the band.
// What stands still is what the text masks of two samples in a row have in
// common: footage moving behind the letters drops out of it, the letters do
// not. It stands when it is nearly all either sample shows next to it (two
// different lines, or a line fading in, share only part of their strokes),
// or when some of its pieces are, each on its own (footage that overlaps
// itself between the samples stands only in part, and is not read); it is
// new when the subtitle read last has gone or most of it lies elsewhere,
// which footage cannot fake by moving. A subtitle is thus reported on the
// second sample that shows it.
class ChangeDetector {
public:
    // Above this distance two signatures show different text (their layout
    // at a glance; what stands is judged by the strokes themselves).
    static constexpr double CHANGE_THRESHOLD = 0.3;
    // The share of each sample's strokes next to the standing ones that the
    // two must have in common for the text to stand: a standing line keeps
    // all of its own, less what footage touching its letters adds; a changed
    // line keeps bits of strokes that happen to overlap, a slow pan of
    // footage a thinner copy of its details.
    static constexpr double AGREEMENT = 0.8;
    // The subtitle read is still there while a sample keeps this share of
    // its strokes; what stands is another one when more than this share of
    // it lies away from them (a line added below, say).
    static constexpr double READ_KEPT = 0.7;
    static constexpr double NEW_ELSEWHERE = 0.4;
    // A piece of the standing strokes (8-connected: a letter, or a bit of
    // footage that moved little) is part of the subtitle when it keeps this
    // share of what either sample shows next to it; bits of footage that
    // overlap themselves between two samples keep less, and are not what was
    // read.
    static constexpr double PIECE_AGREEMENT = 0.8;
    // Samples in a row with nothing standing that make a gap: a blink between
    // two samples leaves two, a subtitle gone and back at least three.
    static constexpr int GAP_SAMPLES = 3;

    // True when `sample` shows a new, steady, non-empty subtitle. Until
    // `accept` is called the same band keeps being reported, so a report that
    // could not be acted on comes again.
    bool observe(const BandSignature& sample);
    // The band last reported is the one read.
    void accept();
    // The strokes that stood still when the band was last read (empty
    // after a gap): what of the band is the subtitle.
    TextMask read_strokes() const { return _read ? _read->mask : TextMask{}; }
    // Something subtitle-like showed that does not stand yet: the sample that
    // confirms it is worth taking early.
    bool changing() const { return _changing; }
    // What the last sample showed, in stroke cells: what stood, what either
    // sample showed next to it, what of it was in agreeing pieces.
    struct Observation {
        int standing = 0, shown = 0, kept = 0;
        bool stands = false;
    };
    const Observation& last_observation() const { return _seen; }
    // Forget the samples but not what was read: after a pause the next two
    // samples decide afresh.
    void restart();
    // Forget everything (another region): the band's text is new.
    void reset();

private:
    std::optional<BandSignature> _previous;
    std::optional<BandSignature> _read;  // what stood when last read; nothing after a gap
    std::optional<BandSignature> _reported;
    int _empty_run = 0;
    bool _changing = false;
    Observation _seen;
};

}  // namespace tolvaro::watch
