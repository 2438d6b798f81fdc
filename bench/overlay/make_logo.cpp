// Paints the product logo: black artwork on a transparent ground (the
// windows tint it). Usage: tolvaro-make-logo <out.png>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    constexpr int SIZE = 256;
    QImage image(SIZE, SIZE, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // A speech bubble with its tail at the lower left...
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(20, 28, 216, 164), 44, 44);
    QPainterPath tail;
    tail.moveTo(58, 176);
    tail.lineTo(40, 236);
    tail.lineTo(112, 186);
    tail.closeSubpath();
    bubble = bubble.united(tail);
    p.setPen(QPen(Qt::black, 18, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(bubble.simplified());

    // ...holding two subtitle lines.
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(62, 82, 132, 22), 11, 11);
    p.drawRoundedRect(QRectF(84, 122, 88, 22), 11, 11);
    p.end();

    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
