#pragma once

#include <QFrame>
#include <QScopedPointer>

namespace Ui {
class GIFLoading;
}

// The waiting animation, centred, playing for the widget's whole life; its owner shows or hides it.
class GIFLoading : public QFrame
{
    Q_OBJECT

public:
    explicit GIFLoading(QWidget *parent = nullptr);
    ~GIFLoading() override;

private:
    const QScopedPointer<Ui::GIFLoading> ui;
};
