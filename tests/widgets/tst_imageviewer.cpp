/*
 * Tests ImageViewer, which requests a picture from a web address on construction and shows it
 * stretched over its area. The tests look up the running QNetworkReply among the viewer's
 * children, wait for it to finish and then read the pixmap from the viewer's label. A scripted
 * local server, created once in initTestCase(), supplies good and broken answers, while the abort
 * test runs a slow one of its own. Enter, leave and click events are sent directly, and signal
 * spies record what the viewer asks of its owner.
 */
#include "imageviewer.h"
#include "scriptedserver.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QNetworkReply>
#include <QPointer>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// Left half red, right half blue: a stretched copy keeps both halves side by side.
QByteArray halvesPng(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < height; ++y) {
        // The division truncates, so with an odd width the blue half gets the extra column. PNG is
        // lossless, which keeps both colours exact for the pixel checks.
        for (int x = 0; x < width / 2; ++x)
            image.setPixel(x, y, qRgb(255, 0, 0));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Yields a null pixmap while the label has no picture; the tests read that as an empty viewer.
QPixmap picture(const ImageViewer &viewer) { return viewer.findChild<QLabel *>()->pixmap(Qt::ReturnByValue); }

// Waits until the viewer's download (if any) has been handled.
bool waitForDownload(ImageViewer &viewer)
{
    // Meant to be called before the event loop has run again after construction, while the reply
    // is still there and unfinished.
    QNetworkReply *reply = viewer.findChild<QNetworkReply *>();
    if (!reply)
        return false;
    QSignalSpy done(reply, &QNetworkReply::finished);
    // wait() returns after the emission has ended, so slots connected directly to finished have
    // run by then. Ten seconds without the signal give false, the same result as a viewer without
    // a request.
    return done.wait(10000);
}

} // namespace

// Stands in for the main window that holds the scan-hint viewer in its layout.
class PressCounter : public QWidget
{
public:
    int presses = 0;

protected:
    // A press that a child widget ignores travels on to its parent, so this count reveals whether
    // the viewer let one through.
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

class TestImageViewer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void showsThePictureStretched();
    void fetchesOnlyFromWebAddresses_data();
    void fetchesOnlyFromWebAddresses();
    void failedDownloadLeavesItEmpty_data();
    void failedDownloadLeavesItEmpty();
    void destructionAbortsTheDownload();
    void enterShowsAndLeaveAsksToHide();
    void clicksDoNothing();

private:
    std::unique_ptr<ScriptedServer> server;
};

void TestImageViewer::initTestCase()
{
    server = std::make_unique<ScriptedServer>();
    server->setBytes("/scan.png", halvesPng(100, 40).toStdString(), "image/png");
}

void TestImageViewer::showsThePictureStretched()
{
    ImageViewer viewer(server->baseUrl() + "/scan.png");
    QVERIFY(viewer.windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(viewer.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(viewer.isWindow());
    QVERIFY2(!viewer.isVisible(), "the viewer downloads while hidden");
    // Set before the event loop can deliver the picture. Stretching 100 x 40 to 300 x 400 moves
    // the colour border from x = 50 to x = 150, so columns 5 and 295 lie well inside their halves.
    viewer.setFixedSize(300, 400);
    QVERIFY(waitForDownload(viewer));
    const QImage shown = picture(viewer).toImage();
    QCOMPARE(shown.size(), QSize(300, 400));
    QCOMPARE(QColor(shown.pixel(5, 200)), QColor(Qt::red));
    QCOMPARE(QColor(shown.pixel(295, 200)), QColor(Qt::blue));
}

void TestImageViewer::fetchesOnlyFromWebAddresses_data()
{
    QTest::addColumn<QString>("url");
    // The first three would all load a picture if they were fetched.
    QTest::newRow("local file") << "file";
    QTest::newRow("embedded resource") << "qrc:/resource/down.png";
    QTest::newRow("data url") << QString("data:image/png;base64," + halvesPng(8, 8).toBase64());
    QTest::newRow("http without host") << "http:///scan.png";
    QTest::newRow("ftp") << "ftp://127.0.0.1/scan.png";
    QTest::newRow("empty") << "";
}

void TestImageViewer::fetchesOnlyFromWebAddresses()
{
    QFETCH(QString, url);
    QTemporaryDir dir;
    // The row holds just a marker, because the temporary path is not known until run time. A real
    // PNG is written so that an unreadable file cannot explain the empty viewer.
    if (url == QLatin1String("file")) {
        const QString path = dir.filePath(QStringLiteral("scan.png"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(halvesPng(8, 8));
        file.close();
        url = QUrl::fromLocalFile(path).toString();
    }
    ImageViewer refused(url);
    // Requests start during construction, so a missing reply at this point means that none was
    // made.
    QVERIFY2(!refused.findChild<QNetworkReply *>(), "no request for that address");
    // A web picture started later is done by now; a local one would have been done sooner.
    ImageViewer control(server->baseUrl() + "/scan.png");
    QVERIFY(waitForDownload(control));
    QVERIFY(!picture(control).isNull());
    QVERIFY(picture(refused).isNull());
}

void TestImageViewer::failedDownloadLeavesItEmpty_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("drop");
    // The body is a valid PNG, so the label has to stay empty because of the status and not
    // because decoding fails.
    QTest::newRow("not found, even with a picture") << 404 << halvesPng(10, 10) << false;
    QTest::newRow("not a picture") << 200 << QByteArray("<html>gift</html>") << false;
    QTest::newRow("dropped connection") << 200 << halvesPng(10, 10) << true;
}

void TestImageViewer::failedDownloadLeavesItEmpty()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, drop);
    ScriptedServer::Answer answer;
    answer.status = status;
    answer.body = body.toStdString();
    answer.contentType = "image/png";
    answer.drop = drop;
    server->setAnswer("/broken.png", answer);

    ImageViewer viewer(server->baseUrl() + "/broken.png");
    viewer.setFixedSize(300, 400);
    QVERIFY(waitForDownload(viewer));
    QVERIFY(picture(viewer).isNull());
}

void TestImageViewer::destructionAbortsTheDownload()
{
    ScriptedServer slowServer;
    ScriptedServer::Answer slow;
    slow.body = halvesPng(10, 10).toStdString();
    slow.contentType = "image/png";
    // Keeps the reply open while the viewer is deleted. It is far below the 30000 ms transfer
    // timeout, so that timeout cannot be what ends the request.
    slow.delayMs = 1500;
    slowServer.setAnswer("/slow.png", slow);

    auto *viewer = new ImageViewer(slowServer.baseUrl() + "/slow.png");
    QPointer<QNetworkReply> reply = viewer->findChild<QNetworkReply *>();
    QVERIFY(reply);
    QCOMPARE(reply->request().transferTimeout(), 30000);
    // Makes sure the request has reached the server, so the deletion hits a transfer that is under
    // way.
    QVERIFY(slowServer.waitForRequests(1));

    QNetworkReply::NetworkError ended = QNetworkReply::NoError;
    bool finished = false;
    connect(reply.data(), &QNetworkReply::finished, this, [&] {
        finished = true;
        ended = reply->error();
    });
    // No event loop runs between the deletion and the checks, so aborting and destroying the reply
    // both have to happen within this statement.
    delete viewer;
    QVERIFY2(finished, "the request ends with the viewer");
    QCOMPARE(ended, QNetworkReply::OperationCanceledError);
    QVERIFY(reply.isNull());
}

void TestImageViewer::enterShowsAndLeaveAsksToHide()
{
    ImageViewer viewer(QString {});
    QSignalSpy needHide(&viewer, &ImageViewer::needHide);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&viewer, &enter);
    QVERIFY(viewer.isVisible());
    QCOMPARE(needHide.count(), 0);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&viewer, &leave);
    QCOMPARE(needHide.count(), 1);
    QVERIFY2(viewer.isVisible(), "hiding is the owner's decision");
}

void TestImageViewer::clicksDoNothing()
{
    PressCounter mainWindow;
    auto *layout = new QVBoxLayout(&mainWindow);
    // Allocated on the heap because adding it to the layout makes mainWindow its parent and owner.
    // It also stops being a top-level window, so a press it ignored would reach PressCounter.
    auto *viewer = new ImageViewer(server->baseUrl() + "/scan.png");
    layout->addWidget(viewer);
    viewer->setFixedSize(300, 400);
    QVERIFY(waitForDownload(*viewer));
    mainWindow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
    // Copies of a pixmap share one cache key, and a changed or replaced pixmap has another, so
    // equal keys mean the picture was left alone.
    const qint64 before = picture(*viewer).cacheKey();
    QSignalSpy needHide(viewer, &ImageViewer::needHide);

    QTest::mouseClick(viewer, Qt::LeftButton, {}, QPoint(150, 200));
    QTest::mouseClick(viewer, Qt::RightButton, {}, QPoint(150, 200));
    QCOMPARE(mainWindow.presses, 0);
    QVERIFY(viewer->isVisible());
    QCOMPARE(picture(*viewer).cacheKey(), before);
    QCOMPARE(needHide.count(), 0);
}

QTEST_MAIN(TestImageViewer)
#include "tst_imageviewer.moc"
