#include "ocr/ppocr/ppocr_engine.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include "common/logging.hpp"
#include "ocr/ppocr/graph_rewrite.hpp"
#include "ocr/ppocr/ppocr_postprocess.hpp"
#include "ocr/ppocr/process_cores.hpp"
#include "ocr/ppocr/process_variable.hpp"

namespace tolvaro::ocr {

namespace {

const logging::Logger LOG("ppocr_engine");

// ONNX Runtime wants one environment per process; it outlives every session.
// Its usage events (a device id under the home folder, uploads to its
// maker) are on by default and were never asked of the user: off before any
// session exists. Should that fail, the throw leaves PP-OCR unavailable.
Ort::Env& ort_env() {
    static Ort::Env env = [] {
        keep_runtime_telemetry_off();
        Ort::Env made(ORT_LOGGING_LEVEL_WARNING, "tolvaro-ppocr");
        made.DisableTelemetryEvents();
        return made;
    }();
    return env;
}

// Each session has its own intra-op pool whose threads spin for work only
// while one of its runs lasts. Without spinning, waking the threads for each
// of the models' few hundred small operations cost most of what they gained
// (four threads read a detector-and-recogniser pass in 107-139 ms against
// 181-194 on one; 73-82 spinning). A pool that spins on after its run (the
// environment's shared pool cannot be told to stop) ran on through the
// translation that follows each reading, and over the other session's run:
// in watch mode that took 8.5 % of a core against 5.7 %.
void set_session_threads(Ort::SessionOptions& options, int threads) {
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    options.AddConfigEntry("session.intra_op.allow_spinning", "1");
    options.AddConfigEntry("session.force_spinning_stop", "1");
}

constexpr int MAX_DEFAULT_THREADS = 4;
// Without the rewrite, from this many threads on the blocked-layout
// convolutions of the full optimisation level no longer pay for the layout
// conversions around each of the models' element-wise chains.
constexpr int EXTENDED_OPTIMISATION_THREADS = 4;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::vector<int64_t> input_shape(const Ort::Session& session) {
    return session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
}
std::vector<int64_t> output_shape(const Ort::Session& session) {
    return session.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// The model as ONNX Runtime gets it: rewritten when asked and possible.
std::string load_model(const std::string& path, bool fuse) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path);
    if (!fuse) return bytes;
    ppocr::RewriteCounts counts;
    auto fused = ppocr::fuse_elementwise_chains(bytes, &counts);
    if (!fused) {
        // ONNX Runtime gives the precise complaint.
        LOG.warning("PP-OCR model not rewritten, not a readable ONNX model: " + path);
        return bytes;
    }
    LOG.debug("PP-OCR model " + std::filesystem::path(path).filename().string() + ": " +
                   std::to_string(counts.total()) + " element-wise chains fused");
    return std::move(*fused);
}

}  // namespace

void keep_runtime_telemetry_off() {
    // The runtime's own switch: its environment reads it when it is made,
    // before DisableTelemetryEvents can be called, and only then leaves the
    // device id unwritten.
    if (!ppocr::set_process_variable(RUNTIME_TELEMETRY_SWITCH, "1"))
        LOG.warning(std::string("Could not set ") + RUNTIME_TELEMETRY_SWITCH);
}

PpOcrSettings PpOcrSettings::from_app_root(const std::string& app_root) {
    PpOcrSettings s;
    const std::string dir = app_root + "/models/ppocr/";
    s.det_model_path = dir + "ch_PP-OCRv4_det_infer.onnx";
    s.rec_model_path = dir + "ch_PP-OCRv4_rec_infer.onnx";
    s.keys_path = dir + "ppocr_keys_v1.txt";
    return s;
}

int PpOcrSettings::effective_threads() const {
    if (intra_op_threads > 0) return intra_op_threads;
    // Half the cores (rounded up) leaves the rest to the game or player being
    // read; past four threads a strip got no faster, and past eight about
    // twice as slow. Counted are the cores the process may use: from the
    // machine's count, a process held to three of fifteen cores got four
    // threads and read a strip hardly faster than on one (100 against 118 ms;
    // 63 on two).
    return std::clamp((ppocr::usable_cores() + 1) / 2, 1, MAX_DEFAULT_THREADS);
}

struct PpOcrEngine::Impl {
    Ort::Session det{nullptr};
    Ort::Session rec{nullptr};
    std::string det_input, det_output, rec_input, rec_output;
    std::vector<std::string> classes;
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

PpOcrEngine::PpOcrEngine(PpOcrSettings settings) : _settings(std::move(settings)), _impl(std::make_unique<Impl>()) {}
PpOcrEngine::~PpOcrEngine() = default;

std::unique_ptr<PpOcrEngine> PpOcrEngine::create(const PpOcrSettings& settings, std::string* error) {
    const auto fail = [&](const std::string& message) -> std::unique_ptr<PpOcrEngine> {
        LOG.error("PP-OCR engine not created: " + message);
        if (error) *error = message;
        return nullptr;
    };
    if (settings.use_angle_cls) return fail("the text direction classifier is not supported");
    if (settings.limit_side_len < 32) return fail("limit_side_len must be at least 32");
    if (settings.rec_image_height < 8) return fail("rec_image_height must be at least 8");
    for (const auto* path : {&settings.det_model_path, &settings.rec_model_path, &settings.keys_path}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(*path, ec)) return fail("model file not found: " + *path);
    }

    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<PpOcrEngine> engine(new PpOcrEngine(settings));
    Impl& impl = *engine->_impl;
    std::string keys_error;
    impl.classes = ppocr::load_classes(settings.keys_path, &keys_error);
    if (impl.classes.empty()) return fail(keys_error);

    try {
        Ort::SessionOptions options;
        const int threads = settings.effective_threads();
        Ort::Env& env = ort_env();
        set_session_threads(options, threads);
        options.SetExecutionMode(ORT_SEQUENTIAL);
        options.SetGraphOptimizationLevel(!settings.fuse_graph && threads >= EXTENDED_OPTIMISATION_THREADS
                                              ? GraphOptimizationLevel::ORT_ENABLE_EXTENDED
                                              : GraphOptimizationLevel::ORT_ENABLE_ALL);
        const std::string det_model = load_model(settings.det_model_path, settings.fuse_graph);
        impl.det = Ort::Session(env, det_model.data(), det_model.size(), options);
        const std::string rec_model = load_model(settings.rec_model_path, settings.fuse_graph);
        impl.rec = Ort::Session(env, rec_model.data(), rec_model.size(), options);

        Ort::AllocatorWithDefaultOptions allocator;
        impl.det_input = impl.det.GetInputNameAllocated(0, allocator).get();
        impl.det_output = impl.det.GetOutputNameAllocated(0, allocator).get();
        impl.rec_input = impl.rec.GetInputNameAllocated(0, allocator).get();
        impl.rec_output = impl.rec.GetOutputNameAllocated(0, allocator).get();

        // What the models say must match what the code feeds them and reads back.
        const auto det_in = input_shape(impl.det);
        if (det_in.size() != 4 || det_in[1] != 3)
            return fail("detection model expects input " + shape_text(det_in) + ", not N x 3 x H x W");
        const auto det_out = output_shape(impl.det);
        if (det_out.size() != 4 || det_out[1] != 1)
            return fail("detection model gives " + shape_text(det_out) + ", not a N x 1 x H x W probability map");
        const auto rec_in = input_shape(impl.rec);
        if (rec_in.size() != 4 || rec_in[1] != 3)
            return fail("recognition model expects input " + shape_text(rec_in) + ", not N x 3 x H x W");
        if (rec_in[2] > 0 && rec_in[2] != settings.rec_image_height)
            return fail("recognition model expects lines " + std::to_string(rec_in[2]) + " pixels high, not " +
                        std::to_string(settings.rec_image_height));
        const auto rec_out = output_shape(impl.rec);
        const auto class_count = static_cast<int64_t>(impl.classes.size());
        if (rec_out.size() != 3 || rec_out[2] != class_count)
            return fail("recognition model gives " + shape_text(rec_out) + " but the character list needs " +
                        std::to_string(class_count) + " classes (" + std::to_string(class_count - 2) +
                        " characters + blank + space)");
    } catch (const Ort::Exception& e) {
        return fail(std::string("ONNX Runtime: ") + e.what());
    } catch (const std::runtime_error& e) {
        return fail(e.what());
    }
    engine->_load_ms = ms_since(start);
    LOG.info("PP-OCR sessions created in " + std::to_string(static_cast<int>(engine->_load_ms)) + " ms, " +
                  std::to_string(settings.effective_threads()) + " intra-op threads");
    return engine;
}

std::string PpOcrResult::joined_text() const {
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : " ") + line.text;
    return text;
}

PpOcrResult PpOcrEngine::run(const cv::Mat& rgb) const {
    if (rgb.empty() || rgb.type() != CV_8UC3) {
        PpOcrResult result;
        result.error = "PP-OCR needs a non-empty 8-bit 3-channel image";
        LOG.warning(result.error);
        return result;
    }
    try {
        return _run(rgb);
    } catch (const std::exception& e) {
        // ONNX Runtime and OpenCV report by exception; callers get a result.
        PpOcrResult result;
        result.error = std::string("PP-OCR failed: ") + e.what();
        LOG.error(result.error);
        return result;
    }
}

PpOcrResult PpOcrEngine::_run(const cv::Mat& rgb) const {
    PpOcrResult result;
    Impl& impl = *_impl;
    // The models were trained on images in blue-green-red order.
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);

    auto start = std::chrono::steady_clock::now();
    const cv::Size det_size = ppocr::detector_input_size(bgr.size(), _settings.limit_side_len, _settings.max_side_len);
    std::vector<float> det_data =
        ppocr::make_det_input(_settings.det_brightness ? ppocr::brightness(bgr) : bgr, det_size);
    std::vector<ppocr::Quad> boxes;
    {
        const std::array<int64_t, 4> shape{1, 3, det_size.height, det_size.width};
        Ort::Value input = Ort::Value::CreateTensor<float>(impl.memory, det_data.data(), det_data.size(),
                                                           shape.data(), shape.size());
        const char* in_name = impl.det_input.c_str();
        const char* out_name = impl.det_output.c_str();
        auto outputs = impl.det.Run(Ort::RunOptions{nullptr}, &in_name, &input, 1, &out_name, 1);
        const auto out_shape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
        const cv::Mat prob(static_cast<int>(out_shape[2]), static_cast<int>(out_shape[3]), CV_32F,
                           outputs[0].GetTensorMutableData<float>());
        const ppocr::DbParams params{_settings.det_db_thresh, _settings.det_db_box_thresh,
                                     _settings.det_db_unclip_ratio, _settings.det_db_max_candidates,
                                     _settings.det_db_min_size};
        boxes = ppocr::db_boxes(prob, bgr.size(), params);
    }
    ppocr::sort_reading_order(boxes);
    ppocr::merge_line_boxes(boxes);
    result.detect_ms = ms_since(start);
    if (boxes.empty()) return result;

    start = std::chrono::steady_clock::now();
    std::vector<cv::Mat> crops;
    crops.reserve(boxes.size());
    const std::vector<ppocr::AcrossRoom> room = ppocr::across_room(boxes);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        crops.push_back(ppocr::crop_text_line(
            bgr, ppocr::pad_box(boxes[i], _settings.rec_crop_margin, _settings.rec_crop_vmargin, bgr.size())));
        ppocr::cover_neighbours(crops.back(), _settings.rec_crop_vmargin, room[i]);
    }
    // Lines of like width share a batch, so little of it is padding.
    std::vector<std::size_t> order(crops.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return static_cast<double>(crops[a].cols) / crops[a].rows < static_cast<double>(crops[b].cols) / crops[b].rows;
    });
    std::vector<ppocr::CtcText> texts(crops.size());
    const ppocr::CtcParams ctc{_settings.rec_space_prob, _settings.rec_separator_space_prob};
    const std::size_t batch_size = static_cast<std::size_t>(std::max(1, _settings.rec_batch_size));
    for (std::size_t first = 0; first < order.size(); first += batch_size) {
        std::vector<cv::Mat> batch_crops;
        for (std::size_t i = first; i < std::min(order.size(), first + batch_size); ++i)
            batch_crops.push_back(crops[order[i]]);
        ppocr::RecBatch batch = ppocr::make_rec_batch(batch_crops, _settings.rec_image_height);
        const std::array<int64_t, 4> shape{batch.count, 3, batch.height, batch.width};
        Ort::Value input = Ort::Value::CreateTensor<float>(impl.memory, batch.data.data(), batch.data.size(),
                                                           shape.data(), shape.size());
        const char* in_name = impl.rec_input.c_str();
        const char* out_name = impl.rec_output.c_str();
        auto outputs = impl.rec.Run(Ort::RunOptions{nullptr}, &in_name, &input, 1, &out_name, 1);
        const auto out_shape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
        const int steps = static_cast<int>(out_shape[1]);
        const float* data = outputs[0].GetTensorData<float>();
        const std::size_t per_line = static_cast<std::size_t>(steps) * impl.classes.size();
        for (int i = 0; i < batch.count; ++i)
            texts[order[first + i]] = ppocr::ctc_decode(data + i * per_line, steps, impl.classes, ctc);
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        while (!texts[i].text.empty() && texts[i].text.back() == ' ') texts[i].text.pop_back();
        if (texts[i].text.empty() || texts[i].score < _settings.rec_drop_score) continue;
        result.lines.push_back({boxes[i], ppocr::latin_punctuation(texts[i].text), texts[i].score});
    }
    result.recognize_ms = ms_since(start);
    return result;
}

}  // namespace tolvaro::ocr
