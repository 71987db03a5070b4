// The Windows entry: the wide command line is split as Windows splits it and each argument reaches
// qMain as 8-bit text in the system's ANSI code page. Runs under a Chinese system (code page 936), so
// Chinese arguments must arrive as their GBK bytes; the entry is the client's own, in front of a
// qMain that reports what it got (winentry_probe).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <windows.h>

namespace {

struct ProbeRun
{
    int exitCode = -1;
    QStringList lines; // "argc N", one hexadecimal line per argument, "end null"
};

ProbeRun runProbe(const QString &program, const QString &commandLineTail)
{
    ProbeRun run;
    QProcess probe;
    probe.setProgram(program);
    // Handed to CreateProcess as typed, after the quoted program path.
    probe.setNativeArguments(commandLineTail);
    probe.start();
    if (!probe.waitForFinished(-1) || probe.exitStatus() != QProcess::NormalExit) {
        qWarning() << "probe did not run:" << probe.errorString();
        return run;
    }
    run.exitCode = probe.exitCode();
    // An empty argument is an empty line, so only the final line break is dropped.
    run.lines = QString::fromLatin1(probe.readAllStandardOutput()).split(QLatin1Char('\n'));
    if (!run.lines.isEmpty() && run.lines.last().isEmpty())
        run.lines.removeLast();
    return run;
}

QString probePath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/winentry_probe.exe"); }

} // namespace

class TestWinEntry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void argumentsInSystemCodePage_data();
    void argumentsInSystemCodePage();
    void programPathInSystemCodePage();
    void optionsTheApplicationTakes_data();
    void optionsTheApplicationTakes();
};

void TestWinEntry::initTestCase()
{
    // Without the Chinese code page the expected bytes below mean nothing (run with LANG=zh_CN.UTF-8).
    QCOMPARE(GetACP(), UINT(936));
    QVERIFY2(QFile::exists(probePath()), qPrintable(probePath()));
}

void TestWinEntry::argumentsInSystemCodePage_data()
{
    QTest::addColumn<QString>("commandLine"); // after the program
    QTest::addColumn<QStringList>("expected"); // GBK bytes of argv[1] onwards, in hexadecimal

    // clang-format off
    QTest::newRow("Chinese path with spaces, word, quoted spaces")
        << QStringLiteral("\"C:\\用户 数据\\卡密.txt\" 二 \"a b\"")
        << QStringList { "433a5cd3c3bba720cafdbedd5cbfa8c3dc2e747874", "b6fe", "612062" };
    QTest::newRow("quotes in the middle of an argument")
        << QStringLiteral("密码=密\"钥 1\"")
        << QStringList { "c3dcc2eb3dc3dcd4bf2031" };
    QTest::newRow("backslashes before quotes")
        << QStringLiteral("a\\\\\\\"b \"c\\\\\" d")
        << QStringList { "615c2262", "635c", "64" };
    QTest::newRow("empty quoted argument")
        << QStringLiteral("\"\" 卡")
        << QStringList { "", "bfa8" };
    QTest::newRow("runs of blanks and tabs")
        << QStringLiteral("  二\t\t卡  ")
        << QStringList { "b6fe", "bfa8" };
    QTest::newRow("nothing") << QString() << QStringList();
    // clang-format on
}

void TestWinEntry::argumentsInSystemCodePage()
{
    QFETCH(QString, commandLine);
    QFETCH(QStringList, expected);

    const ProbeRun run = runProbe(probePath(), commandLine);
    QCOMPARE(run.exitCode, 42); // qMain's result is the process's
    QVERIFY2(run.lines.size() >= 3, qPrintable(run.lines.join(QLatin1Char('|'))));
    QCOMPARE(run.lines.first(), QStringLiteral("argc %1").arg(expected.size() + 1));
    QCOMPARE(run.lines.last(), QStringLiteral("end null"));
    QCOMPARE(run.lines.mid(2, run.lines.size() - 3), expected);
}

void TestWinEntry::programPathInSystemCodePage()
{
    // The program's own path, argv[0], is converted like the others.
    const QString home = QDir::toNativeSeparators(QDir::homePath());
    QVERIFY2(home == QLatin1String(home.toLatin1()), qPrintable(home));
    QDir folder(QDir::homePath());
    QVERIFY(folder.mkpath(QStringLiteral("入口 测试")));
    const QString copy = QDir::homePath() + QStringLiteral("/入口 测试/winentry_probe.exe");
    QFile::remove(copy);
    QVERIFY(QFile::copy(probePath(), copy));

    const ProbeRun run = runProbe(copy, QStringLiteral("二"));
    QFile::remove(copy);
    folder.rmdir(QStringLiteral("入口 测试"));
    QCOMPARE(run.exitCode, 42);
    QCOMPARE(run.lines.size(), 4);
    QCOMPARE(run.lines.at(0), QStringLiteral("argc 2"));
    QCOMPARE(run.lines.at(1),
        QString::fromLatin1(home.toLatin1().toHex())
            + QStringLiteral("5c" "c8ebbfda20b2e2cad4" "5c" "77696e656e7472795f70726f62652e657865"));
    QCOMPARE(run.lines.at(2), QStringLiteral("b6fe"));
}

void TestWinEntry::optionsTheApplicationTakes_data()
{
    QTest::addColumn<QString>("commandLine"); // after the program
    QTest::addColumn<QStringList>("left"); // what qMain's argv holds after the program's path

    QTest::newRow("one ordinary argument") << QStringLiteral("extra") << QStringList{"extra"};
    QTest::newRow("-style fusion before an argument") << QStringLiteral("-style fusion extra") << QStringList{"extra"};
    QTest::newRow("-platform and -style around arguments")
        << QStringLiteral("first -platform windows second -style fusion third")
        << QStringList{"first", "second", "third"};
}

// The application object moves argv's later pointers down over the options it takes; the entry
// must free each of its copies once, and the program must end with qMain's result.
void TestWinEntry::optionsTheApplicationTakes()
{
    QFETCH(QString, commandLine);
    QFETCH(QStringList, left);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString reportPath = folder.filePath(QStringLiteral("report.txt"));

    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLMERE_ENTRY_REPORT"), reportPath);
    probe.setProcessEnvironment(environment);
    probe.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/winentry_qtprobe.exe"));
    probe.setNativeArguments(commandLine);
    probe.start();
    QVERIFY(probe.waitForFinished(60000));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 42);
    QFile report(reportPath);
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(report.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines, QStringList{QStringLiteral("argc %1").arg(left.size() + 1)} + left + QStringList{"end null"});
}

QTEST_GUILESS_MAIN(TestWinEntry)
#include "tst_winentry.moc"
