// Draws a simple HTML page into a PNG with Qt's own rich text, for tools/screenshots.sh: the
// payment simulator's page, which needs no browser to show what it says. Qt's rich text knows no
// rounded boxes, widths or page colours, so the page's card (white, rounded, on grey) is drawn
// here and its content inside it.
//   pagerender PAGE.html OUT.png [WIDTH]
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>

#include <cstdio>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: pagerender PAGE.html OUT.png [WIDTH]\n");
        return 2;
    }
    QFile page(QString::fromLocal8Bit(argv[1]));
    if (!page.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const int width = argc > 3 ? QString::fromLocal8Bit(argv[3]).toInt() : 520;
    constexpr int outer = 28; // grey around the card
    constexpr int inner = 24; // the card's padding

    QTextDocument document;
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(15);
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    document.setHtml(QString::fromUtf8(page.readAll()));
    document.setTextWidth(width - 2 * (outer + inner));

    const QRectF card(outer, outer, width - 2 * outer, document.size().height() + 2 * inner);
    QImage image(width, int(card.bottom()) + outer, QImage::Format_RGB32);
    image.fill(QColor(0xf2, 0xf3, 0xf5));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath rounded;
    rounded.addRoundedRect(card, 12, 12);
    painter.fillPath(rounded, Qt::white);
    painter.translate(card.left() + inner, card.top() + inner);
    document.drawContents(&painter);
    painter.end();
    if (!image.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
