#pragma once

#include <QComboBox>

// The version list: a read-only centred face that opens the list on a left click, and a popup
// list sized to its entries.
class CustomComboBox : public QComboBox
{
    Q_OBJECT

public:
    explicit CustomComboBox(QWidget *parent = nullptr);

    void showPopup() override;

public slots:
    void showPopupMe();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};
