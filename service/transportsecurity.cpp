#include "transportsecurity.h"

#include "buildconfig.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>
#include <QtNetwork/qtnetworkglobal.h>

#if QT_CONFIG(ssl)
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslKey>
#endif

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

#if QT_CONFIG(ssl)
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
#endif

} // namespace

void useClientTls(QNetworkRequest &request)
{
#if QT_CONFIG(ssl)
    // Plain requests need none of it, and building it loads the TLS library: a plain-http
    // client would pay for that at start-up.
    if (request.url().scheme() != QLatin1String("https"))
        return;
    static const QSslConfiguration configuration = makeConfiguration();
    request.setSslConfiguration(configuration);
#else
    Q_UNUSED(request);
#endif
}

void watchPeer(QNetworkReply *reply, bool checkPins)
{
#if QT_CONFIG(ssl)
    // The toolkit refuses the peer on any of these; they are only logged, never ignored.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [](const QList<QSslError> &errors) {
        for (const QSslError &error : errors)
            qDebug() << "Error: " << "TLS:" << error.errorString();
    });
    if (checkPins && !pinnedKeyHashes().isEmpty()) {
        // The toolkit holds the request back until this has run, so an abort here sends nothing.
        QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply] {
            if (!chainHoldsPinnedKey(reply->sslConfiguration().peerCertificateChain())) {
                qDebug() << "Error: " << "TLS: the certificate chain holds none of the pinned keys";
                reply->abort();
            }
        });
    }
#else
    Q_UNUSED(reply);
    Q_UNUSED(checkPins);
#endif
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
