#include "toolarea.h"
#include "ui_toolarea.h"

#include "imageviewer.h"
#include "remoteconfig.h"

#include <QDebug>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

void writeLine(const char *text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// How long the gift picture stays after the mouse left the gift button or the picture.
constexpr int hideGraceMs = 400;

} // namespace

ToolArea::ToolArea(QWidget *parent)
    : QFrame(parent)
    , ui(new Ui::ToolArea)
    , customerServiceEnabled(remoteConfig.showKefuBtn)
    , hasGift(false)
{
    ui->setupUi(this);
    setTabOrder(ui->customService2, ui->customService);
    connect(ui->customService, &QPushButton::clicked, this, &ToolArea::OpenCustomService);
    connect(ui->customService2, &CustomBtn::mouseEnter, this, &ToolArea::OpenCustomService2);
    connect(ui->customService2, &CustomBtn::mouseLeft, this, &ToolArea::onGiftButtonLeft);
    updateVisibility();
}

ToolArea::~ToolArea() = default;

void ToolArea::setCustomServiceUrl(const QString &url) { customServiceUrl = url; }

void ToolArea::setGiftImageUrl(const QString &url)
{
    if (url.isEmpty()) {
        giftViewer.reset();
        hasGift = false;
    } else {
        giftViewer.reset(new ImageViewer(url));
        giftViewer->setFixedSize(760, 450);
        giftViewer->setAttribute(Qt::WA_TransparentForMouseEvents);
        giftViewer->setAttribute(Qt::WA_Hover);
        connect(giftViewer.data(), &ImageViewer::needHide, this, &ToolArea::onViewerLeft);
        hasGift = true;
    }
    updateVisibility();
}

void ToolArea::enableCustomerService()
{
    customerServiceEnabled = true;
    updateVisibility();
}

void ToolArea::OpenCustomService()
{
    const QUrl url(customServiceUrl, QUrl::TolerantMode);
    // The link comes from the server: only a web page may open, never a local file or program.
    if ((url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) || url.host().isEmpty()) {
        qDebug() << "tool area: not opening customer service link" << url.toString();
        return;
    }
    QDesktopServices::openUrl(url);
}

void ToolArea::OpenCustomService2()
{
    if (!giftViewer)
        return;
    // Centred over the main window this strip lives in: the active window may be the viewer
    // itself, which would walk the picture down the screen on every hover.
    const QWidget *anchor = window();
    if (anchor != this) {
        giftViewer->move(anchor->x() + (anchor->width() - giftViewer->width()) / 2,
            anchor->y() + (anchor->height() - giftViewer->height()) / 2 + 80);
    }
    giftViewer->show();
}

void ToolArea::updateVisibility()
{
    ui->customServiceArea->setVisible(customerServiceEnabled || hasGift);
    ui->customService->setVisible(customerServiceEnabled);
    ui->customService2->setVisible(hasGift);
}

void ToolArea::onGiftButtonLeft()
{
    writeLine("c2 mouse left");
    if (ui->customService2->underMouse())
        return;
    writeLine("viewer c2 underMouse");
    if (ui->customService2->underMouse())
        return;
    hideViewerLater();
}

void ToolArea::onViewerLeft()
{
    writeLine("need hide");
    if (ui->customService2->underMouse())
        return;
    writeLine("need hide c2 underMouse");
    hideViewerLater();
}

void ToolArea::hideViewerLater()
{
    QTimer::singleShot(hideGraceMs, this, [this] {
        if (giftViewer && !ui->customService2->underMouse())
            giftViewer->hide();
    });
}
