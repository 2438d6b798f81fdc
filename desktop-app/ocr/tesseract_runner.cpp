/*
 * Reads text from an image by running the Tesseract command line as a child process. The image
 * goes to the child's standard input as PNM bytes, and the TSV it prints comes back as words. Both
 * runner methods go through one process helper, which reports failure in its result instead of
 * throwing. A process that did not finish leaves only a message, a non-zero exit becomes a
 * Tesseract error, and output is parsed only after exit code 0.
 */
#include "ocr/tesseract_runner.hpp"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>


#include <cmath>
#include <sstream>

namespace tolvaro::ocr {

// Colour input is taken as BGR. A 2 x 1 colour image becomes the 11 header bytes "P6\n2 1\n255\n"
// and then 6 pixel bytes.
std::optional<std::string> encode_pnm(const cv::Mat& image) {
    if (image.empty() || image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3))
        return std::nullopt;
    const int channels = image.channels();
    std::string out = (channels == 1 ? "P5\n" : "P6\n") + std::to_string(image.cols) + " " +
                      std::to_string(image.rows) + "\n255\n";
    const std::size_t header = out.size();
    const std::size_t row_bytes = static_cast<std::size_t>(image.cols) * channels;
    out.resize(header + row_bytes * image.rows);
    char* dst = out.data() + header;
    // Rows go one at a time because a Mat may pad its rows, while PNM data must be contiguous.
    for (int r = 0; r < image.rows; ++r, dst += row_bytes) {
        const uchar* src = image.ptr<uchar>(r);
        if (channels == 1) {
            std::copy(src, src + row_bytes, dst);
            continue;
        }
        // P6 stores red first, so the first and third channels change places.
        for (int c = 0; c < image.cols; ++c) {
            dst[3 * c] = static_cast<char>(src[3 * c + 2]);
            dst[3 * c + 1] = static_cast<char>(src[3 * c + 1]);
            dst[3 * c + 2] = static_cast<char>(src[3 * c]);
        }
    }
    return out;
}

// Quotes group characters without ending a word, and a backslash has no special meaning: `-c x="a
// b"` gives `-c` and `x=a b`.
std::vector<std::string> split_arguments(const std::string& text) {
    std::vector<std::string> args;
    std::string current;
    bool in_word = false;
    char quote = 0;
    for (char ch : text) {
        if (quote) {
            if (ch == quote)
                quote = 0;
            else
                current += ch;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
            // Set at the quote itself, so that "" yields an empty argument.
            in_word = true;
        } else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
            if (in_word) args.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is emptied before the next word.
            current.clear();
            in_word = false;
        } else {
            current += ch;
            in_word = true;
        }
    }
    // An unclosed quote runs to the end of the string rather than failing.
    if (in_word) args.push_back(std::move(current));
    return args;
}

// Splits each row at its first 11 tabs; whatever follows is the text, further tabs included. The
// eleventh column is passed on as a string, and no row is dropped for its level.
std::vector<TesseractWord> parse_tsv(const std::string& tsv) {
    std::vector<TesseractWord> words;
    std::istringstream in(tsv);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (header) {
            header = false;
            // A first line without this prefix is parsed as data.
            if (line.rfind("level", 0) == 0) continue;
        }
        std::vector<std::string> columns;
        std::size_t start = 0;
        for (int i = 0; i < 11; ++i) {
            auto tab = line.find('\t', start);
            if (tab == std::string::npos) break;
            columns.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        if (columns.size() < 11) continue;
        words.push_back({line.substr(start), columns[10]});
    }
    return words;
}

namespace {

QStringList to_qt(const std::vector<std::string>& args) {
    QStringList list;
    for (const auto& a : args) list << QString::fromStdString(a);
    return list;
}

// Makes a one-line message of multi-line output: "a\n\n b \n" becomes "a b".
std::string joined_lines(const std::string& bytes) {
    std::string out;
    for (const auto& line : QString::fromStdString(bytes).split('\n')) {
        auto trimmed = line.trimmed();
        if (trimmed.isEmpty()) continue;
        if (!out.empty()) out += ' ';
        out += trimmed.toStdString();
    }
    return out;
}

int to_ms(double seconds) { return static_cast<int>(std::lround(seconds * 1000.0)); }

}  // namespace

// The timeout applies to starting and to finishing separately, so a call can last about twice as
// long. `finished` means a normal exit with any code; callers must check `exit_code` too.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                       double timeout_seconds, bool single_threaded) {
    ProgramRun result;
    QProcess process;
    if (single_threaded) {
        // Starts from the full system environment because the one set here replaces what the child
        // would inherit.
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("OMP_THREAD_LIMIT", "1");
        process.setProcessEnvironment(env);
    }
    process.start(QString::fromStdString(program), to_qt(args));
    if (!process.waitForStarted(to_ms(timeout_seconds))) {
        result.error = "could not start " + program + ": " + process.errorString().toStdString();
        return result;
    }
    if (!input.empty()) process.write(input.data(), static_cast<qint64>(input.size()));
    // Signals end of input once the pending bytes are written; a child reading to the end would
    // otherwise wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(to_ms(timeout_seconds))) {
        process.kill();
        process.waitForFinished(5000);  // reap it
        result.error = program + " did not finish within " + std::to_string(timeout_seconds) + " s";
        return result;
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        result.error = program + " crashed";
        return result;
    }
    result.finished = true;
    result.exit_code = process.exitCode();
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
}

TesseractPass TesseractRunner::run(const cv::Mat& image, const std::string& tesseract_cmd, const std::string& lang,
                                   const std::string& config) const {
    TesseractPass pass;
    if (image.empty()) {
        pass.message = "empty image";
        return pass;
    }
    // Uncompressed PNM is the cheapest format for both sides to handle.
    std::optional<std::string> encoded = encode_pnm(image);
    if (!encoded) {
        pass.message = "could not encode the image";
        return pass;
    }

    std::vector<std::string> args = {"stdin", "stdout", "-l", lang};
    for (auto& a : split_arguments(config)) args.push_back(std::move(a));
    // parse_tsv depends on this output format, so it is requested whatever `config` holds.
    args.insert(args.end(), {"-c", "tessedit_create_tsv=1"});

    auto run = run_program(tesseract_cmd, args, *encoded, timeout_seconds,
                           single_threaded);
    if (!run.finished) {
        pass.message = run.error;
        return pass;
    }
    if (run.exit_code != 0) {
        // Tesseract's own complaint, e.g. a language pack it cannot load.
        pass.status = TesseractPass::Status::tesseract_error;
        pass.message = joined_lines(run.err);
        if (pass.message.empty()) pass.message = "Tesseract exited with status " + std::to_string(run.exit_code);
        return pass;
    }
    pass.status = TesseractPass::Status::ok;
    pass.words = parse_tsv(run.out);
    return pass;
}

// Checks only that the command starts and exits with 0 in time; the version printed is not
// examined.
bool TesseractRunner::version_ok(const std::string& tesseract_cmd) const {
    auto run = run_program(tesseract_cmd, {"--version"}, "", timeout_seconds);
    return run.finished && run.exit_code == 0;
}

}  // namespace tolvaro::ocr
