#include "testauthority.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>

namespace {

// Elliptic-curve keys: an RSA key costs a tenth of a second to make, these nothing.
const QStringList newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};

const char caConfig[] = R"([ca]
default_ca = testca
[testca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
[server]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
)";

} // namespace

TestAuthority::TestAuthority()
{
    if (!folder.isValid()) {
        failure = QStringLiteral("no temporary folder");
        return;
    }
    QFile config(path("ca.cnf"));
    QFile index(path("index.txt"));
    QFile serial(path("serial"));
    if (!config.open(QIODevice::WriteOnly) || !index.open(QIODevice::WriteOnly) || !serial.open(QIODevice::WriteOnly)) {
        failure = QStringLiteral("cannot write the authority's files");
        return;
    }
    config.write(caConfig);
    serial.write("1000\n");
    openssl(QStringList{"req", "-x509"} + newKey
            + QStringList{"-keyout", path("ca.key"), "-out", path("ca.pem"), "-subj", "/CN=Quillmere Test Authority",
                          "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                          "keyUsage=critical,keyCertSign,cRLSign"});
}

QString TestAuthority::authorityFile() const
{
    return path("ca.pem");
}

TestAuthority::Issued TestAuthority::issue(const QString &altNames, const QString &startDate, const QString &endDate)
{
    return issueUnder({path("ca.pem"), path("ca.key")}, altNames, startDate, endDate);
}

TestAuthority::Issued TestAuthority::intermediate(const QString &commonName)
{
    const QString name = QStringLiteral("authority%1").arg(++issued);
    if (!openssl(QStringList{"req", "-new"} + newKey
                 + QStringList{"-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + commonName})
        || !sign(name, path("ca.pem"), path("ca.key"), QStringLiteral("authority")))
        return {};
    return {path(name + ".pem"), path(name + ".key")};
}

TestAuthority::Issued TestAuthority::issueUnder(const Issued &issuer, const QString &altNames, const QString &startDate,
                                                const QString &endDate)
{
    const QString name = QStringLiteral("server%1").arg(++issued);
    const QString firstName = altNames.section(QLatin1Char(','), 0, 0).section(QLatin1Char(':'), 1);
    if (!openssl(QStringList{"req", "-new"} + newKey
                 + QStringList{"-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + firstName,
                               "-addext", "subjectAltName=" + altNames})
        || !sign(name, issuer.certificate, issuer.key, QStringLiteral("server"), startDate, endDate))
        return {};
    return {path(name + ".pem"), path(name + ".key")};
}

QString TestAuthority::chainFile(const QStringList &pemFiles)
{
    const QString name = path(QStringLiteral("chain%1.pem").arg(++issued));
    QFile chain(name);
    if (!chain.open(QIODevice::WriteOnly)) {
        failure = QStringLiteral("cannot write ") + name;
        return QString();
    }
    for (const QString &file : pemFiles) {
        QFile part(file);
        if (!part.open(QIODevice::ReadOnly)) {
            failure = QStringLiteral("cannot read ") + file;
            return QString();
        }
        chain.write(part.readAll());
    }
    return name;
}

bool TestAuthority::sign(const QString &name, const QString &issuerCertificate, const QString &issuerKey,
                         const QString &extensions, const QString &startDate, const QString &endDate)
{
    QStringList arguments{"ca", "-batch", "-notext", "-config", path("ca.cnf"), "-extensions", extensions, "-cert",
                          issuerCertificate, "-keyfile", issuerKey, "-in", path(name + ".csr"), "-out",
                          path(name + ".pem")};
    if (startDate.isEmpty())
        arguments << "-days" << "30";
    else
        arguments << "-startdate" << startDate << "-enddate" << endDate;
    return openssl(arguments);
}

TestAuthority::Issued TestAuthority::selfSigned(const QString &altNames)
{
    const QString name = QStringLiteral("self%1").arg(++issued);
    if (!openssl(QStringList{"req", "-x509"} + newKey
                 + QStringList{"-keyout", path(name + ".key"), "-out", path(name + ".pem"), "-subj",
                               "/CN=" + altNames.section(QLatin1Char(','), 0, 0).section(QLatin1Char(':'), 1),
                               "-days", "30", "-addext", "subjectAltName=" + altNames}))
        return {};
    return {path(name + ".pem"), path(name + ".key")};
}

QMap<QString, TestAuthority::Issued> TestAuthority::loopbackPeers()
{
    const QString here = QStringLiteral("DNS:localhost,IP:127.0.0.1");
    QMap<QString, Issued> peers;
    peers["trusted"] = issue(here);
    peers["another host name"] = issue(QStringLiteral("DNS:shop.example"));
    peers["expired"] = issue(here, QStringLiteral("20200101000000Z"), QStringLiteral("20200201000000Z"));
    peers["self-signed"] = selfSigned(here);
    return peers;
}

QByteArray TestAuthority::keyPin(const QString &certificate)
{
    // The key's SubjectPublicKeyInfo as openssl writes it out; only the hash is taken here.
    const QString name = QStringLiteral("pin%1").arg(++issued);
    if (!openssl({"x509", "-in", certificate, "-pubkey", "-noout", "-out", path(name + ".pub")})
        || !openssl({"pkey", "-pubin", "-in", path(name + ".pub"), "-outform", "der", "-out", path(name + ".der")}))
        return QByteArray();
    QFile key(path(name + ".der"));
    if (!key.open(QIODevice::ReadOnly) || key.size() == 0) {
        failure = QStringLiteral("openssl wrote no public key for ") + certificate;
        return QByteArray();
    }
    return QCryptographicHash::hash(key.readAll(), QCryptographicHash::Sha256).toBase64();
}

bool TestAuthority::openssl(const QStringList &arguments)
{
    QProcess tool;
    // openssl ca finds its database and serial relative to the folder it runs in.
    tool.setWorkingDirectory(folder.path());
    tool.start(QStringLiteral("openssl"), arguments);
    if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        failure = QStringLiteral("openssl %1: %2")
                      .arg(arguments.first(), QString::fromUtf8(tool.readAllStandardError()));
        return false;
    }
    return true;
}
