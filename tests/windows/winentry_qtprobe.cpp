// Stands in for the client's qMain behind the real WinMain, up to the application object: that takes
// the options it knows (-style, -platform, ...) out of argv. Writes the arguments left, one a line,
// to the file named by QUILLMERE_ENTRY_REPORT.
#include <QApplication>
#include <QFile>

int qMain(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QFile report(qEnvironmentVariable("QUILLMERE_ENTRY_REPORT"));
    if (!report.open(QIODevice::WriteOnly))
        return 1;
    report.write("argc " + QByteArray::number(argc) + "\n");
    for (int i = 1; i < argc; ++i)
        report.write(QByteArray(argv[i]) + "\n");
    report.write(argv[argc] == nullptr ? "end null\n" : "end not null\n");
    // A result of its own, which the entry has to pass on as the exit code.
    return 42;
}
