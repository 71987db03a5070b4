/*
 * Applies one configured colour and text to a label.
 */
#include "configtext.h"

#include "remoteconfig.h"

#include <QColor>
#include <QLabel>
#include <QPalette>

void showConfigText(QLabel *label, const ConfigText &entry)
{
    // Edits a copy of the label's palette, so its other colour roles survive.
    QPalette palette = label->palette();
    palette.setColor(QPalette::All, QPalette::WindowText, QColor(entry.r, entry.g, entry.b, 255));
    label->setPalette(palette);
    label->setText(entry.text);
}
