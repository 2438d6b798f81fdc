#include "ocr/ppocr/ppocr_engine.hpp"

namespace tolvaro::ocr {

PpOcrSettings PpOcrSettings::from_app_root(const std::string& app_root) {
    PpOcrSettings s;
    const std::string dir = app_root + "/models/ppocr/";
    s.det_model_path = dir + "ch_PP-OCRv4_det_infer.onnx";
    s.rec_model_path = dir + "ch_PP-OCRv4_rec_infer.onnx";
    s.keys_path = dir + "ppocr_keys_v1.txt";
    return s;
}

struct PpOcrEngine::Impl {};

PpOcrEngine::PpOcrEngine(PpOcrSettings settings) : _settings(std::move(settings)) {}
PpOcrEngine::~PpOcrEngine() = default;

std::unique_ptr<PpOcrEngine> PpOcrEngine::create(const PpOcrSettings&, std::string* error) {
    if (error) *error = "PP-OCR engine not built yet";
    return nullptr;
}

PpOcrResult PpOcrEngine::run(const cv::Mat&) const { return {}; }

}  // namespace tolvaro::ocr
