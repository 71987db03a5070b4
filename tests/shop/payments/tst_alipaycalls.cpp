#include "alipay.h"
#include "loopbackserver.h"
#include "silentlistener.h"
#include "testcrypto.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QtTest>

#include <mutex>

using nlohmann::json;
using shop::payments::Alipay;
using shop::payments::AlipaySettings;
using shop::payments::ProviderHttp;
using shop::payments::RsaKey;

namespace {

enum class Signing { Good, None, OtherKey, ChangedAfterSigning };

// Alipay's gateway on loopback. It checks each request's signature with its own code and the app's public key,
// remembers what it was sent, and answers as scripted, signing with the key that plays Alipay's.
class AlipayStandIn
{
public:
    AlipayStandIn(std::string appPublicPem, std::string alipayPrivatePem, std::string otherPrivatePem)
        : appPublicPem(std::move(appPublicPem))
        , alipayPrivatePem(std::move(alipayPrivatePem))
        , otherPrivatePem(std::move(otherPrivatePem))
    {
        server.routes().Post("/gateway.do",
            [this](const httplib::Request &request, httplib::Response &response) { answer(request, response); });
        server.start();
    }

    std::string gateway() const { return server.base() + "/gateway.do"; }

    void script(std::string object, Signing how = Signing::Good, int status = 200, std::string raw = {})
    {
        std::lock_guard<std::mutex> guard(lock);
        responseObject = std::move(object);
        signing = how;
        httpStatus = status;
        rawBody = std::move(raw);
        requests = 0;
    }

    struct Seen
    {
        int requests = 0;
        bool signatureGood = false;
        std::map<std::string, std::string> query;
        std::map<std::string, std::string> form;
        std::string contentType;
    };

    Seen seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return { requests, signatureGood, query, form, contentType };
    }

private:
    void answer(const httplib::Request &request, httplib::Response &response)
    {
        std::lock_guard<std::mutex> guard(lock);
        ++requests;
        const auto mark = request.target.find('?');
        query = LoopbackServer::formFields(mark == std::string::npos ? "" : request.target.substr(mark + 1));
        form = LoopbackServer::formFields(request.body);
        contentType = request.get_header_value("Content-Type");
        std::map<std::string, std::string> all = query;
        all.insert(form.begin(), form.end());
        std::string text;
        for (const auto &[name, value] : all) {
            if (name != "sign" && !value.empty())
                text += (text.empty() ? "" : "&") + name + "=" + value;
        }
        signatureGood = TestCrypto::verify(appPublicPem, text, all["sign"]);

        std::string name = all["method"] + "_response";
        std::replace(name.begin(), name.end(), '.', '_');
        std::string body = rawBody;
        if (body.empty()) {
            std::string object = responseObject;
            std::string sign;
            if (signing == Signing::Good || signing == Signing::ChangedAfterSigning)
                sign = TestCrypto::sign(alipayPrivatePem, object);
            else if (signing == Signing::OtherKey)
                sign = TestCrypto::sign(otherPrivatePem, object);
            if (signing == Signing::ChangedAfterSigning)
                object.replace(object.find("\"code\""), 6, "\"code\" ");
            body = "{\"" + name + "\":" + object + (sign.empty() ? "" : ",\"sign\":\"" + sign + "\"") + "}";
        }
        response.status = httpStatus;
        response.set_content(body, "text/html;charset=utf-8");
    }

    LoopbackServer server;
    const std::string appPublicPem;
    const std::string alipayPrivatePem;
    const std::string otherPrivatePem;
    std::mutex lock;
    std::string responseObject;
    Signing signing = Signing::Good;
    int httpStatus = 200;
    std::string rawBody;
    int requests = 0;
    bool signatureGood = false;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> form;
    std::string contentType;
};

constexpr std::int64_t fixedNow = 1554208460; // 2019-04-02 20:34:20 in China

const std::string precreated = R"({"code":"10000","msg":"Success","out_trade_no":"Q20190402001",)"
                               R"("qr_code":"https://qr.alipay.com/bax03431ljhokirwl38f00a7"})";

QByteArray bytes(const std::string &text) { return QByteArray::fromStdString(text); }

} // namespace

Q_DECLARE_METATYPE(Signing)

// Calls to Alipay's gateway, against a stand-in on loopback: what the shop sends, and which answers it believes.
class TestAlipayCalls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void precreateSendsASignedRequest();
    void precreateChecksItsArguments_data();
    void precreateChecksItsArguments();
    void precreateFails_data();
    void precreateFails();
    void precreateGivesUpOnASilentGateway();
    void refusesANotifyUrlWithAQuery();
    void queries_data();
    void queries();
    void closes_data();
    void closes();
    void findsTheSignedText_data();
    void findsTheSignedText();

private:
    std::unique_ptr<Alipay> alipay(const std::string &gateway) const;

    TestCrypto::KeyPair appKeys;
    TestCrypto::KeyPair alipayKeys;
    TestCrypto::KeyPair otherKeys;
    std::unique_ptr<AlipayStandIn> standIn;
};

void TestAlipayCalls::initTestCase()
{
    appKeys = TestCrypto::rsaKeyPair();
    alipayKeys = TestCrypto::rsaKeyPair();
    otherKeys = TestCrypto::rsaKeyPair();
    standIn = std::make_unique<AlipayStandIn>(appKeys.publicPem, alipayKeys.privatePem, otherKeys.privatePem);
}

void TestAlipayCalls::cleanupTestCase() { standIn.reset(); }

std::unique_ptr<Alipay> TestAlipayCalls::alipay(const std::string &gateway) const
{
    AlipaySettings settings;
    settings.gateway = gateway;
    settings.appId = "2021000117600001";
    settings.privateKey = RsaKey::fromPrivatePem(appKeys.privatePem);
    settings.alipayPublicKey = RsaKey::fromPublicPem(alipayKeys.publicPem);
    settings.notifyUrl = "https://shop.example.com/notify/alipay";
    auto made = std::make_unique<Alipay>(settings, std::make_shared<ProviderHttp>(std::chrono::milliseconds(2000)));
    made->setClock([] { return fixedNow; });
    return made;
}

void TestAlipayCalls::precreateSendsASignedRequest()
{
    standIn->script(precreated);
    const auto result
        = alipay(standIn->gateway())->precreate("Q20190402001", 3990, "Quillmere 专业版", std::chrono::minutes(10));
    QVERIFY2(result.ok, result.reason.c_str());
    QCOMPARE(bytes(result.content), QByteArray("https://qr.alipay.com/bax03431ljhokirwl38f00a7"));

    const auto seen = standIn->seen();
    QCOMPARE(seen.requests, 1);
    QVERIFY(seen.signatureGood);
    QVERIFY(QByteArray::fromStdString(seen.contentType).startsWith("application/x-www-form-urlencoded"));
    // The common parameters travel in the query string, where the gateway reads the charset; the business
    // content in the form body.
    const std::map<std::string, std::string> common {
        { "app_id", "2021000117600001" },
        { "charset", "utf-8" },
        { "format", "JSON" },
        { "method", "alipay.trade.precreate" },
        { "notify_url", "https://shop.example.com/notify/alipay" },
        { "sign_type", "RSA2" },
        { "timestamp", "2019-04-02 20:34:20" },
        { "version", "1.0" },
    };
    auto query = seen.query;
    QVERIFY(!query["sign"].empty());
    query.erase("sign");
    QVERIFY(query == common);
    QCOMPARE(seen.form.size(), std::size_t(1));
    const json biz = json::parse(seen.form.at("biz_content"));
    QCOMPARE(bytes(biz.at("out_trade_no").get<std::string>()), QByteArray("Q20190402001"));
    QCOMPARE(bytes(biz.at("total_amount").get<std::string>()), QByteArray("39.90"));
    QCOMPARE(bytes(biz.at("subject").get<std::string>()), QByteArray("Quillmere 专业版"));
    QCOMPARE(bytes(biz.at("qr_code_timeout_express").get<std::string>()), QByteArray("10m"));
    QVERIFY(!biz.contains("notify_url"));
}

void TestAlipayCalls::precreateChecksItsArguments_data()
{
    QTest::addColumn<QByteArray>("orderNumber");
    QTest::addColumn<qint64>("cents");
    QTest::addColumn<QByteArray>("subject");
    QTest::addColumn<int>("expirySeconds");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QByteArray>("expiry"); // qr_code_timeout_express when sent
    QTest::addColumn<QByteArray>("yuan"); // total_amount when sent

    QTest::newRow("one cent") << QByteArray("Q1") << qint64(1) << QByteArray("s") << 600 << true << QByteArray("10m")
                              << QByteArray("0.01");
    QTest::newRow("largest amount") << QByteArray("Q1") << qint64(10000000000) << QByteArray("s") << 600 << true
                                    << QByteArray("10m") << QByteArray("100000000.00");
    QTest::newRow("a minute and a half") << QByteArray("Q1") << qint64(100) << QByteArray("s") << 90 << true
                                         << QByteArray("1m") << QByteArray("1.00");
    QTest::newRow("fifteen days") << QByteArray("Q1") << qint64(100) << QByteArray("s") << 15 * 86400 << true
                                  << QByteArray("21600m") << QByteArray("1.00");
    QTest::newRow("64-character order number") << QByteArray(64, 'Q') << qint64(100) << QByteArray("s") << 600 << true
                                               << QByteArray("10m") << QByteArray("1.00");
    QTest::newRow("256-character subject") << QByteArray("Q1") << qint64(100) << QString(256, QChar(0x4E13)).toUtf8()
                                           << 600 << true << QByteArray("10m") << QByteArray("1.00");

    QTest::newRow("65-character order number")
        << QByteArray(65, 'Q') << qint64(100) << QByteArray("s") << 600 << false << QByteArray() << QByteArray();
    QTest::newRow("order number with a dash")
        << QByteArray("Q-1") << qint64(100) << QByteArray("s") << 600 << false << QByteArray() << QByteArray();
    QTest::newRow("empty order number") << QByteArray() << qint64(100) << QByteArray("s") << 600 << false
                                        << QByteArray() << QByteArray();
    QTest::newRow("nothing to pay") << QByteArray("Q1") << qint64(0) << QByteArray("s") << 600 << false << QByteArray()
                                    << QByteArray();
    QTest::newRow("more than Alipay takes")
        << QByteArray("Q1") << qint64(10000000001) << QByteArray("s") << 600 << false << QByteArray() << QByteArray();
    QTest::newRow("257-character subject") << QByteArray("Q1") << qint64(100) << QString(257, QChar(0x4E13)).toUtf8()
                                           << 600 << false << QByteArray() << QByteArray();
    QTest::newRow("subject not UTF-8") << QByteArray("Q1") << qint64(100) << QByteArray("\xC3\x28") << 600 << false
                                       << QByteArray() << QByteArray();
    QTest::newRow("empty subject") << QByteArray("Q1") << qint64(100) << QByteArray() << 600 << false << QByteArray()
                                   << QByteArray();
    QTest::newRow("under a minute") << QByteArray("Q1") << qint64(100) << QByteArray("s") << 59 << false << QByteArray()
                                    << QByteArray();
    QTest::newRow("over fifteen days") << QByteArray("Q1") << qint64(100) << QByteArray("s") << 15 * 86400 + 60 << false
                                       << QByteArray() << QByteArray();
}

void TestAlipayCalls::precreateChecksItsArguments()
{
    QFETCH(QByteArray, orderNumber);
    QFETCH(qint64, cents);
    QFETCH(QByteArray, subject);
    QFETCH(int, expirySeconds);
    QFETCH(bool, sent);
    QFETCH(QByteArray, expiry);
    QFETCH(QByteArray, yuan);
    standIn->script(R"({"code":"10000","msg":"Success","qr_code":"https://qr.alipay.com/bax1"})");
    const auto result
        = alipay(standIn->gateway())
              ->precreate(orderNumber.toStdString(), cents, subject.toStdString(), std::chrono::seconds(expirySeconds));
    const auto seen = standIn->seen();
    QCOMPARE(seen.requests, sent ? 1 : 0);
    QVERIFY2(result.ok == sent, result.reason.c_str());
    if (sent) {
        const json biz = json::parse(seen.form.at("biz_content"));
        QCOMPARE(bytes(biz.at("qr_code_timeout_express").get<std::string>()), expiry);
        QCOMPARE(bytes(biz.at("total_amount").get<std::string>()), yuan);
        QCOMPARE(bytes(biz.at("subject").get<std::string>()), subject);
    } else {
        QVERIFY(!result.reason.empty());
    }
}

void TestAlipayCalls::precreateFails_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<Signing>("signing");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("raw");

    const QByteArray good = bytes(precreated);
    QTest::newRow("unsigned") << good << Signing::None << 200 << QByteArray();
    QTest::newRow("signed by another key") << good << Signing::OtherKey << 200 << QByteArray();
    QTest::newRow("changed after signing") << good << Signing::ChangedAfterSigning << 200 << QByteArray();
    QTest::newRow("business failure") << QByteArray(
        R"({"code":"40004","msg":"Business Failed","sub_code":"ACQ.ACCESS_FORBIDDEN",)"
        R"("sub_msg":"无权限使用接口"})")
                                      << Signing::Good << 200 << QByteArray();
    QTest::newRow("no qr_code") << QByteArray(R"({"code":"10000","msg":"Success","out_trade_no":"Q20190402001"})")
                                << Signing::Good << 200 << QByteArray();
    QTest::newRow("another order's code") << QByteArray(
        R"({"code":"10000","msg":"Success","out_trade_no":"Q20190402002","qr_code":"https://qr.alipay.com/bax2"})")
                                          << Signing::Good << 200 << QByteArray();
    QTest::newRow("gateway error") << QByteArray() << Signing::Good << 200
                                   << QByteArray(R"({"error_response":{"code":"40002","msg":"Invalid Arguments",)"
                                                 R"("sub_code":"isv.invalid-app-id","sub_msg":"无效的AppID参数"}})");
    const std::string signature = TestCrypto::sign(alipayKeys.privatePem, precreated);
    QTest::newRow("signed answer twice") << QByteArray() << Signing::Good << 200
                                         << bytes("{\"alipay_trade_precreate_response\":" + precreated
                                                + ",\"alipay_trade_precreate_response\":"
                                                + R"({"code":"10000","qr_code":"https://evil.example/"})"
                                                + ",\"sign\":\"" + signature + "\"}");
    QTest::newRow("HTTP 502") << good << Signing::Good << 502 << QByteArray();
    QTest::newRow("not JSON") << QByteArray() << Signing::Good << 200 << QByteArray("<html>busy</html>");
}

void TestAlipayCalls::precreateFails()
{
    QFETCH(QByteArray, object);
    QFETCH(Signing, signing);
    QFETCH(int, status);
    QFETCH(QByteArray, raw);
    standIn->script(object.toStdString(), signing, status, raw.toStdString());
    const auto result
        = alipay(standIn->gateway())->precreate("Q20190402001", 3990, "Quillmere", std::chrono::minutes(10));
    QCOMPARE(standIn->seen().requests, 1);
    QVERIFY(!result.ok);
    QVERIFY(result.content.empty());
    QVERIFY(!result.reason.empty());
}

void TestAlipayCalls::precreateGivesUpOnASilentGateway()
{
    SilentListener silent;
    QVERIFY(silent.port() > 0);
    QElapsedTimer timer;
    timer.start();
    const auto result = alipay("http://127.0.0.1:" + std::to_string(silent.port()) + "/gateway.do")
                            ->precreate("Q20190402001", 3990, "Quillmere", std::chrono::minutes(10));
    QVERIFY(!result.ok);
    QVERIFY(result.content.empty());
    // Bounded by the 2-second timeout; the margin only tells a hang from a slow machine.
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
}

void TestAlipayCalls::refusesANotifyUrlWithAQuery()
{
    AlipaySettings settings;
    settings.notifyUrl = "https://shop.example.com/notify/alipay?order=Q1";
    QVERIFY_EXCEPTION_THROWN(Alipay(settings, std::make_shared<ProviderHttp>()), std::invalid_argument);
}

void TestAlipayCalls::queries_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<Signing>("signing");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("paid");
    QTest::addColumn<qint64>("cents");

    auto trade = [](const char *status) {
        return QByteArray(R"({"code":"10000","msg":"Success","trade_no":"2019040222001411111111111111",)"
                          R"("out_trade_no":"Q20190402001","trade_status":")")
            + status + R"(","total_amount":"39.90","buyer_logon_id":"159****5620"})";
    };
    const QByteArray notExist = R"({"code":"40004","msg":"Business Failed","sub_code":"ACQ.TRADE_NOT_EXIST",)"
                                R"("sub_msg":"交易不存在"})";
    QTest::newRow("paid") << trade("TRADE_SUCCESS") << Signing::Good << true << true << true << qint64(3990);
    QTest::newRow("finished") << trade("TRADE_FINISHED") << Signing::Good << true << true << true << qint64(3990);
    QTest::newRow("scanned, not paid") << trade("WAIT_BUYER_PAY") << Signing::Good << true << true << false
                                       << qint64(3990);
    QTest::newRow("closed") << trade("TRADE_CLOSED") << Signing::Good << true << true << false << qint64(3990);
    QTest::newRow("never scanned") << notExist << Signing::Good << true << false << false << qint64(0);
    QTest::newRow("never scanned, unsigned") << notExist << Signing::None << false << false << false << qint64(0);
    QTest::newRow("paid, signed by another key")
        << trade("TRADE_SUCCESS") << Signing::OtherKey << false << false << false << qint64(0);
    QTest::newRow("system error") << QByteArray(
        R"({"code":"20000","msg":"Service Currently Unavailable","sub_code":"ACQ.SYSTEM_ERROR"})")
                                  << Signing::Good << false << false << false << qint64(0);
    QTest::newRow("another order's trade") << trade("TRADE_SUCCESS").replace("Q20190402001", "Q20190402002")
                                           << Signing::Good << false << false << false << qint64(0);
}

void TestAlipayCalls::queries()
{
    QFETCH(QByteArray, object);
    QFETCH(Signing, signing);
    QFETCH(bool, ok);
    QFETCH(bool, exists);
    QFETCH(bool, paid);
    QFETCH(qint64, cents);
    standIn->script(object.toStdString(), signing);
    const auto result = alipay(standIn->gateway())->query("Q20190402001");
    QVERIFY2(result.ok == ok, result.reason.c_str());
    QCOMPARE(result.exists, exists);
    QCOMPARE(result.paid, paid);
    QCOMPARE(result.amountCents, std::int64_t(cents));
    if (exists)
        QCOMPARE(bytes(result.providerTradeNo), QByteArray("2019040222001411111111111111"));
    const auto seen = standIn->seen();
    QVERIFY(seen.signatureGood);
    QCOMPARE(bytes(seen.query.at("method")), QByteArray("alipay.trade.query"));
    QVERIFY(!seen.query.count("notify_url"));
    QCOMPARE(bytes(json::parse(seen.form.at("biz_content")).at("out_trade_no").get<std::string>()),
        QByteArray("Q20190402001"));
}

void TestAlipayCalls::closes_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<Signing>("signing");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("existed");

    const QByteArray notExist = R"({"code":"40004","msg":"Business Failed","sub_code":"ACQ.TRADE_NOT_EXIST",)"
                                R"("sub_msg":"交易不存在"})";
    QTest::newRow("closed") << QByteArray(
        R"({"code":"10000","msg":"Success","trade_no":"2019040222001411111111111111",)"
        R"("out_trade_no":"Q20190402001"})")
                            << Signing::Good << true << true;
    QTest::newRow("never scanned: nothing to close") << notExist << Signing::Good << true << false;
    QTest::newRow("nothing to close, signed by another key") << notExist << Signing::OtherKey << false << false;
    QTest::newRow("already paid") << QByteArray(
        R"({"code":"40004","msg":"Business Failed","sub_code":"ACQ.TRADE_STATUS_ERROR",)"
        R"("sub_msg":"交易状态不合法"})")
                                  << Signing::Good << false << false;
}

void TestAlipayCalls::closes()
{
    QFETCH(QByteArray, object);
    QFETCH(Signing, signing);
    QFETCH(bool, ok);
    QFETCH(bool, existed);
    standIn->script(object.toStdString(), signing);
    const auto result = alipay(standIn->gateway())->close("Q20190402001");
    QVERIFY2(result.ok == ok, result.reason.c_str());
    QCOMPARE(result.existed, existed);
    const auto seen = standIn->seen();
    QVERIFY(seen.signatureGood);
    QCOMPARE(bytes(seen.query.at("method")), QByteArray("alipay.trade.close"));
}

void TestAlipayCalls::findsTheSignedText_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("member"); // empty: not found

    // The sample answer of Alipay's alipay.trade.precreate document
    // (https://open.alitrip.com/docs/doc.htm?articleId=104629&docType=1&treeId=140): the text to verify is the
    // member as it stands, spaces and all.
    QTest::newRow("published sample")
        << QByteArray(R"({ "alipay_trade_precreate_response": { "code": "10000", "msg": "处理成功", )"
                      R"("out_trade_no": "6823789339978248", "qr_code": "https://qr.alipay.com/bavh4wjlxf12tper3a" }, )"
                      R"("sign": "jfAz0Yi0OUvAPqYTzA0DLysx0ri++yf7o/lkHOHaG1Zy2fHBf3j4WM+sJWHZUuyInt6V+wn+6IP9AmwRTKi+)"
                      R"(GGdWjPrsfBjXqR7H5aBnLhMsAltV7v4cYjhuguAqh4WkaJO6v6CfdybDpzHlxE6Thoucnad+OsjdCXkNd1g3UuU=" })")
        << QByteArray(R"({ "code": "10000", "msg": "处理成功", "out_trade_no": "6823789339978248", )"
                      R"("qr_code": "https://qr.alipay.com/bavh4wjlxf12tper3a" })");
    QTest::newRow("sign first") << QByteArray(R"({"sign":"x","alipay_trade_precreate_response":{"code":"10000"}})")
                                << QByteArray(R"({"code":"10000"})");
    QTest::newRow("braces and quotes inside texts")
        << QByteArray(R"({"alipay_trade_precreate_response":{"msg":"a}\"{b","d":[{"e":"]"}]},"sign":"x"})")
        << QByteArray(R"({"msg":"a}\"{b","d":[{"e":"]"}]})");
    QTest::newRow("escaped in the name") << QByteArray(
        R"({"alipay_trade_precreate\u005fresponse":{"code":"10000"},"sign":"x"})")
                                         << QByteArray(R"({"code":"10000"})");
    QTest::newRow("nested member of that name")
        << QByteArray(R"({"other":{"alipay_trade_precreate_response":{"code":"10000"}},"sign":"x"})") << QByteArray();
    QTest::newRow("twice") << QByteArray(R"({"alipay_trade_precreate_response":{"code":"10000"},)"
                                         R"("alipay_trade_precreate_response":{"code":"40004"}})")
                           << QByteArray();
    QTest::newRow("missing") << QByteArray(R"({"error_response":{"code":"40002"}})") << QByteArray();
    QTest::newRow("not an object") << QByteArray(R"(["alipay_trade_precreate_response"])") << QByteArray();
    QTest::newRow("cut short") << QByteArray(R"({"alipay_trade_precreate_response":{"code":"10000")") << QByteArray();
}

void TestAlipayCalls::findsTheSignedText()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, member);
    const auto found = Alipay::memberText(body.toStdString(), "alipay_trade_precreate_response");
    QCOMPARE(found.has_value(), !member.isEmpty());
    if (found)
        QCOMPARE(bytes(*found), member);
}

QTEST_GUILESS_MAIN(TestAlipayCalls)
#include "tst_alipaycalls.moc"
