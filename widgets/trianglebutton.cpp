/*
 * Shows a button's chosen state in two layers: a style sheet rebuilt on each change, and a pixmap
 * painted over the finished button. Both read one flag, which select() and unselect() set before
 * restyling. Nothing here links two buttons, so the caller must unselect one when selecting
 * another.
 */
#include "trianglebutton.h"

#include <QDebug>
#include <QPainter>

namespace {

QString styleBlock(const QString &border, const QString &fontSize, const QString &paddingLeft)
{
    return QStringLiteral(" {\n"
                          "    border-radius: 3px;\n"
                          "    border: %1;\n"
                          "    color: black;\n"
                          "    font-size: %2;\n"
                          "    padding-left: %3;\n"
                          "    text-align: center;\n"
                          "}")
        .arg(border, fontSize, paddingLeft);
}

const QString selectedBorder = QStringLiteral("1px solid #0079F6");
const QString unselectedBorder = QStringLiteral("1px solid #E2E2E2");

} // namespace

TriangleButton::TriangleButton(QWidget *parent)
    : QPushButton(parent)
    , marker(QStringLiteral("://resource/selected_19x19.png"))
    , selected(false)
{
    qDebug() << "triangle button consturact";
}

void TriangleButton::select()
{
    selected = true;
    applyStyle();
    update();
}

void TriangleButton::unselect()
{
    selected = false;
    applyStyle();
    update();
}

bool TriangleButton::isSelected() const { return selected; }

// Picks the style by object name, so the name must be set before the first select() or unselect();
// the constructor applies no style.
void TriangleButton::applyStyle()
{
    // The two payment buttons differ in their text size and in how far the text sits left of the icon.
    const QString border = selected ? selectedBorder : unselectedBorder;
    QString block;
    if (objectName() == QLatin1String("alipayButton")) {
        block = styleBlock(border, QStringLiteral("18px"), QStringLiteral("-18px"));
    } else if (objectName() == QLatin1String("wechatButton")) {
        block = styleBlock(border, QStringLiteral("17px"), selected ? QStringLiteral("-10px") : QStringLiteral("-7px"));
    } else {
        // Under any other name the style sheet stays as it was, though the flag and the marker
        // still work.
        return;
    }
    setStyleSheet(QStringLiteral("QPushButton#") + objectName() + block);
}

void TriangleButton::paintEvent(QPaintEvent *event)
{
    // The base class paints first, otherwise it would cover the marker.
    QPushButton::paintEvent(event);
    if (!selected || marker.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Bottom-right corner: a marker 19 wide on a button 100 wide starts at x = 81.
    painter.drawPixmap(width() - marker.width(), height() - marker.height(), marker);
}
