#include "scriptedserver.h"
#include "shopclient.h"

#include <QtTest>

#include <QThread>

#include <stdexcept>

Q_DECLARE_METATYPE(ScriptedServer::Answer)

// The base address is discovered once per process, so the cases run in order against one server:
// first with a discovery document that has no usable address, then with a good one.
class TestShopClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void discoveryWithoutAddressFailsTheRequest_data();
    void discoveryWithoutAddressFailsTheRequest();
    void discoveryRunsOnce();
    void failedStatusSkipsHandler_data();
    void failedStatusSkipsHandler();
    void nonJsonBodyGivesNullDocument();
    void refusedConnection();
    void droppedConnection();
    void getBytesReturnsBodyUnchanged();
    void brokenAnswerFails_data();
    void brokenAnswerFails();
    void silentServerTimesOut();
    void picturesOnlyFromWebAddresses_data();
    void picturesOnlyFromWebAddresses();
    void cancelledThreadAbortsAndRefuses();
    void queryValuesArePercentEncoded_data();
    void queryValuesArePercentEncoded();

private:
    ScriptedServer server;
};

namespace {

QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return QString();
}

} // namespace

void TestShopClient::initTestCase()
{
    qputenv("QUILLMERE_BOOTSTRAP_HOST", server.host().toUtf8());
}

void TestShopClient::discoveryWithoutAddressFailsTheRequest_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::newRow("exe is a number") << QByteArray(R"({"exe":8848})");
    QTest::newRow("exe missing") << QByteArray(R"({"api":"http://127.0.0.1"})");
    QTest::newRow("not JSON") << QByteArray("<html>");
}

void TestShopClient::discoveryWithoutAddressFailsTheRequest()
{
    QFETCH(QByteArray, document);
    server.setJson("/exe/domain2025.json", document.toStdString());
    server.setJson("/public/product.json", R"({"id":"449"})");
    server.clearRequests();

    const QString url = createUrl(QStringLiteral("/public/product.json"));
    QCOMPARE(url, QStringLiteral("/public/product.json"));
    bool handled = false;
    const QString failure = failureOf([&] { getJson(url, [&](const QJsonDocument &) { return handled = true; }); });
    QCOMPARE(failure, QStringLiteral("请求服务器失败"));
    QVERIFY(!handled);
    QCOMPARE(server.requests(), QStringList{"/exe/domain2025.json"});
}

void TestShopClient::discoveryRunsOnce()
{
    server.serveDiscovery();
    server.setJson("/public/product.json", R"({"id":"449","name":"Shop"})");
    server.clearRequests();

    const QString url = createUrl(QStringLiteral("/public/product.json")) + QStringLiteral("?id=") + PRODUCT_ID;
    QCOMPARE(url, server.baseUrl() + QStringLiteral("/public/product.json?id=449"));
    const QString name = getJson(url, [](const QJsonDocument &doc) { return doc.object().value("name").toString(); });
    QCOMPARE(name, QStringLiteral("Shop"));
    createUrl(QStringLiteral("/public/config?key=exe_config"));

    QCOMPARE(server.requests(), (QStringList{"/exe/domain2025.json", "/public/product.json?id=449"}));
}

void TestShopClient::failedStatusSkipsHandler_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("302") << 302;
    QTest::newRow("404") << 404;
    QTest::newRow("500") << 500;
    QTest::newRow("204") << 204;
}

void TestShopClient::failedStatusSkipsHandler()
{
    QFETCH(int, status);
    server.setJson("/public/askOrder.json", R"({"status":1})", status);
    server.setJson("/elsewhere", R"({"status":1})");
    const QString url = createUrl(QStringLiteral("/public/askOrder.json?id=1"));
    bool handled = false;
    QCOMPARE(failureOf([&] { getJson(url, [&](const QJsonDocument &) { return handled = true; }); }),
             QStringLiteral("请求失败!"));
    QVERIFY2(!handled, "the handler must not see a failed answer");
    QCOMPARE(failureOf([&] { getBytes(url, [&](const QByteArray &) { return handled = true; }); }),
             QStringLiteral("请求失败!"));
    QVERIFY(!handled);
}

void TestShopClient::nonJsonBodyGivesNullDocument()
{
    server.setBytes("/public/version_list.json", "<html>gateway</html>", "text/html");
    bool wasNull = false;
    getJson(createUrl(QStringLiteral("/public/version_list.json?id=449")),
            [&](const QJsonDocument &doc) { return wasNull = doc.isNull(); });
    QVERIFY(wasNull);
}

void TestShopClient::refusedConnection()
{
    int deadPort = 0;
    {
        ScriptedServer gone;
        deadPort = gone.port();
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/x").arg(deadPort);
    QCOMPARE(failureOf([&] { getJson(url, [](const QJsonDocument &) { return 0; }); }),
             QStringLiteral("请求服务器失败"));
    QCOMPARE(failureOf([&] { getBytes(url, [](const QByteArray &) { return 0; }); }),
             QStringLiteral("request server error"));
}

void TestShopClient::droppedConnection()
{
    ScriptedServer::Answer dropped;
    dropped.body = R"({"status":1})";
    dropped.drop = true;
    server.setAnswer("/public/askOrder.json", dropped);
    const QString url = createUrl(QStringLiteral("/public/askOrder.json?id=2"));
    QCOMPARE(failureOf([&] { getJson(url, [](const QJsonDocument &) { return 0; }); }),
             QStringLiteral("请求服务器失败"));
}

void TestShopClient::getBytesReturnsBodyUnchanged()
{
    std::string bytes("\x89PNG\r\n\x1a\n\0\x01\xff", 11);
    server.setBytes("/static/icon.png", bytes, "image/png");
    const QByteArray got
        = getBytes(server.baseUrl() + QStringLiteral("/static/icon.png"), [](const QByteArray &body) { return body; });
    QCOMPARE(got, QByteArray(bytes.data(), int(bytes.size())));
}

void TestShopClient::brokenAnswerFails_data()
{
    QTest::addColumn<ScriptedServer::Answer>("answer");
    ScriptedServer::Answer gzip;
    gzip.body = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage, not deflate", 30);
    gzip.contentType = "application/octet-stream"; // a type the server leaves uncompressed
    gzip.headers = {{"Content-Encoding", "gzip"}};
    QTest::newRow("200 declared gzip that does not decompress") << gzip;
    ScriptedServer::Answer reset;
    reset.body = R"({"status":1})";
    reset.drop = true;
    QTest::newRow("200 reset in the middle of the body") << reset;
}

void TestShopClient::brokenAnswerFails()
{
    QFETCH(ScriptedServer::Answer, answer);
    server.setAnswer("/public/askOrder.json", answer);
    const QString url = createUrl(QStringLiteral("/public/askOrder.json?id=3"));
    bool handled = false;
    QCOMPARE(failureOf([&] { getJson(url, [&](const QJsonDocument &) { return handled = true; }); }),
             QStringLiteral("请求服务器失败"));
    QCOMPARE(failureOf([&] { getBytes(url, [&](const QByteArray &) { return handled = true; }); }),
             QStringLiteral("request server error"));
    QVERIFY2(!handled, "a broken answer must not reach the handler");
}

void TestShopClient::silentServerTimesOut()
{
    ScriptedServer silent;
    ScriptedServer::Answer never;
    never.hang = true;
    silent.setAnswer("/public/config", never);
    qputenv("QUILLMERE_REQUEST_TIMEOUT_MS", "400");
    QElapsedTimer clock;
    clock.start();
    const QString json = failureOf(
        [&] { getJson(silent.baseUrl() + "/public/config?key=exe_config", [](const QJsonDocument &) { return 0; }); });
    const qint64 jsonMs = clock.restart();
    const QString bytes
        = failureOf([&] { getBytes(silent.baseUrl() + "/public/config", [](const QByteArray &) { return 0; }); });
    const qint64 bytesMs = clock.elapsed();
    qunsetenv("QUILLMERE_REQUEST_TIMEOUT_MS");
    QCOMPARE(json, QStringLiteral("请求服务器失败"));
    QCOMPARE(bytes, QStringLiteral("request server error"));
    for (qint64 ms : {jsonMs, bytesMs})
        QVERIFY2(ms >= 400 && ms < 1400, qPrintable(QStringLiteral("gave up after %1 ms").arg(ms)));
}

void TestShopClient::picturesOnlyFromWebAddresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("file") << QStringLiteral("file://%1");
    QTest::newRow("qrc") << QStringLiteral("qrc:/quillmere_ss.css");
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/icon.png");
    QTest::newRow("data") << QStringLiteral("data:image/png;base64,iVBORw0KGgo=");
    QTest::newRow("http without host") << QStringLiteral("http:///icon.png");
    QTest::newRow("share path") << QStringLiteral("//127.0.0.1/share/icon.png");
}

void TestShopClient::picturesOnlyFromWebAddresses()
{
    QFETCH(QString, url);
    QTemporaryFile local;
    QVERIFY(local.open());
    local.write("\x89PNG local secret");
    local.flush();
    if (url.contains("%1"))
        url = url.arg(local.fileName());
    bool handled = false;
    QCOMPARE(failureOf([&] { getBytes(url, [&](const QByteArray &) { return handled = true; }); }),
             QStringLiteral("request server error"));
    QVERIFY2(!handled, "nothing may be read from a non-web address");
}

void TestShopClient::cancelledThreadAbortsAndRefuses()
{
    ScriptedServer silent;
    ScriptedServer::Answer never;
    never.hang = true;
    silent.setAnswer("/public/askOrder.json", never);
    silent.setJson("/public/queryByOrderNumber", "{}");
    const QString hanging = silent.baseUrl() + "/public/askOrder.json?id=4";
    const QString quick = silent.baseUrl() + "/public/queryByOrderNumber?id=4";

    QString first, second, afterAllow;
    QThread *worker = QThread::create([&] {
        first = failureOf([&] { getJson(hanging, [](const QJsonDocument &) { return 0; }); });
        second = failureOf([&] { getJson(quick, [](const QJsonDocument &) { return 0; }); });
        allowRequestsOn(QThread::currentThread());
        afterAllow = failureOf([&] { getJson(quick, [](const QJsonDocument &) { return 0; }); });
    });
    worker->start();
    QVERIFY(silent.waitForRequests(1));
    QElapsedTimer clock;
    clock.start();
    cancelRequestsOn(worker);
    QVERIFY(worker->wait(5000));
    QVERIFY2(clock.elapsed() < 1000, "the hanging request must end at once");
    delete worker;
    QCOMPARE(first, QStringLiteral("请求服务器失败"));
    QCOMPARE(second, QStringLiteral("请求服务器失败"));
    QCOMPARE(afterAllow, QString());
    QCOMPARE(silent.requests(), (QStringList{"/public/askOrder.json?id=4", "/public/queryByOrderNumber?id=4"}));
}

void TestShopClient::queryValuesArePercentEncoded_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("onTheWire");
    QTest::newRow("digits unchanged") << "13800138000" << "13800138000";
    QTest::newRow("plain id unchanged") << "v-2_a.b" << "v-2_a.b";
    QTest::newRow("ampersand cannot add a parameter") << "1&payModel=0" << "1%26payModel%3D0";
    QTest::newRow("spaces and hash") << "1 #2" << "1%20%232";
    QTest::newRow("non-ASCII") << "手机" << "%E6%89%8B%E6%9C%BA";
}

void TestShopClient::queryValuesArePercentEncoded()
{
    QFETCH(QString, value);
    QFETCH(QString, onTheWire);
    server.setJson("/public/queryByOrderNumber", "{}");
    server.clearRequests();
    getJson(createUrl(QStringLiteral("/public/queryByOrderNumber")) + QStringLiteral("?id=") + percentEncoded(value),
            [](const QJsonDocument &) { return 0; });
    QCOMPARE(server.requests(), QStringList{"/public/queryByOrderNumber?id=" + onTheWire});
}

QTEST_GUILESS_MAIN(TestShopClient)
#include "tst_shopclient.moc"
