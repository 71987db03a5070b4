#include "imagemap.h"
#include "mainwindow.h"
#include "productinfo.h"
#include "recordreaders.h"
#include "remoteconfig.h"
#include "runningmark.h"
#include "shopclient.h"
#include "answerlog.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>
#include <QThreadPool>

#include <exception>
#include <stdexcept>

namespace {

QString readStyleSheet(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray bytes = file.readAll();
    return QString::fromUtf8(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

void showStartupError(const std::exception &error)
{
    QMessageBox::critical(nullptr, QStringLiteral("错误"), QString::fromUtf8(error.what()), QMessageBox::Ok);
}

QByteArray unchanged(const QByteArray &bytes)
{
    return bytes;
}

void applyStyleSheet(QApplication &app)
{
    app.setStyleSheet(readStyleSheet(QStringLiteral("://quillmere_ss.css")));
}

// The essential downloads: each throws the request's failure for the caller's error box.
void loadRemoteConfig()
{
    const QString url = createUrl(QStringLiteral("/public/config?key=exe_config"));
    remoteConfig = getJson(url, [](const QJsonDocument &document) { return readRemoteConfig(document); });
}

ProductInfo loadProduct()
{
    const QString url = createUrl(QStringLiteral("/public/product.json")) + QStringLiteral("?id=") + PRODUCT_ID;
    return getJson(url, [](const QJsonDocument &document) {
        logAnswer(document);
        // A proxy's page, an array or a record without its id is no product (each reads with an
        // empty id): a window built from it would have no title, no pictures and no way to pay.
        ProductInfo product = readProductInfo(document);
        if (product.id.isEmpty())
            throw std::runtime_error("请求失败!");
        return product;
    });
}

// The optional downloads: a failure is logged and the window keeps the toolkit's defaults.
void loadWindowIcon(QApplication &app, const ProductInfo &product)
{
    try {
        const QByteArray bytes = getBytes(product.icon, unchanged);
        auto *icon = new QImage();
        icon->loadFromData(bytes);
        imageMap().insert(QStringLiteral("icon"), icon);
        app.setWindowIcon(QIcon(QPixmap::fromImage(*icon)));
    } catch (const std::exception &) {
        qDebug() << "加载icon失败";
    }
}

void loadBackground(MainWindow &window, const ProductInfo &product)
{
    try {
        const QByteArray bytes = getBytes(product.backgroundImage, unchanged);
        QPixmap picture;
        picture.loadFromData(bytes);
        QPalette palette;
        palette.setBrush(QPalette::All, QPalette::Window,
                         QBrush(picture.scaled(window.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
        window.setPalette(palette);
    } catch (const std::exception &) {
        qDebug() << "加载背景图片失败";
    }
}

void decorateWindow(QApplication &app, MainWindow &window, const ProductInfo &product)
{
    window.setFixedSize(900, 600);
    window.setWindowTitle(product.name);
    loadWindowIcon(app, product);
    loadBackground(window, product);
}

} // namespace

int qMain(int argc, char *argv[])
{
    // Held until the program returns, so that no setup replaces files while any part of it runs.
    const RunningMark runningMark;
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    // Every page paints with the raster engine and none holds an OpenGL widget. Without this, the
    // X11 platform loads the OpenGL driver stack for the first window (over half of start-up time
    // and memory under Mesa) only to be able to offer OpenGL later.
    QApplication::setAttribute(Qt::AA_ForceRasterWidgets, true);
    QApplication app(argc, argv);
    registerRecordTypes();
    applyStyleSheet(app);

    try {
        loadRemoteConfig();
    } catch (const std::exception &error) {
        qDebug() << "加载动态配置失败";
        showStartupError(error);
        return -1;
    }

    ProductInfo product;
    try {
        product = loadProduct();
    } catch (const std::exception &error) {
        qDebug() << "加载产品信息失败";
        showStartupError(error);
        return -1;
    }

    MainWindow window(&product);
    decorateWindow(app, window, product);
    // The toolkit's own quit on the last window's close is a posted request that it may drop (a
    // toast on screen while a request waits in a nested loop left the program running with no
    // window); ending the loop directly when the last window closes cannot be dropped. Toasts still
    // on screen close first, as with the toolkit's quit, so that they go before the program does.
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, [] {
        QApplication::closeAllWindows();
        QCoreApplication::quit();
    });
    window.show();
    const int exitCode = app.exec();
    // Quitting aborted every request in flight; let the pool jobs wind down while the
    // application still exists, so its destructor finds nothing left to wait for.
    QThreadPool::globalInstance()->waitForDone(1000);
    return exitCode;
}
