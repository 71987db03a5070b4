/*
 * Tests the widgets that show progress or waiting: a progress bar, a dot spinner, a picture frame
 * and an animated GIF. Most checks work on pixels, rendering a widget into an image and comparing
 * it with bounds and colours worked out from its geometry. The spinner is stepped by calling
 * updateAnimation() directly and the bar is rendered without being shown, so neither test waits
 * for a timer or a window.
 */
#include "ellipticalprogressbar.h"
#include "gifloading.h"
#include "imageshow.h"
#include "loadingwidget.h"
#include "paintedbounds.h"

#include <QLabel>
#include <QMovie>
#include <QPixmap>

#include <QtTest>

namespace {

const QRgb trackGrey = qRgb(219, 219, 219);
const QRgb fillWhite = qRgb(255, 255, 255);

QImage paintedBar(int value, int maximum)
{
    EllipticalProgressBar bar;
    bar.resize(200, 40);
    bar.setRange(0, maximum);
    bar.setValue(value);
    QImage image(bar.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // Empty render flags leave out DrawWindowBackground, so the pixels outside the track stay
    // transparent and its bounds can be measured.
    bar.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

// Bounds of the pixels the white fill touched, blended edges included.
QRect fillBounds(const QImage &image)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Requiring full alpha drops the track's blended outer edge. Red above 219 drops the
            // plain track but keeps white blended over it; one channel is enough because both
            // colours have equal channels.
            if (qAlpha(image.pixel(x, y)) == 255 && qRed(image.pixel(x, y)) > qRed(trackGrey))
                bounds |= QRect(x, y, 1, 1);
        }
    }
    // Remains a null rectangle when no fill was drawn, matching the QRect() of the empty and busy
    // rows.
    return bounds;
}

} // namespace

class TestLoadingIndicators : public QObject
{
    Q_OBJECT

private slots:
    void progressBarGeometry_data();
    void progressBarGeometry();
    void spinnerDotDiameters_data();
    void spinnerDotDiameters();
    void spinnerTurnsFullCircleInTwelveTicks();
    void pictureFillsTheFrame_data();
    void pictureFillsTheFrame();
    void gifPlaysFromConstruction();
};

void TestLoadingIndicators::progressBarGeometry_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QRect>("fill");
    // 200 x 40: track 199 x 39 at the origin, fill at (2, 2), 35 high, (200 - 5) * value / maximum wide.
    QTest::newRow("empty") << 0 << 100 << QRect();
    // 195 * 50 / 100 = 97.5, and the fraction is dropped.
    QTest::newRow("half") << 50 << 100 << QRect(2, 2, 97, 35);
    QTest::newRow("full") << 100 << 100 << QRect(2, 2, 195, 35);
    // 195 * 2 / 3 is exactly 130; a detour through whole percents would give 195 * 66 / 100 = 128.
    QTest::newRow("truncated, not rounded") << 2 << 3 << QRect(2, 2, 130, 35);
    // With a maximum of 0 the width formula would divide by zero, so this case must not reach it.
    QTest::newRow("busy bar without maximum shows the track only") << 0 << 0 << QRect();
}

void TestLoadingIndicators::progressBarGeometry()
{
    QFETCH(int, value);
    QFETCH(int, maximum);
    QFETCH(QRect, fill);

    const QImage image = paintedBar(value, maximum);

    QCOMPARE(paintedBounds(image), QRect(0, 0, 199, 39));
    QCOMPARE(fillBounds(image), fill);
    QVERIFY2(qAlpha(image.pixel(0, 0)) == 0, "the track's corners are rounded");
    if (!fill.isEmpty()) {
        QVERIFY2(image.pixel(2, 2) != fillWhite, "the fill's corners are rounded");
        QCOMPARE(image.pixel(fill.left() + 10, 20), fillWhite);
        // Probes the rim around the fill: the fill starts in column 2 and ends in row 36, so
        // column 1 and row 38, the track's last, must still be grey.
        QCOMPARE(image.pixel(1, 20), trackGrey);
        QCOMPARE(image.pixel(100, 38), trackGrey);
    }
}

void TestLoadingIndicators::spinnerDotDiameters_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QVector<int>>("diameters");
    QTest::newRow("100 x 100") << QSize(100, 100) << QVector<int> { 5, 9, 12, 13, 14, 12, 9, 5 };
    QTest::newRow("30 x 30") << QSize(30, 30) << QVector<int> { 1, 1, 2, 3, 3, 2, 2, 1 };
}

void TestLoadingIndicators::spinnerDotDiameters()
{
    QFETCH(QSize, size);
    QFETCH(QVector<int>, diameters);
    LoadingWidget spinner;
    spinner.setFixedSize(size);

    const QVector<QRect> dots = spinner.dots();

    QCOMPARE(dots.size(), 8);
    QVector<int> measured;
    for (const QRect &dot : dots) {
        QCOMPARE(dot.width(), dot.height());
        measured << dot.width();
    }
    QCOMPARE(measured, diameters);
    // The first dot sits on the circle straight to the right of the centre.
    const int radius = (qMin(size.width(), size.height()) - 10) / 2;
    // Positions are relative to the centre. At 100 x 100 the radius is (100 - 10) / 2 = 45 and the
    // left edge 45 - 5 / 2 = 43 in integer division; at 30 x 30 it is 10 - 1 / 2 = 10.
    QCOMPARE(dots.first().left(), radius - diameters.first() / 2);
}

void TestLoadingIndicators::spinnerTurnsFullCircleInTwelveTicks()
{
    LoadingWidget spinner;
    const QImage start = spinner.grab().toImage();

    // No event loop runs between the calls, so a timer cannot add ticks and the count stays exact.
    spinner.updateAnimation();
    QVERIFY2(spinner.grab().toImage() != start, "one tick must turn the dots");
    for (int tick = 2; tick <= 11; ++tick)
        spinner.updateAnimation();
    QVERIFY2(spinner.grab().toImage() != start, "eleven ticks are not yet a full turn");
    spinner.updateAnimation();
    // Twelve ticks for 360 degrees make 30 per tick on average. The images must match exactly, so
    // rounding errors may not build up over a turn.
    QCOMPARE(spinner.grab().toImage(), start);
}

void TestLoadingIndicators::pictureFillsTheFrame_data()
{
    QTest::addColumn<QSize>("pictureSize");
    // With the aspect ratio kept, a 10 x 40 picture would leave the sides bare and a 400 x 10 one
    // the top or bottom, and the corner checks would not find red.
    QTest::newRow("tall") << QSize(10, 40);
    QTest::newRow("wide") << QSize(400, 10);
    QTest::newRow("one pixel") << QSize(1, 1);
}

void TestLoadingIndicators::pictureFillsTheFrame()
{
    QFETCH(QSize, pictureSize);
    ImageShow show;
    show.resize(400, 300);
    QPixmap picture(pictureSize);
    picture.fill(Qt::red);

    show.setPixmap(picture);
    show.show();
    QVERIFY(QTest::qWaitForWindowExposed(&show));

    auto *label = show.findChild<QLabel *>(QStringLiteral("label"));
    QVERIFY(label);
    const QImage image = show.grab().toImage();
    const QRect area(label->mapTo(&show, QPoint(0, 0)), label->size());
    // Keeps the corner checks meaningful: a tiny label could be all red without filling the frame.
    QVERIFY(area.width() > 300 && area.height() > 200);
    for (const QPoint &corner :
        { area.topLeft(), area.topRight(), area.bottomLeft(), area.bottomRight(), area.center() })
        QCOMPARE(image.pixel(corner), qRgb(255, 0, 0));
}

void TestLoadingIndicators::gifPlaysFromConstruction()
{
    GIFLoading loading;
    auto *label = loading.findChild<QLabel *>(QStringLiteral("label"));
    QVERIFY(label);
    QMovie *movie = label->movie();
    QVERIFY(movie);
    QVERIFY2(movie->isValid(), "the loading animation must be in the resource bundle");
    // The widget was neither shown nor given an event loop, so its constructor must have started
    // the movie.
    QCOMPARE(movie->state(), QMovie::Running);
}

QTEST_MAIN(TestLoadingIndicators)
#include "tst_loadingindicators.moc"
