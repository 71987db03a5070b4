#include "imagemap.h"
#include "mainwindow.h"
#include "productinfo.h"
#include "recordreaders.h"
#include "remoteconfig.h"
#include "shopclient.h"
#include "answerlog.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>

#include <exception>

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

} // namespace

int qMain(int argc, char *argv[])
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QApplication app(argc, argv);
    registerRecordTypes();
    app.setStyleSheet(readStyleSheet(QStringLiteral("://quillmere_ss.css")));

    try {
        const QString url = createUrl(QStringLiteral("/public/config?key=exe_config"));
        remoteConfig = getJson(url, [](const QJsonDocument &document) { return readRemoteConfig(document); });
    } catch (const std::exception &error) {
        qDebug() << "加载动态配置失败";
        showStartupError(error);
        return -1;
    }

    ProductInfo product;
    try {
        const QString url = createUrl(QStringLiteral("/public/product.json")) + QStringLiteral("?id=") + PRODUCT_ID;
        product = getJson(url, [](const QJsonDocument &document) {
            logAnswer(document);
            return readProductInfo(document);
        });
    } catch (const std::exception &error) {
        qDebug() << "加载产品信息失败";
        showStartupError(error);
        return -1;
    }

    MainWindow window(&product);
    window.setFixedSize(900, 600);
    window.setWindowTitle(product.name);

    try {
        const QByteArray bytes = getBytes(product.icon, unchanged);
        auto *icon = new QImage();
        icon->loadFromData(bytes);
        imageMap().insert(QStringLiteral("icon"), icon);
        app.setWindowIcon(QIcon(QPixmap::fromImage(*icon)));
    } catch (const std::exception &) {
        qDebug() << "加载icon失败";
    }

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

    window.show();
    return app.exec();
}
