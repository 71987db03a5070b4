#include "alipay.h"
#include "testcrypto.h"
#include "textcodec.h"

#include <QtTest>

#include <map>

using shop::payments::Alipay;
using shop::payments::AlipaySettings;
using shop::payments::NotificationVerdict;
using shop::payments::ProviderHttp;
using shop::payments::RsaKey;
using shop::payments::TextCodec;

// What Alipay posts to /notify/alipay: its signature, then this app, seller, order and amount decide whether it
// pays. Notifications here are signed by the test itself with a key playing Alipay's.
class TestAlipayNotification : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sortsThePublishedNotification();
    void sortsThePublishedRequest();
    void judgesNotifications_data();
    void judgesNotifications();
    void readsAmounts_data();
    void readsAmounts();

private:
    TestCrypto::KeyPair alipayKeys;
    TestCrypto::KeyPair otherKeys;
    TestCrypto::KeyPair appKeys;
};

namespace {

using Fields = std::map<std::string, std::string>;

// The notification of Alipay's own example, less its signature.
Fields example()
{
    return {
        { "total_amount", "2.00" },
        { "buyer_id", "2088102116773037" },
        { "body", "大乐透2.1" },
        { "trade_no", "2016071921001003030200089909" },
        { "refund_fee", "0.00" },
        { "notify_time", "2016-07-19 14:10:49" },
        { "subject", "大乐透2.1" },
        { "sign_type", "RSA2" },
        { "charset", "utf-8" },
        { "notify_type", "trade_status_sync" },
        { "out_trade_no", "0719141034-6418" },
        { "gmt_close", "2016-07-19 14:10:46" },
        { "gmt_payment", "2016-07-19 14:10:47" },
        { "trade_status", "TRADE_SUCCESS" },
        { "version", "1.0" },
        { "gmt_create", "2016-07-19 14:10:44" },
        { "app_id", "2015102700040153" },
        { "seller_id", "2088102119685838" },
        { "notify_id", "4a91b7a78a503640467525113fb7d8bg8e" },
    };
}

enum class Spaces { Plus, Percent };

std::string formEncoded(const Fields &fields, Spaces spaces = Spaces::Plus)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string body;
    for (const auto &[name, value] : fields) {
        body += body.empty() ? "" : "&";
        body += name + "=";
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if (std::isalnum(byte) || c == '-' || c == '.' || c == '_')
                body += c;
            else if (c == ' ' && spaces == Spaces::Plus)
                body += '+';
            else
                body += std::string("%") + digits[byte >> 4] + digits[byte & 15];
        }
    }
    return body;
}

// Signs the way Alipay does, written apart from the library: every field but sign and sign_type, empty ones left
// out, sorted by name; std::map keeps them sorted.
std::string signedBody(
    Fields fields, const std::string &privatePem, Spaces spaces = Spaces::Plus, bool alsoSignType = false)
{
    std::string text;
    for (const auto &[name, value] : fields) {
        if (name == "sign" || (name == "sign_type" && !alsoSignType) || value.empty())
            continue;
        text += (text.empty() ? "" : "&") + name + "=" + value;
    }
    fields["sign"] = TestCrypto::sign(privatePem, text);
    return formEncoded(fields, spaces);
}

Fields with(Fields fields, const std::string &name, const std::string &value)
{
    if (value.empty())
        fields.erase(name);
    else
        fields[name] = value;
    return fields;
}

AlipaySettings settings(const TestCrypto::KeyPair &alipay, const TestCrypto::KeyPair &app, bool withSeller)
{
    AlipaySettings settings;
    settings.appId = "2015102700040153";
    settings.sellerId = withSeller ? "2088102119685838" : "";
    settings.privateKey = RsaKey::fromPrivatePem(app.privatePem);
    settings.alipayPublicKey = RsaKey::fromPublicPem(alipay.publicPem);
    settings.notifyUrl = "https://shop.example.com/notify/alipay";
    return settings;
}

} // namespace

void TestAlipayNotification::initTestCase()
{
    alipayKeys = TestCrypto::rsaKeyPair();
    otherKeys = TestCrypto::rsaKeyPair();
    appKeys = TestCrypto::rsaKeyPair();
}

void TestAlipayNotification::sortsThePublishedNotification()
{
    // Alipay's example of verifying a notification ("异步返回结果的验签",
    // https://docs.open.alipay.com/200/106120, as quoted at
    // https://blog.csdn.net/qq_39505065/article/details/84429592): the notification as received, and the text to verify
    // once sign and sign_type are taken out. The document's text leaves gmt_create out although the notification
    // carries it and its first step says every field but sign and sign_type is verified; it stands below in its sorted
    // place.
    const std::string received = "total_amount=2.00&buyer_id=2088102116773037&body=大乐透2.1&trade_no="
                                 "2016071921001003030200089909&refund_fee=0.00&notify_time=2016-07-19 14:10:49&"
                                 "subject=大乐透2.1&sign_type=RSA2&charset=utf-8&notify_type=trade_status_sync&"
                                 "out_trade_no=0719141034-6418&gmt_close=2016-07-19 14:10:46&gmt_payment=2016-07-19 "
                                 "14:10:47&trade_status=TRADE_SUCCESS&version=1.0&sign=kPbQIjX+xQc8F0/A6/AocELIjhhZnGbc"
                                 "BN6G4MM/HmfWL4ZiHM6fWl5NQhzXJusaklZ1LFuMo+lHQUELAYeugH8LYFvxnNajOvZhuxNFbN2LhF0l/KL8"
                                 "ANtj8oyPM4NN7Qft2kWJTDJUpQOzCzNnV9hDxh5AaT9FPqRS6ZKxnzM=&gmt_create=2016-07-19 "
                                 "14:10:44&app_id=2015102700040153&seller_id=2088102119685838&notify_id="
                                 "4a91b7a78a503640467525113fb7d8bg8e";
    const std::string expected = "app_id=2015102700040153&body=大乐透2.1&buyer_id=2088102116773037&charset=utf-8&"
                                 "gmt_close=2016-07-19 14:10:46&gmt_create=2016-07-19 14:10:44&"
                                 "gmt_payment=2016-07-19 14:10:47&notify_id=4a91b7a78a503640467525113fb7d8bg8e&"
                                 "notify_time=2016-07-19 14:10:49&notify_type=trade_status_sync&"
                                 "out_trade_no=0719141034-6418&refund_fee=0.00&seller_id=2088102119685838&"
                                 "subject=大乐透2.1&total_amount=2.00&trade_no=2016071921001003030200089909&"
                                 "trade_status=TRADE_SUCCESS&version=1.0";
    auto fields = TextCodec::formDecode(received);
    QVERIFY(fields);
    fields->erase(std::remove_if(fields->begin(), fields->end(), [](const auto &f) { return f.first == "sign_type"; }),
        fields->end());
    QCOMPARE(QByteArray::fromStdString(Alipay::signingString(*fields)), QByteArray::fromStdString(expected));

    // And a notification signed over that text verifies.
    const Alipay alipay(settings(alipayKeys, appKeys, true), std::make_shared<ProviderHttp>());
    const auto notification = alipay.verifyNotification(signedBody(example(), alipayKeys.privatePem));
    QVERIFY2(notification.verified, notification.reason.c_str());
}

void TestAlipayNotification::sortsThePublishedRequest()
{
    // The request signing text of Alipay's answer on signing an alipay.trade.precreate request
    // (https://developer.aliyun.com/ask/285094): the parameters sorted by name, sign left out, values unencoded.
    const std::string biz = R"({"out_trade_no":"20190401144352106451724","total_amount":"0.01","subject":"土豪机",)"
                            R"("timeout_express":"10m","qr_code_timeout_express":"2m","store_id":"HK001"})";
    const TextCodec::Fields parameters {
        { "timestamp", "2019-04-01 14:43:53" },
        { "sign", "not signed over" },
        { "method", "alipay.trade.precreate" },
        { "version", "1.0" },
        { "app_auth_token", "" },
        { "notify_url", "http://notify.dengw.online/do/6e5e3bd0-c2c5-4565-bcfd-bf57ea822672" },
        { "charset", "UTF-8" },
        { "biz_content", biz },
        { "sign_type", "RSA2" },
        { "format", "json" },
        { "app_id", "201****222" },
    };
    QCOMPARE(QByteArray::fromStdString(Alipay::signingString(parameters)),
        QByteArray::fromStdString("app_id=201****222&biz_content=" + biz
            + "&charset=UTF-8&format=json&method=alipay.trade.precreate&notify_url=http://notify.dengw.online/do/"
              "6e5e3bd0-c2c5-4565-bcfd-bf57ea822672&sign_type=RSA2&timestamp=2019-04-01 14:43:53&version=1.0"));
}

void TestAlipayNotification::judgesNotifications_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("sellerConfigured");
    QTest::addColumn<qint64>("orderAmount"); // -1: no such order
    QTest::addColumn<bool>("verified");
    QTest::addColumn<bool>("paid");
    QTest::addColumn<QByteArray>("answer");

    const std::string &key = alipayKeys.privatePem;
    const Fields paid = example();
    auto row = [](const char *name, const std::string &body, bool seller, qint64 amount, bool verified, bool pays) {
        QTest::newRow(name) << QByteArray::fromStdString(body) << seller << amount << verified << pays
                            << QByteArray(verified ? "success" : "fail");
    };
    row("paid", signedBody(paid, key), true, 200, true, true);
    row("finished", signedBody(with(paid, "trade_status", "TRADE_FINISHED"), key), true, 200, true, true);
    row("spaces as %20", signedBody(paid, key, Spaces::Percent), true, 200, true, true);
    row("an empty field, left out of the signature",
        signedBody(with(paid, "passback_params", ""), key) + "&passback_params=", true, 200, true, true);
    // A genuine notification of a state that pays nothing is still acknowledged, or Alipay resends it for a day.
    row("waiting for the buyer", signedBody(with(paid, "trade_status", "WAIT_BUYER_PAY"), key), true, 200, true, false);
    row("closed", signedBody(with(paid, "trade_status", "TRADE_CLOSED"), key), true, 200, true, false);

    std::string tampered = signedBody(paid, key);
    tampered.replace(tampered.find("total_amount=2.00"), 17, "total_amount=0.02");
    row("amount changed after signing", tampered, true, 2, false, false);
    row("signed by another key", signedBody(paid, otherKeys.privatePem), true, 200, false, false);
    row("unsigned", formEncoded(paid), true, 200, false, false);
    row("sign_type RSA", signedBody(with(paid, "sign_type", "RSA"), key), true, 200, false, false);
    row("sign_type missing", signedBody(with(paid, "sign_type", ""), key), true, 200, false, false);
    row("signed over sign_type too", signedBody(paid, key, Spaces::Plus, true), true, 200, false, false);
    row("amount one cent more than the order", signedBody(paid, key), true, 199, false, false);
    row("amount one cent less than the order", signedBody(paid, key), true, 201, false, false);
    row("unknown order", signedBody(paid, key), true, -1, false, false);
    row("another app", signedBody(with(paid, "app_id", "2015102700040154"), key), true, 200, false, false);
    row("another seller", signedBody(with(paid, "seller_id", "2088102119685839"), key), true, 200, false, false);
    row("any seller when none is configured", signedBody(with(paid, "seller_id", "2088102119685839"), key), false, 200,
        true, true);
    row("amount with three decimals", signedBody(with(paid, "total_amount", "2.001"), key), true, 200, false, false);
    row("no amount", signedBody(with(paid, "total_amount", ""), key), true, 200, false, false);
    row("a field twice", signedBody(paid, key) + "&trade_status=TRADE_SUCCESS", true, 200, false, false);
    row("a broken escape", signedBody(paid, key) + "&x=%G1", true, 200, false, false);
    row("empty", "", true, 200, false, false);
}

void TestAlipayNotification::judgesNotifications()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, sellerConfigured);
    QFETCH(qint64, orderAmount);
    QFETCH(bool, verified);
    QFETCH(bool, paid);
    QFETCH(QByteArray, answer);

    const Alipay alipay(settings(alipayKeys, appKeys, sellerConfigured), std::make_shared<ProviderHttp>());
    const auto notification = alipay.verifyNotification(body.toStdString());
    const NotificationVerdict verdict
        = notification.checkAgainst(orderAmount < 0 ? std::nullopt : std::optional<std::int64_t>(orderAmount));
    QVERIFY2(verdict.verified == verified, verdict.reason.c_str());
    QCOMPARE(verdict.paid, paid);
    QCOMPARE(QByteArray::fromStdString(verdict.answer), answer);
    QCOMPARE(verdict.httpStatus, 200);
    QVERIFY(verified == verdict.reason.empty() || (verified && !paid));
    if (verified) {
        QCOMPARE(QByteArray::fromStdString(verdict.orderNumber), QByteArray("0719141034-6418"));
        QCOMPARE(QByteArray::fromStdString(verdict.providerTradeNo), QByteArray("2016071921001003030200089909"));
        QCOMPARE(verdict.amountCents, std::int64_t(200));
    }
}

void TestAlipayNotification::readsAmounts_data()
{
    QTest::addColumn<qint64>("cents");
    QTest::addColumn<QByteArray>("yuan");

    QTest::newRow("39.90") << qint64(3990) << QByteArray("39.90");
    QTest::newRow("one cent") << qint64(1) << QByteArray("0.01");
    QTest::newRow("ten cents") << qint64(10) << QByteArray("0.10");
    QTest::newRow("one yuan") << qint64(100) << QByteArray("1.00");
    QTest::newRow("largest order") << qint64(10000000000) << QByteArray("100000000.00");
}

void TestAlipayNotification::readsAmounts()
{
    QFETCH(qint64, cents);
    QFETCH(QByteArray, yuan);
    QCOMPARE(QByteArray::fromStdString(TextCodec::yuan(cents)), yuan);
    QCOMPARE(TextCodec::cents(yuan.toStdString()), std::optional<std::int64_t>(cents));
    // Alipay may drop trailing zeros; the amount is the same.
    if (yuan.endsWith("0"))
        QCOMPARE(TextCodec::cents(yuan.chopped(1).toStdString()), std::optional<std::int64_t>(cents));
    for (const char *bad : { "-1.00", "1.005", "1e2", "", ".5", "1.", " 1.00", "0x10" })
        QVERIFY2(!TextCodec::cents(bad), bad);
}

QTEST_GUILESS_MAIN(TestAlipayNotification)
#include "tst_alipaynotification.moc"
