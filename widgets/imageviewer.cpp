/*
 * Downloads one picture during the widget's life and shows it in a label that fills the window.
 * The constructor starts the request, pending tracks it, and onImageDownloaded scales the result
 * to the window's size at that moment. The owner should therefore set the size before control
 * returns to the event loop; a later resize does not rescale the picture. The widget also filters
 * its own events to report the mouse leaving.
 */
#include "imageviewer.h"

#include "transportsecurity.h"

#include <QDebug>
#include <QEvent>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QVBoxLayout>

#include <cstdio>

ImageViewer::ImageViewer(const QString &url, QWidget *parent)
    : QWidget(parent)
    , manager(new QNetworkAccessManager(this))
    , label(new QLabel(this))
    , layout(new QVBoxLayout(this))
{
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // A hover picture must not hold the application open once the main window has closed.
    setAttribute(Qt::WA_QuitOnClose, false);
    label->setAlignment(Qt::AlignCenter);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label);
    connect(manager, &QNetworkAccessManager::finished, this, &ImageViewer::onImageDownloaded);

    const QUrl source(url, QUrl::TolerantMode);
    const QString scheme = source.scheme();
    const bool webAddress
        = (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !source.host().isEmpty();
    if (webAddress && secureEnough(source, "picture")) {
        QNetworkRequest request(source);
        useClientTls(request);
        // A stalled picture server must not hold a request open for ever.
        request.setTransferTimeout(30000);
        pending = manager->get(request);
        watchPeer(pending, false);
    } else {
        qDebug() << "image viewer: not fetching a picture from" << source.toString();
    }
    installEventFilter(this);
}

ImageViewer::~ImageViewer()
{
    // Whatever is still on its way is dropped; quitting never waits for a picture.
    disconnect(manager, nullptr, this, nullptr);
    // abort() emits finished before it returns; the disconnect above keeps onImageDownloaded from
    // running on a viewer that is being destroyed.
    if (pending)
        pending->abort();
}

bool ImageViewer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == this) {
        if (event->type() == QEvent::Enter)
            show();
        else if (event->type() == QEvent::Leave)
            emit needHide();
    }
    return QWidget::eventFilter(watched, event);
}

void ImageViewer::onImageDownloaded(QNetworkReply *reply)
{
    // Deferred because the reply is still in use by the signal that called this slot.
    reply->deleteLater();
    // Cleared so that the destructor does not abort a reply that has already finished.
    if (reply == pending)
        pending = nullptr;
    if (reply->error() != QNetworkReply::NoError) {
        qDebug() << "image viewer: download failed:" << reply->errorString();
        return;
    }
    QPixmap pixmap;
    pixmap.loadFromData(reply->readAll());

    const QByteArray line = "w:" + QByteArray::number(width()) + "y:" + QByteArray::number(height()) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);

    // The download can succeed and still carry bytes that do not decode as an image; the label is
    // then left empty.
    if (pixmap.isNull()) {
        label->setPixmap(QPixmap());
        return;
    }
    // Both sides are forced to the window's size, so a 900 x 900 picture in a 760 x 450 window
    // comes out flattened.
    label->setPixmap(pixmap.scaled(width(), height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

void ImageViewer::mousePressEvent(QMouseEvent *)
{
    // Clicks on the picture do nothing.
}
