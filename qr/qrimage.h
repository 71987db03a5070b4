#pragma once

#include <QImage>
#include <QString>

// Draws text as the pay page's QR code: the UTF-8 bytes of text up to the first zero, as a version 5 symbol at
// level L (37 x 37 modules), 8 pixels a module, black on white with a 32-pixel white border (the standard's
// four-module quiet zone): a 360 x 360 RGB888 image. Returns a null image when the text does not fit (more than
// 106 bytes, 154 alphanumeric characters or 255 digits). Uses QImage only, so any thread may call it.
QImage qrImage(const QString &text);
