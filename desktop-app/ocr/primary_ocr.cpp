#include "ocr/primary_ocr.hpp"

#include "ocr/ppocr/ppocr_engine.hpp"

namespace tolvaro::ocr {

namespace {

class PpOcrAdapter final : public PrimaryOcr {
public:
    explicit PpOcrAdapter(std::unique_ptr<PpOcrEngine> engine) : _engine(std::move(engine)) {}

    std::vector<std::string> read_lines(const cv::Mat& rgb) override {
        std::vector<std::string> texts;
        for (auto& line : _engine->run(rgb).lines) texts.push_back(std::move(line.text));
        return texts;
    }

private:
    std::unique_ptr<PpOcrEngine> _engine;
};

}  // namespace

std::unique_ptr<PrimaryOcr> create_ppocr(const std::string& app_root, std::string* error) {
    auto settings = PpOcrSettings::from_app_root(app_root);
    // Measured on subtitle strips: a small limit and no rotation classifier
    // are both faster and more accurate than the engine's defaults.
    settings.limit_side_len = 160;
    settings.use_angle_cls = false;
    auto engine = PpOcrEngine::create(settings, error);
    if (!engine) return nullptr;
    return std::make_unique<PpOcrAdapter>(std::move(engine));
}

}  // namespace tolvaro::ocr
