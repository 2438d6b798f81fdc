#pragma once

#include <opencv2/core.hpp>

#include <optional>

namespace tolvaro::watch {

// Where subtitle-like text stands in a band, at a coarse grid: each cell holds
// the share of its pixels that are bright text strokes with dark on both sides
// (an outline or a box), which video content behind the text rarely has.
struct BandSignature {
    static constexpr int CELL = 8;  // pixels per cell side

    cv::Mat cells;         // CV_32F, values 0..1
    double text_pixels = 0;  // stroke pixels in the whole band

    // Too little text to be a subtitle: the band starts nothing.
    bool empty() const;
};

// The signature of an 8-bit BGR (or BGRA) band; an empty image gives an empty one.
BandSignature band_signature(const cv::Mat& band);

// How different two signatures are: 0 for the same text layout, 1 for nothing
// in common (the L1 distance of the cells over the larger of the two totals).
double signature_distance(const BandSignature& a, const BandSignature& b);

// Decides, sample by sample, when a new subtitle stands still in the band: the
// band changed since the last subtitle read and then looked the same in two
// samples in a row. A subtitle fading in is therefore reported once, complete.
class ChangeDetector {
public:
    // Above this distance two samples show different text.
    static constexpr double CHANGE_THRESHOLD = 0.3;

    // True when `sample` shows a new, steady, non-empty subtitle. Until
    // `accept` is called the same band keeps being reported, so a report that
    // could not be acted on (a capture still running) comes again.
    bool observe(const BandSignature& sample);
    // The band last reported is the one read.
    void accept();
    // The last sample differed from the one before: the band is changing and
    // the sample that confirms it is worth taking early.
    bool changing() const { return _changing; }
    // Forget the samples but not what was read: after a pause the next two
    // samples decide afresh.
    void restart();
    // Forget everything (another region): the band's text is new.
    void reset();

private:
    std::optional<BandSignature> _previous;
    std::optional<BandSignature> _read;  // the band as last read or settled empty
    std::optional<BandSignature> _reported;
    bool _changing = false;
};

}  // namespace tolvaro::watch
