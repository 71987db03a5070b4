/*
 * Hands each pixmap to the label built by the form, replacing the previous one.
 */
#include "imageshow.h"
#include "ui_imageshow.h"

ImageShow::ImageShow(QWidget *parent)
    : QFrame(parent)
    , ui(new Ui::ImageShow)
{
    ui->setupUi(this);
}

ImageShow::~ImageShow() = default;

void ImageShow::setPixmap(const QPixmap &pixmap) { ui->label->setPixmap(pixmap); }
