#include "scriptedserver.h"
#include "testauthority.h"
#include "tlsserver.h"

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The built client started against an HTTPS bootstrap address, as the customer meets it: a peer that
// fails verification, a plain HTTP server on the HTTPS port, or a discovery naming a plain http base
// address ends start-up with the error box; a plain http picture is not fetched. A bare host still
// speaks plain HTTP.
class TestHttpsStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusedPeerEndsStartup_data();
    void refusedPeerEndsStartup();
    void plainIconNotFetchedAfterHttpsDiscovery();
    void bareHostStillPlainHttp();
    void pinnedBuild_data();
    void pinnedBuild();

private:
    struct Run
    {
        int exitCode = -1000;
        QStringList seen;
        QString log; // the debug log
    };
    Run runClient(const QString &bootstrap, const QString &program = QStringLiteral(CLIENT_PATH),
                  const QByteArray &pins = QByteArray());

    TestAuthority authority;
    QMap<QString, TestAuthority::Issued> certificates;
    QTemporaryDir home;
};

namespace {

const char box[] = "box icon=3 title=错误 text=请求服务器失败";

std::string png(const QColor &colour)
{
    QImage picture(32, 32, QImage::Format_RGB32);
    picture.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes.toStdString();
}

// A version list that loads, so that no failure toast is on screen when the watcher closes the window.
const char versions[] = R"([{"id":"1","name":"Basic","price":"9.90"}])";

std::string product(const QString &icon, const QString &background)
{
    return QStringLiteral(R"({"id":"449","name":"安全商店","icon":"%1","backgroundImage":"%2"})")
        .arg(icon, background)
        .toStdString();
}

} // namespace

void TestHttpsStartup::initTestCase()
{
    QVERIFY2(authority.error().isEmpty(), qPrintable(authority.error()));
    certificates = authority.loopbackPeers();
    for (auto it = certificates.cbegin(); it != certificates.cend(); ++it)
        QVERIFY2(!it.value().certificate.isEmpty(), qPrintable(it.key() + ": " + authority.error()));
    QVERIFY(home.isValid());
}

TestHttpsStartup::Run TestHttpsStartup::runClient(const QString &bootstrap, const QString &program,
                                                  const QByteArray &pins)
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILLMERE_BOOTSTRAP_HOST", bootstrap);
    env.insert("QUILLMERE_CA_FILE", authority.authorityFile());
    env.insert("XDG_CONFIG_HOME", home.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LD_PRELOAD", STARTUP_WATCH_PATH);
    env.insert("PINNED_CLIENT_KEYS", QString::fromLatin1(pins));
    client.setProcessEnvironment(env);
    client.start(program, QStringList());
    Run run;
    if (!client.waitForFinished(60000)) {
        client.kill();
        client.waitForFinished();
    } else {
        run.exitCode = client.exitCode();
    }
    run.log = QString::fromUtf8(client.readAllStandardError());
    for (const QString &line : run.log.split('\n')) {
        if (line.startsWith("WATCH "))
            run.seen << line.mid(6);
    }
    return run;
}

void TestHttpsStartup::refusedPeerEndsStartup_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("exe"); // what a trusted peer's discovery names: "itself" or "plain"
    QTest::addColumn<QString>("logged");
    QTest::newRow("self-signed")
        << "self-signed" << "itself" << "TLS: \"The certificate is self-signed, and untrusted\"";
    QTest::newRow("another host name")
        << "another host name" << "itself"
        << "TLS: \"The host name did not match any of the valid hosts for this certificate\"";
    QTest::newRow("expired") << "expired" << "itself" << "TLS: \"The certificate has expired\"";
    QTest::newRow("plain HTTP on the HTTPS port") << "plain" << "itself" << "Error:  \"SSL handshake failed\"";
    QTest::newRow("HTTPS discovery naming an http:// base address")
        << "trusted" << "plain" << "refused base address \"http://127.0.0.1:";
}

void TestHttpsStartup::refusedPeerEndsStartup()
{
    QFETCH(QString, peer);
    QFETCH(QString, exe);
    QFETCH(QString, logged);
    ScriptedServer plainShop;
    plainShop.serveDiscovery();
    plainShop.setJson("/public/config", "{}");
    plainShop.setJson("/public/product.json", product(QString(), QString()));
    std::unique_ptr<TlsServer> tls;
    QString bootstrap = QStringLiteral("https://") + plainShop.host();
    if (peer != QLatin1String("plain")) {
        tls = std::make_unique<TlsServer>(certificates[peer].certificate, certificates[peer].key);
        QVERIFY(tls->isValid());
        tls->serveDiscovery(exe == QLatin1String("plain") ? plainShop.baseUrl() : tls->baseUrl());
        tls->setAnswer("/public/config", "{}");
        tls->setAnswer("/public/product.json", product(QString(), QString()));
        bootstrap = tls->baseUrl();
    }

    const Run run = runClient(bootstrap);
    QCOMPARE(run.seen, QStringList{box});
    QCOMPARE(run.exitCode, 255); // -1 as the process sees it
    QVERIFY2(run.log.contains(logged), qPrintable(run.log));
    // Nothing the refused peer might have answered was asked for, and no plain address after it.
    QCOMPARE(plainShop.requests(), QStringList());
    if (tls)
        QCOMPARE(tls->requests(), exe == QLatin1String("plain") ? QStringList{"/exe/domain2025.json"} : QStringList());
}

void TestHttpsStartup::plainIconNotFetchedAfterHttpsDiscovery()
{
    ScriptedServer plainPictures;
    plainPictures.setBytes("/icon.png", png(Qt::red), "image/png");
    TlsServer shop(certificates["trusted"].certificate, certificates["trusted"].key);
    shop.serveDiscovery(shop.baseUrl());
    shop.setAnswer("/public/config", "{}");
    shop.setAnswer("/public/product.json",
                   product(plainPictures.baseUrl() + "/icon.png", shop.baseUrl() + "/background.png"));
    shop.setAnswer("/background.png", png(QColor("#00ff00")), "image/png");
    shop.setAnswer("/public/version_list.json", versions);

    const Run run = runClient(shop.baseUrl());
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.seen.value(0).startsWith("window title=安全商店 "), qPrintable(run.seen.join('\n')));
    QVERIFY2(run.seen.contains("icon sizes=none"), qPrintable(run.seen.join('\n')));
    QVERIFY2(run.seen.contains("picture map icon=none"), qPrintable(run.seen.join('\n')));
    // The https background arrives: pictures are refused for their scheme, not wholesale.
    QVERIFY2(run.seen.contains("background=900x600 corner=#00ff00"), qPrintable(run.seen.join('\n')));
    QCOMPARE(plainPictures.requests(), QStringList());
}

void TestHttpsStartup::bareHostStillPlainHttp()
{
    ScriptedServer shop;
    shop.serveDiscovery();
    shop.setJson("/public/config", "{}");
    shop.setJson("/public/product.json", product(shop.baseUrl() + "/icon.png", QString()));
    shop.setBytes("/icon.png", png(Qt::red), "image/png");
    shop.setJson("/public/version_list.json", versions);

    const Run run = runClient(shop.host());
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.seen.value(0).startsWith("window title=安全商店 "), qPrintable(run.seen.join('\n')));
    QVERIFY2(run.seen.contains("icon sizes=32x32"), qPrintable(run.seen.join('\n')));
    QCOMPARE(shop.requests().mid(0, 3),
             (QStringList{"/exe/domain2025.json", "/public/config?key=exe_config", "/public/product.json?id=449"}));
    QVERIFY(shop.requests().contains("/icon.png"));
}

void TestHttpsStartup::pinnedBuild_data()
{
    QTest::addColumn<QString>("pinned"); // whose key the build pins
    QTest::addColumn<bool>("refused");
    QTest::newRow("chain without the pin, though the authority signed it") << "self-signed" << true;
    QTest::newRow("chain holding the pin") << "trusted" << false;
}

void TestHttpsStartup::pinnedBuild()
{
    QFETCH(QString, pinned);
    QFETCH(bool, refused);
    const QByteArray pin = authority.keyPin(certificates[pinned].certificate);
    QVERIFY2(!pin.isEmpty(), qPrintable(authority.error()));
    TlsServer shop(certificates["trusted"].certificate, certificates["trusted"].key);
    shop.serveDiscovery(shop.baseUrl());
    shop.setAnswer("/public/config", "{}");
    shop.setAnswer("/public/product.json", product(QString(), QString()));
    shop.setAnswer("/public/version_list.json", versions);

    const Run run = runClient(shop.baseUrl(), QStringLiteral(PINNED_CLIENT_PATH), pin);
    if (refused) {
        QCOMPARE(run.seen, QStringList{box});
        QCOMPARE(run.exitCode, 255);
        QVERIFY2(run.log.contains("TLS: the certificate chain holds none of the pinned keys"), qPrintable(run.log));
        QCOMPARE(shop.requests(), QStringList());
    } else {
        QVERIFY2(run.seen.value(0).startsWith("window title=安全商店 "), qPrintable(run.seen.join('\n')));
        QCOMPARE(run.exitCode, 0);
    }
}

QTEST_GUILESS_MAIN(TestHttpsStartup)
#include "tst_httpsstartup.moc"
