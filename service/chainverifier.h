#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtNetwork/qtnetworkglobal.h>

#if QT_CONFIG(ssl)
#include <QSslCertificate>

// Builds the certificate path that verifies from a peer's own certificate to a trusted authority,
// as the TLS library's own verification does, with the TLS library the toolkit loaded. What a peer
// sends beside its own certificate is only a set of candidates: anyone can append a certificate
// they downloaded, so a key is vouched for only when it lies on the verified path.
class ChainVerifier
{
public:
    // The base64 SHA-256 hashes of the public keys (SubjectPublicKeyInfo) on the path from sent's
    // first certificate, through any of the others, to one of trusted, in that order. Empty, with
    // the reason in *why, when no such path verifies now or the TLS library cannot be reached.
    static QList<QByteArray> verifiedKeyHashes(
        const QList<QSslCertificate> &sent, const QList<QSslCertificate> &trusted, QString *why);
};
#endif
