/*
 * Makes a PostgreSQL cluster in a temporary folder and drives it with initdb and pg_ctl, while
 * databases and rows are reached through libpq over the socket in the same folder. The constructor
 * prepares the folder, runs initdb and starts the server, going on only while each step succeeds.
 * Those programs go through run(), which puts the reason of a failure into failure; running is
 * what isValid() and the destructor go by. query() opens a connection of its own on each call, so
 * it holds nothing that a stop() and start() could break.
 */
#include "pgserver.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <libpq-fe.h>

#include <pwd.h>
#include <unistd.h>

namespace {

const char *const binaries = "/usr/lib/postgresql/15/bin/";

} // namespace

PgServer::PgServer()
    : folder("/tmp/qm-pg-XXXXXX") // short: the socket's path must fit in 107 bytes
{
    if (!folder.isValid()) {
        failure = "no temporary folder";
        return;
    }
    // The temporary folder is open to its owner alone, so it must belong to nobody before initdb
    // and the server run as that user.
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        if (!nobody || ::chown(folder.path().toLocal8Bit().constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
            failure = "cannot hand the folder to the user nobody";
            return;
        }
    }
    dataFolder = folder.path() + "/data";
    // The port only names the socket file here; servers of tests running side by side differ in it
    // too, so that none of them first tries another's shared memory key.
    port = QString::number(20000 + QRandomGenerator::global()->bounded(40000));
    // fsync off: the cluster is thrown away, and the tests only wait for the disk otherwise.
    if (!run({ QString(binaries) + "initdb", "-D", dataFolder, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                 "--locale=C", "--no-sync", "--no-instructions" },
            60000))
        return;
    start();
}

PgServer::~PgServer()
{
    // This runs before the members are destroyed, so the server is down before QTemporaryDir
    // removes its files.
    if (running)
        stop();
}

bool PgServer::run(const QStringList &command, int timeoutMs)
{
    QStringList line = command;
    if (::geteuid() == 0)
        line = QStringList { "runuser", "-u", "nobody", "--" } + command;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(folder.path());
    // start() takes the list by reference, so it sees the arguments without the program's name,
    // whichever argument is evaluated first.
    process.start(line.takeFirst(), line);
    const bool ended = process.waitForFinished(timeoutMs);
    if (ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    if (!ended)
        process.kill();
    failure = command.join(' ') + " failed: " + QString::fromLocal8Bit(process.readAll());
    QFile log(folder.path() + "/server.log");
    // Only the last 4000 bytes are kept. If initdb failed there is no log yet, the open fails, and
    // the message ends with the command's own output.
    if (log.open(QIODevice::ReadOnly))
        failure += "\nserver log:\n" + QString::fromLocal8Bit(log.readAll().right(4000));
    return false;
}

bool PgServer::start()
{
    // The empty -h turns TCP off and -k puts the socket in the folder. pg_ctl gives up waiting
    // after 60 seconds, before the 90 allowed here, so its own message reaches failure.
    running = run({ QString(binaries) + "pg_ctl", "-D", dataFolder, "-l", folder.path() + "/server.log", "-w", "-t",
                      "60", "-o", "-k " + folder.path() + " -h '' -p " + port + " -F -c max_connections=200", "start" },
        90000);
    return running;
}

bool PgServer::stop()
{
    const bool stopped
        = run({ QString(binaries) + "pg_ctl", "-D", dataFolder, "-m", "fast", "-w", "-t", "60", "stop" }, 90000);
    // A failed stop leaves running true, so the destructor tries once more.
    running = !stopped;
    return stopped;
}

std::string PgServer::uri(const std::string &database) const
{
    // A host that begins with a slash is a socket folder to libpq, and the port picks the file in
    // it: port 23456 means .s.PGSQL.23456.
    return "postgresql:///" + database + "?host=" + folder.path().toStdString() + "&port=" + port.toStdString()
        + "&user=postgres";
}

std::string PgServer::createDatabase(const std::string &name)
{
    // The name goes in unquoted, and PostgreSQL folds unquoted names to lower case, while uri()
    // keeps them as given: use plain lower-case names. The statement runs on "postgres" because
    // the new database cannot be connected to yet.
    const auto answer = query("postgres", "CREATE DATABASE " + name);
    if (!answer.empty() && !answer.front().empty() && answer.front().front().rfind("ERROR", 0) == 0)
        failure = QString::fromStdString(answer.front().front());
    return uri(name);
}

std::vector<std::vector<std::string>> PgServer::query(const std::string &database, const std::string &sql) const
{
    std::vector<std::vector<std::string>> rows;
    PGconn *connection = PQconnectdb(uri(database).c_str());
    // PQconnectdb gives an object even when connecting fails; it holds the message and still needs
    // PQfinish.
    if (PQstatus(connection) != CONNECTION_OK) {
        rows.push_back({ std::string("ERROR: ") + PQerrorMessage(connection) });
        PQfinish(connection);
        return rows;
    }
    PGresult *result = PQexec(connection, sql.c_str());
    const auto status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        rows.push_back({ std::string("ERROR: ") + PQresultErrorMessage(result) });
    } else {
        // A command without rows, such as CREATE DATABASE, has no tuples and returns an empty
        // list.
        for (int row = 0; row < PQntuples(result); ++row) {
            rows.emplace_back();
            for (int column = 0; column < PQnfields(result); ++column)
                rows.back().emplace_back(PQgetvalue(result, row, column));
        }
    }
    PQclear(result);
    PQfinish(connection);
    return rows;
}
