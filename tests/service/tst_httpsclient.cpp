#include "imageviewer.h"
#include "scriptedserver.h"
#include "shopclient.h"
#include "testauthority.h"
#include "tlsserver.h"
#include "transportsecurity.h"

#include <QtTest>

#include <QBuffer>
#include <QImage>
#include <QLabel>

#include <mutex>

// The client's requests over HTTPS against servers with certificates from an authority made for the
// test, trusted through QUILLMERE_CA_FILE. The base address is discovered once per process, so the
// discovery cases run in order: first a discovery naming a plain address, then a good one.
class TestHttpsClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void bootstrapAddressForms_data();
    void bootstrapAddressForms();
    void peers_data();
    void peers();
    void pinsHoldOnTheVerifiedPathOnly_data();
    void pinsHoldOnTheVerifiedPathOnly();
    void httpsDiscoveryRefusesPlainBaseAddress();
    void plainPicturesRefusedAfterHttpsDiscovery();
    void httpsDiscoveryThenShop();

private:
    TestAuthority authority;
    // A second trusted authority, which will sign anyone a certificate for the shop's address.
    TestAuthority otherAuthority;
    QMap<QString, TestAuthority::Issued> certificates;
};

namespace {

std::mutex logLock;
QStringList logLines;
QtMessageHandler testlibHandler = nullptr;

void keepLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        std::lock_guard<std::mutex> guard(logLock);
        logLines << message;
    }
    testlibHandler(type, context, message);
}

QString loggedLine(const QString &fragment)
{
    std::lock_guard<std::mutex> guard(logLock);
    for (const QString &line : logLines) {
        if (line.contains(fragment))
            return line;
    }
    return QString();
}

QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return QString();
}

std::string pngBytes()
{
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes.toStdString();
}

} // namespace

void TestHttpsClient::initTestCase()
{
    QVERIFY2(authority.error().isEmpty(), qPrintable(authority.error()));
    QVERIFY2(otherAuthority.error().isEmpty(), qPrintable(otherAuthority.error()));
    const QString here = QStringLiteral("DNS:localhost,IP:127.0.0.1");
    certificates = authority.loopbackPeers();
    certificates["impostor"] = otherAuthority.issue(here);
    certificates["intermediate"] = authority.intermediate(QStringLiteral("Quillmere Test Intermediate"));
    certificates["behind the intermediate"] = authority.issueUnder(certificates["intermediate"], here);
    for (auto it = certificates.cbegin(); it != certificates.cend(); ++it)
        QVERIFY2(!it.value().certificate.isEmpty(),
                 qPrintable(it.key() + ": " + authority.error() + otherAuthority.error()));
    certificates["authority"] = {authority.authorityFile(), QString()};
    const QString trusted = authority.chainFile({authority.authorityFile(), otherAuthority.authorityFile()});
    QVERIFY2(!trusted.isEmpty(), qPrintable(authority.error()));
    qputenv("QUILLMERE_CA_FILE", trusted.toUtf8());
    testlibHandler = qInstallMessageHandler(keepLog);
}

void TestHttpsClient::cleanupTestCase()
{
    // Messages after the test (Qt's own, at exit) must not reach a log that is already destroyed.
    qInstallMessageHandler(testlibHandler);
}

void TestHttpsClient::init()
{
    std::lock_guard<std::mutex> guard(logLock);
    logLines.clear();
}

void TestHttpsClient::bootstrapAddressForms_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("url");
    QTest::newRow("bare host stays plain http") << "127.0.0.1:8848" << "http://127.0.0.1:8848/exe/domain2025.json";
    QTest::newRow("https with port") << "https://shop.example:8443" << "https://shop.example:8443/exe/domain2025.json";
    QTest::newRow("https with a trailing slash")
        << "https://shop.example/" << "https://shop.example/exe/domain2025.json";
}

void TestHttpsClient::bootstrapAddressForms()
{
    QFETCH(QString, setting);
    QFETCH(QString, url);
    qputenv("QUILLMERE_BOOTSTRAP_HOST", setting.toUtf8());
    QCOMPARE(bootstrapUrl(), url);
    qunsetenv("QUILLMERE_BOOTSTRAP_HOST");
}

// Every peer is asked for a shop answer and for a picture. Pins hold for the shop's own endpoints
// only; a picture may come from a host the shop holds no keys of.
void TestHttpsClient::peers_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("pin"); // whose key the build pins: "", "served", "other"
    QTest::addColumn<QString>("jsonFailure");
    QTest::addColumn<QString>("bytesFailure");
    QTest::addColumn<QString>("logged");
    QTest::newRow("trusted chain") << "trusted" << "" << "" << "" << "";
    QTest::newRow("pinned build, chain holds the pin") << "trusted" << "served" << "" << "" << "";
    QTest::newRow("self-signed") << "self-signed" << "" << "请求服务器失败" << "request server error"
                                 << "The certificate is self-signed, and untrusted";
    QTest::newRow("another host name") << "another host name" << "" << "请求服务器失败" << "request server error"
                                       << "The host name did not match any of the valid hosts for this certificate";
    QTest::newRow("expired") << "expired" << "" << "请求服务器失败" << "request server error"
                             << "The certificate has expired";
    QTest::newRow("plain HTTP on the HTTPS port") << "plain" << "" << "请求服务器失败" << "request server error"
                                                  << "SSL handshake failed";
    QTest::newRow("pinned build, chain without the pin") << "trusted" << "other" << "请求服务器失败" << ""
                                                         << "the certificate chain holds none of the pinned keys";
}

void TestHttpsClient::peers()
{
    QFETCH(QString, peer);
    QFETCH(QString, pin);
    QFETCH(QString, jsonFailure);
    QFETCH(QString, bytesFailure);
    QFETCH(QString, logged);
    const std::string picture = pngBytes();
    std::unique_ptr<TlsServer> tls;
    std::unique_ptr<ScriptedServer> plain;
    int port = 0;
    std::function<QStringList()> requests;
    if (peer == QLatin1String("plain")) {
        plain = std::make_unique<ScriptedServer>();
        plain->setJson("/public/askOrder.json", R"({"status":1})");
        plain->setBytes("/pictures/gift.png", picture, "image/png");
        port = plain->port();
        requests = [&] { return plain->requests(); };
    } else {
        tls = std::make_unique<TlsServer>(certificates[peer].certificate, certificates[peer].key);
        QVERIFY(tls->isValid());
        tls->setAnswer("/public/askOrder.json", R"({"status":1})");
        tls->setAnswer("/pictures/gift.png", picture, "image/png");
        port = tls->port();
        requests = [&] { return tls->requests(); };
    }
    if (pin == QLatin1String("served"))
        setPinnedKeyHashes({authority.keyPin(certificates["trusted"].certificate)});
    else if (pin == QLatin1String("other"))
        setPinnedKeyHashes({authority.keyPin(certificates["self-signed"].certificate)});
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(port);

    int status = 0;
    const QString json = failureOf([&] {
        status = getJson(base + "/public/askOrder.json?id=7",
                         [](const QJsonDocument &doc) { return doc.object().value("status").toInt(); });
    });
    QByteArray bytes;
    const QString pictureFailure
        = failureOf([&] { bytes = getBytes(base + "/pictures/gift.png", [](const QByteArray &got) { return got; }); });
    setPinnedKeyHashes({});

    QCOMPARE(json, jsonFailure);
    QCOMPARE(status, jsonFailure.isEmpty() ? 1 : 0);
    QCOMPARE(pictureFailure, bytesFailure);
    QCOMPARE(bytes.size(), bytesFailure.isEmpty() ? int(picture.size()) : 0);
    if (!logged.isEmpty())
        QVERIFY2(loggedLine(logged).startsWith("Error: "), qPrintable("no log line with: " + logged));
    // A refused peer is refused at the handshake: the request never reaches it.
    QCOMPARE(requests().contains("/public/askOrder.json?id=7"), jsonFailure.isEmpty());
    QCOMPARE(requests().contains("/pictures/gift.png"), bytesFailure.isEmpty());
}

// A pin holds only on the path that verifies from the peer's own certificate to a trusted authority:
// the shop's certificates are public, so an impostor with a certificate of its own from any trusted
// authority can send them along.
void TestHttpsClient::pinsHoldOnTheVerifiedPathOnly_data()
{
    QTest::addColumn<QStringList>("sent"); // the peer's certificate first, then what it appends
    QTest::addColumn<QString>("pinned"); // whose key the build pins
    QTest::addColumn<bool>("served");
    QTest::newRow("control: the pinned certificate") << QStringList{"trusted"} << "trusted" << true;
    QTest::newRow("impostor alone") << QStringList{"impostor"} << "trusted" << false;
    QTest::newRow("impostor with the pinned certificate appended")
        << QStringList{"impostor", "trusted"} << "trusted" << false;
    QTest::newRow("impostor with the pinned authority appended")
        << QStringList{"impostor", "authority"} << "authority" << false;
    QTest::newRow("impostor with the pinned intermediate appended")
        << QStringList{"impostor", "intermediate"} << "intermediate" << false;
    QTest::newRow("real chain whose intermediate is pinned")
        << QStringList{"behind the intermediate", "intermediate"} << "intermediate" << true;
    QTest::newRow("real chain whose root is pinned, root not sent") << QStringList{"trusted"} << "authority" << true;
}

void TestHttpsClient::pinsHoldOnTheVerifiedPathOnly()
{
    QFETCH(QStringList, sent);
    QFETCH(QString, pinned);
    QFETCH(bool, served);
    QStringList files;
    for (const QString &name : sent)
        files << certificates[name].certificate;
    TlsServer impostorOrShop(authority.chainFile(files), certificates[sent.first()].key);
    QVERIFY(impostorOrShop.isValid());
    impostorOrShop.setAnswer("/public/askOrder.json", R"({"status":1})");
    setPinnedKeyHashes({authority.keyPin(certificates[pinned].certificate)});

    int status = 0;
    const QString failure = failureOf([&] {
        status = getJson(impostorOrShop.baseUrl() + "/public/askOrder.json?id=7",
                         [](const QJsonDocument &doc) { return doc.object().value("status").toInt(); });
    });
    setPinnedKeyHashes({});

    QCOMPARE(failure, served ? QString() : QStringLiteral("请求服务器失败"));
    QCOMPARE(status, served ? 1 : 0);
    QCOMPARE(impostorOrShop.requests().contains("/public/askOrder.json?id=7"), served);
    if (!served)
        QVERIFY2(loggedLine("holds none of the pinned keys").startsWith("Error: "), qPrintable(logLines.join('\n')));
}

void TestHttpsClient::httpsDiscoveryRefusesPlainBaseAddress()
{
    ScriptedServer plainShop;
    plainShop.setJson("/public/config", "{}");
    TlsServer bootstrap(certificates["trusted"].certificate, certificates["trusted"].key);
    bootstrap.serveDiscovery(plainShop.baseUrl());
    qputenv("QUILLMERE_BOOTSTRAP_HOST", bootstrap.baseUrl().toUtf8());

    QString url;
    const QString failure = failureOf([&] {
        url = createUrl(QStringLiteral("/public/config?key=exe_config"));
        getJson(url, [](const QJsonDocument &) { return 0; });
    });
    QCOMPARE(failure, QStringLiteral("请求服务器失败"));
    QCOMPARE(url, QStringLiteral("/public/config?key=exe_config"));
    QCOMPARE(bootstrap.requests(), QStringList{"/exe/domain2025.json"});
    QCOMPARE(plainShop.requests(), QStringList());
    const QString refusal = loggedLine("refused base address");
    QVERIFY2(refusal.contains(plainShop.baseUrl()), qPrintable(refusal));
}

void TestHttpsClient::plainPicturesRefusedAfterHttpsDiscovery()
{
    const std::string picture = pngBytes();
    ScriptedServer plainHost;
    plainHost.setBytes("/gift.png", picture, "image/png");
    TlsServer secureHost(certificates["trusted"].certificate, certificates["trusted"].key);
    secureHost.setAnswer("/gift.png", picture, "image/png");

    QCOMPARE(failureOf([&] { getBytes(plainHost.baseUrl() + "/gift.png", [](const QByteArray &got) { return got; }); }),
             QStringLiteral("request server error"));

    ImageViewer plainViewer(plainHost.baseUrl() + "/gift.png");
    ImageViewer secureViewer(secureHost.baseUrl() + "/gift.png");
    plainViewer.setFixedSize(40, 40);
    secureViewer.setFixedSize(40, 40);
    // The https picture arriving shows that the viewers have fetched what they were going to.
    QTRY_VERIFY_WITH_TIMEOUT(!secureViewer.findChild<QLabel *>()->pixmap(Qt::ReturnByValue).isNull(), 5000);
    QVERIFY(plainViewer.findChild<QLabel *>()->pixmap(Qt::ReturnByValue).isNull());
    QCOMPARE(plainHost.requests(), QStringList());
    QVERIFY2(loggedLine("refused picture").contains(plainHost.baseUrl() + "/gift.png"),
             qPrintable(loggedLine("refused picture")));
}

void TestHttpsClient::httpsDiscoveryThenShop()
{
    TlsServer shop(certificates["trusted"].certificate, certificates["trusted"].key);
    shop.serveDiscovery(shop.baseUrl());
    shop.setAnswer("/public/product.json", R"({"id":"449","name":"Shop"})");
    qputenv("QUILLMERE_BOOTSTRAP_HOST", shop.baseUrl().toUtf8());

    QString url, name;
    const QString failure = failureOf([&] {
        url = createUrl(QStringLiteral("/public/product.json")) + QStringLiteral("?id=") + PRODUCT_ID;
        name = getJson(url, [](const QJsonDocument &doc) { return doc.object().value("name").toString(); });
    });
    QCOMPARE(failure, QString());
    QCOMPARE(url, shop.baseUrl() + QStringLiteral("/public/product.json?id=449"));
    QCOMPARE(name, QStringLiteral("Shop"));
    QCOMPARE(shop.requests(), (QStringList{"/exe/domain2025.json", "/public/product.json?id=449"}));
}

QTEST_MAIN(TestHttpsClient)
#include "tst_httpsclient.moc"
