#include "transportsecurity.h"

#include "buildconfig.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>

#include <atomic>
#include <mutex>

namespace {

QList<QByteArray> parsePins(const QString &text)
{
    QList<QByteArray> pins;
    // A CMake list arrives with semicolons; commas and spaces are accepted too.
    for (const QString &pin : text.split(QRegularExpression(QStringLiteral("[;,\\s]+")), Qt::SkipEmptyParts))
        pins << pin.toLatin1();
    return pins;
}

struct Pins
{
    std::mutex lock;
    QList<QByteArray> hashes = parsePins(QStringLiteral(QUILLMERE_PINNED_KEYS_TEXT));
};

Pins &pins()
{
    static Pins state;
    return state;
}

// Written by discovery on the GUI thread, read by every request on any thread.
std::atomic<bool> &httpsOnly()
{
    static std::atomic<bool> required { false };
    return required;
}

QSslConfiguration makeConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QString caFile = qEnvironmentVariable("QUILLMERE_CA_FILE");
    if (caFile.isEmpty())
        return configuration;
    const QList<QSslCertificate> extra
        = QSslCertificate::fromPath(caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (extra.isEmpty())
        qDebug() << "TLS: no certificate in QUILLMERE_CA_FILE" << caFile;
    else
        qDebug() << "TLS: trusting" << extra.size() << "more authorities from" << caFile;
    // Setting the list replaces the system's, which the toolkit would otherwise load on demand.
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    return configuration;
}

} // namespace

QSslConfiguration clientSslConfiguration()
{
    static const QSslConfiguration configuration = makeConfiguration();
    return configuration;
}

QList<QByteArray> pinnedKeyHashes()
{
    Pins &state = pins();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.hashes;
}

void setPinnedKeyHashes(const QList<QByteArray> &hashes)
{
    Pins &state = pins();
    std::lock_guard<std::mutex> guard(state.lock);
    state.hashes = hashes;
}

bool chainHoldsPinnedKey(const QList<QSslCertificate> &chain)
{
    const QList<QByteArray> pinned = pinnedKeyHashes();
    if (pinned.isEmpty())
        return true;
    for (const QSslCertificate &certificate : chain) {
        const QByteArray spki = certificate.publicKey().toDer();
        if (!spki.isEmpty() && pinned.contains(QCryptographicHash::hash(spki, QCryptographicHash::Sha256).toBase64()))
            return true;
    }
    return false;
}

void requireHttps()
{
    httpsOnly().store(true);
}

bool httpsRequired()
{
    return httpsOnly().load();
}

bool secureEnough(const QUrl &url, const char *what)
{
    if (!httpsRequired() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        return true;
    qDebug() << "Error: " << "refused" << what << url.toString() << "- not https after discovery over https";
    return false;
}
