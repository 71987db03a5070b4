#pragma once

#include <QFrame>
#include <QScopedPointer>

namespace Ui {
class ToolArea;
}

class ImageViewer;

// The strip beside the pages with the customer-service button and the gift button, whose hover
// shows the gift picture; each button shows only when it has something to offer.
class ToolArea : public QFrame
{
    Q_OBJECT

public:
    explicit ToolArea(QWidget *parent = nullptr);
    ~ToolArea() override;

    void setCustomServiceUrl(const QString &url);
    // An empty url means no gift: the gift button goes.
    void setGiftImageUrl(const QString &url);
    // From the order page on, customer service is offered whatever the configuration says.
    void enableCustomerService();

public slots:
    void OpenCustomService();
    void OpenCustomService2();

private:
    void updateVisibility();
    void onGiftButtonLeft();
    void onViewerLeft();
    void hideViewerLater();

    const QScopedPointer<Ui::ToolArea> ui;
    QString customServiceUrl;
    // A top-level window of its own, so that it can reach beyond the main window; owned here.
    QScopedPointer<ImageViewer> giftViewer;
    bool customerServiceEnabled;
    bool hasGift;
};
