/*
 * Encodes the text into a stack buffer of module bits, then paints the dark ones as black squares
 * on a white image.
 */
#include "qrimage.h"

#include "qrencoder.h"

#include <cstring>

namespace {

constexpr uint8_t kVersion = 5;
constexpr int kModulePixels = 8;
constexpr int kBorderPixels = 32;

} // namespace

QImage qrImage(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // 172 bytes for 37 x 37 bits; symbol points into it, so it must live until the last qrModule
    // call.
    uint8_t modules[qrBufferSize(kVersion)];
    QrSymbol symbol;
    if (qrEncodeText(&symbol, modules, kVersion, qrEccLow, bytes.constData()) < 0)
        return QImage();

    const int side = kModulePixels * symbol.size + 2 * kBorderPixels;
    QImage image(side, side, QImage::Format_RGB888);
    // QImage is null when its pixels cannot be allocated, leaving scanLine nothing to write to.
    if (image.isNull())
        return QImage();
    image.fill(Qt::white);
    for (int y = 0; y < symbol.size; ++y)
        for (int x = 0; x < symbol.size; ++x) {
            if (!qrModule(&symbol, static_cast<uint8_t>(x), static_cast<uint8_t>(y)))
                continue;
            for (int row = 0; row < kModulePixels; ++row) {
                uchar *line = image.scanLine(kBorderPixels + kModulePixels * y + row);
                // Three bytes a pixel: module x = 1 starts at byte 3 * (32 + 8) = 120 and blackens
                // 24 bytes.
                std::memset(line + 3 * (kBorderPixels + kModulePixels * x), 0, 3 * kModulePixels);
            }
        }
    return image;
}
