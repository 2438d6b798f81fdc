/*
 * Checks the icon, tint, icon button and logo helpers by turning their pixmaps into images and
 * reading single pixels or total alpha. Colours and alpha are compared with a small tolerance
 * where drawing or blending may round. QPixmap needs a QGuiApplication, so one must exist before
 * these tests run.
 */
#include "overlay/theme.hpp"

#include "support/test_process.hpp"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPushButton>

#include <gtest/gtest.h>

namespace tolvaro::overlay {
namespace {

// Adds up alpha from 0 to 255 per pixel, so a half-covered edge pixel counts about half. The sum
// is zero only if the whole image is transparent.
double alpha_sum(const QImage& image) {
    double sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) sum += qAlpha(image.pixel(x, y));
    return sum;
}

TEST(DrawIcon, UnknownKindIsBlankAtTheRequestedSize) {
    const QImage image = draw_icon("star", 24).toImage();
    EXPECT_EQ(image.size(), QSize(24, 24));
    EXPECT_EQ(alpha_sum(image), 0.0);
}

TEST(DrawIcon, KindsPaintInTheirColourAndScaleWithSize) {
    for (const char* kind : {"close", "collapse", "history"}) {
        SCOPED_TRACE(kind);
        const QImage small = draw_icon(kind).toImage();
        const QImage large = draw_icon(kind, 36, "#ff0000").toImage();
        ASSERT_EQ(small.size(), QSize(18, 18));
        ASSERT_EQ(large.size(), QSize(36, 36));
        // Every measure, pen included, is a fraction of the size: ink area x4.
        const double ratio = alpha_sum(large) / alpha_sum(small);
        // Going from 18 to 36 doubles both length and pen width, hence about 4. A pen of fixed
        // width would give about 2 and fail; the band leaves room for antialiased edges.
        EXPECT_GT(ratio, 3.5);
        EXPECT_LT(ratio, 4.5);
        // Corners stay clear of every icon.
        EXPECT_EQ(qAlpha(small.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(large.pixel(35, 35)), 0);
    }
    // The cross and the clock's hands meet in the centre; the clock's face
    // stays empty away from the hands.
    const QImage cross = draw_icon("close").toImage();
    // QColor built from a QRgb drops the alpha, so opacity gets its own check below.
    const QColor ink(cross.pixel(9, 9));
    const QColor light(TEXT_LIGHT);
    EXPECT_NEAR(ink.red(), light.red(), 3);
    EXPECT_NEAR(ink.green(), light.green(), 3);
    EXPECT_NEAR(ink.blue(), light.blue(), 3);
    EXPECT_GT(qAlpha(cross.pixel(9, 9)), 200);
    const QImage clock = draw_icon("history", 18, "#00ff00").toImage();
    EXPECT_GT(qAlpha(clock.pixel(9, 9)), 128);
    EXPECT_GT(qAlpha(clock.pixel(9, 15)), 128);  // ring, bottom: 9 + 6.48
    // About 4.3 pixels from the centre, well within the ring's radius of 6.48.
    EXPECT_EQ(qAlpha(clock.pixel(6, 12)), 0);    // inside the ring, away from the hands
}

// Four pixels cover two opaque colours, full transparency and half-transparent black; both opaque
// ones must end up as the same tint.
TEST(TintPixmap, KeepsAlphaAndLeavesTheSourceAlone) {
    QImage source(4, 1, QImage::Format_ARGB32);
    source.setPixel(0, 0, qRgba(10, 20, 30, 255));
    source.setPixel(1, 0, qRgba(0, 0, 0, 0));
    source.setPixel(2, 0, qRgba(0, 0, 0, 128));
    source.setPixel(3, 0, qRgba(200, 100, 50, 255));
    const QPixmap pixmap = QPixmap::fromImage(source);

    const QImage tinted = tint_pixmap(pixmap, "#d4af37").toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(tinted.pixel(0, 0), qRgba(0xd4, 0xaf, 0x37, 255));
    EXPECT_EQ(qAlpha(tinted.pixel(1, 0)), 0);
    // One unit of slack for rounding when colour is multiplied by alpha and back.
    EXPECT_NEAR(qAlpha(tinted.pixel(2, 0)), 128, 1);
    EXPECT_EQ(tinted.pixel(3, 0), qRgba(0xd4, 0xaf, 0x37, 255));
    EXPECT_EQ(pixmap.toImage().convertToFormat(QImage::Format_ARGB32).pixel(3, 0), qRgba(200, 100, 50, 255));
}

TEST(TintPixmap, OpaqueBecomesSolidAndTransparentStaysTransparent) {
    QPixmap opaque(5, 5);
    opaque.fill(Qt::black);
    const QImage solid = tint_pixmap(opaque, "#ffffff").toImage();
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) ASSERT_EQ(solid.pixel(x, y), qRgba(255, 255, 255, 255));

    QPixmap clear(5, 5);
    clear.fill(Qt::transparent);
    EXPECT_EQ(alpha_sum(tint_pixmap(clear, "#ffffff").toImage()), 0.0);
}

TEST(MakeIconButton, LeavesOnlyTheIconAndTheTooltip) {
    // Starts with a label, so the empty text below shows that it was removed.
    QPushButton button("Kapat");
    EXPECT_EQ(make_icon_button(&button, "close", "Kapat"), &button);
    EXPECT_TRUE(button.text().isEmpty());
    EXPECT_EQ(button.toolTip(), "Kapat");
    EXPECT_EQ(button.iconSize(), QSize(18, 18));
    EXPECT_FALSE(button.icon().isNull());
}

TEST(Logo, MissingOrUndecodableFileGivesNothing) {
    const std::string dir = testing::make_temp_dir("overlay-logo");
    EXPECT_FALSE(load_logo(QString::fromStdString(dir + "/none.png")));
    QFile junk(QString::fromStdString(dir + "/logo.png"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not an image");
    // Closing flushes the bytes, so the loader meets a file with content that is no image, not an
    // empty one.
    junk.close();
    EXPECT_FALSE(load_logo(junk.fileName()));
}

TEST(Logo, ShippedLogoIsBlackArtworkOnTransparency) {
    ASSERT_TRUE(ASSETS_LOGO_PATH.endsWith("/assets/logo.png"));
    const auto logo = load_logo();
    ASSERT_TRUE(logo) << ASSETS_LOGO_PATH.toStdString();
    const QImage image = logo->toImage().convertToFormat(QImage::Format_ARGB32);
    int clear = 0, ink = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            // Partly transparent pixels, such as smoothed edges, enter neither count and may have
            // any colour.
            if (qAlpha(p) == 0) ++clear;
            if (qAlpha(p) == 255) {
                ++ink;
                // Channels are never negative, so a sum of zero means pure black.
                ASSERT_EQ(qRed(p) + qGreen(p) + qBlue(p), 0);
            }
        }
    }
    // Both bounds together rule out a blank or a filled image: at 100 x 100, more than 2500 pixels
    // must be clear and more than 500 solid.
    EXPECT_GT(clear, image.width() * image.height() / 4);
    EXPECT_GT(ink, image.width() * image.height() / 20);
}

}  // namespace
}  // namespace tolvaro::overlay
