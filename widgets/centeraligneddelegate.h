#pragma once

#include <QStyledItemDelegate>

// Paints every entry of the version list centred at 10 points, whatever the model asks for.
class CenterAlignedDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit CenterAlignedDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
