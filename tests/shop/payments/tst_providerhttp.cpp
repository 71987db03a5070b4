#include "loopbackserver.h"
#include "providerhttp.h"
#include "silentlistener.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QtTest>

#include <thread>

using nlohmann::json;
using shop::payments::HttpRequest;
using shop::payments::HttpResponse;
using shop::payments::ProviderHttp;

// The HTTP client the providers are called through: what it sends and hands back, where it refuses to go, and
// that it verifies https and never waits past its timeout.
class TestProviderHttp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void carriesRequestAndAnswer_data();
    void carriesRequestAndAnswer();
    void goesOnlyWhereItMay_data();
    void goesOnlyWhereItMay();
    void verifiesHttps_data();
    void verifiesHttps();
    void followsNoRedirect();
    void refusesAHugeAnswer();
    void givesUpOnASilentServer();
    void servesSeveralThreads();

private:
    QTemporaryDir keys;
    std::unique_ptr<LoopbackServer> plain;
    std::unique_ptr<LoopbackServer> secure;
    std::unique_ptr<LoopbackServer> misnamed;
};

namespace {

QByteArray bytes(const std::string &text) { return QByteArray::fromStdString(text); }

void echo(const httplib::Request &request, httplib::Response &response)
{
    const json seen = { { "method", request.method }, { "body", request.body },
        { "contentType", request.get_header_value("Content-Type") },
        { "authorization", request.get_header_value("Authorization") } };
    response.set_header("X-Provider-Trace", "0a1b2c");
    response.status = 201;
    response.set_content(seen.dump(), "application/json");
}

int openssl(const QStringList &arguments)
{
    QProcess process;
    process.start("openssl", arguments);
    process.waitForFinished(60000);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

void TestProviderHttp::initTestCase()
{
    QVERIFY(keys.isValid());
    const QString dir = keys.path() + "/";
    const QStringList ecKey { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2" };
    QCOMPARE(openssl(QStringList { "req", "-x509" } + ecKey
                 + QStringList { "-keyout", dir + "ca.key", "-out", dir + "ca.pem", "-subj",
                     "/CN=Payments test authority" }),
        0);
    for (const auto &[name, altName] : { std::pair<QString, QString> { "provider", "IP:127.0.0.1" },
             std::pair<QString, QString> { "misnamed", "DNS:other.example" } }) {
        QCOMPARE(openssl(QStringList { "req", "-x509" } + ecKey
                     + QStringList { "-keyout", dir + name + ".key", "-out", dir + name + ".pem", "-subj",
                         "/CN=" + name, "-CA", dir + "ca.pem", "-CAkey", dir + "ca.key", "-addext",
                         "subjectAltName=" + altName, "-addext", "basicConstraints=critical,CA:FALSE" }),
            0);
    }

    plain = std::make_unique<LoopbackServer>();
    plain->routes().Get("/echo", echo);
    plain->routes().Post("/echo", echo);
    plain->routes().Get(
        "/redirect", [](const httplib::Request &, httplib::Response &response) { response.set_redirect("/echo"); });
    plain->routes().Get("/large", [](const httplib::Request &, httplib::Response &response) {
        response.set_content(std::string(ProviderHttp::mostBodyBytes + 1, 'x'), "application/json");
    });
    plain->start();
    secure
        = std::make_unique<LoopbackServer>((dir + "provider.pem").toStdString(), (dir + "provider.key").toStdString());
    secure->routes().Get("/echo", echo);
    secure->start();
    misnamed
        = std::make_unique<LoopbackServer>((dir + "misnamed.pem").toStdString(), (dir + "misnamed.key").toStdString());
    misnamed->routes().Get("/echo", echo);
    misnamed->start();
}

void TestProviderHttp::cleanupTestCase()
{
    plain.reset();
    secure.reset();
    misnamed.reset();
}

void TestProviderHttp::carriesRequestAndAnswer_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("GET") << QByteArray("GET") << QByteArray();
    QTest::newRow("POST") << QByteArray("POST") << QByteArray(R"({"mchid":"1900007291"})");
    QTest::newRow("POST without a body") << QByteArray("POST") << QByteArray();
}

void TestProviderHttp::carriesRequestAndAnswer()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, body);
    const ProviderHttp http;
    HttpRequest request;
    request.method = method.toStdString();
    request.url = plain->base() + "/echo";
    request.headers = { { "Content-Type", "application/json" }, { "Authorization", "WECHATPAY2-SHA256-RSA2048 x" } };
    request.body = body.toStdString();
    const HttpResponse response = http.send(request);
    QVERIFY2(response.ok, response.error.c_str());
    QCOMPARE(response.status, 201L);
    const json seen = json::parse(response.body);
    QCOMPARE(bytes(seen.at("method").get<std::string>()), method);
    QCOMPARE(bytes(seen.at("body").get<std::string>()), body);
    QCOMPARE(bytes(seen.at("contentType").get<std::string>()), QByteArray("application/json"));
    QCOMPARE(bytes(seen.at("authorization").get<std::string>()), QByteArray("WECHATPAY2-SHA256-RSA2048 x"));
    // Header names are looked up in any case.
    for (const char *name : { "X-Provider-Trace", "x-provider-trace", "X-PROVIDER-TRACE" }) {
        QVERIFY2(response.headers.find(name), name);
        QCOMPARE(bytes(*response.headers.find(name)), QByteArray("0a1b2c"));
    }
    QVERIFY(!response.headers.find("X-Provider-Trac"));
}

void TestProviderHttp::goesOnlyWhereItMay_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<bool>("goes");

    const int port = plain->port();
    QTest::newRow("http to 127.0.0.1") << bytes("http://127.0.0.1:" + std::to_string(port) + "/echo") << true;
    QTest::newRow("http to localhost") << bytes("http://localhost:" + std::to_string(port) + "/echo") << true;
    // 0.0.0.0 reaches this machine's listeners too, so only the rule keeps the client from it. (Names are refused
    // the same way, but a row with one would send a DNS query should the rule ever break.)
    QTest::newRow("http to 0.0.0.0") << bytes("http://0.0.0.0:" + std::to_string(port) + "/echo") << false;
    QTest::newRow("http to [::]") << bytes("http://[::]:" + std::to_string(port) + "/echo") << false;
    QTest::newRow("ftp") << bytes("ftp://127.0.0.1:" + std::to_string(port) + "/echo") << false;
    QTest::newRow("user in the URL") << bytes("http://shop@127.0.0.1:" + std::to_string(port) + "/echo") << false;
    QTest::newRow("not a URL") << QByteArray("127.0.0.1/echo") << false;
}

void TestProviderHttp::goesOnlyWhereItMay()
{
    QFETCH(QByteArray, url);
    QFETCH(bool, goes);
    const ProviderHttp http(std::chrono::milliseconds(2000));
    HttpRequest request;
    request.url = url.toStdString();
    const HttpResponse response = http.send(request);
    QVERIFY2(response.ok == goes, response.error.c_str());
    if (!goes)
        QVERIFY(response.status == 0 && response.body.empty());
}

void TestProviderHttp::verifiesHttps_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("trustTestAuthority");
    QTest::addColumn<bool>("goes");

    QTest::newRow("trusted authority, right name") << "secure" << true << true;
    QTest::newRow("authority not trusted") << "secure" << false << false;
    QTest::newRow("trusted authority, another name") << "misnamed" << true << false;
}

void TestProviderHttp::verifiesHttps()
{
    QFETCH(QString, server);
    QFETCH(bool, trustTestAuthority);
    QFETCH(bool, goes);
    const ProviderHttp http(
        std::chrono::milliseconds(5000), trustTestAuthority ? (keys.path() + "/ca.pem").toStdString() : std::string());
    HttpRequest request;
    request.url = (server == "secure" ? secure : misnamed)->base() + "/echo";
    const HttpResponse response = http.send(request);
    QVERIFY2(response.ok == goes, response.error.c_str());
    if (goes)
        QCOMPARE(response.status, 201L);
}

void TestProviderHttp::followsNoRedirect()
{
    const ProviderHttp http;
    HttpRequest request;
    request.url = plain->base() + "/redirect";
    const HttpResponse response = http.send(request);
    QVERIFY2(response.ok, response.error.c_str());
    QCOMPARE(response.status, 302L);
}

void TestProviderHttp::refusesAHugeAnswer()
{
    const ProviderHttp http;
    HttpRequest request;
    request.url = plain->base() + "/large";
    const HttpResponse response = http.send(request);
    QVERIFY(!response.ok);
    QVERIFY(response.body.empty());
}

void TestProviderHttp::givesUpOnASilentServer()
{
    SilentListener silent;
    QVERIFY(silent.port() > 0);
    const ProviderHttp http(std::chrono::milliseconds(500));
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/v3/pay/transactions/native";
    request.body = "{}";
    QElapsedTimer timer;
    timer.start();
    const HttpResponse response = http.send(request);
    QVERIFY(!response.ok);
    QVERIFY(!response.error.empty());
    // Bounded by the half-second timeout; the margin only tells a hang from a slow machine.
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
}

void TestProviderHttp::servesSeveralThreads()
{
    const ProviderHttp http;
    std::vector<std::thread> threads;
    std::atomic<int> answered { 0 };
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&http, &answered, this, i] {
            for (int k = 0; k < 5; ++k) {
                HttpRequest request;
                request.method = "POST";
                request.url = plain->base() + "/echo";
                request.body = std::to_string(i * 100 + k);
                const HttpResponse response = http.send(request);
                if (response.ok && json::parse(response.body).at("body") == request.body)
                    ++answered;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    QCOMPARE(answered.load(), 30);
}

QTEST_GUILESS_MAIN(TestProviderHttp)
#include "tst_providerhttp.moc"
