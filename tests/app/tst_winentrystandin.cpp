// The client's Windows entry, compiled on Linux against a stand-in for the Windows calls, in front of
// a qMain that builds the application object as the client's does. The application object takes the
// options it knows out of argv; the entry must still free exactly what it allocated, which the
// sanitizers of the test build watch (a double free or a leak ends the probe with their report).
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestWinEntryStandIn : public QObject
{
    Q_OBJECT

private slots:
    void freesWhatItAllocated_data();
    void freesWhatItAllocated();
};

void TestWinEntryStandIn::freesWhatItAllocated_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("left"); // what qMain's argv holds after the program's path

    QTest::newRow("one ordinary argument") << QStringList{"extra"} << QStringList{"extra"};
    QTest::newRow("nothing") << QStringList() << QStringList();
    QTest::newRow("-style fusion before an argument")
        << QStringList{"-style", "fusion", "extra"} << QStringList{"extra"};
    QTest::newRow("-platform and -style around arguments")
        << QStringList{"first", "-platform", "offscreen", "second", "-style", "fusion", "third"}
        << QStringList{"first", "second", "third"};
    QTest::newRow("-style=fusion as one argument, last") << QStringList{"extra", "-style=fusion"} << QStringList{"extra"};
}

void TestWinEntryStandIn::freesWhatItAllocated()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, left);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString reportPath = folder.filePath(QStringLiteral("report.txt"));

    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLMERE_ENTRY_REPORT"), reportPath);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(WINENTRY_STANDIN_PATH), arguments);
    QVERIFY(probe.waitForFinished(30000));
    const QByteArray errors = probe.readAllStandardError();
    QVERIFY2(!errors.contains("Sanitizer"), errors.constData());
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 42);

    QFile report(reportPath);
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(report.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines, QStringList{QStringLiteral("argc %1").arg(left.size() + 1)} + left + QStringList{"end null"});
}

QTEST_GUILESS_MAIN(TestWinEntryStandIn)
#include "tst_winentrystandin.moc"
