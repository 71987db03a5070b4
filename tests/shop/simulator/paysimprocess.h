#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <string>

// The built quillmere-paysim as its own process.
class PaysimProcess
{
public:
    // --dir folder --port 0 and the extra arguments; it stops should the test die. Its log and any
    // sanitizer report go to the test's own error output.
    PaysimProcess(const QString &folder, const QStringList &extra = {});
    // Exactly these arguments; its error output is kept for errorOutput().
    explicit PaysimProcess(const QStringList &arguments);
    ~PaysimProcess(); // kills it if it still runs

    // Waits for the one line that says where it listens; false if it never comes.
    bool waitUntilListening();
    int port() const { return listeningPort; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(listeningPort); }
    QString firstLine() const { return line; }
    // Sends the signal; true if the process then ends by itself with status 0 within withinMs.
    bool stopWith(int signal, int withinMs);
    // For runs that end by themselves: the exit code, or -1 if it did not end normally in time.
    int exitCode(int withinMs);
    QByteArray errorOutput() { return process.readAllStandardError(); }
    static QString executable();
    // A loopback port nobody listens on now, for the shop: the simulator must know the shop's notify
    // address before the shop starts.
    static int freeShopPort();

private:
    PaysimProcess(const QStringList &arguments, QProcess::ProcessChannelMode mode);

    QProcess process;
    int listeningPort = 0;
    QString line;
};
