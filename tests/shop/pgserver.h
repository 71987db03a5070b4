#pragma once

#include <QString>
#include <QTemporaryDir>

#include <string>
#include <vector>

// A throwaway PostgreSQL server for one test program: a cluster of its own made by initdb in a
// temporary folder, listening only on a Unix socket in that folder, stopped and removed with the
// object. Run as root (as in CI), the server runs as the unprivileged user "nobody", since
// PostgreSQL refuses to run as root.
class PgServer
{
public:
    PgServer(); // makes the cluster and starts it; see isValid()
    ~PgServer();
    PgServer(const PgServer &) = delete;
    PgServer &operator=(const PgServer &) = delete;

    bool isValid() const { return running; }
    // What went wrong making or starting it, with the server's own output.
    QString error() const { return failure; }

    // Stops the server (fast: connections are cut), and starts it again on the same data.
    bool stop();
    bool start();

    // A new, empty database; returns its URI for the shop's --db.
    std::string createDatabase(const std::string &name);
    std::string uri(const std::string &database) const;

    // Runs one statement on a database; the rows as text (NULL as ""). Fails the test's
    // expectations loudly: an error comes back as a single row "ERROR: ...".
    std::vector<std::vector<std::string>> query(const std::string &database, const std::string &sql) const;

private:
    bool run(const QStringList &command, int timeoutMs);

    QTemporaryDir folder;
    QString dataFolder;
    QString port;
    bool running = false;
    QString failure;
};
