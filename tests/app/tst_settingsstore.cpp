/*
 * Checks that values written through SettingsStore reach other processes and other instances, and
 * that removing one key leaves the rest alone. The other process is a small helper program,
 * started by probe(), which gets, sets or removes one key and prints what it read.
 */
#include "settingsstore.h"

#include <QProcess>
#include <QtTest>

// The store must carry the phone number and the saved order id from one run to the next.
class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void keysSurviveAnotherProcess_data();
    void keysSurviveAnotherProcess();
    void removingOneKeyKeepsTheOther();
    void writesAreSeenByOtherInstancesAtOnce();

private:
    QString probe(const QStringList &arguments);
};

// Returns what the helper printed, without surrounding white space. A timeout or a non-zero exit
// gives a marker text instead, so a failed run cannot pass for a missing key, which reads as
// empty.
QString TestSettingsStore::probe(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(SETTINGS_PROBE_PATH), arguments);
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return QStringLiteral("<probe failed>");
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

void TestSettingsStore::keysSurviveAnotherProcess_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("phone") << SettingsStore::phoneKey << "13800138000";
    QTest::newRow("order id of product 449") << SettingsStore::orderIdKey("449") << "Q2026121600001";
}

void TestSettingsStore::keysSurviveAnotherProcess()
{
    QFETCH(QString, key);
    QFETCH(QString, value);

    {
        // The inner block destroys the store before the helper reads, so the value must have been
        // written by then.
        SettingsStore store;
        store.setValue(key, value);
    }
    QCOMPARE(probe({"get", key}), value);

    // Now the other way round: the helper writes 138001380009 for the phone row, and a new
    // instance here must read it.
    probe({"set", key, value + "9"});
    QCOMPARE(SettingsStore().value(key), value + "9");
}

void TestSettingsStore::removingOneKeyKeepsTheOther()
{
    SettingsStore store;
    store.setValue(SettingsStore::phoneKey, "13900139000");
    store.setValue(SettingsStore::orderIdKey("449"), "A1");
    store.setValue(SettingsStore::orderIdKey("450"), "B2");

    probe({"remove", SettingsStore::orderIdKey("449")});
    QCOMPARE(probe({"get", SettingsStore::orderIdKey("449")}), QString());
    QCOMPARE(probe({"get", SettingsStore::orderIdKey("450")}), QStringLiteral("B2"));
    QCOMPARE(probe({"get", SettingsStore::phoneKey}), QStringLiteral("13900139000"));
}

void TestSettingsStore::writesAreSeenByOtherInstancesAtOnce()
{
    // Both instances stay alive throughout, so a write or removal through one must show in the
    // other without reopening it.
    SettingsStore page;
    SettingsStore window;
    page.setValue(SettingsStore::orderIdKey("449"), "C3");
    QCOMPARE(window.value(SettingsStore::orderIdKey("449")), QStringLiteral("C3"));
    window.remove(SettingsStore::orderIdKey("449"));
    QVERIFY(page.value(SettingsStore::orderIdKey("449")).isEmpty());
    QCOMPARE(SettingsStore::orderIdKey("449"), QStringLiteral("orderId449"));
}

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
