#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tolvaro::ocr {

struct PpOcrSettings {
    std::string det_model_path, rec_model_path, keys_path;
    // The SHORTER side of a larger image is scaled down to this, each side rounded to a multiple of 32.
    int limit_side_len = 160;
    int max_side_len = 8192;          // bound on the longer side for extremely thin regions
    // Subtitles are never rotated, so no direction classifier is run.
    bool use_angle_cls = false;
    // 0: half the cores this process may use (rounded up), at most 4.
    int intra_op_threads = 0;
    // Rewrite the models' element-wise chains into fewer operations at load
    // (see ppocr::fuse_elementwise_chains); off only to measure what it gains.
    bool fuse_graph = true;

    // The detector reads each pixel's brightest channel, not the colours: a
    // lone narrow word at a line's start ("I") among strong background
    // colours scored nothing there, so its box began at the next word and the
    // word was never read. Light fill against a dark outline, what marks a
    // subtitle, is kept, white and yellow alike.
    bool det_brightness = true;

    // DB detector post-processing.
    float det_db_thresh = 0.3f;        // probability above which a pixel is text
    float det_db_box_thresh = 0.6f;    // mean probability a box needs to be kept
    float det_db_unclip_ratio = 1.5f;  // how far a shrunk text region is grown back
    int det_db_max_candidates = 1000;
    float det_db_min_size = 3.0f;      // shorter box side, in detector pixels

    // CTC recogniser.
    int rec_image_height = 48;
    // Each line's crop is lengthened by rec_crop_margin of its height at both
    // ends (a final full stop sits on the box's edge) and grown by
    // rec_crop_vmargin above and below: the recogniser reads text filling two
    // thirds of its input as well as a tight crop, and the line is then a
    // third narrower, so a third faster to read.
    float rec_crop_margin = 0.25f;
    float rec_crop_vmargin = 0.25f;
    int rec_batch_size = 6;
    float rec_drop_score = 0.5f;       // lines with a lower mean score are dropped
    // Space recovery of the CTC decoder (see ppocr::CtcParams).
    float rec_space_prob = 0.02f;
    float rec_separator_space_prob = 0.05f;

    // intra_op_threads, or the default for this machine when it is 0.
    int effective_threads() const;

    // <app_root>/models/ppocr/{ch_PP-OCRv4_det_infer.onnx, ch_PP-OCRv4_rec_infer.onnx, ppocr_keys_v1.txt}
    static PpOcrSettings from_app_root(const std::string& app_root);
};

struct TextLine {
    std::array<cv::Point2f, 4> box;  // clockwise from top-left, in input pixels
    std::string text;
    float score = 0;
};

struct PpOcrResult {
    std::vector<TextLine> lines;
    double detect_ms = 0, recognize_ms = 0;
    std::string error;  // empty unless the run failed (already logged)

    // The lines in reading order, joined by one space.
    std::string joined_text() const;
};

// The environment variable with which ONNX Runtime starts without usage events.
inline constexpr const char* RUNTIME_TELEMETRY_SWITCH = "ORT_DISABLE_TELEMETRY";

// Keeps the bundled ONNX Runtime's usage events off for this process (a
// device id under the home folder, uploads to its maker). The first engine
// does this itself; a program with threads calls it first, at its start,
// since it sets an environment variable.
void keep_runtime_telemetry_off();

class PpOcrEngine {
public:
    // Sessions are created here, once. nullptr (with *error set and logged) on any failure,
    // e.g. missing model, class count that does not match the character list + blank (+ space).
    static std::unique_ptr<PpOcrEngine> create(const PpOcrSettings& settings, std::string* error = nullptr);
    ~PpOcrEngine();
    PpOcrEngine(const PpOcrEngine&) = delete;
    PpOcrEngine& operator=(const PpOcrEngine&) = delete;

    // 8-bit RGB image (H x W x 3). Lines in reading order (top to bottom, then left to right). Thread-safe.
    PpOcrResult run(const cv::Mat& rgb) const;

    const PpOcrSettings& settings() const { return _settings; }
    // Milliseconds taken to create both sessions.
    double load_ms() const { return _load_ms; }

private:
    struct Impl;
    explicit PpOcrEngine(PpOcrSettings settings);
    PpOcrResult _run(const cv::Mat& rgb) const;

    PpOcrSettings _settings;
    std::unique_ptr<Impl> _impl;
    double _load_ms = 0;
};

}  // namespace tolvaro::ocr
