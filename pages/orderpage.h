#pragma once

#include "order.h"

#include <QFrame>
#include <QScopedPointer>
#include <QString>

namespace Ui {
class OrderPage;
}

// The last page of a purchase: the paid order with its card key (copy, save to a text file) or,
// for orders without one, its download link, plus the download and customer-service buttons.
// Never talks to the server; the main window builds a fresh page for every paid order it shows.
class OrderPage : public QFrame
{
    Q_OBJECT

public:
    OrderPage(Order order, const QString &customServiceUrl, QWidget *parent = nullptr);
    ~OrderPage() override;

    void setCustomServiceUrl(const QString &url);

public slots:
    // Receiver of toasts requested off the GUI thread; called by name.
    void showToastFuck(const QString &text);

private:
    void showCardKey(bool soldOut);
    void showDownloadLink();
    void copyCardKey(const QString &cardKey, bool soldOut);
    void saveCardKey(const QString &cardKey, bool soldOut);
    void copyCustomServiceUrl();
    void copyDownloadLink();
    void countProductNameClick();

    const QScopedPointer<Ui::OrderPage> ui;
    Order order;
    QString customServiceUrl;
    qint32 clickCount = 0; // clicks on the product name since the last cache clearing
};
