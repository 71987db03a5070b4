/*
 * Starts the built client as a separate process against a scripted shop and compares what it
 * showed, how it ended and what it requested. A watcher library preloaded into the client reports
 * message boxes, windows and pictures as lines on standard error, and runClient() collects them
 * into a Run. Each case changes the shop's script first and then starts the client, since the
 * client makes its requests while starting.
 */
#include "scriptedserver.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QProcess>
#include <QtTest>

namespace {

struct Run
{
    // The client's own exit code, or -1000 when it had to be killed. A real exit code lies between
    // 0 and 255 here, so the two cannot be confused.
    int exitCode = 0;
    QStringList seen; // what the customer saw, as reported by the preloaded watcher
};

std::string png(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// What the watcher reports for the application style sheet when it is the one the program embeds.
QString embeddedStyleSheet()
{
    QFile sheet(QStringLiteral(APP_STYLE_SHEET_PATH));
    // The returned text can never equal a watcher line, so the comparison fails and its message
    // names the missing file.
    if (!sheet.open(QIODevice::ReadOnly))
        return QStringLiteral("style sheet source missing: ") + sheet.fileName();
    const QByteArray bytes = sheet.readAll();
    // The length is counted in QString characters after decoding, the hash over the raw bytes. For
    // text outside ASCII the length therefore differs from the file size.
    return QStringLiteral("style sheet chars=%1 sha1=%2")
        .arg(QString::fromUtf8(bytes).size())
        .arg(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex()));
}

} // namespace

// Runs the built client against a scripted shop and watches what it shows.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void essentialFailureEndsWithErrorBox_data();
    void essentialFailureEndsWithErrorBox();
    void showsDecoratedWindow();
    void imageFailuresStillShowWindow_data();
    void imageFailuresStillShowWindow();
    void drawsWithoutOpenGlOnX11();

private:
    enum class Display { Offscreen, X11 };
    Run runClient(Display display = Display::Offscreen);
    void scriptShop();

    // Made anew for every case and data row, so no changed answer or logged request carries over.
    std::unique_ptr<ScriptedServer> server;
    // Serves as the client's configuration directory, which keeps the user's own settings out of
    // the test. It is shared by all cases of the run.
    QTemporaryDir home;
};

void TestStartup::init()
{
    server = std::make_unique<ScriptedServer>();
    scriptShop();
}

void TestStartup::scriptShop()
{
    // The picture addresses inside the product answer must be absolute, so they are built from the
    // address of this case's server.
    const std::string base = server->baseUrl().toStdString();
    server->serveDiscovery();
    server->setJson("/public/config", R"({"showKefuBtn":true,"text1":{"text":"hi","r":1,"g":2,"b":3}})");
    server->setJson("/public/product.json", R"({"id":"449","name":"测试商店","icon":")" + base
                                                + R"(/static/icon.png","backgroundImage":")" + base
                                                + R"(/static/bg.png","scanPng":""})");
    server->setJson("/public/version_list.json", R"([{"id":"1","name":"Basic","price":"9.90"}])");
    server->setBytes("/static/icon.png", png(32, 32, Qt::red), "image/png");
    // At 300 by 200 the picture has the window's 3:2 shape. The client is expected to scale it by
    // three, to 900 by 600, and the plain colour can still be recognised in the corner.
    server->setBytes("/static/bg.png", png(300, 200, QColor("#00ff00")), "image/png");
}

Run TestStartup::runClient(Display display)
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILLMERE_BOOTSTRAP_HOST", server->host());
    env.insert("XDG_CONFIG_HOME", home.path());
    if (display == Display::Offscreen) {
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LD_PRELOAD", STARTUP_WATCH_PATH);
        client.setProcessEnvironment(env);
        client.start(QStringLiteral(CLIENT_PATH), QStringList());
    } else {
        // A private X server; only the client gets the watcher, not the server or the script.
        env.remove("LD_PRELOAD");
        client.setProcessEnvironment(env);
        // The option -a picks a free display number, so parallel runs do not collide. The
        // variables are set through env, inside the wrapper, so they apply to the client alone.
        client.start(QStringLiteral("xvfb-run"),
                     {"-a", "-s", "-screen 0 1280x800x24", "env", "QT_QPA_PLATFORM=xcb", "STARTUP_WATCH_SURFACE=1",
                      QStringLiteral("LD_PRELOAD=") + STARTUP_WATCH_PATH, QStringLiteral(CLIENT_PATH)});
    }
    Run run;
    // A client that hangs is killed after a minute. The second wait lets the process end before
    // its output is read, so whatever it reported until then is still collected.
    if (!client.waitForFinished(60000)) {
        client.kill();
        client.waitForFinished();
        run.exitCode = -1000;
    } else {
        run.exitCode = client.exitCode();
    }
    // Other messages on standard error are dropped. The prefix "WATCH " is six characters long, so
    // "WATCH icon sizes=32x32" is kept as "icon sizes=32x32".
    for (const QString &line : QString::fromUtf8(client.readAllStandardError()).split('\n')) {
        if (line.startsWith("WATCH "))
            run.seen << line.mid(6);
    }
    return run;
}

void TestStartup::essentialFailureEndsWithErrorBox_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QByteArray>("productAnswer"); // a 200 answer that is no product

    // The requests of a start that gets as far as the product and stops there. The comparison is
    // exact, so asking for versions or pictures after a bad product answer would fail the case.
    const QStringList throughProduct{"/exe/domain2025.json", "/public/config?key=exe_config",
                                     "/public/product.json?id=449"};
    // Only the discovery request is listed, because the config request goes to the dead port and
    // never reaches this server.
    QTest::newRow("config unreachable") << "unreachable" << "请求服务器失败"
                                        << QStringList{"/exe/domain2025.json"} << QByteArray();
    QTest::newRow("config 500") << "config" << "请求失败!"
                                << QStringList{"/exe/domain2025.json", "/public/config?key=exe_config"}
                                << QByteArray();
    QTest::newRow("product 404") << "product" << "请求失败!" << throughProduct << QByteArray();
    // No window without a product to sell: no title, no pictures, no way to pay.
    QTest::newRow("product answer is an HTML page") << "product answer" << "请求失败!" << throughProduct
                                                    << QByteArray("<html><body>502 Bad Gateway</body></html>");
    QTest::newRow("product answer is an array") << "product answer" << "请求失败!" << throughProduct
                                                << QByteArray(R"([{"id":"449","name":"测试商店"}])");
    QTest::newRow("product answer has no id") << "product answer" << "请求失败!" << throughProduct
                                              << QByteArray(R"({"name":"测试商店","payModel":"1"})");
}

void TestStartup::essentialFailureEndsWithErrorBox()
{
    QFETCH(QString, failing);
    QFETCH(QString, message);
    QFETCH(QStringList, requests);
    QFETCH(QByteArray, productAnswer);

    if (failing == "unreachable") {
        int deadPort = 0;
        {
            // Takes a free port and gives it up again at the end of the block, so that nothing
            // listens there when the client tries to connect.
            ScriptedServer gone;
            deadPort = gone.port();
        }
        server->setJson("/exe/domain2025.json", "{\"exe\":\"http://127.0.0.1:" + std::to_string(deadPort) + "\"}");
    } else if (failing == "config") {
        server->setJson("/public/config", "{}", 500);
    } else if (failing == "product") {
        server->setJson("/public/product.json", "{}", 404);
    } else {
        // Reached by every row called "product answer". The status is fine in all of them, so the
        // client has to reject the answer by its content.
        server->setBytes("/public/product.json", productAnswer.toStdString(), "text/html");
    }

    const Run run = runClient();
    // The box must be the only thing reported; a window shown before or after it would add a line
    // and fail the comparison.
    QCOMPARE(run.seen, QStringList{"box icon=3 title=错误 text=" + message});
    QCOMPARE(run.exitCode, 255); // -1 as the process sees it
    QCOMPARE(server->requests(), requests);
}

void TestStartup::showsDecoratedWindow()
{
    const Run run = runClient();
    QCOMPARE(run.exitCode, 0);
    // The list is compared line by line, so the order of the reports counts too. Equal minimum and
    // maximum mean that the window cannot be resized.
    QCOMPARE(run.seen, (QStringList{"window title=测试商店 size=900x600 min=900x600 max=900x600",
                                    "icon sizes=32x32", "background=900x600 corner=#00ff00", embeddedStyleSheet(),
                                    "picture map icon=32x32"}));
    const QStringList requests = server->requests();
    // Only the first three requests have a fixed place, each needing the answer before it. Of the
    // later ones, just the order of icon and background is checked.
    QCOMPARE(requests.mid(0, 3), (QStringList{"/exe/domain2025.json", "/public/config?key=exe_config",
                                              "/public/product.json?id=449"}));
    QVERIFY(requests.indexOf("/static/icon.png") < requests.indexOf("/static/bg.png"));
}

void TestStartup::imageFailuresStillShowWindow_data()
{
    QTest::addColumn<bool>("iconFound");
    QTest::addColumn<bool>("backgroundFound");
    QTest::addColumn<QString>("pictureMapIcon");

    // A download that failed leaves no entry; bytes that are no picture still give the icon's entry.
    QTest::newRow("icon 404, background not a picture") << false << true << "none";
    // Each row breaks both pictures, but in opposite ways, so the two rows together cover both
    // kinds of failure for each picture.
    QTest::newRow("icon not a picture, background 404") << true << false << "null image";
}

void TestStartup::imageFailuresStillShowWindow()
{
    QFETCH(bool, iconFound);
    QFETCH(bool, backgroundFound);
    QFETCH(QString, pictureMapIcon);
    if (iconFound)
        server->setBytes("/static/icon.png", "not a picture", "image/png");
    else
        server->setJson("/static/icon.png", "{}", 404);
    if (backgroundFound)
        server->setBytes("/static/bg.png", "not a picture", "image/png");
    else
        server->setJson("/static/bg.png", "{}", 404);

    const Run run = runClient();
    QCOMPARE(run.exitCode, 0);
    // Window, icon and background look the same for either kind of failure; only the entry in the
    // picture map tells them apart. The exit code must still be 0, as pictures are not essential.
    QCOMPARE(run.seen,
             (QStringList{"window title=测试商店 size=900x600 min=900x600 max=900x600", "icon sizes=none",
                          "background=0x0 corner=none", embeddedStyleSheet(), "picture map icon=" + pictureMapIcon}));
}

// The client paints everything with the raster engine: on X11 its window asks for no OpenGL and the
// platform loads none of its OpenGL integrations (the driver stack that dominated start-up).
void TestStartup::drawsWithoutOpenGlOnX11()
{
    // Without the wrapper there is no private X server to draw on, so the case is skipped, not
    // failed.
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty())
        QSKIP("xvfb-run is not installed");
    const Run run = runClient(Display::X11);
    QCOMPARE(run.exitCode, 0);
    // Looks for this one line among the reports instead of comparing them all, and prints the
    // whole list if it is missing.
    QVERIFY2(run.seen.contains("surface=raster opengl integration=none"), qPrintable(run.seen.join('\n')));
}

// No GUI application is needed here, since the windows belong to the client process.
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
