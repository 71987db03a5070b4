#include "gifloading.h"
#include "ui_gifloading.h"

#include <QMovie>

GIFLoading::GIFLoading(QWidget *parent)
    : QFrame(parent)
    , ui(new Ui::GIFLoading)
{
    ui->setupUi(this);
    // No format given: the reader detects it from the data. A missing file leaves the label empty.
    auto *movie = new QMovie(QStringLiteral(":/resource/loading_4.gif"), QByteArray(), this);
    ui->label->setMovie(movie);
    movie->start();
}

GIFLoading::~GIFLoading() = default;
