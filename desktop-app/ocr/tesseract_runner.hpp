#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tolvaro::ocr {

// One row of Tesseract's word table: its text and its confidence as written
// (a number 0..100 for words, "-1" for elements that are not words).
struct TesseractWord {
    std::string text;
    std::string conf;
};

struct TesseractPass {
    enum class Status {
        ok,
        tesseract_error,  // Tesseract ran and reported a failure: `message` is its own text
        other_error       // it could not be started, timed out, crashed or wrote nonsense
    };
    Status status = Status::other_error;
    std::vector<TesseractWord> words;
    std::string message;
};

// One run of a program without a shell: `input` on its standard input, both
// outputs collected, killed and reaped when it outlives `timeout_seconds`.
struct ProgramRun {
    bool finished = false;  // started, ended within the time and was not killed by a signal
    int exit_code = -1;
    std::string out, err;
    std::string error;      // why it did not finish
};
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                       double timeout_seconds, bool single_threaded = false);

// Splits an option string into arguments the way a shell would split words,
// honouring double and single quotes (so --tessdata-dir "C:\My Data" stays one
// path), without any expansion.
std::vector<std::string> split_arguments(const std::string& text);

// The image as binary PGM (one channel) or PPM (three channels, BGR in,
// RGB out), 8-bit only; nothing for any other image. Written here rather
// than through OpenCV's codec library, whose loading cost the engine's start
// about 165 ms for this one use.
std::optional<std::string> encode_pnm(const cv::Mat& image);

// The rows of Tesseract's TSV output (header line skipped). Rows with fewer
// than 12 columns are skipped; a tab inside the text column is kept.
std::vector<TesseractWord> parse_tsv(const std::string& tsv);

// Runs passes of the installed Tesseract program. The image goes in through
// standard input and the table comes back on standard output; no shell is
// involved, so neither the language nor an option can change the command.
class TesseractRunner {
public:
    virtual ~TesseractRunner() = default;

    static constexpr double DEFAULT_TIMEOUT_SECONDS = 30.0;

    virtual TesseractPass run(const cv::Mat& image, const std::string& tesseract_cmd, const std::string& lang,
                              const std::string& config) const;

    // `tesseract_cmd --version` ran and ended with status 0.
    virtual bool version_ok(const std::string& tesseract_cmd) const;

    double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
    // One OpenMP thread per pass: on a small strip Tesseract's threads cost
    // more than they give, and concurrent passes would oversubscribe the CPU.
    bool single_threaded = true;
};

}  // namespace tolvaro::ocr
