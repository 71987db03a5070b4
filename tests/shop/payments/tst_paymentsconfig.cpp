#include "paymentsconfig.h"
#include "testcrypto.h"

#include <nlohmann/json.hpp>

#include <QtTest>

using nlohmann::json;
using shop::payments::PaymentsConfig;

// The payments file: a good one loads with its key files found beside it; a bad one is refused with a message that
// names the file and the field.
class TestPaymentsConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loadsAGoodFile();
    void keepsOneProvider_data();
    void keepsOneProvider();
    void refusesBadFiles_data();
    void refusesBadFiles();

private:
    QString write(const QByteArray &contents);

    QTemporaryDir dir;
    json good;
    TestCrypto::KeyPair alipayApp;
    TestCrypto::KeyPair wechatMerchant;
};

namespace {

void writeFile(const QString &path, const QByteArray &contents, QFile::Permissions permissions)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
    file.close();
    QVERIFY(file.setPermissions(permissions));
}

const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
const QFile::Permissions everyone = ownerOnly | QFile::ReadGroup | QFile::ReadOther;

QByteArray bytes(const std::string &text) { return QByteArray::fromStdString(text); }

// The good file with one field set (or taken out, for a null value).
json edited(json document, const std::string &pointer, const json &value)
{
    if (value.is_null())
        document[json::json_pointer(pointer).parent_pointer()].erase(json::json_pointer(pointer).back());
    else
        document[json::json_pointer(pointer)] = value;
    return document;
}

} // namespace

void TestPaymentsConfig::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir("keys"));
    const QString keys = dir.path() + "/keys/";
    alipayApp = TestCrypto::rsaKeyPair();
    wechatMerchant = TestCrypto::rsaKeyPair();
    const TestCrypto::KeyPair alipay = TestCrypto::rsaKeyPair();
    const TestCrypto::KeyPair platform = TestCrypto::rsaKeyPair();
    writeFile(keys + "app.pem", bytes(alipayApp.privatePem), ownerOnly);
    writeFile(keys + "alipay-public.pem", bytes(alipay.publicPem), everyone);
    writeFile(keys + "merchant.pem", bytes(TestCrypto::pkcs1(wechatMerchant.privatePem)), ownerOnly);
    writeFile(keys + "apiv3.key", "0123456789abcdefghijABCDEFGHIJ01\n", ownerOnly);
    writeFile(keys + "platform-key.pem", bytes(platform.privatePem), ownerOnly);
    writeFile(keys + "platform-public.pem", bytes(platform.publicPem), everyone);
    // Platform keys also come as certificates.
    QProcess openssl;
    openssl.start("openssl",
        { "req", "-x509", "-new", "-key", keys + "platform-key.pem", "-subj", "/CN=platform", "-days", "2", "-out",
            keys + "platform.crt" });
    QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);

    writeFile(keys + "open-app.pem", bytes(alipayApp.privatePem), everyone);
    writeFile(keys + "group-apiv3.key", "0123456789abcdefghijABCDEFGHIJ01", ownerOnly | QFile::ReadGroup);
    writeFile(keys + "garbage.pem", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n", ownerOnly);
    writeFile(keys + "short.pem", bytes(TestCrypto::rsaKeyPair(1024).privatePem), ownerOnly);
    writeFile(keys + "apiv3-31.key", "0123456789abcdefghijABCDEFGHIJ0", ownerOnly);
    writeFile(keys + "apiv3-33.key", "0123456789abcdefghijABCDEFGHIJ012", ownerOnly);

    good = json::parse(R"({
        "notifyBase": "https://shop.example.com/",
        "alipay": { "gateway": "https://openapi.alipay.com/gateway.do", "appId": "2021000000000001",
                    "privateKeyFile": "keys/app.pem", "alipayPublicKeyFile": "keys/alipay-public.pem",
                    "sellerId": "2088000000000001" },
        "wechatpay": { "gateway": "http://127.0.0.1:9/", "appId": "wxd678efh567hg6787", "mchId": "1900007291",
                       "merchantSerial": "408B07E79B8269FEC3D5D3E6AB8ED163A6A380DB",
                       "privateKeyFile": "keys/merchant.pem", "apiV3KeyFile": "keys/apiv3.key",
                       "platformPublicKeyFile": "keys/platform.crt", "platformSerial": "PUB_KEY_ID_0114232934" }
    })");
}

QString TestPaymentsConfig::write(const QByteArray &contents)
{
    const QString path = dir.path() + "/payments.json";
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(contents);
    return path;
}

void TestPaymentsConfig::loadsAGoodFile()
{
    // Key paths are relative to the file's folder, not to where the shop was started.
    QVERIFY(QDir::currentPath() != dir.path());
    const PaymentsConfig config = PaymentsConfig::load(write(bytes(good.dump())).toStdString());
    QCOMPARE(bytes(config.notifyBase), QByteArray("https://shop.example.com"));
    QVERIFY(config.alipay && config.wechatpay);
    QCOMPARE(bytes(config.alipay->appId), QByteArray("2021000000000001"));
    QCOMPARE(bytes(config.alipay->sellerId), QByteArray("2088000000000001"));
    QCOMPARE(bytes(config.alipay->notifyUrl), QByteArray("https://shop.example.com/notify/alipay"));
    QVERIFY(config.alipay->privateKey.hasPrivate());
    QVERIFY(config.alipay->alipayPublicKey.valid() && !config.alipay->alipayPublicKey.hasPrivate());
    QCOMPARE(bytes(config.wechatpay->notifyUrl), QByteArray("https://shop.example.com/notify/wechatpay"));
    QCOMPARE(bytes(config.wechatpay->gateway), QByteArray("http://127.0.0.1:9"));
    QCOMPARE(bytes(config.wechatpay->mchId), QByteArray("1900007291"));
    QCOMPARE(bytes(config.wechatpay->platformSerial), QByteArray("PUB_KEY_ID_0114232934"));
    // The final newline of the key file is not part of the key.
    QCOMPARE(bytes(config.wechatpay->apiV3Key), QByteArray("0123456789abcdefghijABCDEFGHIJ01"));

    // The keys are the ones in the files: what they sign, the files' public halves verify.
    const std::string message = "app_id=2021000000000001&method=alipay.trade.query";
    QVERIFY(TestCrypto::verify(alipayApp.publicPem, message, config.alipay->privateKey.sign(message)));
    QVERIFY(TestCrypto::verify(wechatMerchant.publicPem, message, config.wechatpay->privateKey.sign(message)));
}

void TestPaymentsConfig::keepsOneProvider_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("hasAlipay");
    QTest::addColumn<bool>("hasWechatPay");

    QTest::newRow("Alipay alone") << bytes(edited(good, "/wechatpay", nullptr).dump()) << true << false;
    QTest::newRow("WeChat Pay alone") << bytes(edited(good, "/alipay", nullptr).dump()) << false << true;
}

void TestPaymentsConfig::keepsOneProvider()
{
    QFETCH(QByteArray, document);
    QFETCH(bool, hasAlipay);
    QFETCH(bool, hasWechatPay);
    const PaymentsConfig config = PaymentsConfig::load(write(document).toStdString());
    QCOMPARE(config.alipay.has_value(), hasAlipay);
    QCOMPARE(config.wechatpay.has_value(), hasWechatPay);
}

void TestPaymentsConfig::refusesBadFiles_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("field"); // empty: the file as a whole
    QTest::addColumn<QString>("problem"); // a part of the message

    const QString keys = QDir::cleanPath(dir.path() + "/keys") + "/";
    auto row = [](const char *name, const json &document, const QString &field, const QString &problem) {
        QTest::newRow(name) << bytes(document.dump()) << field << problem;
    };
    QTest::newRow("no such file") << QByteArray() << QString() << "cannot be read";
    QTest::newRow("not JSON") << QByteArray("{ \"notifyBase\": ") << QString() << "is not JSON";
    QTest::newRow("not an object") << QByteArray("[]") << QString() << "must hold a JSON object";
    row("no notifyBase", edited(good, "/notifyBase", nullptr), "notifyBase", "missing");
    row("no provider", json { { "notifyBase", "https://shop.example.com" } }, "alipay", "at least one provider");
    row("missing app id", edited(good, "/alipay/appId", nullptr), "alipay.appId", "missing");
    row("app id a number", edited(good, "/alipay/appId", 2021000000000001), "alipay.appId", "must be a text");
    row("empty merchant id", edited(good, "/wechatpay/mchId", ""), "wechatpay.mchId", "must not be empty");
    row("misspelt seller id", edited(good, "/alipay/sellerID", "2088000000000001"), "alipay.sellerID", "unknown field");
    row("provider not an object", edited(good, "/wechatpay", "on"), "wechatpay", "must be a JSON object");
    row("missing platform serial", edited(good, "/wechatpay/platformSerial", nullptr), "wechatpay.platformSerial",
        "missing");
    row("private key open to others", edited(good, "/alipay/privateKeyFile", "keys/open-app.pem"),
        "alipay.privateKeyFile", keys + "open-app.pem can be read by group or others (chmod 600)");
    row("APIv3 key open to the group", edited(good, "/wechatpay/apiV3KeyFile", "keys/group-apiv3.key"),
        "wechatpay.apiV3KeyFile", keys + "group-apiv3.key can be read by group or others (chmod 600)");
    row("private key file missing", edited(good, "/wechatpay/privateKeyFile", "keys/none.pem"),
        "wechatpay.privateKeyFile", keys + "none.pem cannot be read");
    row("public key file missing", edited(good, "/alipay/alipayPublicKeyFile", "keys/none.pem"),
        "alipay.alipayPublicKeyFile", keys + "none.pem cannot be read");
    row("private key not PEM", edited(good, "/alipay/privateKeyFile", "keys/garbage.pem"), "alipay.privateKeyFile",
        keys + "garbage.pem holds no");
    row("1024-bit private key", edited(good, "/wechatpay/privateKeyFile", "keys/short.pem"), "wechatpay.privateKeyFile",
        "shorter than 2048 bits");
    row("public key file holds a private key", edited(good, "/wechatpay/platformPublicKeyFile", "keys/app.pem"),
        "wechatpay.platformPublicKeyFile", keys + "app.pem holds no public key");
    row("key file is a folder", edited(good, "/alipay/alipayPublicKeyFile", "keys"), "alipay.alipayPublicKeyFile",
        "is not a regular file");
    row("APIv3 key of 31 bytes", edited(good, "/wechatpay/apiV3KeyFile", "keys/apiv3-31.key"), "wechatpay.apiV3KeyFile",
        "must hold exactly 32 bytes, not 31");
    row("APIv3 key of 33 bytes", edited(good, "/wechatpay/apiV3KeyFile", "keys/apiv3-33.key"), "wechatpay.apiV3KeyFile",
        "must hold exactly 32 bytes, not 33");
    row("http gateway elsewhere", edited(good, "/alipay/gateway", "http://openapi.alipay.com/gateway.do"),
        "alipay.gateway", "must be https");
    row("http gateway on a private address", edited(good, "/wechatpay/gateway", "http://10.0.0.1"), "wechatpay.gateway",
        "must be https");
    row("http gateway on a name ending in localhost", edited(good, "/wechatpay/gateway", "http://notlocalhost"),
        "wechatpay.gateway", "must be https");
    row("gateway of another scheme", edited(good, "/alipay/gateway", "ftp://openapi.alipay.com/gateway.do"),
        "alipay.gateway", "is not an http(s) URL");
    row("http notifyBase elsewhere", edited(good, "/notifyBase", "http://shop.example.com"), "notifyBase",
        "must be https");
    row("notifyBase with a query", edited(good, "/notifyBase", "https://shop.example.com/?from=alipay"), "notifyBase",
        "takes no query");
}

void TestPaymentsConfig::refusesBadFiles()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, field);
    QFETCH(QString, problem);
    const QString path = document.isNull() ? dir.path() + "/absent.json" : write(document);
    QString message;
    try {
        PaymentsConfig::load(path.toStdString());
    } catch (const std::runtime_error &error) {
        message = QString::fromUtf8(error.what());
    }
    const QString named = field.isEmpty() ? path + ": " : path + ": " + field + ": ";
    QVERIFY2(message.startsWith(named), qPrintable(message));
    QVERIFY2(message.contains(problem), qPrintable(message));
    // Messages go to the log: never a key's text.
    QVERIFY2(!message.contains("MII") && !message.contains("0123456789abcdef"), qPrintable(message));
}

QTEST_GUILESS_MAIN(TestPaymentsConfig)
#include "tst_paymentsconfig.moc"
