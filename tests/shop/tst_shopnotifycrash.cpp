#include "paysimprocess.h"
#include "shopprocess.h"
#include "shoptestbed.h"

#include <QtTest>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <csignal>

using nlohmann::json;

// The shop killed outright after it has stored a provider's verified payment and before its answer
// leaves: the provider, having no answer, tries again; the shop started anew on the same database
// acknowledges the payment it already holds, and the order keeps the one key it was sold.
class TestShopNotifyCrash : public QObject
{
    Q_OBJECT

private slots:
    void killedBetweenStoringAndAnswering_data();
    void killedBetweenStoringAndAnswering();
};

namespace {

// The first row of a query as "|"-joined text ("NULL" for a null), or "no row".
QString firstRow(const QString &database, const char *sql, const std::string &parameter = {})
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(database.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open " + database;
    }
    sqlite3_stmt *statement = nullptr;
    QString row = "no row";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        row = QString("bad query: %1").arg(sqlite3_errmsg(db));
    } else {
        if (!parameter.empty())
            sqlite3_bind_text(statement, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW) {
            QStringList columns;
            for (int i = 0; i < sqlite3_column_count(statement); ++i)
                columns << (sqlite3_column_type(statement, i) == SQLITE_NULL
                        ? QString("NULL")
                        : QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, i))));
            row = columns.join('|');
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return row;
}

// The order's payment as stored: paid, its provider, the provider's trade number, the key's text and
// when it was paid.
const char *const paymentOfOrder = "SELECT o.paid_at IS NOT NULL, o.provider, o.provider_trade_no, k.secret, o.paid_at "
                                   "FROM orders o LEFT JOIN card_keys k ON k.id = o.card_key_id WHERE o.number = ?1";
// Keys sold, orders paid, keys held by more than one order, and keys whose order names another key.
const char *const salesTally
    = "SELECT (SELECT count(*) FROM card_keys WHERE order_seq IS NOT NULL), "
      "(SELECT count(*) FROM orders WHERE paid_at IS NOT NULL), "
      "(SELECT count(*) FROM (SELECT card_key_id FROM orders WHERE card_key_id > 0 GROUP BY card_key_id "
      "HAVING count(*) > 1)), "
      "(SELECT count(*) FROM card_keys k JOIN orders o ON o.seq = k.order_seq WHERE o.card_key_id IS NOT k.id)";

// The simulator's record of the trade (see /control/trades), or null.
json tradeAtSimulator(int port, const std::string &outTradeNo)
{
    httplib::Client client("127.0.0.1", port);
    const auto answer = client.Get("/control/trades");
    if (!answer || answer->status != 200)
        return nullptr;
    const json known = json::parse(answer->body, nullptr, false);
    for (const json &trade : known.is_object() ? known.value("trades", json::array()) : json::array())
        if (trade["outTradeNo"] == outTradeNo)
            return trade;
    return nullptr;
}

// The trade once it is as wanted, or as it is when withinMs have passed.
json tradeOnceSo(int port, const std::string &outTradeNo, const std::function<bool(const json &)> &wanted, int withinMs)
{
    QDeadlineTimer deadline(withinMs);
    json trade = tradeAtSimulator(port, outTradeNo);
    while (!wanted(trade) && !deadline.hasExpired()) {
        QTest::qWait(100);
        trade = tradeAtSimulator(port, outTradeNo);
    }
    return trade;
}

int deliveredAttempts(const json &trade)
{
    int delivered = 0;
    if (trade.is_object())
        for (const json &attempt : trade["attempts"])
            delivered += attempt["delivered"] == true ? 1 : 0;
    return delivered;
}

} // namespace

void TestShopNotifyCrash::killedBetweenStoringAndAnswering_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("payModel");
    QTest::addColumn<int>("acknowledged"); // the status of the shop's answer the provider takes as received
    QTest::newRow("Alipay") << QString("alipay") << QString("1") << 200;
    QTest::newRow("WeChat Pay") << QString("wechatpay") << QString("2") << 204;
}

void TestShopNotifyCrash::killedBetweenStoringAndAnswering()
{
    QFETCH(QString, provider);
    QFETCH(QString, payModel);
    QFETCH(int, acknowledged);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString database = home.filePath("shop.db");
    QFile keys(home.filePath("keys.txt"));
    QVERIFY(keys.open(QIODevice::WriteOnly));
    keys.write("NOTIFY-KEY-1\nNOTIFY-KEY-2\nNOTIFY-KEY-3\n");
    keys.close();
    {
        ShopProcess adding({ "add-keys", "1", keys.fileName(), "--db", database }, home.path());
        QCOMPARE(adding.exitCode(20000), 0);
    }

    // Retries every 0.2 s, then twice as long each time: the window spans minutes, so the shop's
    // second start, however slow, is reached by one of them.
    const int shopPort = PaysimProcess::freeShopPort();
    PaysimProcess paysim(home.filePath("paysim"),
        { "--notify-base", QString("http://127.0.0.1:%1").arg(shopPort), "--notify-tries", "12", "--notify-retry-ms",
            "200" });
    QVERIFY(paysim.waitUntilListening());
    const QStringList serve { "serve", "--host", "127.0.0.1", "--port", QString::number(shopPort), "--db", database,
        "--payments", home.filePath("paysim/payments.json") };

    std::string number;
    QString stored;
    {
        ShopProcess shop(serve, home.path(),
            { "LD_PRELOAD=" KILL_BEFORE_ANSWER_PATH, "KILL_BEFORE_ANSWER_TO=/notify/",
                "ASAN_OPTIONS=" + qEnvironmentVariable("ASAN_OPTIONS") + ":verify_asan_link_order=0" });
        QVERIFY(shop.waitUntilListening());
        QCOMPARE(shop.port(), shopPort);
        const auto order = ShopTestbed::getAt(shopPort,
            "/public/order.json?phone=13800000001&versionId=1&useCoupon=false&useCoupon2=false&payModel="
                + payModel.toStdString());
        QVERIFY2(order.json.contains("orderId"), order.body.c_str());
        number = order.json["orderId"];

        // The buyer pays; the provider notifies the shop, which dies as it is about to answer.
        httplib::Client control("127.0.0.1", paysim.port());
        const auto paid = control.Post("/control/pay/" + provider.toStdString() + "/" + number, "", "text/plain");
        QVERIFY(paid);
        QCOMPARE(paid->status, 200);
        QCOMPARE(shop.endingSignal(30000), int(SIGKILL));

        // The provider sees its try end without an answer (and tries again while the shop is down).
        const json trade = tradeOnceSo(
            paysim.port(), number, [](const json &trade) { return !trade.value("attempts", json::array()).empty(); },
            30000);
        QVERIFY2(!trade.value("attempts", json::array()).empty(), trade.dump().c_str());
        QCOMPARE(trade["attempts"][0]["status"], json(0));
        QCOMPARE(deliveredAttempts(trade), 0);

        // Stored before the kill: paid, with the provider's trade number and the oldest key.
        const std::string tradeNo = trade["providerTradeNo"];
        QVERIFY(!tradeNo.empty());
        stored = firstRow(database, paymentOfOrder, number);
        QVERIFY2(
            stored.startsWith(QString("1|%1|%2|NOTIFY-KEY-1|").arg(provider, tradeNo.c_str())), qPrintable(stored));
        QCOMPARE(firstRow(database, salesTally), QString("1|1|0|0"));
    }

    // Started again on the same database, without the kill: the provider's next try is acknowledged.
    ShopProcess shop(serve, home.path());
    QVERIFY(shop.waitUntilListening());
    const json trade = tradeOnceSo(
        paysim.port(), number, [](const json &trade) { return deliveredAttempts(trade) > 0; }, 90000);
    QCOMPARE(deliveredAttempts(trade), 1);
    QCOMPARE(trade["attempts"].back()["status"], json(acknowledged));
    QCOMPARE(trade["notifying"], json(false));

    // The same payment, the same key, paid once; nothing else sold.
    QCOMPARE(firstRow(database, paymentOfOrder, number), stored);
    QCOMPARE(firstRow(database, salesTally), QString("1|1|0|0"));
    const auto order = ShopTestbed::getAt(shopPort, "/public/queryByOrderNumber?id=" + number);
    QCOMPARE(order.json["payStatus"], json(1));
    QCOMPARE(order.json["cardamom"], json("NOTIFY-KEY-1"));
    QVERIFY(shop.stopWith(SIGTERM, 10000));
}

QTEST_GUILESS_MAIN(TestShopNotifyCrash)
#include "tst_shopnotifycrash.moc"
