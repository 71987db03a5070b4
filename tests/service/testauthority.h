#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

// A certificate authority made at test time with the openssl command, in a folder of its own that
// goes with it, and the certificates the HTTPS tests serve: signed by it (valid, expired, for another
// host name) or self-signed.
class TestAuthority
{
public:
    struct Issued
    {
        QString certificate; // PEM file
        QString key; // PEM file
    };

    TestAuthority();

    // Empty when the authority was made; otherwise what openssl said.
    QString error() const { return failure; }
    // The authority's own certificate, a PEM file to trust.
    QString authorityFile() const;

    // A server certificate for the subject alternative names (openssl form, "DNS:localhost,IP:127.0.0.1")
    // signed by the authority, valid for a month from now, or between the dates given in openssl ca's
    // form (YYYYMMDDHHMMSSZ). An empty certificate path when openssl failed; error() says why.
    Issued issue(const QString &altNames, const QString &startDate = QString(), const QString &endDate = QString());
    Issued selfSigned(const QString &altNames);
    // An intermediate authority signed by this one, valid for a month from now.
    Issued intermediate(const QString &commonName);
    // As issue(), signed by issuer: this authority's own certificate and key, or an intermediate's.
    Issued issueUnder(const Issued &issuer, const QString &altNames, const QString &startDate = QString(),
                      const QString &endDate = QString());
    // A PEM file holding the given PEM files in order: what a server sends as its chain.
    QString chainFile(const QStringList &pemFiles);
    // The peers the HTTPS tests meet on loopback, by name: "trusted", "another host name", "expired"
    // (January 2020) and "self-signed". A name with an empty certificate path failed; error() says why.
    QMap<QString, Issued> loopbackPeers();

    // The base64 SHA-256 hash of the certificate's public key (SubjectPublicKeyInfo), as the openssl
    // command computes it.
    QByteArray keyPin(const QString &certificate);

private:
    bool openssl(const QStringList &arguments);
    // Signs name.csr with the issuer's certificate and key, using the extensions section given.
    bool sign(const QString &name, const QString &issuerCertificate, const QString &issuerKey,
              const QString &extensions, const QString &startDate = QString(), const QString &endDate = QString());
    QString path(const QString &name) const { return folder.filePath(name); }

    QTemporaryDir folder;
    QString failure;
    int issued = 0;
};
