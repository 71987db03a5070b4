#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// The built quillmere-shop running as its own process, with a data folder of its own: for what
// only a process shows (signals, its resident memory, a kill in the middle of a write).
class ShopProcess
{
public:
    // extra: "NAME=VALUE" entries added to the test's own environment.
    ShopProcess(const QStringList &arguments, const QString &home, const QStringList &extra = {});
    ~ShopProcess(); // kills it if it still runs

    // Waits for the one line that says where the shop listens; false if it never comes.
    bool waitUntilListening();
    int port() const { return listeningPort; }
    QString scheme() const { return listeningScheme; } // "http" or "https", as the line said
    qint64 pid() const { return process.processId(); }
    // A field of /proc/PID/status in kilobytes ("VmRSS", or "VmHWM" for the peak); -1 if unknown.
    qint64 memoryKilobytes(const char *field = "VmRSS") const;
    // Sends the signal; true if the shop then ends by itself with status 0 within withinMs.
    bool stopWith(int signal, int withinMs);
    // For commands that end by themselves: the exit code, or -1 if it did not end normally in time.
    int exitCode(int withinMs);
    // The signal that ended it within withinMs; 0 if it did not end by a signal in that time.
    int endingSignal(int withinMs);
    // SIGKILL, and waits for the end.
    void kill();
    QByteArray errorOutput() { return process.readAllStandardError(); }

private:
    QProcess process;
    int listeningPort = 0;
    QString listeningScheme;
};
