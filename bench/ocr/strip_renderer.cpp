/*
 * Builds synthetic subtitle strips together with the text they show. make_strip_set only fills in
 * records (lines, style, file name) and draws nothing; render_strip turns one record's lines and
 * style into pixels. It paints the background, then the text, then applies an optional JPEG round
 * trip, moving between QImage for painting and cv::Mat for blurring and encoding. The Qt
 * application is the one piece of process-wide state and must exist before fonts are used. Each
 * call seeds its own random generator, so no random state carries over between calls.
 */
#include "strip_renderer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace tolvaro::bench {

namespace {

// Busy frame: a gradient sky, overlapping shapes of many colours and fine noise.
void paint_busy(QImage& image, std::mt19937& rng) {
    std::uniform_int_distribution<int> colour(0, 255);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, image.width(), image.height());
    sky.setColorAt(0, QColor(colour(rng), colour(rng), colour(rng)));
    sky.setColorAt(1, QColor(colour(rng), colour(rng), colour(rng)));
    p.fillRect(image.rect(), sky);
    // Positions may fall on the very edge and shapes may be up to twice the strip's height, so
    // many run past the border and are clipped.
    std::uniform_int_distribution<int> x(0, image.width()), y(0, image.height()), size(10, image.height() * 2);
    for (int i = 0; i < 40; ++i) {
        // Reset on every pass, because the line branch below leaves a visible pen behind that
        // would outline the next ellipse.
        p.setPen(Qt::NoPen);
        // Alpha 200 lets earlier shapes and the sky show through, which multiplies the colours
        // behind the text.
        p.setBrush(QColor(colour(rng), colour(rng), colour(rng), 200));
        if (i % 3 == 0)
            p.drawEllipse(QPoint(x(rng), y(rng)), size(rng) / 2, size(rng) / 2);
        else if (i % 3 == 1)
            p.drawRect(x(rng), y(rng), size(rng), size(rng) / 2);
        else {
            // Only i = 2, 5, 8, 11... get here, so the width runs 3, 2, 1, 4 and then repeats.
            p.setPen(QPen(QColor(colour(rng), colour(rng), colour(rng)), 1 + i % 4));
            p.drawLine(x(rng), y(rng), x(rng), y(rng));
        }
    }
}

// The view borrows the QImage's pixels without copying; cvtColor then writes into a Mat of its
// own, so the result outlives `rgb`. The stride has to be passed because QImage pads rows to 4
// bytes: a 641-pixel row takes 1924 bytes, not 1923.
cv::Mat to_bgr(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    cv::Mat view(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()),
                 static_cast<std::size_t>(rgb.bytesPerLine()));
    cv::Mat bgr;
    cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
    return bgr;
}

// The inner QImage only wraps `rgb`, which dies on return. Converting to another pixel format
// makes a deep copy, so the returned image owns its data.
QImage to_qimage(const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return QImage(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888)
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

void ensure_gui_application() {
    if (QCoreApplication::instance()) return;
    // The platform plugin is chosen while QGuiApplication is constructed, so this must come first.
    // It lets the bench run without a display, and a value set by the caller wins.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QGuiApplication keeps references to argc and argv, so they are static and live as long as
    // the application does.
    static int argc = 1;
    static char name[] = "tolvaro-strips";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
}

cv::Mat render_strip(const std::vector<std::string>& lines, const StripStyle& style) {
    ensure_gui_application();
    std::mt19937 rng(style.seed);
    QImage image(style.width, style.height, QImage::Format_ARGB32_Premultiplied);
    if (style.background == StripBackground::plain) {
        image.fill(QColor(24, 24, 28));
    } else {
        paint_busy(image, rng);
        if (style.background == StripBackground::blurred) {
            cv::Mat frame = to_bgr(image);
            // A zero kernel size makes OpenCV derive it from the sigma of 4.
            cv::GaussianBlur(frame, frame, cv::Size(0, 0), 4.0);
            image = to_qimage(frame);
        }
    }

    // Created only after the background is final, since the blur branch replaces `image` and a
    // painter must not be active on it then.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font(QString::fromStdString(style.font_family));
    font.setPixelSize(style.pixel_size);
    font.setBold(style.bold);
    // Long lines shrink to fit the strip, as players wrap or scale them.
    double widest = 0;
    // Measured at the full pixel size; the widest line sets one common size for all lines.
    for (const auto& line : lines)
        widest = std::max(widest, QFontMetricsF(font).horizontalAdvance(QString::fromStdString(line)));
    const double room = style.width - 30.0;
    if (widest > room) font.setPixelSize(std::max(8, static_cast<int>(style.pixel_size * room / widest)));
    const QFontMetricsF metrics(font);
    const double line_height = metrics.height();
    // `y` is a baseline, not a top edge, hence the added ascent. For height 90, two lines of
    // height 35 and ascent 28, the baselines are (90 - 70) / 2 + 28 = 38 and then 73.
    double y = (style.height - line_height * static_cast<double>(lines.size())) / 2 + metrics.ascent();
    const QColor fill = style.yellow ? QColor(255, 225, 40) : QColor(250, 250, 250);
    for (const auto& line : lines) {
        const QString text = QString::fromStdString(line);
        const double w = metrics.horizontalAdvance(text);
        const double x = (style.width - w) / 2;
        if (style.boxed) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 190));
            p.drawRoundedRect(QRectF(x - 10, y - metrics.ascent() - 4, w + 20, line_height + 8), 4, 4);
        }
        QPainterPath path;
        path.addText(QPointF(x, y), font, text);
        if (style.outline > 0) {
            // The pen is centred on the glyph edge, so only half of it lies outside. Doubling the
            // width makes outline 3 show as 3 pixels, and the fill drawn afterwards covers the
            // inner half.
            p.setPen(QPen(QColor(10, 10, 10), style.outline * 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPath(path);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawPath(path);
        y += line_height;
    }
    // Painting has to be finished before the pixels are read below.
    p.end();

    cv::Mat bgr = to_bgr(image);
    // Done after the text is drawn, so the compression artefacts hit the glyphs as well as the
    // background.
    if (style.jpeg_quality > 0) {
        std::vector<uchar> jpeg;
        cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, style.jpeg_quality});
        bgr = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    }
    return bgr;
}

// The separator depends on the text so far, not on the line index, so empty leading lines add no
// space.
std::string StripSample::truth() const {
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : " ") + line;
    return text;
}

// Nearly everything follows from the index `i`; `seed` only shifts the sentence choice and feeds
// the per-strip render seeds. A larger count with the same seed therefore starts with the same
// strips. A count of 0 or less gives an empty set.
std::vector<StripSample> make_strip_set(int count, std::uint32_t seed) {
    // Zero-based, so the first strip with OWN lines is strip_025.png.
    constexpr int OWN_FROM = 24;
    static const std::array<const char*, 36> SENTENCES{
        "Where were you last night?",
        "I told you, the bridge is closed until 6 PM.",
        "We have to leave before the storm hits.",
        "Don't look back. Just keep running!",
        "Captain, we've lost contact with Station 12.",
        "She said it would take about 45 minutes.",
        "Is that really what you want, Michael?",
        "The password is hidden somewhere in this room.",
        "Nobody knows what happened in 1987.",
        "Get down! They're coming from the north side.",
        "Thank you. I couldn't have done it without you.",
        "Meet me at the old station at midnight.",
        "How many of them are still out there?",
        "It's not about the money, it never was.",
        "Turn left at the next corner, then go straight.",
        "You have 3 new messages from Dr. Harris.",
        "I'm sorry, but I can't let you do that.",
        "The train to London leaves at 9:30.",
        "We need at least 200 more soldiers.",
        "Why would anyone build a city down here?",
        "Listen carefully, this is our only chance.",
        "He promised he would come back for us.",
        "Open the gate and let them in, now!",
        "My father worked on this ship for 20 years.",
        "Are you sure this is the right address?",
        "Stay close to me and don't make a sound.",
        "The king will never agree to these terms.",
        "Call me when you get home, okay?",
        "That's the third time this week, Sarah.",
        "We found something strange near the river.",
        "Keep your eyes open and your weapons ready.",
        "I think we're being followed.",
        "Everything you see here belongs to the Empire.",
        "Please, tell me what you saw.",
        "Room 404 is on the fourth floor.",
        "Whatever happens, don't open that door.",
    };
    // After the first 24: what subtitles often hold and the reader once
    // missed: apostrophes, a lone leading "I", a doubled dash, two lines.
    static const std::array<std::array<const char*, 2>, 8> OWN{{
        {"I've never seen anything like it.", nullptr},
        {"They're right behind us!", "I can hear them."},
        {"I never thought I'd see you again.", nullptr},
        {"I was there --", "but nobody listened to me."},
        {"It's over, isn't it?", nullptr},
        {"If you go now,", "you won't come back."},
        {"Wait -- what did you say?", nullptr},
        {"I've waited for you", "all my life, Peter."},
    }};
    static const std::array<const char*, 5> FONTS{"DejaVu Sans", "Noto Sans", "DejaVu Serif", "Noto Serif",
                                                  "DejaVu Sans Condensed"};
    std::mt19937 rng(seed);
    std::vector<StripSample> set;
    for (int i = 0; i < count; ++i) {
        StripSample s;
        StripStyle& st = s.style;
        const bool wide = i % 2 == 1;
        st.width = wide ? 1280 : 640;
        st.height = wide ? 120 : 90;
        st.seed = rng();
        // Boxed strips are those with i % 5 == 3, so they all ask for the font at index 3.
        st.font_family = FONTS[static_cast<std::size_t>(i) % FONTS.size()];
        st.bold = i % 4 != 2;
        st.yellow = i % 3 == 1;
        st.boxed = i % 5 == 3;
        // Plain is tested first and wins: i = 20 would be blurred by i % 3 but is plain by i % 7.
        // Blurred strips are never yellow, as yellow needs i % 3 == 1.
        st.background = i % 7 == 6 ? StripBackground::plain : (i % 3 == 2 ? StripBackground::blurred : StripBackground::busy);
        // Boxed strips get outline 0 or 1, the others 2 or 3.
        st.outline = st.boxed ? (i % 2) : 2 + i % 2;
        // Every fourth strip is JPEG-coded, at quality 45, 55, 35 for i = 1, 5, 9 and so on in
        // turn.
        st.jpeg_quality = i % 4 == 1 ? 35 + 10 * (i % 3) : 0;
        // 7 shares no factor with 36, so the first lines of the 24 sentence strips never repeat.
        // With seed 1, i = 0 picks index 1 and i = 5 picks 36 % 36 = 0.
        const std::size_t first = (static_cast<std::size_t>(i) * 7 + seed) % SENTENCES.size();
        if (i < OWN_FROM) {
            s.lines.emplace_back(SENTENCES[first]);
            // Some wide strips hold two lines, as long subtitles do.
            if (wide && i % 6 == 5) s.lines.emplace_back(SENTENCES[(first + 11) % SENTENCES.size()]);
        } else {
            // A nullptr marks a pair with one line. Two-line pairs sit at odd positions and both
            // 24 and the table size are even, so they always land on the taller wide strips; keep
            // that parity when editing OWN.
            for (const char* line : OWN[static_cast<std::size_t>(i - OWN_FROM) % OWN.size()])
                if (line) s.lines.emplace_back(line);
        }
        // Needs the lines already chosen, since two lines on a wide strip take a smaller font.
        // Narrow strips cycle through 28, 30 and 32.
        st.pixel_size = wide ? (s.lines.size() > 1 ? 38 : 46) : 28 + (i % 3) * 2;
        char name[32];
        std::snprintf(name, sizeof name, "strip_%03d.png", i + 1);
        s.file_name = name;
        set.push_back(std::move(s));
    }
    return set;
}

}  // namespace tolvaro::bench
