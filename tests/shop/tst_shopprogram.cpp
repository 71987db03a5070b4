#include "shoptestbed.h"
#include "store.h"

#include <QtTest>

#include <csignal>
#include <memory>

using nlohmann::json;

// The built quillmere-shop, as the run script and an operator use it.
class TestShopProgram : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void servesTheDemoOutOfTheBox();
    void addedKeysAreSoldInOrder();
    void refusesBadCommandLines_data();
    void refusesBadCommandLines();
    void unopenableDatabaseIsNamed_data();
    void unopenableDatabaseIsNamed();
    void salesListPaidOrdersWithoutKeys();

private:
    std::unique_ptr<QTemporaryDir> home;
};

namespace {

constexpr int waitMs = 10000;

// One quillmere-shop process with a data folder of its own.
class ShopProcess
{
public:
    ShopProcess(const QStringList &arguments, const QString &home)
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home);
        environment.insert("XDG_DATA_HOME", home + "/data");
        process.setProcessEnvironment(environment);
        process.start(QUILLMERE_SHOP_EXECUTABLE, arguments);
    }
    ~ShopProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(waitMs);
        }
    }

    // Waits for the one line that says where the shop listens; false if it never comes.
    bool waitUntilListening()
    {
        QDeadlineTimer deadline(waitMs);
        while (!process.canReadLine()) {
            if (deadline.hasExpired() || !process.waitForReadyRead(int(deadline.remainingTime())))
                return false;
        }
        firstLine = QString::fromUtf8(process.readLine()).trimmed();
        static const QRegularExpression listening("^listening on http://127\\.0\\.0\\.1:(\\d+)$");
        const auto match = listening.match(firstLine);
        port = match.hasMatch() ? match.captured(1).toInt() : 0;
        return port > 0;
    }

    // Sends the signal and waits for the exit; true if the shop ended by itself with status 0.
    bool stopWith(int signal)
    {
        ::kill(pid_t(process.processId()), signal);
        return process.waitForFinished(waitMs) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }

    QByteArray allOutput()
    {
        return firstLine.toUtf8() + process.readAllStandardOutput() + process.readAllStandardError();
    }

    QProcess process;
    QString firstLine;
    int port = 0;
};

// Runs a command of the program to its end; returns the exit code, or -1 if it did not end.
int runToEnd(const QStringList &arguments, const QString &home, QByteArray *output = nullptr)
{
    ShopProcess shop(arguments, home);
    if (!shop.process.waitForFinished(waitMs))
        return -1;
    if (output)
        *output = shop.process.readAllStandardOutput() + shop.process.readAllStandardError();
    return shop.process.exitStatus() == QProcess::NormalExit ? shop.process.exitCode() : -1;
}

// Buys a version on the shop at port; returns the status answer once paid.
json buy(int port, const std::string &phone, const std::string &versionId)
{
    const auto order = ShopTestbed::getAt(port,
        "/public/order.json?phone=" + phone + "&versionId=" + versionId
            + "&useCoupon=false&useCoupon2=false&payModel=1")
                           .json;
    if (!order.contains("orderId"))
        return order;
    ShopTestbed::postAt(port, "/pay/" + order["orderId"].get<std::string>());
    return ShopTestbed::getAt(port, "/public/askOrder.json?id=" + order["id"].get<std::string>()).json;
}

// Width and height from a PNG's header, or (0, 0) if the bytes are no PNG.
QSize pngSize(const std::string &bytes)
{
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return QSize();
    auto word = [&](std::size_t at) {
        return int((quint8(bytes[at]) << 24) | (quint8(bytes[at + 1]) << 16) | (quint8(bytes[at + 2]) << 8)
            | quint8(bytes[at + 3]));
    };
    return QSize(word(16), word(20));
}

} // namespace

void TestShopProgram::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
}

void TestShopProgram::servesTheDemoOutOfTheBox()
{
    ShopProcess shop({ "serve", "--port", "0" }, home->path());
    QVERIFY2(shop.waitUntilListening(), qPrintable("first line: " + shop.firstLine));
    const std::string base = shop.firstLine.mid(QString("listening on ").size()).toStdString();

    QCOMPARE(ShopTestbed::getAt(shop.port, "/exe/domain2025.json").json, json({ { "exe", base } }));
    auto product = ShopTestbed::getAt(shop.port, "/public/product.json?id=449").json;
    QCOMPARE(product["id"], json("449"));
    QVERIFY2(product["name"].is_string() && !product["name"].get<std::string>().empty(), product.dump().c_str());
    const std::pair<const char *, QSize> pictures[] = {
        { "icon", QSize(64, 64) },
        { "backgroundImage", QSize(900, 600) },
        { "couponPng", QSize(300, 300) },
        { "scanPng", QSize(300, 400) },
    };
    for (const auto &[key, size] : pictures) {
        const std::string url = product[key];
        QVERIFY2(url.rfind(base + "/", 0) == 0, url.c_str());
        const auto picture = ShopTestbed::getAt(shop.port, url.substr(base.size()));
        QVERIFY2(picture.status == 200 && pngSize(picture.body) == size, key);
    }

    // Every version can be bought at once: keys are in stock for the key versions.
    auto versions = ShopTestbed::getAt(shop.port, "/public/version_list.json?id=449").json;
    QVERIFY2(versions.is_array(), versions.dump().c_str());
    int keyVersions = 0;
    int linkVersions = 0;
    QByteArrayList sold;
    for (auto &version : versions) {
        auto answer = buy(shop.port, "13812345678", version["id"]);
        QVERIFY2(answer["status"] == 1, answer.dump().c_str());
        if (answer["cardamomId"] == "-2") {
            ++linkVersions;
            continue;
        }
        QVERIFY2(answer["cardamom"].get<std::string>().rfind("DEMO-", 0) == 0, answer.dump().c_str());
        sold << QByteArray::fromStdString(answer["cardamom"]);
        ++keyVersions;
    }
    QVERIFY2(keyVersions > 0 && linkVersions > 0, "the demo sells card keys and a link-only version");
    QVERIFY2(QFile::exists(home->path() + "/data/quillmere-shop/shop.db"), "the database is in the data folder");

    QVERIFY2(shop.stopWith(SIGTERM), "SIGTERM ends the shop cleanly");
    const QByteArray output = shop.allOutput();
    for (const auto &key : sold)
        QVERIFY2(!output.contains(key), "card keys never reach the log");
}

void TestShopProgram::addedKeysAreSoldInOrder()
{
    const QString keys = home->path() + "/keys.txt";
    QFile file(keys);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("OPERATOR-KEY-A\n\n  OPERATOR-KEY-B \r\nOPERATOR-KEY-A\n");
    file.close();
    const QString database = home->path() + "/shop.db";

    QByteArray report;
    QCOMPARE(runToEnd({ "add-keys", "1", keys, "--db", database }, home->path(), &report), 0);
    QVERIFY2(report.contains("added 2 card keys to version 1"), report.constData());

    // A database that has held keys gets no demo keys on top.
    ShopProcess shop({ "serve", "--port", "0", "--db", database }, home->path());
    QVERIFY2(shop.waitUntilListening(), qPrintable("first line: " + shop.firstLine));
    QCOMPARE(buy(shop.port, "13800000001", "1")["cardamom"], json("OPERATOR-KEY-A"));
    QCOMPARE(buy(shop.port, "13800000002", "1")["cardamom"], json("OPERATOR-KEY-B"));
    QCOMPARE(buy(shop.port, "13800000003", "1")["cardamomId"], json("-1"));

    QVERIFY2(shop.stopWith(SIGINT), "SIGINT ends the shop cleanly");
    const QByteArray output = shop.allOutput();
    QVERIFY2(!output.contains("OPERATOR-KEY"), "card keys never reach the log");
}

void TestShopProgram::refusesBadCommandLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");

    // {db}, {keys} and {busy} stand for a database, a key file and a port already taken.
    QTest::newRow("no command") << QStringList() << 2;
    QTest::newRow("unknown command") << QStringList { "sell" } << 2;
    QTest::newRow("port out of range") << QStringList { "serve", "--port", "70000", "--db", "{db}" } << 2;
    QTest::newRow("port not a number") << QStringList { "serve", "--port", "80a", "--db", "{db}" } << 2;
    QTest::newRow("unknown option") << QStringList { "serve", "--colour", "red", "--db", "{db}" } << 2;
    QTest::newRow("option without value") << QStringList { "serve", "--db" } << 2;
    QTest::newRow("rate limits neither on nor off")
        << QStringList { "serve", "--rate-limits", "maybe", "--db", "{db}" } << 2;
    QTest::newRow("no lifetime") << QStringList { "serve", "--order-lifetime", "0", "--db", "{db}" } << 2;
    QTest::newRow("base without scheme") << QStringList { "serve", "--public-base", "shop.example", "--db", "{db}" }
                                         << 2;
    QTest::newRow("missing catalogue") << QStringList { "serve", "--catalogue", "{db}.missing", "--db", "{db}" } << 1;
    QTest::newRow("port taken") << QStringList { "serve", "--port", "{busy}", "--db", "{db}" } << 1;
    QTest::newRow("add-keys without file") << QStringList { "add-keys", "1" } << 2;
    QTest::newRow("add-keys, unknown version") << QStringList { "add-keys", "99", "{keys}", "--db", "{db}" } << 1;
    QTest::newRow("add-keys, link version") << QStringList { "add-keys", "3", "{keys}", "--db", "{db}" } << 1;
    QTest::newRow("add-keys, no such file") << QStringList { "add-keys", "1", "{db}.missing", "--db", "{db}" } << 1;
}

void TestShopProgram::refusesBadCommandLines()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);

    ShopTestbed taken;
    taken.start();
    QFile keys(home->path() + "/keys.txt");
    QVERIFY(keys.open(QIODevice::WriteOnly));
    keys.write("KEY\n");
    keys.close();
    arguments.replaceInStrings("{db}", home->path() + "/shop.db");
    arguments.replaceInStrings("{keys}", keys.fileName());
    arguments.replaceInStrings("{busy}", QString::number(taken.port()));

    QByteArray output;
    QCOMPARE(runToEnd(arguments, home->path(), &output), exitCode);
    QVERIFY2(output.startsWith("quillmere-shop: "), output.constData());
}

void TestShopProgram::unopenableDatabaseIsNamed_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("a file that is no database") << "text";
    QTest::newRow("a folder") << "folder";
}

void TestShopProgram::unopenableDatabaseIsNamed()
{
    QFETCH(QString, kind);

    const QString database = home->path() + "/orders-" + kind + ".db";
    if (kind == "folder") {
        QVERIFY(QDir().mkpath(database));
    } else {
        QFile file(database);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    }
    QFile keys(home->path() + "/keys.txt");
    QVERIFY(keys.open(QIODevice::WriteOnly));
    keys.write("KEY\n");
    keys.close();
    for (const QStringList &command : { QStringList { "serve", "--port", "0", "--db", database },
             QStringList { "add-keys", "1", keys.fileName(), "--db", database } }) {
        QByteArray output;
        QCOMPARE(runToEnd(command, home->path(), &output), 1);
        QVERIFY2(output.startsWith("quillmere-shop: ") && output.contains(database.toUtf8()), output.constData());
    }
}

void TestShopProgram::salesListPaidOrdersWithoutKeys()
{
    const QString database = home->path() + "/shop.db";
    // Paid on 2023-11-14, 2023-11-15 and 2023-11-16 at 12:00 UTC; one order stays unpaid.
    const std::int64_t day = 24 * 3600'000LL;
    const std::int64_t first = 1'699'963'200'000;
    std::vector<shop::Order> orders;
    {
        shop::Store store(database.toStdString());
        store.addKeys("1", { "SECRET-KEY-ONE", "SECRET-KEY-TWO" }, first);
        auto make = [&](const std::string &phone, const std::string &provider, std::int64_t at) {
            shop::NewOrder order;
            order.productId = "449";
            order.versionId = "1";
            order.versionJson = "{}";
            order.phone = phone;
            order.payModel = "1";
            order.amount = 3990;
            order.createdAt = at;
            order.clientAddress = "10.0.0.1";
            order.provider = provider;
            return store.createOrder(order);
        };
        shop::Order paid;
        orders.push_back(make("13800000001", "", first));
        QCOMPARE(store.pay(orders.back().number, first, 600'000, &paid), shop::Store::PayOutcome::Paid);
        orders.push_back(make("13800000002", "alipay", first + day));
        make("13800000002", "alipay", first + day); // supersedes it: its payment comes late
        QCOMPARE(store.payByProvider({ "alipay", orders.back().number, "2023111522001, \"x\"", 3990 }, first + day, 600'000,
                     &paid),
            shop::Store::PayOutcome::Paid);
        orders.push_back(make("13800000003", "wechatpay", first + 2 * day));
        QCOMPARE(store.payByProvider({ "wechatpay", orders.back().number, "4200001", 3990 }, first + 2 * day, 600'000,
                     &paid),
            shop::Store::PayOutcome::Paid);
        make("13800000004", "wechatpay", first + 2 * day);
    }
    auto at = [](std::int64_t ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toString("yyyy-MM-dd HH:mm:ss").toUtf8();
    };
    const QByteArray header = "paid_at,order_number,provider,provider_trade_no,version,amount,key_id,late\n";
    const QByteArray sandbox = at(first) + "," + QByteArray::fromStdString(orders[0].number) + ",sandbox,,1,39.90,1,\n";
    const QByteArray late = at(first + day) + "," + QByteArray::fromStdString(orders[1].number)
        + ",alipay,\"2023111522001, \"\"x\"\"\",1,39.90,2,late\n";
    const QByteArray soldOut
        = at(first + 2 * day) + "," + QByteArray::fromStdString(orders[2].number) + ",wechatpay,4200001,1,39.90,sold-out,\n";

    QByteArray output;
    QCOMPARE(runToEnd({ "sales", "--db", database }, home->path(), &output), 0);
    QCOMPARE(output, header + sandbox + late + soldOut);
    QVERIFY(!output.contains("SECRET"));
    const QByteArray since = QDateTime::fromMSecsSinceEpoch(first + day).toString("yyyy-MM-dd").toUtf8();
    QCOMPARE(runToEnd({ "sales", "--db", database, "--since", QString::fromUtf8(since) }, home->path(), &output), 0);
    QCOMPARE(output, header + late + soldOut);
    QCOMPARE(runToEnd({ "sales", "--db", database, "--since", "15.11.2023" }, home->path(), &output), 2);
}

QTEST_GUILESS_MAIN(TestShopProgram)
#include "tst_shopprogram.moc"
