/*
 * Drives a real Activation page against a scripted server and checks its version list, phone
 * number check, progress bar and hand-over to the next page. init() resets the server's answers
 * and the stored phone before every case; a case may override them and then calls openPage(),
 * which fills the widget pointers the rest of it uses. pressActivate() starts a lookup in the
 * global thread pool whose outcome returns through the event loop, so it is waited for, while
 * direct reactions are compared at once. cleanup() destroys the page and drains the pool before
 * the next case.
 */
#include "activation.h"
#include "customcombobox.h"
#include "ellipticalprogressbar.h"
#include "scriptedserver.h"
#include "settingsstore.h"
#include "toastfinder.h"
#include "toastwindow.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// Answers are registered under the bare path, while requests() reports the path with its query, as
// in /public/version_list.json?id=449.
const char versionListPath[] = "/public/version_list.json";
const char orderPath[] = "/public/order.json";
// The first entry has no url2 and no diffPrice, so versionList() can tell a field left out of the
// JSON from one that was sent.
const char twoVersions[]
    = R"([{"id":"v1","name":"Basic","url":"http://dl/basic","price":"49.00","prePrice":"69.00"},)"
      R"({"id":"v2","name":"Pro","url":"http://dl/pro","url2":"http://dl/pro2","price":"99.00","diffPrice":"20.00"}])";

// Types text character by character, as a keyboard or an input method delivers it.
void typeInto(QWidget *field, const QString &text)
{
    // The key code is unknown and only the text is set, so the field gets each character through
    // its normal input handling. setText() would go past the validator.
    for (const QChar character : text)
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(character), Qt::NoModifier);
}

// Every signal the page sends to the main window, with the bar's value at that moment.
struct HandOvers : QObject
{
    // Construct it after openPage(): it keeps the raw bar pointer, which is valid only while the
    // page lives. With this as the context object, the connections end when the recorder goes out
    // of scope, before cleanup() deletes the page. Page and recorder share a thread, so a signal
    // emitted there runs the lambda at once and the bar is read at the moment of the hand-over.
    explicit HandOvers(Activation *page, EllipticalProgressBar *bar)
    {
        connect(page, &Activation::gotoPayPage, this, [this, bar](const VersionItem &item) {
            seen << QStringLiteral("gotoPayPage");
            barAtHandOver << bar->value();
            version = item;
        });
        connect(page, &Activation::gotoOrderPage, this, [this, bar](const Order &paid) {
            seen << QStringLiteral("gotoOrderPage");
            barAtHandOver << bar->value();
            order = paid;
        });
    }

    // seen and barAtHandOver grow together, so equal indexes belong to the same signal. version
    // and order keep the latest payload only.
    QStringList seen;
    QList<int> barAtHandOver;
    VersionItem version;
    Order order;
};

} // namespace

// One scripted shop for the whole run: its address is discovered once per process.
class TestActivation : public QObject
{
    Q_OBJECT

private slots:
    // initTestCase() runs once, whereas init() and cleanup() run around every data row, so rows of
    // one table do not share a page, stored phone or server answer.
    void initTestCase();
    void init();
    void cleanup();

    // A slot ending in _data fills the table for the test of the same name, which then runs once
    // per row and fetches its columns by name.
    void versionList_data();
    void versionList();
    void pageNamedForTheStyleSheet();
    void rememberedPhone_data();
    void rememberedPhone();
    void phoneStoredUnderItsName_data();
    void phoneStoredUnderItsName();
    void typingIntoPhoneField_data();
    void typingIntoPhoneField();
    void phoneCheck_data();
    void phoneCheck();
    void handOverWaitsForFullBar_data();
    void handOverWaitsForFullBar();
    void lateAnswerHandsOverAtTheNextCheck();
    void progressPaceAndHandOverChecks();
    void failedLookupLeavesPageUsable();
    void destroyedPageIsNotCalledBack_data();
    void destroyedPageIsNotCalledBack();
    void toastFromAnotherThreadShowsThroughThePage();

private:
    // Builds and shows the page and waits until its version list has loaded; false, with a warning
    // saying why, when it does not.
    bool openPage(int expectedVersions = 2);
    void pressActivate();

    ScriptedServer server;
    SettingsStore settings;
    std::unique_ptr<Activation> page;
    // These five are children of the page, looked up by openPage(). The page owns them, so they
    // must not be deleted here, and they dangle from page.reset() until the next openPage().
    CustomComboBox *versions = nullptr;
    QLineEdit *phoneField = nullptr;
    QPushButton *activateButton = nullptr;
    QFrame *progressFrame = nullptr;
    EllipticalProgressBar *bar = nullptr;
};

void TestActivation::initTestCase()
{
    // The phone field's number check reads digits the way the customers' Chinese systems do.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    // Must be set before the first page is created: the address is discovered once per process, so
    // a value set later would not be read.
    qputenv("QUILLMERE_BOOTSTRAP_HOST", server.host().toUtf8());
    server.serveDiscovery();
}

void TestActivation::init()
{
    // The default answers offer two versions and an order with payStatus 0, which leads to the pay
    // page. Cases that need another outcome replace them before the request is made.
    server.setJson(versionListPath, twoVersions);
    server.setJson(orderPath, R"({"id":"","payStatus":0})");
    server.clearRequests();
    // Without a stored number the phone field starts empty, which the typing cases depend on.
    settings.remove(SettingsStore::phoneKey);
    dismissToasts();
}

void TestActivation::cleanup()
{
    // The page goes first, so a lookup that ends during the wait below finds its page already
    // destroyed.
    page.reset();
    // A lookup still running belongs to the finished case; let it end before the next one.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(15000));
    // Delivers what the ended lookup may still have posted, so that a toast it raises is removed
    // by the next line and not counted by the next case.
    QCoreApplication::sendPostedEvents();
    dismissToasts();
}

bool TestActivation::openPage(int expectedVersions)
{
    page.reset(new Activation);
    versions = page->findChild<CustomComboBox *>(QStringLiteral("versionListComboBox"));
    phoneField = page->findChild<QLineEdit *>(QStringLiteral("phoneNumberLineEdit"));
    activateButton = page->findChild<QPushButton *>(QStringLiteral("activateButton"));
    progressFrame = page->findChild<QFrame *>(QStringLiteral("progressBarFrame"));
    bar = page->findChild<EllipticalProgressBar *>(QStringLiteral("activationProgressBar"));
    // QVERIFY cannot be used here because it returns without a value on failure. The function
    // warns and returns false, and the caller's QVERIFY stops the case.
    if (!(versions && phoneField && activateButton && progressFrame && bar)) {
        qWarning("the page lacks one of its named widgets");
        return false;
    }
    page->show();
    if (!QTest::qWaitForWindowExposed(page.get())) {
        qWarning("the page was never shown");
        return false;
    }
    // With 0 expected there is nothing to wait for: the combo box starts empty, so the condition
    // would hold before any answer had arrived.
    if (expectedVersions > 0
        && !QTest::qWaitFor([this, expectedVersions] { return versions->count() == expectedVersions; }, 5000)) {
        qWarning("the version list holds %d items, not %d", versions->count(), expectedVersions);
        return false;
    }
    return true;
}

// Needs a successful openPage() first. The click is delivered as mouse events, so a disabled
// button does not react to it.
void TestActivation::pressActivate() { QTest::mouseClick(activateButton, Qt::LeftButton); }

// status, drop and body describe the server's answer; names and toast are what the page must make
// of it. The first two failure rows still carry a good body, so the status or the dropped
// connection alone has to cause the failure.
void TestActivation::versionList_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("drop");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("toast");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("two versions, in order") << 200 << false << QStringList { "Basic", "Pro" } << QString()
                                            << QByteArray(twoVersions);
    QTest::newRow("server error") << 500 << false << QStringList() << QStringLiteral("获取版本列表失败")
                                  << QByteArray(twoVersions);
    QTest::newRow("connection dropped") << 200 << true << QStringList() << QStringLiteral("获取版本列表失败")
                                        << QByteArray(twoVersions);
    // Status 200 with a body that is not JSON: the failure can be noticed only by parsing it.
    QTest::newRow("a proxy's HTML page") << 200 << false << QStringList() << QStringLiteral("获取版本列表失败")
                                         << QByteArray("<html><body>502 Bad Gateway</body></html>");
    // This is valid JSON, so the page must also check that the top level is an array.
    QTest::newRow("an object, not a list") << 200 << false << QStringList() << QStringLiteral("获取版本列表失败")
                                           << QByteArray(R"({"id":"v1","name":"Basic"})");
    QTest::newRow("empty list, no toast") << 200 << false << QStringList() << QString() << QByteArray("[]");
}

void TestActivation::versionList()
{
    QFETCH(int, status);
    QFETCH(bool, drop);
    QFETCH(QStringList, names);
    QFETCH(QString, toast);
    QFETCH(QByteArray, body);
    ScriptedServer::Answer answer;
    answer.status = status;
    answer.drop = drop;
    answer.body = body.toStdString();
    server.setAnswer(versionListPath, answer);
    // A valid number is in place, so in the rows without versions a press can be refused only for
    // the lack of a version.
    settings.setValue(SettingsStore::phoneKey, QStringLiteral("13800138000"));

    QVERIFY(openPage(names.size()));

    QVERIFY(server.requests().contains(QStringLiteral("/public/version_list.json?id=449")));
    if (!toast.isEmpty())
        QTRY_COMPARE(toastTexts(), QStringList { toast });
    else
        QCOMPARE(toastTexts(), QStringList());
    QStringList shown;
    for (int i = 0; i < versions->count(); ++i)
        shown << versions->itemText(i);
    QCOMPARE(shown, names);

    if (names.isEmpty()) {
        // Nothing to choose: every press only asks for a version.
        dismissToasts();
        pressActivate();
        QCOMPARE(toastTexts(), QStringList { "请选择版本" });
        // An idle pool shows that the refused press started no lookup.
        QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
        QVERIFY(activateButton->isEnabled());
        return;
    }
    QCOMPARE(versions->currentIndex(), 0);
    // Each combo box item carries its whole VersionItem under Qt::UserRole, so link and prices
    // travel with the choice and need no second request.
    const VersionItem pro = versions->itemData(1, Qt::UserRole).value<VersionItem>();
    QCOMPARE(pro.id, QStringLiteral("v2"));
    QCOMPARE(pro.name, QStringLiteral("Pro"));
    QCOMPARE(pro.url2, QStringLiteral("http://dl/pro2"));
    QCOMPARE(pro.price, QStringLiteral("99.00"));
    QCOMPARE(pro.diffPrice, QStringLiteral("20.00"));
    // The first entry has no url2, and the string must arrive null, which is stricter than empty.
    QVERIFY(versions->itemData(0, Qt::UserRole).value<VersionItem>().url2.isNull());
}

// Style sheet selectors match object names, so a changed name would drop the page's styling
// without any error.
void TestActivation::pageNamedForTheStyleSheet()
{
    QVERIFY(openPage());
    QCOMPARE(page->objectName(), QStringLiteral("activation"));
}

void TestActivation::rememberedPhone_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("a number from an earlier run") << QStringLiteral("13912345678");
    QTest::newRow("nothing stored") << QString();
}

void TestActivation::rememberedPhone()
{
    QFETCH(QString, stored);
    // The null row writes nothing, so the key stays absent after init() instead of holding an
    // empty value.
    if (!stored.isEmpty())
        settings.setValue(SettingsStore::phoneKey, stored);

    QVERIFY(openPage());

    // For the second row stored is null and the field's text is empty. QString compares the two as
    // equal, so one line serves both rows.
    QCOMPARE(phoneField->text(), stored);
    QCOMPARE(phoneField->placeholderText(), QStringLiteral("请输入您的手机号"));
    QVERIFY(progressFrame->isHidden());
    QVERIFY(activateButton->isEnabled());
}

void TestActivation::phoneStoredUnderItsName_data()
{
    QTest::addColumn<QString>("typed"); // null: the number put back from the store is pressed as it is
    QTest::addColumn<QString>("storedAfter");
    QTest::newRow("the number from an earlier run") << QString() << QStringLiteral("13912345678");
    QTest::newRow("a newly entered number") << QStringLiteral("15912345678") << QStringLiteral("15912345678");
}

// The store is read by the name other runs and other versions of the client use, not through the code's own key.
void TestActivation::phoneStoredUnderItsName()
{
    QFETCH(QString, typed);
    QFETCH(QString, storedAfter);
    {
        // The inner scope and sync() put the number into the store before the page is built, so
        // the page finds it like one left by an earlier run.
        QSettings store(QStringLiteral("quillmere"), QStringLiteral("quillmere"));
        store.setValue(QStringLiteral("current_input_phone"), QStringLiteral("13912345678"));
        store.sync();
    }
    QVERIFY(openPage());
    QCOMPARE(phoneField->text(), QStringLiteral("13912345678"));

    // The test is for null, not for empty: a null row presses the button with the restored number
    // untouched.
    if (!typed.isNull())
        phoneField->setText(typed);
    pressActivate();

    // A disabled button shows that the number was accepted. No event loop has run since the press,
    // so the compare below also proves that storing happens within the click.
    QVERIFY(!activateButton->isEnabled());
    QSettings store(QStringLiteral("quillmere"), QStringLiteral("quillmere"));
    QCOMPARE(store.value(QStringLiteral("current_input_phone")).toString(), storedAfter);
}

void TestActivation::typingIntoPhoneField_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("eleven digits") << QStringLiteral("13800138000") << QStringLiteral("13800138000");
    QTest::newRow("no twelfth character") << QStringLiteral("1380013800012") << QStringLiteral("13800138000");
    // Refused characters are skipped one at a time and typing goes on: without a, b and x the rest
    // reads 13800138000.
    QTest::newRow("letters are not taken") << QStringLiteral("138a00b138x000") << QStringLiteral("13800138000");
    QTest::newRow("spaces are not taken") << QStringLiteral("138 0013 8000") << QStringLiteral("13800138000");
    QTest::newRow("Chinese is not taken") << QStringLiteral("手机13800138000") << QStringLiteral("13800138000");
    // These are digits in Unicode and could pass a check based on character class, yet not one of
    // the eleven may enter the field.
    QTest::newRow("full-width digits are not taken") << QStringLiteral("１３８００１３８０００") << QString();
    // The point is let in but the 5 after it is not, so four keystrokes leave three characters.
    QTest::newRow("no digit after a decimal point") << QStringLiteral("13.5") << QStringLiteral("13.");
}

void TestActivation::typingIntoPhoneField()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QVERIFY(openPage());
    // Typed text would be added to a restored number, so an empty field is a precondition for the
    // compare below.
    QVERIFY(phoneField->text().isEmpty());

    typeInto(phoneField, typed);

    QCOMPARE(phoneField->text(), shown);
}

// The rows pin the rule applied on a press: after trimming, eleven ASCII digits that start with 1
// and have an allowed second digit, where 3, 5 and 9 pass and 2 does not.
void TestActivation::phoneCheck_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("accepted"); // the number stored and sent, empty when refused
    QTest::newRow("13x") << QStringLiteral("13800138000") << QStringLiteral("13800138000");
    QTest::newRow("19x") << QStringLiteral("19912345678") << QStringLiteral("19912345678");
    QTest::newRow("spaces around a valid number")
        << QStringLiteral(" \t15912345678  ") << QStringLiteral("15912345678");
    QTest::newRow("12x") << QStringLiteral("12800138000") << QString();
    QTest::newRow("ten digits") << QStringLiteral("1380013800") << QString();
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("only spaces") << QStringLiteral("   ") << QString();
    // Eleven digits remain once the space is gone, so neither length nor blanks can explain the
    // refusal, only the second digit.
    QTest::newRow("second digit 2 after trimming") << QStringLiteral(" 12345678901") << QString();
    // Other scripts' digits would reach the shop as a number no phone has.
    QTest::newRow("full-width digits") << QStringLiteral("１３８００１３８０００") << QString();
    // Starts with ASCII 13 and has eleven characters, so a check of prefix and length alone would
    // accept it, and so would a digit test that covers all of Unicode.
    QTest::newRow("Arabic-Indic digits") << QStringLiteral("13٨٠٠١٣٨٠٠٠") << QString();
}

void TestActivation::phoneCheck()
{
    QFETCH(QString, typed);
    QFETCH(QString, accepted);
    // Differs from every number in the table, so the stored value shows afterwards whether the
    // press wrote to it.
    const QString earlier = QStringLiteral("13000000000");
    settings.setValue(SettingsStore::phoneKey, earlier);
    // The failing lookup keeps accepted rows from ending in a hand-over; these rows look only at
    // what is stored and sent.
    server.setJson(orderPath, "{}", 500);
    QVERIFY(openPage());
    // Text put in by code is not cut by the field's 11-character limit the way typing is.
    phoneField->setMaxLength(qMax(typed.size(), 11));
    // The longest row has two blanks, eleven digits and two blanks, 15 characters, so the limit
    // was raised to 15. setText() does not consult a validator, so the check made on the press has
    // to decide.
    phoneField->setText(typed);
    // Drops the version list request, so the first request counted below is the lookup.
    server.clearRequests();

    pressActivate();

    // A refusal is complete when the click returns, so nothing here waits.
    if (accepted.isEmpty()) {
        QCOMPARE(toastTexts(), QStringList { "请输入正确的手机号" });
        QCOMPARE(settings.value(SettingsStore::phoneKey), earlier);
        QVERIFY(activateButton->isEnabled());
        QVERIFY(progressFrame->isHidden());
        QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
        return;
    }
    QCOMPARE(toastTexts(), QStringList());
    // Stored before the lookup has asked anything.
    QCOMPARE(settings.value(SettingsStore::phoneKey), accepted);
    QVERIFY(!activateButton->isEnabled());
    QVERIFY(progressFrame->isVisible());
    QVERIFY(server.waitForRequests(1, 10000));
    // Comparing the whole list proves that one request was sent, with the trimmed number and with
    // v1, the version selected by default.
    QCOMPARE(server.requests(),
        QStringList {
            QStringLiteral("/public/order.json?phone=%1&versionId=v1&useCoupon=false&useCoupon2=false&payModel=9527")
                .arg(accepted) });
}

void TestActivation::handOverWaitsForFullBar_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QStringList>("toasts");
    // The answer names version v9, which must be ignored: the pay page gets the version chosen in
    // the combo box.
    QTest::newRow("no paid order") << QByteArray(R"({"id":"17","payStatus":0,"versionItem":{"id":"v9"}})")
                                   << QStringLiteral("gotoPayPage")
                                   << QStringList { "该手机号不存在授权，将跳转至付款页面" };
    QTest::newRow("paid order") << QByteArray(R"({"id":"17","orderId":"A17","payStatus":1,"cardamom":"KEY-1"})")
                                << QStringLiteral("gotoOrderPage") << QStringList();
}

void TestActivation::handOverWaitsForFullBar()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, signal);
    QFETCH(QStringList, toasts);
    server.setJson(orderPath, answer.toStdString());
    settings.setValue(SettingsStore::phoneKey, QStringLiteral("13800138000"));
    QVERIFY(openPage());
    // Choosing the second version tells the selected item apart from the default first one at the
    // hand-over.
    versions->setCurrentIndex(1);
    HandOvers handOvers(page.get(), bar);

    pressActivate();

    // The bar is full at tick 101 of 25 ms, after about 2.5 s, and the next one-second check
    // follows, so with a quick answer the signal is due after roughly 3 to 4 s.
    QTRY_COMPARE_WITH_TIMEOUT(handOvers.seen.size(), 1, 10000);
    QCOMPARE(handOvers.seen.first(), signal);
    QCOMPARE(handOvers.barAtHandOver, QList<int> { 100 });
    QCOMPARE(toastTexts(), toasts);
    if (signal == QLatin1String("gotoPayPage")) {
        QCOMPARE(handOvers.version.id, QStringLiteral("v2"));
        QCOMPARE(handOvers.version.name, QStringLiteral("Pro"));
    } else {
        QCOMPARE(handOvers.order.orderId, QStringLiteral("A17"));
        QCOMPARE(handOvers.order.cardamom, QStringLiteral("KEY-1"));
    }
    // Once per page: the next checks stay silent.
    QTest::qWait(2200);
    // The 2200 ms above span two more checks of 1000 ms each, so a check left running would have
    // added a second entry.
    QCOMPARE(handOvers.seen.size(), 1);
}

void TestActivation::lateAnswerHandsOverAtTheNextCheck()
{
    ScriptedServer::Answer slow;
    slow.body = R"({"id":"","payStatus":0})";
    // The bar needs about 101 * 25 ms = 2525 ms to fill, so an answer after 3000 ms comes later
    // than the full bar.
    slow.delayMs = 3000;
    server.setAnswer(orderPath, slow);
    settings.setValue(SettingsStore::phoneKey, QStringLiteral("13800138000"));
    QVERIFY(openPage());
    HandOvers handOvers(page.get(), bar);

    pressActivate();

    // The bar is full long before the answer; the hand-over still waits for the check a second on.
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 100, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(toastTexts(), QStringList { "该手机号不存在授权，将跳转至付款页面" }, 10000);
    QTRY_COMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
    // The worker has ended and its posted calls are delivered here, but sendPostedEvents() fires
    // no timers. An empty list therefore shows that the answer itself emits nothing.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(handOvers.seen, QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(handOvers.seen, QStringList { "gotoPayPage" }, 5000);
}

// The page's timers are driven by hand, so each tick and each check is seen on its own.
void TestActivation::progressPaceAndHandOverChecks()
{
    settings.setValue(SettingsStore::phoneKey, QStringLiteral("13800138000"));
    QVERIFY(openPage());
    HandOvers handOvers(page.get(), bar);
    // Only direct children count, so timers inside the page's widgets do not disturb the numbers
    // below.
    const auto timers = [this] { return page->findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly); };
    QCOMPARE(timers().size(), 0);
    // Emits timeout() on the timer directly, which works on a stopped timer too and needs no time
    // to pass.
    const auto fire = [](QTimer *timer) { return QMetaObject::invokeMethod(timer, "timeout"); };

    pressActivate();

    QCOMPARE(timers().size(), 1);
    QTimer *progress = timers().first();
    QCOMPARE(progress->interval(), 25);
    QVERIFY(!progress->isSingleShot());
    QVERIFY(progress->isActive());
    // Stopped before the event loop runs again, so from here on the bar moves only when fire() is
    // called.
    progress->stop();
    QCOMPARE(bar->value(), 0);

    // The lookup answers: a check once a second from then on.
    QTRY_COMPARE_WITH_TIMEOUT(timers().size(), 2, 10000);
    // Picks whichever timer is not the progress timer, so the order of findChildren() does not
    // matter. The QPointer turns null when the page deletes the timer.
    QPointer<QTimer> check = timers().first() == progress ? timers().last() : timers().first();
    QCOMPARE(check->interval(), 1000);
    QVERIFY(!check->isSingleShot());
    QVERIFY(check->isActive());
    check->stop();

    // Ticks 1 to 100 show 0 to 99: the bar is not full yet, and the check waits.
    QList<int> shown;
    for (int tick = 1; tick <= 100; ++tick) {
        QVERIFY(fire(progress));
        shown << bar->value();
    }
    QVERIFY(fire(check));
    QCOMPARE(handOvers.seen, QStringList());

    // Ticks 101 to 110: 100 from the 101st tick on; a full bar alone hands nothing over.
    for (int tick = 101; tick <= 110; ++tick) {
        QVERIFY(fire(progress));
        shown << bar->value();
    }
    QList<int> expected;
    // The bar lags one behind the tick: tick 1 gives 0, tick 100 gives 99, tick 101 gives 100, and
    // tick 110 is held at 100.
    for (int tick = 1; tick <= 110; ++tick)
        expected << qMin(tick - 1, 100);
    QCOMPARE(shown, expected);
    QCOMPARE(handOvers.seen, QStringList());

    // The next check hands over, once: the check ends with it.
    QVERIFY(fire(check));
    QCOMPARE(handOvers.seen, QStringList { "gotoPayPage" });
    QCOMPARE(handOvers.barAtHandOver, QList<int> { 100 });
    QVERIFY(!check || !check->isActive());
    // Objects given to deleteLater() are not removed by a plain sendPostedEvents() at this level;
    // naming the event type forces it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!check);
}

void TestActivation::failedLookupLeavesPageUsable()
{
    server.setJson(orderPath, "{}", 500);
    settings.setValue(SettingsStore::phoneKey, QStringLiteral("13800138000"));
    QVERIFY(openPage());
    HandOvers handOvers(page.get(), bar);

    pressActivate();
    QTRY_COMPARE_WITH_TIMEOUT(toastTexts(), QStringList { "查询失败，请重新查询" }, 10000);
    QVERIFY(progressFrame->isHidden());
    QVERIFY(activateButton->isEnabled());
    // The bar had moved and keeps its value after the failure, which gives the restart check below
    // something to detect.
    QVERIFY(bar->value() > 0);
    QCOMPARE(settings.value(SettingsStore::phoneKey), QStringLiteral("13800138000"));

    // A second press runs the bar again from the start, not from where the first run stopped.
    QSignalSpy barValues(bar, &QProgressBar::valueChanged);
    pressActivate();
    QVERIFY(progressFrame->isVisible());
    QVERIFY(!activateButton->isEnabled());
    QTRY_VERIFY(barValues.count() >= 3);
    QList<int> firstValues;
    for (int i = 0; i < 3; ++i)
        firstValues << barValues.at(i).first().toInt();
    // valueChanged comes only with a real change. The bar stood above 0, so the reset reports 0,
    // the first tick sets 0 again silently, and the following ticks report 1 and 2.
    QCOMPARE(firstValues, (QList<int> { 0, 1, 2 }));

    // The toast of the first failure is still there, so the second one brings the count to 2.
    QTRY_COMPARE_WITH_TIMEOUT(toastTexts().count(), 2, 10000);
    QCOMPARE(handOvers.seen, QStringList());
}

void TestActivation::destroyedPageIsNotCalledBack_data()
{
    QTest::addColumn<bool>("waitForRequest");
    QTest::addColumn<bool>("deleteLater");
    QTest::newRow("deleted before the request") << false << false;
    QTest::newRow("deleted while the request is under way") << true << false;
    QTest::newRow("released later, as the main window does") << true << true;
}

void TestActivation::destroyedPageIsNotCalledBack()
{
    QFETCH(bool, waitForRequest);
    QFETCH(bool, deleteLater);
    ScriptedServer::Answer failing;
    failing.status = 500;
    // The delay holds the answer back long enough for the page to be gone before it arrives.
    failing.delayMs = 500;
    server.setAnswer(orderPath, failing);
    settings.setValue(SettingsStore::phoneKey, QStringLiteral("13800138000"));
    QVERIFY(openPage());
    server.clearRequests();

    pressActivate();
    if (waitForRequest)
        QVERIFY(server.waitForRequests(1, 10000));
    QPointer<Activation> gone(page.get());
    // release() gives up ownership first, otherwise cleanup() would delete the page a second time.
    // The deletion itself happens in the event loop that the wait below runs.
    if (deleteLater)
        page.release()->deleteLater();
    else
        page.reset();
    QTRY_VERIFY(!gone);

    QTRY_COMPARE_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount(), 0, 10000);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // Destroying the page does not cancel the lookup: the request is sent in every row, once, even
    // when the page went before it. Its failure must raise no toast.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(toastTexts(), QStringList());
}

void TestActivation::toastFromAnotherThreadShowsThroughThePage()
{
    QVERIFY(openPage());
    const QString text = QStringLiteral("来自工作线程");

    // The lambda reads the page member from the worker, so the page must stay in place until
    // wait() has returned.
    std::unique_ptr<QThread> worker(QThread::create([this, text] { ToastWindow::toast(page.get(), text); }));
    worker->start();
    // The main thread is blocked here and widgets belong to it, so toast() has to return without
    // waiting for it. The toast appears once the event loop below runs.
    QVERIFY(worker->wait(5000));

    QTRY_COMPARE(toastTexts(), QStringList { text });
}

QTEST_MAIN(TestActivation)
#include "tst_activation.moc"
