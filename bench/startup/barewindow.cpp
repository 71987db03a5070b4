// The yardstick for the client's start-up: a Qt program that shows a fixed 900 x 600 window and
// nothing else. With --raster it forces raster-only widgets as the client does, so that the client's
// own start-up work can be compared with a window that loads no OpenGL either.
#include <QApplication>
#include <QWidget>

#include <cstring>

int main(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--raster") == 0)
            QApplication::setAttribute(Qt::AA_ForceRasterWidgets, true);
    }
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(900, 600);
    window.show();
    return app.exec();
}
