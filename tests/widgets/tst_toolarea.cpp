#include "imageviewer.h"
#include "remoteconfig.h"
#include "scriptedserver.h"
#include "toolarea.h"

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QNetworkReply>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// Left half red, right half blue: a stretched copy keeps both halves side by side.
QByteArray halvesPng(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    // For a width of 1000, columns 0 to 499 turn red and 500 to 999 stay blue; an odd width gives
    // the extra column to blue.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width / 2; ++x)
            image.setPixel(x, y, qRgb(255, 0, 0));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // PNG is lossless, so the colours can be compared exactly after loading.
    image.save(&buffer, "PNG");
    return bytes;
}

ImageViewer *giftViewer()
{
    // Hidden windows are searched too, which is how a viewer is found before it shows. The first
    // match wins, so a viewer left from an earlier test would be mistaken for the current one.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *viewer = qobject_cast<ImageViewer *>(widget))
            return viewer;
    }
    return nullptr;
}

// Gives null when no push button has that name; the callers use the result without a check.
QPushButton *button(ToolArea &area, const char *name) { return area.findChild<QPushButton *>(QLatin1String(name)); }

} // namespace

// Takes the place of the browser.
class Browser : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    // Qt calls this by its name, as registered in initTestCase, so it must stay a slot that takes
    // a QUrl.
    void open(const QUrl &url) { opened << url; }
};

// A stand-in main window: 800 x 560 at (0, 20), the tool area along its top.
class Window : public QWidget
{
public:
    ToolArea *toolArea;

    Window()
        : toolArea(new ToolArea)
    {
        auto *layout = new QVBoxLayout(this);
        // The layout gives the area to this window, which then owns and deletes it. The stretch
        // below keeps it at the top.
        layout->addWidget(toolArea);
        layout->addStretch();
        move(0, 20); // the frame's corner
        resize(800, 560);
    }
};

class TestToolArea : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void buttonsFollowTheSwitches_data();
    void buttonsFollowTheSwitches();
    void giftViewerStretchesThePicture_data();
    void giftViewerStretchesThePicture();
    void customerServiceOpensOnlyWebLinks_data();
    void customerServiceOpensOnlyWebLinks();
    void hoverShowsTheGiftOverTheMainWindow();
    void giftHidesAfterTheGraceTime_data();
    void giftHidesAfterTheGraceTime();
    void closingTheMainWindowEndsTheProgram_data();
    void closingTheMainWindowEndsTheProgram();

private:
    // The point is below the tool area and, at x = 5, also left of the gift picture, whose left
    // edge is at x = 20 when centred over this window.
    void moveAway(Window &window) { QTest::mouseMove(&window, QPoint(5, 500)); }
    void moveOnto(QWidget *widget) { QTest::mouseMove(widget, widget->rect().center()); }

    std::unique_ptr<ScriptedServer> server;
    Browser browser;
    // Includes the schemes that must be refused, so that a wrongly opened link lands in the
    // recorder and not in a real program.
    const QStringList schemes { "http", "https", "file", "ftp", "mailto", "javascript", "tel" };
};

void TestToolArea::initTestCase()
{
    server = std::make_unique<ScriptedServer>();
    server->setBytes("/gift.png", halvesPng(1000, 200).toStdString(), "image/png");
    for (const QString &scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &browser, "open");
}

void TestToolArea::cleanupTestCase()
{
    // Gives the schemes back while the recorder they point to still exists.
    for (const QString &scheme : schemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

void TestToolArea::init()
{
    // The switch is global and the recorder is shared, so both are reset before each row;
    // otherwise one row's setting would leak into the next.
    remoteConfig.showKefuBtn = false;
    browser.opened.clear();
}

void TestToolArea::buttonsFollowTheSwitches_data()
{
    QTest::addColumn<bool>("showKefuBtn");
    QTest::addColumn<bool>("gift");
    QTest::addColumn<bool>("orderPage");
    QTest::addColumn<bool>("strip");
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("giftButton");
    // The expected columns follow one pattern: the service button shows with the switch or on the
    // order page, the gift button shows when there is a gift, and the strip shows when at least
    // one of them does. Switch off, gift and order page, for example, gives true, true, true.
    QTest::newRow("neither") << false << false << false << false << false << false;
    QTest::newRow("customer service only") << true << false << false << true << true << false;
    QTest::newRow("gift only") << false << true << false << true << false << true;
    QTest::newRow("both") << true << true << false << true << true << true;
    QTest::newRow("neither, order page") << false << false << true << true << true << false;
    QTest::newRow("customer service only, order page") << true << false << true << true << true << false;
    QTest::newRow("gift only, order page") << false << true << true << true << true << true;
    QTest::newRow("both, order page") << true << true << true << true << true << true;
}

void TestToolArea::buttonsFollowTheSwitches()
{
    QFETCH(bool, showKefuBtn);
    QFETCH(bool, gift);
    QFETCH(bool, orderPage);
    QFETCH(bool, strip);
    QFETCH(bool, service);
    QFETCH(bool, giftButton);

    remoteConfig.showKefuBtn = showKefuBtn;
    ToolArea area;
    area.setCustomServiceUrl(QStringLiteral("https://kefu.example.com/"));
    // An empty address stands for having no gift.
    area.setGiftImageUrl(gift ? server->baseUrl() + "/gift.png" : QString());
    if (orderPage)
        area.enableCustomerService();
    // Must come before the checks, because a child is not visible until its window is shown.
    area.show();

    QCOMPARE(area.findChild<QFrame *>(QStringLiteral("customServiceArea"))->isVisible(), strip);
    QCOMPARE(button(area, "customService")->isVisible(), service);
    QCOMPARE(button(area, "customService2")->isVisible(), giftButton);
    QCOMPARE(button(area, "customService")->text(), QStringLiteral("联系客服"));
    QCOMPARE(button(area, "customService2")->text(), QStringLiteral("查看赠品"));
    QCOMPARE(button(area, "customService2")->minimumSize(), QSize(120, 40));
    // The viewer exists as soon as a gift address is set, before any hover. In rows without a gift
    // none may be found, including one from the row before.
    QCOMPARE(bool(giftViewer()), gift);
    if (gift)
        QVERIFY2(!giftViewer()->isVisible(), "the gift picture waits for the mouse");
}

void TestToolArea::giftViewerStretchesThePicture_data()
{
    QTest::addColumn<QSize>("pictureSize");
    // No row has the viewer's 760 x 450 proportions, so keeping the aspect ratio would show up.
    QTest::newRow("wide") << QSize(1000, 200);
    QTest::newRow("small square") << QSize(100, 100);
    QTest::newRow("tall") << QSize(20, 900);
}

void TestToolArea::giftViewerStretchesThePicture()
{
    QFETCH(QSize, pictureSize);
    server->setBytes("/stretch.png", halvesPng(pictureSize.width(), pictureSize.height()).toStdString(), "image/png");
    ToolArea area;
    area.setGiftImageUrl(server->baseUrl() + "/stretch.png");
    ImageViewer *viewer = giftViewer();
    QVERIFY(viewer);
    // The viewer has its full size before the picture has arrived.
    QCOMPARE(viewer->size(), QSize(760, 450));
    QLabel *label = viewer->findChild<QLabel *>();
    // The picture comes over the network, so the label stays empty until the event loop has
    // handled the reply.
    QTRY_VERIFY(!label->pixmap(Qt::ReturnByValue).isNull());
    const QImage shown = label->pixmap(Qt::ReturnByValue).toImage();
    QCOMPARE(shown.size(), QSize(760, 450));
    // The sampled points lie 5 pixels in from the edges. Scaled with its proportions kept, the
    // 1000 x 200 picture would be 760 x 152 and not reach y = 444; the 20 x 900 one would be 10 x
    // 450 and not reach x = 754.
    QCOMPARE(QColor(shown.pixel(5, 5)), QColor(Qt::red));
    QCOMPARE(QColor(shown.pixel(5, 444)), QColor(Qt::red));
    QCOMPARE(QColor(shown.pixel(754, 225)), QColor(Qt::blue));
}

void TestToolArea::customerServiceOpensOnlyWebLinks_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("opened"); // empty: nothing opens
    QTest::newRow("https") << "https://kefu.example.com/chat?id=7"
                           << "https://kefu.example.com/chat?id=7";
    QTest::newRow("http") << "http://127.0.0.1:8080/kefu"
                          << "http://127.0.0.1:8080/kefu";
    // QUrl lower-cases the scheme, so the expected link differs from the input.
    QTest::newRow("upper-case scheme") << "HTTPS://kefu.example.com/"
                                       << "https://kefu.example.com/";
    QTest::newRow("local program") << "file:///C:/Windows/System32/calc.exe"
                                   << "";
    QTest::newRow("script") << "javascript:alert(1)"
                            << "";
    QTest::newRow("mail") << "mailto:help@example.com"
                          << "";
    QTest::newRow("ftp") << "ftp://example.com/kefu"
                         << "";
    // The scheme is allowed here, but the missing host must be enough to refuse the link.
    QTest::newRow("http without host") << "http:/kefu"
                                       << "";
    QTest::newRow("no scheme") << "kefu.example.com"
                               << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestToolArea::customerServiceOpensOnlyWebLinks()
{
    QFETCH(QString, link);
    QFETCH(QString, opened);
    // Turns the button on so that there is something visible to click.
    remoteConfig.showKefuBtn = true;
    ToolArea area;
    area.setCustomServiceUrl(link);
    area.show();
    QTest::mouseClick(button(area, "customService"), Qt::LeftButton);
    if (opened.isEmpty()) {
        QCOMPARE(browser.opened, QList<QUrl>());
    } else {
        // Comparing the whole list also proves that one click opens the link once.
        QCOMPARE(browser.opened, QList<QUrl> { QUrl(opened) });
    }
}

void TestToolArea::hoverShowsTheGiftOverTheMainWindow()
{
    remoteConfig.showKefuBtn = true;
    Window window;
    window.toolArea->setCustomServiceUrl(QStringLiteral("https://kefu.example.com/"));
    window.toolArea->setGiftImageUrl(server->baseUrl() + "/gift.png");
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    moveAway(window);
    ImageViewer *viewer = giftViewer();
    QVERIFY(!viewer->isVisible());

    QPushButton *gift = button(*window.toolArea, "customService2");
    moveOnto(gift);
    // The corner checked next is x = (800 - 760) / 2 = 20 and y = 20 + (560 - 450) / 2 + 80 = 155.
    QTRY_VERIFY(viewer->isVisible());
    // Centred over the 800 x 560 window at (0, 20), 80 px lower.
    QCOMPARE(viewer->pos(), QPoint(20, 155));

    // Hovering again over a window that is not active changes nothing.
    QApplication::setActiveWindow(viewer);
    // Leaves and comes back for a second hover while the viewer is the active window. Centring on
    // the viewer itself would give y = 155 + 0 + 80 = 235, so the check catches a picture that
    // creeps downwards.
    moveAway(window);
    moveOnto(gift);
    QCOMPARE(viewer->pos(), QPoint(20, 155));

    // A click on the gift button is a hover, nothing more.
    QTest::mouseClick(gift, Qt::LeftButton);
    QVERIFY(viewer->isVisible());
    QCOMPARE(browser.opened, QList<QUrl>());
}

void TestToolArea::giftHidesAfterTheGraceTime_data()
{
    QTest::addColumn<bool>("fromViewer"); // the mouse leaves the picture rather than the button
    QTest::addColumn<bool>("backOnButton");
    QTest::newRow("left the gift button") << false << false;
    QTest::newRow("left the gift button and came back") << false << true;
    QTest::newRow("left the picture") << true << false;
    QTest::newRow("left the picture for the gift button") << true << true;
}

void TestToolArea::giftHidesAfterTheGraceTime()
{
    QFETCH(bool, fromViewer);
    QFETCH(bool, backOnButton);
    Window window;
    window.toolArea->setGiftImageUrl(server->baseUrl() + "/gift.png");
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    moveAway(window);
    ImageViewer *viewer = giftViewer();
    QPushButton *gift = button(*window.toolArea, "customService2");

    if (fromViewer) {
        // Shows the picture by a direct call, so the pointer is still away from the gift button at
        // this point.
        window.toolArea->OpenCustomService2();
        QVERIFY(viewer->isVisible());
        // The pointer must be on the button before the leave event is sent, as when the mouse goes
        // straight from the picture to the button.
        if (backOnButton)
            moveOnto(gift);
        // The pointer was never on the picture, so its leave event is made by hand.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(viewer, &leave);
    } else {
        moveOnto(gift);
        QTRY_VERIFY(viewer->isVisible());
        // Leaving starts the grace time; in the second row the pointer is back on the button at
        // once, well before it ends.
        moveAway(window);
        if (backOnButton)
            moveOnto(gift);
    }

    if (backOnButton) {
        // The wait has to be longer than the grace time. If that grows past 700 ms, this check
        // would pass before the decision to hide is made.
        QTest::qWait(700);
        QVERIFY2(viewer->isVisible(), "the mouse is on the gift button when the grace time ends");
    } else {
        // The wait has to be shorter than the grace time, since the picture must still be up;
        // after that it has up to two seconds to go.
        QTest::qWait(250);
        QVERIFY2(viewer->isVisible(), "the picture stays for the grace time");
        QTRY_VERIFY_WITH_TIMEOUT(!viewer->isVisible(), 2000);
    }
}

void TestToolArea::closingTheMainWindowEndsTheProgram_data()
{
    QTest::addColumn<bool>("leftButton");
    QTest::newRow("while the gift shows") << false;
    QTest::newRow("within the grace time") << true;
}

void TestToolArea::closingTheMainWindowEndsTheProgram()
{
    QFETCH(bool, leftButton);
    Window window;
    window.toolArea->setGiftImageUrl(server->baseUrl() + "/gift.png");
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    moveAway(window);
    moveOnto(button(*window.toolArea, "customService2"));
    QTRY_VERIFY(giftViewer()->isVisible());
    if (leftButton)
        moveAway(window);
    // In the second row the pointer has already left, so this confirms that the close below falls
    // within the grace time.
    QVERIFY(giftViewer()->isVisible());

    // Queued so that the window closes once exec() is running; the loop then has to end by itself.
    QTimer::singleShot(0, &window, &QWidget::close);
    QTimer stuck;
    stuck.setSingleShot(true);
    // Ends a loop that would otherwise run on, for instance because the gift picture stayed open
    // as the last window. The code 99 then fails the comparison with 0 instead of letting the test
    // hang.
    connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    stuck.start(3000);
    QCOMPARE(QApplication::exec(), 0);
}

QTEST_MAIN(TestToolArea)
#include "tst_toolarea.moc"
