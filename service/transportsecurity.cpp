#include "transportsecurity.h"

#include "buildconfig.h"
#include "chainverifier.h"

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

// Trusted here means what the handshake trusted: the request's authorities and the system's.
QList<QSslCertificate> trustedAuthorities(const QSslConfiguration &configuration)
{
    static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    QList<QSslCertificate> trusted = configuration.caCertificates();
    for (const QSslCertificate &authority : system) {
        if (!trusted.contains(authority))
            trusted << authority;
    }
    return trusted;
}

// Only the path that verifies counts: a peer may send any certificate beside its own, the shop's
// included, since the shop's certificates are public.
bool pathHoldsPinnedKey(const QSslConfiguration &peer)
{
    const QList<QByteArray> pinned = pinnedKeyHashes();
    if (pinned.isEmpty())
        return true;
    QList<QSslCertificate> sent = peer.peerCertificateChain();
    sent.removeAll(peer.peerCertificate());
    sent.prepend(peer.peerCertificate());
    QString why;
    const QList<QByteArray> path = ChainVerifier::verifiedKeyHashes(sent, trustedAuthorities(peer), &why);
    if (path.isEmpty()) {
        qDebug() << "Error: " << "TLS: no verified certificate path to check the pins against:" << why;
        return false;
    }
    for (const QByteArray &hash : path) {
        if (pinned.contains(hash))
            return true;
    }
    qDebug() << "Error: " << "TLS: the certificate chain holds none of the pinned keys";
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
            if (!pathHoldsPinnedKey(reply->sslConfiguration()))
                reply->abort();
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
