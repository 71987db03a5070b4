/*
 * Sends wrong, unknown or malformed requests to a running shop and checks both the reply and that
 * nothing in the shop moved. Before a data row, init() builds a new shop with stocked keys, one
 * paid order and one open order, and records how they read and what the store counts. The test
 * slot then sends its one request, and changesSinceInit() asks for the same things again and lists
 * the differences. Two slots speak HTTP through the testbed; the third writes raw bytes to a
 * socket, so that it can send what is not valid HTTP.
 */
#include "shoptestbed.h"
#include "store.h"

#include <QtTest>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using nlohmann::json;

// Requests the client never sends, or that someone sends on purpose: each gets a clear answer,
// changes nothing, and the shop keeps serving.
class TestShopBadInput : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each data row, not once per slot, so rows cannot
    // influence each other.
    void init();
    void cleanup();
    void refusedOrEmpty_data();
    void refusedOrEmpty();
    void payPageOfNoOrder_data();
    void payPageOfNoOrder();
    void garbageOnTheWire_data();
    void garbageOnTheWire();

private:
    // How the shop differs from the one init() set up, "; "-separated; empty when a request changed
    // nothing, as none of these may.
    QString changesSinceInit();

    std::unique_ptr<ShopTestbed> shop;
    json paidAnswer;
    json openAnswer;
    std::string paidId;
    std::string openId;
    shop::Store::Counts counts;
};

namespace {

const std::string goodQuery = "phone=13812345678&versionId=1&useCoupon=false&useCoupon2=false";
const std::string sqlText = "1' OR '1'='1";

// Builds an order request that differs from a good one in one place: the first occurrence of
// replace becomes with. Replacing "versionId=1&" by nothing leaves
// phone=13812345678&useCoupon=false&useCoupon2=false&payModel=1. Text that is not found is no
// error: with is then appended as a further parameter, so a misspelt replace still yields a query,
// only not the intended one.
std::string orderQuery(const std::string &replace, const std::string &with)
{
    std::string query = goodQuery + "&payModel=1";
    const auto at = query.find(replace);
    return "/public/order.json?"
        + (at == std::string::npos ? query + "&" + with : query.replace(at, replace.size(), with));
}

} // namespace

// The keys go in before the payment so that there is stock to sell from, and the answers and
// counts are recorded last: an order or payment made after them would show as a change in each
// row.
void TestShopBadInput::init()
{
    shop = std::make_unique<ShopTestbed>();
    QVERIFY(shop->isValid());
    shop->start();
    shop->stockKeys("1", 3);
    auto paid = shop->createOrder("13812345678", "1").json;
    shop->pay(paid["orderId"]);
    // A missing id would be JSON null, and nlohmann throws when null is turned into a std::string,
    // so a failed set-up cannot pass on an empty id.
    paidId = paid["id"];
    openId = shop->createOrder("13900000000", "1").json["id"];
    paidAnswer = shop->askOrder(paidId).json;
    openAnswer = shop->askOrder(openId).json;
    counts = shop->store().counts();
}

void TestShopBadInput::cleanup() { shop.reset(); }

QString TestShopBadInput::changesSinceInit()
{
    QStringList changes;
    // A status other than 200 joins the list like the other differences instead of ending the
    // check, so one failure message can show several changes.
    const int discovery = shop->get("/exe/domain2025.json").status;
    if (discovery != 200)
        changes << QString("discovery answers %1").arg(discovery);
    const auto now = shop->store().counts();
    const auto compare = [&changes](const char *what, std::int64_t before, std::int64_t after) {
        if (after != before)
            changes << QString("%1: %2, were %3").arg(what).arg(after).arg(before);
    };
    compare("orders", counts.orders, now.orders);
    compare("paid orders", counts.paidOrders, now.paidOrders);
    compare("keys", counts.keys, now.keys);
    compare("sold keys", counts.soldKeys, now.soldKeys);
    const json paidNow = shop->askOrder(paidId).json;
    if (paidNow != paidAnswer)
        changes << QString("the paid order reads %1").arg(QString::fromStdString(paidNow.dump()));
    const json openNow = shop->askOrder(openId).json;
    if (openNow != openAnswer)
        changes << QString("the open order reads %1").arg(QString::fromStdString(openNow.dump()));
    return changes.join("; ");
}

// The expected status tells two cases apart: a well-formed value that names nothing is 200 with
// {}, while a value that is missing, repeated or malformed is 400. An overlong target is 414 and
// an unknown path 404.
void TestShopBadInput::refusedOrEmpty_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("status"); // 200 answers an empty object; others carry {"error": ...}

    const auto row = [](const char *name, const std::string &target, int status) {
        QTest::newRow(name) << QString::fromStdString(target) << status;
    };
    const std::string longId(65, 'a');
    const std::string hugeId(10000, 'a');
    const std::string sql = ShopTestbed::encode(sqlText);

    row("askOrder, no id", "/public/askOrder.json", 400);
    row("askOrder, empty id", "/public/askOrder.json?id=", 400);
    row("askOrder, id twice", "/public/askOrder.json?id=abc&id=def", 400);
    row("askOrder, unknown id", "/public/askOrder.json?id=0123456789abcdef", 200);
    row("askOrder, SQL in the id", "/public/askOrder.json?id=" + sql, 400);
    row("askOrder, id of 65 characters", "/public/askOrder.json?id=" + longId, 400);
    // The same parameter, but now the request target itself is too long, hence 414 instead of 400;
    // the row with a 5000-digit phone still gets 400 for its value.
    row("askOrder, id of 10000 characters", "/public/askOrder.json?id=" + hugeId, 414);
    // The NUL travels as %00, so target holds no real NUL; once decoded the id is abc, NUL, def,
    // and code that stopped at the NUL would see a plain abc.
    row("askOrder, id with a NUL", "/public/askOrder.json?id=abc%00def", 400);
    row("queryByOrderNumber, unknown number", "/public/queryByOrderNumber?id=20230101000000123", 200);
    row("queryByOrderNumber, SQL", "/public/queryByOrderNumber?id=" + ShopTestbed::encode("1; DROP TABLE orders"), 400);
    row("queryByOrderNumber, no id", "/public/queryByOrderNumber", 400);
    row("queryByOrderNumber, id twice", "/public/queryByOrderNumber?id=20230101000000123&id=1", 400);
    row("product, unknown id", "/public/product.json?id=450", 200);
    row("product, no id", "/public/product.json", 400);
    row("version list, unknown id", "/public/version_list.json?id=450", 200);
    row("version list, SQL", "/public/version_list.json?id=" + sql, 400);
    row("config, another key", "/public/config?key=other_config", 200);
    row("config, no key", "/public/config", 400);

    row("order, no phone", orderQuery("phone=13812345678&", ""), 400);
    row("order, phone twice", orderQuery("phone=13812345678", "phone=13812345678&phone=13900000000"), 400);
    row("lookup, version twice",
        "/public/order.json?phone=13812345678&versionId=1&versionId=2&useCoupon=false&useCoupon2=false&payModel=9527",
        400);
    row("order, short phone", orderQuery("13812345678", "1381234567"), 400);
    row("order, long phone", orderQuery("13812345678", "138123456789"), 400);
    row("order, phone of 5000 digits", orderQuery("13812345678", std::string(5000, '1')), 400);
    row("order, phone starting 12", orderQuery("13812345678", "12812345678"), 400);
    row("order, phone with letters", orderQuery("13812345678", "1381234567a"), 400);
    row("order, full-width phone", orderQuery("13812345678", ShopTestbed::encode("１３８１２３４５６７８")), 400);
    row("order, SQL in the phone", orderQuery("13812345678", ShopTestbed::encode("13812345678' --")), 400);
    row("order, no version", orderQuery("versionId=1&", ""), 400);
    row("order, SQL in the version", orderQuery("versionId=1", "versionId=" + sql), 400);
    row("order, unknown version", orderQuery("versionId=1", "versionId=99"), 200);
    row("order, unknown version looked up",
        "/public/order.json?phone=13812345678&versionId=99&useCoupon=false&useCoupon2=false&payModel=9527", 200);
    row("order, coupon flag yes", orderQuery("useCoupon=false", "useCoupon=yes"), 400);
    // Here the parameter stays in the query with nothing after its equals sign, unlike the row
    // without a version, where name and value are both cut out.
    row("order, no coupon flag", orderQuery("useCoupon2=false", "useCoupon2="), 400);
    row("order, no pay model", orderQuery("&payModel=1", ""), 400);
    row("order, pay model 5", orderQuery("payModel=1", "payModel=5"), 400);
    row("order, pay model 0 not offered", orderQuery("payModel=1", "payModel=0"), 400);
    row("order, pay model given twice", orderQuery("payModel=1", "payModel=1&payModel=2"), 400);
    row("order, long pay model", orderQuery("payModel=1", "payModel=" + std::string(100, '9')), 400);
    row("unknown path", "/public/nothing.json", 404);
    row("path traversal", "/static/../catalogue.json", 404);
}

void TestShopBadInput::refusedOrEmpty()
{
    QFETCH(QString, target);
    QFETCH(int, status);

    const auto answer = shop->get(target.toStdString());
    QVERIFY2(
        answer.status == status, qPrintable(QString("status %1, body %2").arg(answer.status).arg(answer.body.c_str())));
    QVERIFY2(answer.contentType.rfind("application/json", 0) == 0, answer.contentType.c_str());
    if (status == 200) {
        QVERIFY2(answer.json == json::object(), answer.body.c_str());
    } else {
        // contains() has to come before the lookup: answer is const, and nlohmann's const
        // operator[] on an absent key is undefined behaviour.
        QVERIFY2(answer.json.is_object() && answer.json.contains("error") && answer.json["error"].is_string(),
            answer.body.c_str());
    }
    QCOMPARE(changesSinceInit(), QString());
}

void TestShopBadInput::payPageOfNoOrder_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");

    QTest::newRow("show, unknown number") << QString("GET") << QString("/pay/20230101000000123");
    QTest::newRow("show, letters") << QString("GET") << QString("/pay/abc");
    QTest::newRow("show, SQL") << QString("GET") << QString::fromStdString("/pay/" + ShopTestbed::encode(sqlText));
    QTest::newRow("pay, unknown number") << QString("POST") << QString("/pay/20230101000000123");
    QTest::newRow("pay, SQL") << QString("POST") << QString::fromStdString("/pay/" + ShopTestbed::encode(sqlText));
    QTest::newRow("pay, too long") << QString("POST") << QString("/pay/") + QString(5000, '1');
}

void TestShopBadInput::payPageOfNoOrder()
{
    QFETCH(QString, method);
    QFETCH(QString, target);

    const auto answer = method == "GET" ? shop->get(target.toStdString()) : shop->post(target.toStdString());
    QVERIFY2(answer.status == 404, qPrintable(QString("status %1").arg(answer.status)));
    QCOMPARE(changesSinceInit(), QString());
}

void TestShopBadInput::garbageOnTheWire_data()
{
    QTest::addColumn<QByteArray>("bytes");

    // The length is passed because the data contains NUL bytes: without it QByteArray would stop
    // at the first one and keep four bytes.
    QTest::newRow("not HTTP") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    QTest::newRow("request line only") << QByteArray("GET /public/askOrder.json?id=abc\r\n\r\n");
    QTest::newRow("cut off in the headers") << QByteArray("GET /exe/domain2025.json HTTP/1.1\r\nHost: x");
    QTest::newRow("header of 20000 bytes") << "GET / HTTP/1.1\r\nX-Long: " + QByteArray(20000, 'x') + "\r\n\r\n";
    // Promises 100 bytes and delivers 3, so the body ends while 97 are still due.
    QTest::newRow("post body shorter than said")
        << QByteArray("POST /pay/20230101000000123 HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
    QTest::newRow("post body of 1 MB") << "POST /pay/1 HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n"
            + QByteArray(1000000, 'x');
}

// Sends the bytes, closes only the sending half and reads until the connection ends. The
// half-close tells the shop that no more is coming while a reply can still arrive. What the shop
// replies is not judged, only that it is unchanged and answers afterwards.
void TestShopBadInput::garbageOnTheWire()
{
    QFETCH(QByteArray, bytes);

    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(sock >= 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(shop->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    // The shop may hang up before it has read everything; that is one of the right answers.
    ::send(sock, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL);
    ::shutdown(sock, SHUT_WR);
    char sink[4096];
    // Ends on 0, the shop's close, or on -1, an error such as a reset. Waiting for this keeps
    // changesSinceInit() from looking while the shop is still busy with the connection. A shop
    // that kept the connection open would block the test here.
    while (::recv(sock, sink, sizeof sink, 0) > 0) { }
    ::close(sock);
    QCOMPARE(changesSinceInit(), QString());
}

QTEST_GUILESS_MAIN(TestShopBadInput)
#include "tst_shopbadinput.moc"
