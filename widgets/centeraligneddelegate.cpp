#include "centeraligneddelegate.h"

#include <QApplication>
#include <QStyle>

CenterAlignedDelegate::CenterAlignedDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
{
}

void CenterAlignedDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The model's own alignment and font roles are read first and then overridden; the base paint
    // would read them again after us and undo the centring.
    QStyleOptionViewItem centred = option;
    initStyleOption(&centred, index);
    centred.displayAlignment = Qt::AlignCenter;
    centred.font.setPointSize(10);
    centred.fontMetrics = QFontMetrics(centred.font);

    const QWidget *widget = centred.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &centred, painter, widget);
}
