#include "testcrypto.h"
#include "wechatpay.h"

#include <nlohmann/json.hpp>

#include <QtTest>

using nlohmann::json;
using shop::payments::HttpHeaders;
using shop::payments::NotificationVerdict;
using shop::payments::ProviderHttp;
using shop::payments::RsaKey;
using shop::payments::WechatPay;
using shop::payments::WechatPaySettings;

// What WeChat Pay posts to /notify/wechatpay: its headers' signature, serial and time, then the sealed
// transaction, this merchant and app, the order and its amount decide whether it pays. Notifications here are
// signed and sealed by the test itself with a key playing the platform's.
class TestWechatNotification : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void buildsThePublishedSigningText_data();
    void buildsThePublishedSigningText();
    void writesTheAuthorization();
    void judgesNotifications_data();
    void judgesNotifications();

private:
    TestCrypto::KeyPair platformKeys;
    TestCrypto::KeyPair otherKeys;
    TestCrypto::KeyPair merchantKeys;
};

namespace {

const std::string apiV3Key = "0123456789abcdefghijABCDEFGHIJ01";
const std::string serial = "PUB_KEY_ID_0114232934";
constexpr qint64 now = 1700000000;

// A paid Native transaction, as the payment notification document shows one.
json transaction()
{
    return json::parse(R"({"appid":"wxd678efh567hg6787","mchid":"1900007291",
        "out_trade_no":"Q1217752501201407","transaction_id":"1217752501201407033233368018","trade_type":"NATIVE",
        "trade_state":"SUCCESS","trade_state_desc":"支付成功","bank_type":"CMC","attach":"",
        "success_time":"2018-06-08T10:34:56+08:00","payer":{"openid":"oUpF8uMuAJO_M2pxb1Q9zNjWeS6o"},
        "amount":{"total":100,"payer_total":100,"currency":"CNY","payer_currency":"CNY"}})");
}

struct Notification
{
    json transaction = ::transaction();
    std::string sealKey = apiV3Key;
    std::string algorithm = "AEAD_AES_256_GCM";
    bool breakTag = false;
    std::string signingKey;
    std::string serial = ::serial;
    std::string timestamp = std::to_string(now);
    std::string signature; // instead of a real one
    bool tamper = false;
    bool unsigned_ = false;
    std::string body; // instead of the sealed envelope
};

// The envelope of the payment notification document
// (https://pay.weixin.qq.com/docs/merchant/apis/h5-payment/payment-notice.html), its resource sealed and the
// whole signed the way WeChat Pay does it, written apart from the library.
std::pair<QByteArray, QByteArray> posted(const Notification &n)
{
    const std::string nonce = "fdasflkja484w";
    std::string sealed = TestCrypto::seal(n.sealKey, "k8Zx3bXq9Lm2", "transaction", n.transaction.dump());
    if (n.breakTag) {
        std::string raw = TestCrypto::fromBase64(sealed);
        raw.back() = char(raw.back() ^ 1);
        sealed = TestCrypto::toBase64(raw);
    }
    json envelope = { { "id", "EV-2018022511223320873" }, { "create_time", "2015-05-20T13:29:35+08:00" },
        { "resource_type", "encrypt-resource" }, { "event_type", "TRANSACTION.SUCCESS" }, { "summary", "支付成功" },
        { "resource",
            { { "original_type", "transaction" }, { "algorithm", n.algorithm }, { "ciphertext", sealed },
                { "associated_data", "transaction" }, { "nonce", "k8Zx3bXq9Lm2" } } } };
    std::string body = n.body.empty() ? envelope.dump() : n.body;
    const std::string signature = n.signature.empty()
        ? TestCrypto::sign(n.signingKey, n.timestamp + "\n" + nonce + "\n" + body + "\n")
        : n.signature;
    if (n.tamper)
        body.replace(body.find("EV-2018"), 7, "EV-2019");
    QByteArray headers = "Wechatpay-Serial: " + QByteArray::fromStdString(n.serial) + "\n" + "Wechatpay-Timestamp: "
        + QByteArray::fromStdString(n.timestamp) + "\n" + "Wechatpay-Nonce: " + QByteArray::fromStdString(nonce) + "\n";
    if (!n.unsigned_)
        headers += "Wechatpay-Signature: " + QByteArray::fromStdString(signature) + "\n";
    return { headers, QByteArray::fromStdString(body) };
}

} // namespace

void TestWechatNotification::initTestCase()
{
    platformKeys = TestCrypto::rsaKeyPair();
    otherKeys = TestCrypto::rsaKeyPair();
    merchantKeys = TestCrypto::rsaKeyPair();
}

void TestWechatNotification::buildsThePublishedSigningText_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("expected");

    // The signature generation documents' example: GET on the certificate download, no body.
    // https://pay.weixin.qq.com/wiki/doc/apiv3/wechatpay/wechatpay4_0.shtml
    QTest::newRow("/v3/certificates") << QByteArray("/v3/certificates")
                                      << QByteArray("GET\n/v3/certificates\n1554208460\n"
                                                    "593BEC0C930BF1AFEB40B4A08C8FB242\n\n");
    // https://pay.weixin.qq.com/wiki/doc/api_external/ch/wechatpay/wechatpay4_0.shtml
    QTest::newRow("/v3/global/certificates") << QByteArray("/v3/global/certificates")
                                             << QByteArray("GET\n/v3/global/certificates\n1554208460\n"
                                                           "593BEC0C930BF1AFEB40B4A08C8FB242\n\n");
}

void TestWechatNotification::buildsThePublishedSigningText()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(WechatPay::requestMessage(
                 "GET", path.toStdString(), "1554208460", "593BEC0C930BF1AFEB40B4A08C8FB242", "")),
        expected);
}

void TestWechatNotification::writesTheAuthorization()
{
    // The layout of the documents' example header (same page as above), with the published request-signing
    // example's merchant, serial and signature.
    QCOMPARE(QByteArray::fromStdString(WechatPay::authorization("1900007291", "593BEC0C930BF1AFEB40B4A08C8FB242",
                 "jnks4dlrPw3ZX+ozVvSK39oa0t7OMBsg83BHAwd8BRdUFiVaQNTLTvci+wURgP1OQBbKYhFGvt7iqYpDSTQkp7Uq1sltaQKyncCy"
                 "rA1g88m5bsKERQfPyT0ahSwKTYJ1CAn9QiJuSJRq1QsQs07eehbU/k9BCS51jTyc1Jpsi2H77HF9f/BnjXAOP3/sPObg6V5Ee4Ez"
                 "wLox684hhuMuIwHo7D8KFk3LIHOKDcNI4It1aCXydFWNpNK+SG86VUDe5kwoDpw4Ulqfu9z8OFDGbDs9TCxEv8iqQzbpxOlEVoOe"
                 "2kalSYM5kApQb3nZcxdUtoE0liJGW3RGUNE0t4v01A==",
                 "1554208460", "408B07E79B8269FEC3D5D3E6AB8ED163A6A380DB")),
        QByteArray("WECHATPAY2-SHA256-RSA2048 mchid=\"1900007291\",nonce_str=\"593BEC0C930BF1AFEB40B4A08C8FB242\","
                   "signature=\"jnks4dlrPw3ZX+ozVvSK39oa0t7OMBsg83BHAwd8BRdUFiVaQNTLTvci+wURgP1OQBbKYhFGvt7iqYpDSTQkp7"
                   "Uq1sltaQKyncCyrA1g88m5bsKERQfPyT0ahSwKTYJ1CAn9QiJuSJRq1QsQs07eehbU/k9BCS51jTyc1Jpsi2H77HF9f/BnjXAO"
                   "P3/sPObg6V5Ee4EzwLox684hhuMuIwHo7D8KFk3LIHOKDcNI4It1aCXydFWNpNK+SG86VUDe5kwoDpw4Ulqfu9z8OFDGbDs9TC"
                   "xEv8iqQzbpxOlEVoOe2kalSYM5kApQb3nZcxdUtoE0liJGW3RGUNE0t4v01A==\",timestamp=\"1554208460\","
                   "serial_no=\"408B07E79B8269FEC3D5D3E6AB8ED163A6A380DB\""));
}

void TestWechatNotification::judgesNotifications_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<qint64>("orderAmount"); // -1: no such order
    QTest::addColumn<bool>("verified");
    QTest::addColumn<bool>("paid");
    QTest::addColumn<int>("status");

    auto row = [this](const char *name, Notification n, qint64 amount, bool verified, bool paid, int status) {
        if (n.signingKey.empty())
            n.signingKey = platformKeys.privatePem;
        const auto [headers, body] = posted(n);
        QTest::newRow(name) << headers << body << amount << verified << paid << status;
    };
    Notification n;
    row("paid", n, 100, true, true, 204);
    n = {};
    n.transaction["trade_state"] = "NOTPAY";
    row("not paid", n, 100, true, false, 204);
    n = {};
    n.timestamp = std::to_string(now - 300);
    row("five minutes old", n, 100, true, true, 204);
    n = {};
    n.timestamp = std::to_string(now + 300);
    row("five minutes ahead", n, 100, true, true, 204);

    n = {};
    n.tamper = true;
    row("body changed after signing", n, 100, false, false, 401);
    n = {};
    n.signingKey = otherKeys.privatePem;
    row("signed by another key", n, 100, false, false, 401);
    n = {};
    n.serial = "PUB_KEY_ID_0114232935";
    row("unknown serial", n, 100, false, false, 401);
    n = {};
    n.timestamp = std::to_string(now - 301);
    row("stale", n, 100, false, false, 401);
    n = {};
    n.timestamp = std::to_string(now + 301);
    row("from the future", n, 100, false, false, 401);
    n = {};
    n.timestamp = "1700000000.5";
    row("timestamp not whole seconds", n, 100, false, false, 401);
    n = {};
    n.signature = "WECHATPAY/SIGNTEST/" + TestCrypto::toBase64(std::string(200, 'x'));
    row("signature-test probe", n, 100, false, false, 401);
    n = {};
    n.unsigned_ = true;
    row("unsigned", n, 100, false, false, 401);

    n = {};
    n.breakTag = true;
    row("bad GCM tag", n, 100, false, false, 400);
    n = {};
    n.sealKey = "10123456789abcdefghijABCDEFGHIJ0";
    row("sealed under another APIv3 key", n, 100, false, false, 400);
    n = {};
    n.algorithm = "AEAD_AES_128_GCM";
    row("another algorithm", n, 100, false, false, 400);
    n = {};
    n.body = "not json";
    row("signed, but not JSON", n, 100, false, false, 400);
    n = {};
    n.transaction["mchid"] = "1900007292";
    row("another merchant", n, 100, false, false, 400);
    n = {};
    n.transaction["appid"] = "wxd678efh567hg6788";
    row("another app", n, 100, false, false, 400);
    n = {};
    n.transaction["amount"].erase("total");
    row("no amount", n, 100, false, false, 400);
    n = {};
    row("amount one fen more than the order", n, 99, false, false, 400);
    row("amount one fen less than the order", n, 101, false, false, 400);
    row("unknown order", n, -1, false, false, 404);
}

void TestWechatNotification::judgesNotifications()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(qint64, orderAmount);
    QFETCH(bool, verified);
    QFETCH(bool, paid);
    QFETCH(int, status);

    WechatPaySettings settings;
    settings.appId = "wxd678efh567hg6787";
    settings.mchId = "1900007291";
    settings.merchantSerial = "408B07E79B8269FEC3D5D3E6AB8ED163A6A380DB";
    settings.privateKey = RsaKey::fromPrivatePem(merchantKeys.privatePem);
    settings.apiV3Key = apiV3Key;
    settings.platformPublicKey = RsaKey::fromPublicPem(platformKeys.publicPem);
    settings.platformSerial = serial;
    settings.notifyUrl = "https://shop.example.com/notify/wechatpay";
    const WechatPay wechatpay(settings, std::make_shared<ProviderHttp>());

    HttpHeaders received;
    for (const QByteArray &line : headers.split('\n')) {
        const int colon = line.indexOf(':');
        // Header names arrive in any case.
        if (colon > 0)
            received.add(line.left(colon).toLower().toStdString(), line.mid(colon + 1).trimmed().toStdString());
    }
    const auto notification = wechatpay.verifyNotification(received, body.toStdString(), now);
    const NotificationVerdict verdict
        = notification.checkAgainst(orderAmount < 0 ? std::nullopt : std::optional<std::int64_t>(orderAmount));
    QVERIFY2(verdict.verified == verified, verdict.reason.c_str());
    QCOMPARE(verdict.paid, paid);
    QCOMPARE(verdict.httpStatus, status);
    if (verified) {
        QVERIFY(verdict.answer.empty());
        QCOMPARE(QByteArray::fromStdString(verdict.orderNumber), QByteArray("Q1217752501201407"));
        QCOMPARE(QByteArray::fromStdString(verdict.providerTradeNo), QByteArray("1217752501201407033233368018"));
        QCOMPARE(verdict.amountCents, std::int64_t(100));
    } else {
        const json answer = json::parse(verdict.answer);
        QCOMPARE(QByteArray::fromStdString(answer.at("code").get<std::string>()), QByteArray("FAIL"));
        QVERIFY(!answer.at("message").get<std::string>().empty());
        QCOMPARE(QByteArray::fromStdString(verdict.contentType), QByteArray("application/json"));
    }
}

QTEST_GUILESS_MAIN(TestWechatNotification)
#include "tst_wechatnotification.moc"
