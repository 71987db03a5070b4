/*
 * Runs the shop's executable as a child process and watches it from outside: its standard output
 * for the address, /proc for its memory, its exit status for how it ended. The constructor does
 * not wait, so port() and scheme() mean nothing until waitUntilListening() has returned true. The
 * destructor kills a shop that still runs, so a test that fails early leaves none behind.
 */
#include "shopprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <csignal>

namespace {

constexpr int startMs = 10000;

} // namespace

ShopProcess::ShopProcess(const QStringList &arguments, const QString &home, const QStringList &extra)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home);
    environment.insert("XDG_DATA_HOME", home + "/data");
    // Only the first equals sign separates: "A=b=c" sets A to "b=c". These entries come last, so
    // they can also replace HOME.
    for (const QString &entry : extra)
        environment.insert(entry.section('=', 0, 0), entry.section('=', 1));
    process.setProcessEnvironment(environment);
    process.start(QUILLMERE_SHOP_EXECUTABLE, arguments);
}

ShopProcess::~ShopProcess() { kill(); }

bool ShopProcess::waitUntilListening()
{
    // One deadline covers the whole wait, since waitForReadyRead may return for only part of a
    // line.
    QDeadlineTimer deadline(startMs);
    while (!process.canReadLine()) {
        if (deadline.hasExpired() || !process.waitForReadyRead(int(deadline.remainingTime())))
            return false;
    }
    static const QRegularExpression listening("^listening on (https?)://127\\.0\\.0\\.1:(\\d+)$");
    const auto match = listening.match(QString::fromUtf8(process.readLine()).trimmed());
    listeningScheme = match.captured(1);
    listeningPort = match.hasMatch() ? match.captured(2).toInt() : 0;
    return listeningPort > 0;
}

qint64 ShopProcess::memoryKilobytes(const char *field) const
{
    QFile status(QString("/proc/%1/status").arg(process.processId()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ":";
    // A line such as "VmRSS:    51234 kB" gives 51234: the prefix and the spaces go, then the text
    // up to the next space is the number.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

bool ShopProcess::stopWith(int signal, int withinMs)
{
    // Without a process processId() is 0, and kill(0, ...) would signal the test's own process
    // group.
    if (process.state() == QProcess::NotRunning)
        return false;
    ::kill(pid_t(process.processId()), signal);
    return process.waitForFinished(withinMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

int ShopProcess::exitCode(int withinMs)
{
    // waitForFinished also returns false once the end has been noticed, so a second call gives -1
    // even after a normal exit.
    if (!process.waitForFinished(withinMs) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

int ShopProcess::endingSignal(int withinMs)
{
    // A process ended by a signal gives that signal as its exit code.
    if (!process.waitForFinished(withinMs) || process.exitStatus() != QProcess::CrashExit)
        return 0;
    return process.exitCode();
}

void ShopProcess::kill()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        // Waiting makes sure the process is gone, with its port and files released, before the
        // test goes on.
        process.waitForFinished(startMs);
    }
}
