#include "loopbackserver.h"
#include "silentlistener.h"
#include "testcrypto.h"
#include "wechatpay.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QtTest>

#include <mutex>
#include <regex>

using nlohmann::json;
using shop::payments::ProviderHttp;
using shop::payments::RsaKey;
using shop::payments::WechatPay;
using shop::payments::WechatPaySettings;

namespace {

enum class Signing { Good, None, OtherKey, OtherSerial, Stale };

constexpr std::int64_t fixedNow = 1554208460; // 2019-04-02 20:34:20 in China
const std::string merchantSerial = "408B07E79B8269FEC3D5D3E6AB8ED163A6A380DB";
const std::string platformSerial = "PUB_KEY_ID_0114232934";

// WeChat Pay's API v3 on loopback. It checks each request's Authorization with its own code and the merchant's
// public key, remembers what it was sent, and answers as scripted, signing with the key that plays the platform's.
class WechatStandIn
{
public:
    WechatStandIn(std::string merchantPublicPem, std::string platformPrivatePem, std::string otherPrivatePem)
        : merchantPublicPem(std::move(merchantPublicPem))
        , platformPrivatePem(std::move(platformPrivatePem))
        , otherPrivatePem(std::move(otherPrivatePem))
    {
        auto handler
            = [this](const httplib::Request &request, httplib::Response &response) { answer(request, response); };
        server.routes().Post(R"((/proxy)?/v3/pay/transactions/native)", handler);
        server.routes().Get(R"((/proxy)?/v3/pay/transactions/out-trade-no/[^/]+)", handler);
        server.routes().Post(R"((/proxy)?/v3/pay/transactions/out-trade-no/[^/]+/close)", handler);
        server.start();
    }

    std::string base() const { return server.base(); }

    void script(int status, std::string body, Signing how = Signing::Good)
    {
        std::lock_guard<std::mutex> guard(lock);
        answerStatus = status;
        answerBody = std::move(body);
        signing = how;
        requests = 0;
        last = {};
    }

    struct Seen
    {
        int requests = 0;
        bool signatureGood = false;
        std::string method;
        std::string target;
        std::string body;
        std::string accept;
        std::string contentType;
        std::string userAgent;
    };

    Seen seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return last;
    }

private:
    void answer(const httplib::Request &request, httplib::Response &response)
    {
        std::lock_guard<std::mutex> guard(lock);
        last = {};
        last.requests = ++requests;
        last.method = request.method;
        last.target = request.target;
        last.body = request.body;
        last.accept = request.get_header_value("Accept");
        last.contentType = request.get_header_value("Content-Type");
        last.userAgent = request.get_header_value("User-Agent");

        const std::string authorization = request.get_header_value("Authorization");
        const std::string scheme = "WECHATPAY2-SHA256-RSA2048 ";
        std::map<std::string, std::string> fields;
        if (authorization.rfind(scheme, 0) == 0) {
            static const std::regex field("([a-z_]+)=\"([^\"]*)\"");
            const std::string rest = authorization.substr(scheme.size());
            for (std::sregex_iterator it(rest.begin(), rest.end(), field), end; it != end; ++it)
                fields[(*it)[1]] = (*it)[2];
        }
        const std::string message = request.method + "\n" + request.target + "\n" + fields["timestamp"] + "\n"
            + fields["nonce_str"] + "\n" + request.body + "\n";
        last.signatureGood = fields.size() == 5 && fields["mchid"] == "1900007291"
            && fields["serial_no"] == merchantSerial && fields["timestamp"] == std::to_string(fixedNow)
            && fields["nonce_str"].size() >= 16 && TestCrypto::verify(merchantPublicPem, message, fields["signature"]);

        const std::string timestamp = std::to_string(signing == Signing::Stale ? fixedNow - 301 : fixedNow);
        const std::string nonce = "C5DB7A1E8A2B4F6C9D0E1F2A3B4C5D6E";
        const std::string signedText = timestamp + "\n" + nonce + "\n" + answerBody + "\n";
        if (signing != Signing::None) {
            response.set_header("Wechatpay-Timestamp", timestamp);
            response.set_header("Wechatpay-Nonce", nonce);
            response.set_header("Wechatpay-Serial", signing == Signing::OtherSerial ? "PUB_KEY_ID_9" : platformSerial);
            response.set_header("Wechatpay-Signature",
                TestCrypto::sign(signing == Signing::OtherKey ? otherPrivatePem : platformPrivatePem, signedText));
        }
        response.status = answerStatus;
        if (!answerBody.empty())
            response.set_content(answerBody, "application/json");
    }

    LoopbackServer server;
    const std::string merchantPublicPem;
    const std::string platformPrivatePem;
    const std::string otherPrivatePem;
    std::mutex lock;
    int answerStatus = 200;
    std::string answerBody;
    Signing signing = Signing::Good;
    int requests = 0;
    Seen last;
};

QByteArray bytes(const std::string &text) { return QByteArray::fromStdString(text); }

const std::string codeUrl = R"({"code_url":"weixin://wxpay/bizpayurl?pr=p4lpSuKzz"})";

} // namespace

Q_DECLARE_METATYPE(Signing)

// Calls to WeChat Pay's API v3, against a stand-in on loopback: what the shop sends, and which answers it believes.
class TestWechatCalls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void createNativeSendsASignedRequest();
    void signsTheGatewaysOwnPath();
    void createNativeChecksItsArguments_data();
    void createNativeChecksItsArguments();
    void createNativeFails_data();
    void createNativeFails();
    void createNativeGivesUpOnASilentGateway();
    void queries_data();
    void queries();
    void closes_data();
    void closes();

private:
    std::unique_ptr<WechatPay> wechatpay(const std::string &gateway) const;

    TestCrypto::KeyPair merchantKeys;
    TestCrypto::KeyPair platformKeys;
    TestCrypto::KeyPair otherKeys;
    std::unique_ptr<WechatStandIn> standIn;
};

void TestWechatCalls::initTestCase()
{
    merchantKeys = TestCrypto::rsaKeyPair();
    platformKeys = TestCrypto::rsaKeyPair();
    otherKeys = TestCrypto::rsaKeyPair();
    standIn = std::make_unique<WechatStandIn>(merchantKeys.publicPem, platformKeys.privatePem, otherKeys.privatePem);
}

void TestWechatCalls::cleanupTestCase() { standIn.reset(); }

std::unique_ptr<WechatPay> TestWechatCalls::wechatpay(const std::string &gateway) const
{
    WechatPaySettings settings;
    settings.gateway = gateway;
    settings.appId = "wxd678efh567hg6787";
    settings.mchId = "1900007291";
    settings.merchantSerial = merchantSerial;
    settings.privateKey = RsaKey::fromPrivatePem(merchantKeys.privatePem);
    settings.apiV3Key = "0123456789abcdefghijABCDEFGHIJ01";
    settings.platformPublicKey = RsaKey::fromPublicPem(platformKeys.publicPem);
    settings.platformSerial = platformSerial;
    settings.notifyUrl = "https://shop.example.com/notify/wechatpay";
    auto made = std::make_unique<WechatPay>(settings, std::make_shared<ProviderHttp>(std::chrono::milliseconds(2000)));
    made->setClock([] { return fixedNow; });
    return made;
}

void TestWechatCalls::createNativeSendsASignedRequest()
{
    standIn->script(200, codeUrl);
    const auto result
        = wechatpay(standIn->base())->createNative("Q20190402001", 3990, "Quillmere 专业版", std::chrono::minutes(10));
    QVERIFY2(result.ok, result.reason.c_str());
    QCOMPARE(bytes(result.content), QByteArray("weixin://wxpay/bizpayurl?pr=p4lpSuKzz"));

    const auto seen = standIn->seen();
    QCOMPARE(seen.requests, 1);
    QVERIFY(seen.signatureGood);
    QCOMPARE(bytes(seen.method), QByteArray("POST"));
    QCOMPARE(bytes(seen.target), QByteArray("/v3/pay/transactions/native"));
    QCOMPARE(bytes(seen.accept), QByteArray("application/json"));
    QCOMPARE(bytes(seen.contentType), QByteArray("application/json"));
    QVERIFY(!seen.userAgent.empty());
    const json expected = json::parse(R"({"appid":"wxd678efh567hg6787","mchid":"1900007291",
        "description":"Quillmere 专业版","out_trade_no":"Q20190402001","time_expire":"2019-04-02T20:44:20+08:00",
        "notify_url":"https://shop.example.com/notify/wechatpay","amount":{"total":3990,"currency":"CNY"}})");
    QCOMPARE(bytes(json::parse(seen.body).dump()), bytes(expected.dump()));
}

void TestWechatCalls::signsTheGatewaysOwnPath()
{
    // Behind a gateway with a path of its own, the signed URL is the whole path the request goes to.
    standIn->script(200, codeUrl);
    const auto result = wechatpay(standIn->base() + "/proxy/")
                            ->createNative("Q20190402001", 3990, "Quillmere", std::chrono::minutes(10));
    QVERIFY2(result.ok, result.reason.c_str());
    const auto seen = standIn->seen();
    QCOMPARE(bytes(seen.target), QByteArray("/proxy/v3/pay/transactions/native"));
    QVERIFY(seen.signatureGood);
}

void TestWechatCalls::createNativeChecksItsArguments_data()
{
    QTest::addColumn<QByteArray>("orderNumber");
    QTest::addColumn<qint64>("fen");
    QTest::addColumn<QByteArray>("description");
    QTest::addColumn<int>("lifetimeSeconds");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QByteArray>("timeExpire");

    const QByteArray d("Quillmere");
    QTest::newRow("six characters") << QByteArray("Q20190") << qint64(1) << d << 60 << true
                                    << QByteArray("2019-04-02T20:35:20+08:00");
    QTest::newRow("32 characters") << QByteArray(32, 'Q') << qint64(1) << d << 3600 << true
                                   << QByteArray("2019-04-02T21:34:20+08:00");
    QTest::newRow("every allowed sign") << QByteArray("Q_2019|04*02-1") << qint64(1) << d << 86400 << true
                                        << QByteArray("2019-04-03T20:34:20+08:00");
    QTest::newRow("127 characters") << QByteArray("Q20190402001") << qint64(1) << QString(127, QChar(0x4E13)).toUtf8()
                                    << 600 << true << QByteArray("2019-04-02T20:44:20+08:00");
    QTest::newRow("five characters") << QByteArray("Q2019") << qint64(1) << d << 600 << false << QByteArray();
    QTest::newRow("33 characters") << QByteArray(33, 'Q') << qint64(1) << d << 600 << false << QByteArray();
    QTest::newRow("a sign not allowed") << QByteArray("Q2019#0402") << qint64(1) << d << 600 << false << QByteArray();
    QTest::newRow("128 characters") << QByteArray("Q20190402001") << qint64(1) << QString(128, QChar(0x4E13)).toUtf8()
                                    << 600 << false << QByteArray();
    QTest::newRow("no description") << QByteArray("Q20190402001") << qint64(1) << QByteArray() << 600 << false
                                    << QByteArray();
    QTest::newRow("description not UTF-8")
        << QByteArray("Q20190402001") << qint64(1) << QByteArray("\xE4\xB8") << 600 << false << QByteArray();
    QTest::newRow("under a minute") << QByteArray("Q20190402001") << qint64(1) << d << 59 << false << QByteArray();
    QTest::newRow("nothing to pay") << QByteArray("Q20190402001") << qint64(0) << d << 600 << false << QByteArray();
}

void TestWechatCalls::createNativeChecksItsArguments()
{
    QFETCH(QByteArray, orderNumber);
    QFETCH(qint64, fen);
    QFETCH(QByteArray, description);
    QFETCH(int, lifetimeSeconds);
    QFETCH(bool, sent);
    QFETCH(QByteArray, timeExpire);
    standIn->script(200, codeUrl);
    const auto result = wechatpay(standIn->base())
                            ->createNative(orderNumber.toStdString(), fen, description.toStdString(),
                                std::chrono::seconds(lifetimeSeconds));
    const auto seen = standIn->seen();
    QCOMPARE(seen.requests, sent ? 1 : 0);
    QVERIFY2(result.ok == sent, result.reason.c_str());
    if (sent) {
        QVERIFY(seen.signatureGood);
        const json body = json::parse(seen.body);
        QCOMPARE(bytes(body.at("time_expire").get<std::string>()), timeExpire);
        QCOMPARE(bytes(body.at("out_trade_no").get<std::string>()), orderNumber);
        QCOMPARE(bytes(body.at("description").get<std::string>()), description);
        QCOMPARE(body.at("amount").at("total").get<std::int64_t>(), std::int64_t(fen));
    }
}

void TestWechatCalls::createNativeFails_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Signing>("signing");

    const QByteArray good = bytes(codeUrl);
    QTest::newRow("unsigned 200") << 200 << good << Signing::None;
    QTest::newRow("signed by another key") << 200 << good << Signing::OtherKey;
    QTest::newRow("signed under another serial") << 200 << good << Signing::OtherSerial;
    QTest::newRow("signed over five minutes ago") << 200 << good << Signing::Stale;
    QTest::newRow("refused") << 400 << QByteArray(R"({"code":"PARAM_ERROR","message":"参数错误"})") << Signing::Good;
    QTest::newRow("out of service") << 500 << QByteArray(R"({"code":"SYSTEM_ERROR","message":"系统错误"})")
                                    << Signing::Good;
    QTest::newRow("no code_url") << 200 << QByteArray(R"({"prepay_id":"wx201410272009395522657a690389285100"})")
                                 << Signing::Good;
    QTest::newRow("not JSON") << 200 << QByteArray("weixin://wxpay/bizpayurl?pr=p4lpSuKzz") << Signing::Good;
}

void TestWechatCalls::createNativeFails()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(Signing, signing);
    standIn->script(status, body.toStdString(), signing);
    const auto result
        = wechatpay(standIn->base())->createNative("Q20190402001", 3990, "Quillmere", std::chrono::minutes(10));
    QCOMPARE(standIn->seen().requests, 1);
    QVERIFY(!result.ok);
    QVERIFY(result.content.empty());
    QVERIFY(!result.reason.empty());
}

void TestWechatCalls::createNativeGivesUpOnASilentGateway()
{
    SilentListener silent;
    QVERIFY(silent.port() > 0);
    QElapsedTimer timer;
    timer.start();
    const auto result = wechatpay("http://127.0.0.1:" + std::to_string(silent.port()))
                            ->createNative("Q20190402001", 3990, "Quillmere", std::chrono::minutes(10));
    QVERIFY(!result.ok);
    QVERIFY(result.content.empty());
    // Bounded by the 2-second timeout; the margin only tells a hang from a slow machine.
    QVERIFY2(timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
}

void TestWechatCalls::queries_data()
{
    QTest::addColumn<QByteArray>("orderNumber");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Signing>("signing");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("paid");
    QTest::addColumn<qint64>("fen");
    QTest::addColumn<QByteArray>("target");

    auto trade = [](const char *number, const char *state) {
        return QByteArray(R"({"appid":"wxd678efh567hg6787","mchid":"1900007291","out_trade_no":")") + number
            + R"(","transaction_id":"4200000000201904020000000001","trade_type":"NATIVE","trade_state":")" + state
            + R"(","trade_state_desc":"","amount":{"total":3990,"payer_total":3990,"currency":"CNY"}})";
    };
    const QByteArray target = "/v3/pay/transactions/out-trade-no/Q20190402001?mchid=1900007291";
    const QByteArray number = "Q20190402001";
    QTest::newRow("paid") << number << 200 << trade("Q20190402001", "SUCCESS") << Signing::Good << true << true << true
                          << qint64(3990) << target;
    QTest::newRow("not paid") << number << 200 << trade("Q20190402001", "NOTPAY") << Signing::Good << true << true
                              << false << qint64(3990) << target;
    QTest::newRow("closed") << number << 200 << trade("Q20190402001", "CLOSED") << Signing::Good << true << true
                            << false << qint64(3990) << target;
    QTest::newRow("no such order") << number << 404
                                   << QByteArray(R"({"code":"ORDER_NOT_EXIST","message":"订单不存在"})")
                                   << Signing::Good << true << false << false << qint64(0) << target;
    QTest::newRow("paid, unsigned") << number << 200 << trade("Q20190402001", "SUCCESS") << Signing::None << false
                                    << false << false << qint64(0) << target;
    QTest::newRow("paid, signed by another key") << number << 200 << trade("Q20190402001", "SUCCESS")
                                                 << Signing::OtherKey << false << false << false << qint64(0) << target;
    QTest::newRow("another order's trade") << number << 200 << trade("Q20190402002", "SUCCESS") << Signing::Good
                                           << false << false << false << qint64(0) << target;
    QTest::newRow("refused") << number << 400 << QByteArray(R"({"code":"PARAM_ERROR","message":"参数错误"})")
                             << Signing::Good << false << false << false << qint64(0) << target;
    QTest::newRow("order number with a bar")
        << QByteArray("Q2019|0402") << 200 << trade("Q2019|0402", "SUCCESS") << Signing::Good << true << true << true
        << qint64(3990) << QByteArray("/v3/pay/transactions/out-trade-no/Q2019%7C0402?mchid=1900007291");
}

void TestWechatCalls::queries()
{
    QFETCH(QByteArray, orderNumber);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(Signing, signing);
    QFETCH(bool, ok);
    QFETCH(bool, exists);
    QFETCH(bool, paid);
    QFETCH(qint64, fen);
    QFETCH(QByteArray, target);
    standIn->script(status, body.toStdString(), signing);
    const auto result = wechatpay(standIn->base())->query(orderNumber.toStdString());
    QVERIFY2(result.ok == ok, result.reason.c_str());
    QCOMPARE(result.exists, exists);
    QCOMPARE(result.paid, paid);
    QCOMPARE(result.amountCents, std::int64_t(fen));
    if (exists)
        QCOMPARE(bytes(result.providerTradeNo), QByteArray("4200000000201904020000000001"));
    const auto seen = standIn->seen();
    QVERIFY(seen.signatureGood);
    QCOMPARE(bytes(seen.method), QByteArray("GET"));
    QCOMPARE(bytes(seen.target), target);
    QVERIFY(seen.body.empty());
}

void TestWechatCalls::closes_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<Signing>("signing");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("existed");

    QTest::newRow("closed") << 204 << QByteArray() << Signing::Good << true << true;
    QTest::newRow("closed, unsigned") << 204 << QByteArray() << Signing::None << false << false;
    QTest::newRow("already paid") << 400 << QByteArray(R"({"code":"ORDERPAID","message":"订单已支付"})")
                                  << Signing::Good << false << false;
    QTest::newRow("no such order") << 404 << QByteArray(R"({"code":"ORDER_NOT_EXIST","message":"订单不存在"})")
                                   << Signing::Good << true << false;
}

void TestWechatCalls::closes()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(Signing, signing);
    QFETCH(bool, ok);
    QFETCH(bool, existed);
    standIn->script(status, body.toStdString(), signing);
    const auto result = wechatpay(standIn->base())->close("Q20190402001");
    QVERIFY2(result.ok == ok, result.reason.c_str());
    QCOMPARE(result.existed, existed);
    const auto seen = standIn->seen();
    QVERIFY(seen.signatureGood);
    QCOMPARE(bytes(seen.method), QByteArray("POST"));
    QCOMPARE(bytes(seen.target), QByteArray("/v3/pay/transactions/out-trade-no/Q20190402001/close"));
    QCOMPARE(bytes(json::parse(seen.body).dump()), QByteArray(R"({"mchid":"1900007291"})"));
}

QTEST_GUILESS_MAIN(TestWechatCalls)
#include "tst_wechatcalls.moc"
