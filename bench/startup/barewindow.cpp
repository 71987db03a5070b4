// The yardstick for the client's start-up: a Qt program that shows a fixed 900 x 600 window and
// nothing else.
#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(900, 600);
    window.show();
    return app.exec();
}
