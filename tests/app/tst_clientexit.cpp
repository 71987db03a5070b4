/*
 * Runs the client as a child process, with the close driver preloaded, against a scripted shop,
 * and judges it by the driver's lines, the exit code and the requests the shop received. Before
 * each case init() puts up a new shop with quick answers; the case then replaces the answer it
 * cares about, calls runClient() and checks the Run it returns. Durations subtract a stamp made in
 * the client from one made here, or two of the client's, which works because the monotonic clock
 * is shared by all processes of the machine.
 */
#include "scriptedserver.h"

#include <QProcess>
#include <QtTest>

#include <ctime>

namespace {

// The clock the preloaded driver stamps its steps with.
qint64 monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678901 ns give 12345; the remainder below a millisecond is cut off.
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

} // namespace

// The real program against a slow or silent shop: it can always be closed, and no wait lasts
// forever.
class TestClientExit : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void closeDuringLookupExitsAtOnce_data();
    void closeDuringLookupExitsAtOnce();
    void silentConfigEndsWithErrorBox();
    void versionListWaitsForStartupRequests();

private:
    struct Run
    {
        int exitCode = 0;
        QProcess::ExitStatus status = QProcess::NormalExit;
        qint64 endedAt = 0; // monotonic ms
        // A step reported twice keeps its last time here, while lines keeps both, in order.
        QMap<QString, qint64> steps; // driver step -> monotonic ms
        QStringList lines;
    };

    Run runClient(const QMap<QString, QString> &environment, int waitMs = 30000);

    std::unique_ptr<ScriptedServer> server;
    // Lives as long as the test object, so settings one client run saves are there for the next,
    // unlike the shop's answers.
    QTemporaryDir home;
};

void TestClientExit::init()
{
    server = std::make_unique<ScriptedServer>();
    const std::string base = server->baseUrl().toStdString();
    server->serveDiscovery();
    server->setJson("/public/config", R"({"showKefuBtn":false})");
    server->setJson("/public/product.json", R"({"id":"449","name":"Shop","icon":")" + base
                                                + R"(/static/icon.png","backgroundImage":")" + base
                                                + R"(/static/bg.png"})");
    server->setJson("/public/version_list.json", R"([{"id":"1","name":"Basic","price":"9.90"}])");
    // Bytes that do not decode as a picture: the cases that reach the window show that this
    // neither stops start-up nor raises an error box.
    server->setBytes("/static/icon.png", "not a picture", "image/png");
    server->setBytes("/static/bg.png", "not a picture", "image/png");
}

TestClientExit::Run TestClientExit::runClient(const QMap<QString, QString> &environment, int waitMs)
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QUILLMERE_BOOTSTRAP_HOST", server->host());
    env.insert("LD_PRELOAD", CLOSE_DRIVER_PATH);
    env.insert("XDG_CONFIG_HOME", home.path());
    // Inserted last, so a case can override any of the settings above.
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    client.setProcessEnvironment(env);
    Run run;
    // Taken when the end is noticed, inside waitForFinished(), so that reading the output
    // afterwards adds nothing to the measured time.
    QObject::connect(&client, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &client,
                     [&run] { run.endedAt = monotonicMs(); });
    client.start(QStringLiteral(CLIENT_PATH), QStringList());
    // This wait runs no event loop on the test's thread, so the scripted server must be able to
    // answer without one.
    if (!client.waitForFinished(waitMs)) {
        client.kill();
        client.waitForFinished();
        // No real exit code is -1000, so it marks a client that overran waitMs or never started;
        // status stays NormalExit then. The kill also emits finished(), hence the time is reset
        // after it.
        run.exitCode = -1000;
        run.endedAt = 0;
    } else {
        run.exitCode = client.exitCode();
        run.status = client.exitStatus();
    }
    for (const QString &line : QString::fromUtf8(client.readAllStandardError()).split('\n')) {
        if (!line.startsWith("DRIVER "))
            continue;
        // "DRIVER 5021 box title=A text=B" gives the time 5021 and the step "box title=A text=B":
        // the step is everything after the second space, its own spaces included.
        const QString step = line.section(' ', 2);
        run.steps.insert(step, line.section(' ', 1, 1).toLongLong());
        run.lines << step;
    }
    return run;
}

void TestClientExit::closeDuringLookupExitsAtOnce_data()
{
    QTest::addColumn<int>("closeAfterMs");
    QTest::addColumn<bool>("answers");
    QTest::addColumn<bool>("quitRequestDropped");
    // Every close falls before the 3000 ms answer, so the lookup is still waiting. Even at 1500 ms
    // the answer is about 1500 ms away, more than the 1000 ms allowed for ending, so a program
    // that waited for it would fail.
    for (int ms : {100, 500, 1500}) {
        QTest::addRow("close %d ms after the press, answer after 3 s", ms) << ms << true << false;
        QTest::addRow("close %d ms after the press, no answer ever", ms) << ms << false << false;
    }
    // The toolkit's own quit on the last window's close is a posted request that it can drop (a toast
    // on screen while a request waits); the program must end without it.
    QTest::newRow("close 500 ms after the press, answer after 3 s, quit request dropped") << 500 << true << true;
    QTest::newRow("close 500 ms after the press, no answer ever, quit request dropped") << 500 << false << true;
}

void TestClientExit::closeDuringLookupExitsAtOnce()
{
    QFETCH(int, closeAfterMs);
    QFETCH(bool, answers);
    QFETCH(bool, quitRequestDropped);
    ScriptedServer::Answer lookup;
    lookup.body = R"({"id":"","payStatus":0})";
    lookup.delayMs = 3000;
    lookup.hang = !answers;
    server->setAnswer("/public/order.json", lookup);

    QMap<QString, QString> environment {{"CLOSE_DRIVER_PHONE", "13800138000"},
                                        {"CLOSE_DRIVER_AFTER_MS", QString::number(closeAfterMs)}};
    if (quitRequestDropped)
        environment.insert("CLOSE_DRIVER_DROP_QUIT", "1");
    const Run run = runClient(environment);
    // An exact match also rules out an error box in between, and guarantees that "closing" has a
    // time below; a missing step would read as 0.
    QCOMPARE(run.lines, (QStringList{"started", "pressed", "closing"}));
    QCOMPARE(run.status, QProcess::NormalExit);
    QCOMPARE(run.exitCode, 0);
    const qint64 exitMs = run.endedAt - run.steps.value("closing");
    QVERIFY2(exitMs < 1000, qPrintable(QStringLiteral("the program took %1 ms to end").arg(exitMs)));
}

void TestClientExit::silentConfigEndsWithErrorBox()
{
    ScriptedServer::Answer never;
    never.hang = true;
    server->setAnswer("/public/config", never);
    const Run run = runClient({{"QUILLMERE_REQUEST_TIMEOUT_MS", "1500"}});
    QCOMPARE(run.lines, (QStringList{"started", "box title=错误 text=请求服务器失败"}));
    // From the application's start, so that a slow process start (a sanitizer build) does not count.
    const qint64 boxMs = run.steps.value("box title=错误 text=请求服务器失败") - run.steps.value("started");
    // Not before the 1500 ms timeout given to the client, and within a second after it.
    QVERIFY2(boxMs >= 1500 && boxMs < 2500, qPrintable(QStringLiteral("the box came after %1 ms").arg(boxMs)));
    QCOMPARE(run.exitCode, 255); // -1 as the process sees it
    // Nothing follows the config request: it is not repeated, and the product is not asked for.
    QCOMPARE(server->requests(), (QStringList{"/exe/domain2025.json", "/public/config?key=exe_config"}));
}

void TestClientExit::versionListWaitsForStartupRequests()
{
    ScriptedServer::Answer slowIcon;
    slowIcon.body = "not a picture";
    slowIcon.contentType = "image/png";
    slowIcon.delayMs = 1000;
    server->setAnswer("/static/icon.png", slowIcon);
    // With no phone number the driver presses nothing and closes the window 500 ms after it shows.
    const Run run = runClient({{"CLOSE_DRIVER_AFTER_MS", "500"}});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(server->requests(),
             (QStringList{"/exe/domain2025.json", "/public/config?key=exe_config", "/public/product.json?id=449",
                          "/static/icon.png", "/static/bg.png", "/public/version_list.json?id=449"}));
}

// The test itself shows no window, so a core application is enough; the client brings its own
// platform setting.
QTEST_GUILESS_MAIN(TestClientExit)
#include "tst_clientexit.moc"
