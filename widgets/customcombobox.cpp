#include "customcombobox.h"

#include "centeraligneddelegate.h"
#include "clickablelineedit.h"

#include <QAbstractItemView>

namespace {
// Rows beyond this many are reached by scrolling rather than by a taller popup.
const int visibleRowLimit = 16;
// Room for the always-on scroll bar and the item padding beside the widest entry.
const int extraPopupWidth = 40;
}

CustomComboBox::CustomComboBox(QWidget *parent)
    : QComboBox(parent)
{
    view()->setObjectName(QStringLiteral("versionItemListView"));
    // QComboBox::setItemDelegate does not take ownership, so the box parents it.
    setItemDelegate(new CenterAlignedDelegate(this));
    view()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    auto *face = new ClickableLineEdit(this);
    setLineEdit(face);
    setEditable(true);
    face->setReadOnly(true);
    face->setAlignment(Qt::AlignCenter);
    // A right click on the face does nothing: no copy / select-all menu on a read-only face. The box
    // itself would otherwise hand the request back to its line edit.
    face->setContextMenuPolicy(Qt::NoContextMenu);
    setContextMenuPolicy(Qt::NoContextMenu);

    connect(face, &ClickableLineEdit::clicked, this, &CustomComboBox::showPopupMe);
}

void CustomComboBox::showPopup()
{
    // Every way of opening the list (keyboard, arrow, face) goes through the sizing.
    showPopupMe();
}

void CustomComboBox::showPopupMe()
{
    QAbstractItemView *list = view();
    const int rows = model()->rowCount();
    int width = extraPopupWidth;
    int height = 0;
    if (rows > 0) {
        // The column hint already covers every row; asking once keeps large lists linear.
        width += list->sizeHintForColumn(0);
        for (int i = 0; i < qMin(rows, visibleRowLimit); ++i) {
            height += list->sizeHintForRow(i);
        }
    }
    list->setMinimumWidth(width);
    list->setMinimumHeight(height);

    setFocus(Qt::OtherFocusReason);
    QComboBox::showPopup();
}

void CustomComboBox::mouseReleaseEvent(QMouseEvent *) { showPopupMe(); }
