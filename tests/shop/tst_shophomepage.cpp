/*
 * Starts a shop for the test, reads its home page over HTTP as text, and checks which orders are
 * offered for payment, in what sequence, how stored values are escaped and what a pay button does.
 * Orders come in through the shop's own requests, or straight through the store where a value has
 * to be hostile. The page is then cut into rows, and a row is tied to its order by the path its
 * form posts to, because the order number must not appear there. Every test function and data row
 * gets a fresh testbed, so no order carries over.
 */
#include "shoptestbed.h"
#include "store.h"

#include <QtTest>

#include <algorithm>
#include <memory>
#include <regex>

using nlohmann::json;

// The shop's home page: the orders waiting to be paid, for a tester with no phone to scan with.
class TestShopHomePage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void listsOnlyPayableOrders_data();
    void listsOnlyPayableOrders();
    void showsStoredValuesEscaped_data();
    void showsStoredValuesEscaped();
    void payButtonPaysItsOrder();
    void emptyState();
    void showsTheNewestTwenty();
    void showsNoSecret();
    void endedOrderIsRefusedWithoutItsNumber();

private:
    std::string buttonOf(const json &order);

    std::unique_ptr<ShopTestbed> shop;
};

namespace {

const std::string phone = "13812345678";

struct Row
{
    // Runs from the row's opening marker to the next one. The last row runs to the end of the
    // body, so it also holds whatever the page prints after its list.
    std::string html;
    std::string action; // where its pay button posts
};

// The page's orders, top to bottom.
std::vector<Row> rowsOf(const std::string &body)
{
    const std::string marker = "<div class=\"order\">";
    std::vector<Row> rows;
    // Each pass starts on a marker and looks for the next one beyond it. Without adding the
    // marker's size, find() would return the same position for ever. A body with no marker gives
    // an empty list.
    for (auto at = body.find(marker); at != std::string::npos;) {
        const auto next = body.find(marker, at + marker.size());
        Row row;
        row.html = body.substr(at, next == std::string::npos ? std::string::npos : next - at);
        std::smatch match;
        // A row without such a form keeps an empty action, so it still counts as a row and fails
        // any comparison with a real path.
        if (std::regex_search(row.html, match, std::regex("<form method=\"post\" action=\"([^\"]*)\">")))
            row.action = match[1];
        rows.push_back(row);
        at = next;
    }
    return rows;
}

std::vector<std::string> actionsOf(const std::string &body)
{
    std::vector<std::string> actions;
    for (const auto &row : rowsOf(body))
        actions.push_back(row.action);
    return actions;
}

// One line per order, for failures that show the whole list.
std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const auto &line : lines)
        text += line + "\n";
    return text;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

} // namespace

// Where the home page's button for an order posts: its home token, which the client never sees.
std::string TestShopHomePage::buttonOf(const json &order)
{
    // Goes to the store because the answer to the client has no token. For an unknown id it
    // returns a text that is no path, so a comparison with a real button fails and prints the
    // answer that was received.
    const auto stored = shop->store().findById(order.value("id", ""));
    return stored ? "/home-pay/" + stored->homeToken : "(no order " + order.dump() + ")";
}

// Qt Test calls this before each test function and each data row. If the QVERIFY fails, the test
// function is skipped, so nothing runs against a shop that was never started.
void TestShopHomePage::init()
{
    shop = std::make_unique<ShopTestbed>();
    QVERIFY(shop->isValid());
    shop->start();
}

void TestShopHomePage::cleanup() { shop.reset(); }

// An empty "then" leaves the order alone, "pay" pays it, and anything else is the phone and
// version of a second order, split at the space. "age" is how many milliseconds the clock moves
// afterwards. The lifetime's end is exclusive: an order aged 599,999 ms is listed, one aged
// 600,000 ms is not.
void TestShopHomePage::listsOnlyPayableOrders_data()
{
    QTest::addColumn<QString>("then");
    QTest::addColumn<qint64>("age");
    QTest::addColumn<bool>("listed");

    // What happens to an order of 13812345678 for version 1 before the page is read.
    QTest::newRow("fresh") << QString() << qint64(0) << true;
    QTest::newRow("1 ms before its lifetime ends") << QString() << qint64(599'999) << true;
    QTest::newRow("lifetime ended") << QString() << qint64(600'000) << false;
    QTest::newRow("paid") << QString("pay") << qint64(0) << false;
    QTest::newRow("replaced by a newer order") << QString("13812345678 1") << qint64(0) << false;
    QTest::newRow("same phone, other version") << QString("13812345678 2") << qint64(0) << true;
    QTest::newRow("other phone, same version") << QString("13900000000 1") << qint64(0) << true;
}

void TestShopHomePage::listsOnlyPayableOrders()
{
    QFETCH(QString, then);
    QFETCH(qint64, age);
    QFETCH(bool, listed);

    const auto keys = shop->stockKeys("1", 1);
    const json order = shop->createOrder(phone, "1").json;
    const std::string number = order["orderId"];
    std::string later;
    if (then == "pay") {
        QCOMPARE(shop->pay(number).status, 303);
    } else if (!then.isEmpty()) {
        const auto words = then.split(' ');
        // The second order replaces the first only if phone and version both match. Its button is
        // kept to check that it is listed, whatever became of the first.
        later = buttonOf(shop->createOrder(words[0].toStdString(), words[1].toStdString()).json);
    }
    shop->advanceClock(age);

    const auto page = shop->get("/");
    QCOMPARE(page.status, 200);
    const auto actions = actionsOf(page.body);
    // Exactly one match is asked for, so an order listed twice fails the rows that expect it.
    const bool found = std::count(actions.begin(), actions.end(), buttonOf(order)) == 1;
    QVERIFY2(found == listed, page.body.c_str());
    // The newest order stands at the top, so the second one must come before the first.
    if (!later.empty())
        QCOMPARE(actions.front(), later);
    // Catches rows that belong to neither order. For "same phone, other version" the sum is 1 + 1
    // = 2, for "replaced by a newer order" it is 0 + 1 = 1.
    QCOMPARE(int(actions.size()), int(listed) + int(!later.empty()));
    QVERIFY2(!contains(page.body, keys.front()), "the page never shows a card key");
}

void TestShopHomePage::showsStoredValuesEscaped_data()
{
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("versionItem");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("absent");

    // Building the item with json escapes quotes for JSON, so the stored text stays parseable and
    // the name reaches the page with its hostile characters intact.
    const auto named = [](const char *name) {
        return QString::fromStdString(json { { "id", "1" }, { "name", name }, { "price", "39.90" } }.dump());
    };
    // Values straight from the database, as a hand-edited one could hold them.
    QTest::newRow("ordinary") << QString("13812345678") << named("标准版")
                              << QStringList { "138****5678", "<div>标准版 · ￥39.90</div>" }
                              << QStringList { "13812345678" };
    QTest::newRow("hostile version name")
        << QString("13812345678") << named("<script>alert(\"x\")</script>")
        << QStringList { "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; · ￥39.90" } << QStringList { "<script" };
    QTest::newRow("quotes in the version name")
        << QString("13812345678") << named("x' onmouseover='alert(1)")
        << QStringList { "x&#39; onmouseover=&#39;alert(1)" } << QStringList { "' onmouseover" };
    // Eleven characters, so it is masked like a real phone: the first three, four stars, the last
    // four. The cut has to come before the escaping; the other way round it could split an entity
    // such as &lt; in the middle.
    QTest::newRow("hostile phone") << QString("<i>1234'\">&") << named("标准版")
                                   << QStringList { "&lt;i&gt;****&#39;&quot;&gt;&amp;" } << QStringList { "<i>" };
    // Twelve characters, one more than a phone has, so none of them may be shown and three stars
    // stand for the whole value.
    QTest::newRow("phone of another length") << QString("<img src=x>") + QString("1") << named("标准版")
                                             << QStringList { "手机号：***</div>" } << QStringList { "<img" };
    // One unreadable order must not take the whole list down.
    QTest::newRow("version name that is not text") << QString("13812345678") << QString(R"({"id":"1","name":5})")
                                                   << QStringList { "<div> · ￥39.90</div>" } << QStringList();
    QTest::newRow("version item that is not an object")
        << QString("13812345678") << QString("[1]") << QStringList { "<div> · ￥39.90</div>" } << QStringList();
}

void TestShopHomePage::showsStoredValuesEscaped()
{
    // Hides the file's phone constant for the rest of this function.
    QFETCH(QString, phone);
    QFETCH(QString, versionItem);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, absent);

    // Written to the store directly, past the checks a request might meet.
    shop::NewOrder order;
    order.productId = "449";
    order.versionId = "1";
    order.versionJson = versionItem.toStdString();
    order.phone = phone.toStdString();
    order.payModel = "1";
    // The page takes the price from here and not from the version item: 3990 is shown as ￥39.90
    // even in the rows whose item has no price.
    order.amount = 3990;
    // The shop's own clock, so that the order is fresh when the page is read and its lifetime has
    // not ended.
    order.createdAt = shop->now();
    const auto made = shop->store().createOrder(order);

    const auto page = shop->get("/");
    const auto rows = rowsOf(page.body);
    QCOMPARE(int(rows.size()), 1);
    QCOMPARE(rows.front().action, "/home-pay/" + made.homeToken);
    for (const auto &text : shown)
        QVERIFY2(contains(rows.front().html, text.toStdString()),
            (text.toStdString() + " missing in " + rows.front().html).c_str());
    // Searched in the whole page, not just in the row. The page's own markup therefore must not
    // contain these texts either, for example a script element.
    for (const auto &text : absent)
        QVERIFY2(!contains(page.body, text.toStdString()), (text.toStdString() + " found in " + page.body).c_str());
}

// Pays the middle one of three orders, so that a button wired to a neighbour above or below would
// show up.
void TestShopHomePage::payButtonPaysItsOrder()
{
    const auto keys = shop->stockKeys("1", 3);
    std::vector<json> orders;
    for (const char *each : { "13800000001", "13800000002", "13800000003" })
        orders.push_back(shop->createOrder(each, "1", true).json);
    const std::string number = orders[1]["orderId"];

    const auto rows = rowsOf(shop->get("/").body);
    // The mask keeps the last four digits, and 0002 is unique among the three phones.
    const auto row
        = std::find_if(rows.begin(), rows.end(), [](const Row &r) { return contains(r.html, "138****0002"); });
    QVERIFY(row != rows.end());
    QCOMPARE(row->action, buttonOf(orders[1]));
    QVERIFY2(contains(row->html, "<button type=\"submit\">确认支付 ￥29.90</button>"), row->html.c_str());

    // What the browser does when the button is pressed: back to the home page, not to the order's.
    const auto paid = shop->post(row->action);
    QCOMPARE(paid.status, 303);
    QCOMPARE(paid.location, std::string("/"));
    // Keys are handed out in the order they were stocked, so the first sale takes the first key.
    QCOMPARE(shop->askOrder(orders[1]["id"]).json["cardamom"], json(keys.front()));
    QCOMPARE(shop->askOrder(orders[0]["id"]).json["status"], json(0));
    QCOMPARE(shop->askOrder(orders[2]["id"]).json["status"], json(0));
    QVERIFY2(contains(shop->log(), "order " + number + " paid"), shop->log().c_str());

    const auto after = actionsOf(shop->get("/").body);
    // Newest first again: the third order, then the first.
    const std::vector<std::string> left { buttonOf(orders[2]), buttonOf(orders[0]) };
    QCOMPARE(joined(after), joined(left));
}

void TestShopHomePage::emptyState()
{
    // A failed check inside the lambda returns from the lambda only. The caller has to ask
    // currentTestFailed() after the first call, or the test would carry on.
    const auto verifyEmpty = [this] {
        const auto page = shop->get("/");
        QCOMPARE(page.status, 200);
        QCOMPARE(page.contentType, std::string("text/html; charset=utf-8"));
        QVERIFY2(contains(page.body, "暂无待支付订单"), page.body.c_str());
        QVERIFY2(!contains(page.body, "<form"), page.body.c_str());
        QVERIFY2(contains(page.body, "<meta http-equiv=\"refresh\" content=\"5\">"), "the page reloads every 5 s");
    };
    verifyEmpty();
    if (QTest::currentTestFailed())
        return;

    const std::string number = shop->createOrder(phone, "3").json["orderId"];
    const auto listed = shop->get("/").body;
    QVERIFY2(!contains(listed, "暂无待支付订单"), "no empty text beside an order");
    QVERIFY2(contains(listed, "<meta http-equiv=\"refresh\" content=\"5\">"), "the page reloads every 5 s");
    QCOMPARE(shop->pay(number).status, 303);
    verifyEmpty(); // once the only order is paid
}

void TestShopHomePage::showsTheNewestTwenty()
{
    std::vector<std::string> paths;
    for (int i = 0; i < 25; ++i) {
        // Two padded digits complete an 11-digit phone, 13900000000 to 13900000024. The phones
        // must differ, since a repeated phone with the same version would replace the earlier
        // order.
        const std::string each = "139000000" + QByteArray::number(i).rightJustified(2, '0').toStdString();
        paths.push_back(buttonOf(shop->createOrder(each, "1").json));
    }
    const auto actions = actionsOf(shop->get("/").body);
    // Walks back from the last order made: numbers 24 down to 5 are expected, and 0 to 4 fall off
    // the page.
    const std::vector<std::string> newestFirst(paths.rbegin(), paths.rbegin() + 20);
    QCOMPARE(joined(actions), joined(newestFirst));
}

void TestShopHomePage::showsNoSecret()
{
    const auto keys = shop->stockKeys("1", 1);
    const json order = shop->createOrder(phone, "1").json;
    const std::string number = order["orderId"];
    const std::string id = order["id"];
    const auto page = shop->get("/").body;
    // The page is open to anyone who reaches the shop: nothing on it may open the order.
    QVERIFY2(!contains(page, number), page.c_str());
    QVERIFY2(!contains(page, id), page.c_str());
    const auto rows = rowsOf(page);
    QCOMPARE(int(rows.size()), 1);
    // What follows the path's prefix is the bare token, which the checks below try in place of the
    // other identifiers.
    const std::string token = rows.front().action.substr(std::string("/home-pay/").size());
    QCOMPARE(int(token.size()), 32);

    // The token reads nothing: not as an order number, an order id or a pay page.
    QCOMPARE(shop->queryByOrderNumber(token).json, json::object());
    QCOMPARE(shop->askOrder(token).json, json::object());
    QCOMPARE(shop->get("/pay/" + token).status, 404);
    // Paying takes a POST. Merely opening the button's address as a link finds nothing.
    QCOMPARE(shop->get(rows.front().action).status, 404);
    // It pays, and the answer leads back to the home page, not to the order.
    const auto paid = shop->post(rows.front().action);
    QCOMPARE(paid.status, 303);
    QCOMPARE(paid.location, std::string("/"));
    QVERIFY2(!contains(paid.body, number), paid.body.c_str());
    QCOMPARE(shop->askOrder(id).json["cardamom"], json(keys.front()));
    // Paid or ended, a second press says so without naming the order.
    const auto again = shop->post(rows.front().action);
    QCOMPARE(again.status, 303);
    QCOMPARE(again.location, std::string("/"));
}

// Plays a page left open too long: the button is read while the order is still payable and pressed
// once the full lifetime of 600,000 ms has passed. The refusal must not give away the order
// number, and the order must stay unpaid.
void TestShopHomePage::endedOrderIsRefusedWithoutItsNumber()
{
    const json order = shop->createOrder(phone, "1").json;
    const std::string button = rowsOf(shop->get("/").body).front().action;
    shop->advanceClock(600'000);
    const auto refused = shop->post(button);
    QCOMPARE(refused.status, 409);
    QVERIFY2(!contains(refused.body, order["orderId"].get<std::string>()), refused.body.c_str());
    QCOMPARE(shop->askOrder(order["id"]).json["status"], json(0));
}

QTEST_GUILESS_MAIN(TestShopHomePage)
#include "tst_shophomepage.moc"
