#include "paysimprocess.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Making the four keys of a new kit takes a while under the sanitizers.
constexpr int startMs = 30000;

} // namespace

PaysimProcess::PaysimProcess(const QString &folder, const QStringList &extra)
    : PaysimProcess(QStringList { "--dir", folder, "--port", "0", "--stop-with-parent", "yes" } + extra,
        QProcess::ForwardedErrorChannel)
{
}

PaysimProcess::PaysimProcess(const QStringList &arguments)
    : PaysimProcess(arguments, QProcess::SeparateChannels)
{
}

PaysimProcess::PaysimProcess(const QStringList &arguments, QProcess::ProcessChannelMode mode)
{
    // A log kept in a pipe nobody reads would stop the simulator once the pipe is full.
    process.setProcessChannelMode(mode);
    process.start(QUILLMERE_PAYSIM_EXECUTABLE, arguments);
}

PaysimProcess::~PaysimProcess()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(startMs);
    }
}

bool PaysimProcess::waitUntilListening()
{
    QDeadlineTimer deadline(startMs);
    while (!process.canReadLine()) {
        if (deadline.hasExpired() || !process.waitForReadyRead(int(deadline.remainingTime())))
            return false;
    }
    line = QString::fromUtf8(process.readLine()).trimmed();
    static const QRegularExpression listening("^paysim listening on http://127\\.0\\.0\\.1:(\\d+)$");
    const auto match = listening.match(line);
    listeningPort = match.hasMatch() ? match.captured(1).toInt() : 0;
    return listeningPort > 0;
}

bool PaysimProcess::stopWith(int signal, int withinMs)
{
    if (process.state() == QProcess::NotRunning)
        return false;
    ::kill(pid_t(process.processId()), signal);
    return process.waitForFinished(withinMs) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

int PaysimProcess::exitCode(int withinMs)
{
    if (!process.waitForFinished(withinMs) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

QString PaysimProcess::executable() { return QUILLMERE_PAYSIM_EXECUTABLE; }

int PaysimProcess::freeShopPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}
