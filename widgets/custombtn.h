#pragma once

#include <QPushButton>

// A push button that reports the mouse entering and leaving it, for hover previews.
class CustomBtn : public QPushButton
{
    Q_OBJECT

public:
    explicit CustomBtn(QWidget *parent = nullptr);
    explicit CustomBtn(const QString &text, QWidget *parent = nullptr);
    CustomBtn(const QIcon &icon, const QString &text, QWidget *parent = nullptr);

    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void mouseEnter();
    void mouseLeft();

protected:
    CustomBtn(QPushButtonPrivate &dd, QWidget *parent = nullptr);
};
