#include "buttonbox.h"
#include "ui_buttonbox.h"

#include <QLabel>

ButtonBox::ButtonBox(QWidget *parent)
    : QFrame(parent)
    , ui(new Ui::ButtonBox)
    , badgePicture(QStringLiteral("://resource/shit.png"))
    , badge(nullptr)
{
    ui->setupUi(this);
    connect(ui->returnButton, &QPushButton::clicked, this, &ButtonBox::renturnSignals);
    // Outside the layout: it overlaps the top-right corner of a button and is placed by hand.
    badge = new QLabel(this);
    badge->setPixmap(badgePicture);
    badge->setFixedSize(48, 18);
    // The tag is only a picture; its words for a screen reader are the ones it shows.
    badge->setAccessibleName(QStringLiteral("推荐"));
    setTabOrder(ui->alipayButton, ui->wechatButton);
    setTabOrder(ui->wechatButton, ui->returnButton);
}

ButtonBox::~ButtonBox() = default;

TriangleButton *ButtonBox::getAlipayButton() const { return ui->alipayButton; }

TriangleButton *ButtonBox::getWechatButton() const { return ui->wechatButton; }

void ButtonBox::paintEvent(QPaintEvent *)
{
    // The page hides the payment buttons it does not offer, so the tag follows the first one left.
    const QPushButton *anchor = nullptr;
    if (!ui->alipayButton->isHidden()) {
        anchor = ui->alipayButton;
    } else if (!ui->wechatButton->isHidden()) {
        anchor = ui->wechatButton;
    }
    if (anchor) {
        badge->move(anchor->x() + 95, anchor->y() - 8);
    }
}
