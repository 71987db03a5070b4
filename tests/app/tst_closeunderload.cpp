/*
 * Starts the real client on a private X screen with two busy threads beside it, and checks that a
 * window manager's close request ends it with exit code 0 within five seconds. initTestCase brings
 * up Xvfb, then the load, then a scripted shop whose order lookup stalls, and the rows share all
 * three. In each row a preloaded driver works the page and reports on standard error; that report
 * starts the row's delay, after which sendCloseRequest speaks to the X server over a connection of
 * its own.
 */
#include "scriptedserver.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

int ignoreXErrors(Display *, XErrorEvent *) { return 0; } // a window may go while we look at it

// Sends WM_DELETE_WINDOW to every mapped top-level window of pid, as a window manager does when the
// customer clicks the title bar's close button; returns how many windows it went to.
int sendCloseRequest(const QString &display, qint64 pid)
{
    Display *connection = XOpenDisplay(display.toLatin1().constData());
    if (!connection)
        return -1;
    // The handler is global to the process and Xlib's default one exits on an error, so it is
    // replaced before the first window is looked at and put back at the end.
    XErrorHandler previous = XSetErrorHandler(ignoreXErrors);
    const Atom pidAtom = XInternAtom(connection, "_NET_WM_PID", False);
    const Atom protocols = XInternAtom(connection, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(connection, "WM_DELETE_WINDOW", False);
    Window root = DefaultRootWindow(connection), rootReturn = 0, parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    int sent = 0;
    // Looks at direct children of the root only. That finds the client's window as long as no
    // window manager puts it inside a frame, and Xvfb is started here without one.
    if (XQueryTree(connection, root, &rootReturn, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes {};
            if (!XGetWindowAttributes(connection, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char *data = nullptr;
            if (XGetWindowProperty(
                    connection, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data)
                    != Success
                || !data)
                continue;
            // Xlib hands back format 32 items as unsigned long, even where that is 64 bits wide,
            // hence the cast. Zero items give -1, which matches no process id.
            const qint64 owner = items ? qint64(*reinterpret_cast<unsigned long *>(data)) : -1;
            XFree(data);
            if (owner != pid)
                continue;
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = long(deleteWindow);
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(connection, children[i], False, NoEventMask, &event);
            ++sent;
        }
        XFree(children);
    }
    // Waits until the server has handled the events, so that an error for a window that has just
    // gone reaches ignoreXErrors and not the restored handler.
    XSync(connection, False);
    XSetErrorHandler(previous);
    XCloseDisplay(connection);
    return sent;
}

// Threads that never yield the processor, from construction to destruction.
class Burners
{
public:
    explicit Burners(int count)
    {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this] {
                volatile unsigned long spins = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spins = spins + 1;
            });
        }
    }
    ~Burners()
    {
        stop = true;
        for (std::thread &thread : threads)
            thread.join();
    }
    Burners(const Burners &) = delete;
    Burners &operator=(const Burners &) = delete;

private:
    // Declared before threads, so that it is initialised before the threads that read it start.
    std::atomic<bool> stop { false };
    std::vector<std::thread> threads;
};

} // namespace

// The real program on a virtual X screen of a busy machine (both cores taken by other processes)
// while the phone lookup hangs: a close request from the window manager ends it every time.
class TestCloseUnderLoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void closeRequestEndsTheProgram_data();
    void closeRequestEndsTheProgram();

private:
    QProcess xvfb;
    QString display;
    std::unique_ptr<Burners> burners;
    std::unique_ptr<ScriptedServer> server;
    QTemporaryDir home;
};

void TestCloseUnderLoad::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
        QSKIP("Xvfb is not installed");
    // -displayfd picks a free display and names it, so tests side by side never share one.
    xvfb.start(QStringLiteral("Xvfb"), { "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp" });
    QVERIFY(xvfb.waitForStarted());
    QByteArray number;
    // The number may come in pieces and the macro evaluates its expression repeatedly, so the
    // output is gathered in number; "99\n" then gives the display ":99".
    QTRY_VERIFY_WITH_TIMEOUT((number += xvfb.readAllStandardOutput()).contains('\n'), 10000);
    display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());

    // Both cores taken, as by two other busy programs.
    burners = std::make_unique<Burners>(2);

    server = std::make_unique<ScriptedServer>();
    server->serveDiscovery();
    server->setJson("/public/config", R"({"showKefuBtn":false})");
    server->setJson("/public/product.json", R"({"id":"449","name":"Shop","payModel":"1"})");
    server->setJson("/public/version_list.json", R"([{"id":"1","name":"Basic","price":"9.90"}])");
    ScriptedServer::Answer lookup;
    lookup.body = R"({"id":"","payStatus":0})";
    // Thirty seconds outlast every row: the longest waits 2.6 s before the close request and up to
    // 5 s after it.
    lookup.delayMs = 30000;
    lookup.hang = true;
    server->setAnswer("/public/order.json", lookup);
}

void TestCloseUnderLoad::cleanupTestCase()
{
    // The load goes first, so that Xvfb need not compete with it during the three seconds it has
    // to end.
    burners.reset();
    xvfb.terminate();
    if (!xvfb.waitForFinished(3000))
        xvfb.kill();
}

void TestCloseUnderLoad::closeRequestEndsTheProgram_data()
{
    QTest::addColumn<bool>("press");
    QTest::addColumn<int>("closeAfterMs");
    for (int run = 1; run <= 3; ++run) {
        QTest::addRow("press, close 500 ms later, run %d", run) << true << 500;
        QTest::addRow("press, close 2600 ms later, run %d", run) << true << 2600;
        QTest::addRow("typed only, close 500 ms later, run %d", run) << false << 500;
    }
}

void TestCloseUnderLoad::closeRequestEndsTheProgram()
{
    QFETCH(bool, press);
    QFETCH(int, closeAfterMs);

    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display);
    env.insert("QUILLMERE_BOOTSTRAP_HOST", server->host());
    env.insert("XDG_CONFIG_HOME", home.path());
    env.insert("LD_PRELOAD", CLOSE_DRIVER_PATH);
    env.insert("CLOSE_DRIVER_PHONE", "13800138000");
    env.insert("CLOSE_DRIVER_TYPE_ONLY", press ? "" : "1");
    env.insert("CLOSE_DRIVER_AFTER_MS", "-1"); // the close comes from outside
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::SeparateChannels);
    client.start(QStringLiteral(CLIENT_PATH), QStringList());
    QVERIFY(client.waitForStarted());

    const QString ready = press ? QStringLiteral("pressed") : QStringLiteral("typed");
    QByteArray log;
    // The leading space and the line end keep a half-read line from matching. log holds what was
    // read earlier, both for the match and for the failure text.
    QTRY_VERIFY2_WITH_TIMEOUT((log += client.readAllStandardError()).contains(" " + ready.toLatin1() + "\n"),
        qPrintable(QString::fromUtf8(log).right(2000)), 30000);
    QTest::qWait(closeAfterMs);
    QCOMPARE(sendCloseRequest(display, client.processId()), 1);

    // No event loop runs between the request and this wait, so QProcess still counts a client that
    // ended at once as running; for a process already noted as ended, waitForFinished would return
    // false.
    const bool ended = client.waitForFinished(5000);
    // QVERIFY2 below returns from the function when it fails, so a client that is still there is
    // killed and collected first.
    if (!ended) {
        client.kill();
        client.waitForFinished();
    }
    QVERIFY2(ended, "the close request was lost: the program still runs 5 s later");
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestCloseUnderLoad)
#include "tst_closeunderload.moc"
