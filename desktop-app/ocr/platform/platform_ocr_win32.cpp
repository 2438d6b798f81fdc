// Windows.Media.Ocr through C++/WinRT. Loaded only on first need (see the
// OCR engine): loading these bindings before ONNX Runtime breaks the latter.
#include "ocr/platform_ocr.hpp"

#include <opencv2/imgproc.hpp>

#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.Globalization.h>
#include <winrt/Windows.Graphics.Imaging.h>
#include <winrt/Windows.Media.Ocr.h>
#include <winrt/Windows.Storage.Streams.h>

#include <cstring>

namespace tolvaro::ocr {

namespace {

using namespace winrt::Windows;

// Holds no state: each call builds its own recogniser for the requested language, and failures
// come back in `error` with `ok` left false.
class WindowsMediaOcr final : public PlatformOcr {
public:
    PlatformOcrResult recognize(const cv::Mat& image, const std::string& language_tag) override {
        PlatformOcrResult result;
        try {
            // Done on every call because an apartment belongs to a thread, and calls may come from
            // different ones.
            winrt::init_apartment(winrt::apartment_type::multi_threaded);
        } catch (const winrt::hresult_error&) {
            // The thread already has an apartment; that one serves.
        }
        try {
            cv::Mat bgra;
            // Both conversions allocate a new, gapless image and set alpha to 255, so the
            // premultiplied format below leaves the colours unchanged.
            if (image.channels() == 1)
                cv::cvtColor(image, bgra, cv::COLOR_GRAY2BGRA);
            else
                cv::cvtColor(image, bgra, cv::COLOR_RGB2BGRA);

            Globalization::Language language{winrt::to_hstring(language_tag)};
            Media::Ocr::OcrEngine engine = Media::Ocr::OcrEngine::IsLanguageSupported(language)
                                               ? Media::Ocr::OcrEngine::TryCreateFromLanguage(language)
                                               : Media::Ocr::OcrEngine::TryCreateFromUserProfileLanguages();
            // Null when neither the requested language nor the user's profile languages have a
            // recogniser.
            if (!engine) {
                result.error = "no Windows OCR language available for " + language_tag;
                return result;
            }
            // Four bytes per pixel: 640 x 90 gives 230400. The single copy below needs rows
            // without padding.
            const auto bytes = static_cast<uint32_t>(bgra.total() * bgra.elemSize());
            Storage::Streams::Buffer buffer(bytes);
            // A new buffer has capacity but length 0; the length must be set for the bytes to
            // count as content.
            buffer.Length(bytes);
            std::memcpy(buffer.data(), bgra.data, bytes);
            auto bitmap = Graphics::Imaging::SoftwareBitmap::CreateCopyFromBuffer(
                buffer, Graphics::Imaging::BitmapPixelFormat::Bgra8, bgra.cols, bgra.rows,
                Graphics::Imaging::BitmapAlphaMode::Premultiplied);
            // Blocks the calling thread until recognition ends.
            auto recognised = engine.RecognizeAsync(bitmap).get();
            std::string text;
            for (const auto& line : recognised.Lines()) {
                if (!text.empty()) text += '\n';
                text += winrt::to_string(line.Text());
            }
            // An image without text is still a success, with an empty string.
            result.ok = true;
            result.text = text;
        } catch (const winrt::hresult_error& e) {
            result.error = winrt::to_string(e.message());
        } catch (const std::exception& e) {
            result.error = e.what();
        }
        return result;
    }
};

}  // namespace

// Creates a recogniser only to see whether the user's languages have one. `catch (...)` is needed
// because `hresult_error` does not derive from `std::exception`.
std::unique_ptr<PlatformOcr> PlatformOcr::load() {
    try {
        if (!winrt::Windows::Media::Ocr::OcrEngine::TryCreateFromUserProfileLanguages()) return nullptr;
        return std::make_unique<WindowsMediaOcr>();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace tolvaro::ocr
