/*
 * Brings symbols from two encoders into one row-by-row bit grid, so that they can be compared and
 * scored without regard to who drew them. Around that sit a seeded text source, a capacity search
 * built on it and on our encoder, and a path that paints a symbol into an image and has zbar read
 * it back. Nothing but constant tables outlives a call.
 */
#include "qrtestsupport.h"

#include <qrcodegen/qrcodegen.h>
#include <zbar.h>

#include <random>
#include <vector>

int encodeBytes(QrSymbol &symbol, std::vector<uint8_t> &modules, const QByteArray &data, int version, int ecc)
{
    modules.assign(qrBufferSize(uint8_t(version)), 0);
    return qrEncodeBytes(&symbol, modules.data(), uint8_t(version), uint8_t(ecc),
        reinterpret_cast<const uint8_t *>(data.constData()), uint16_t(data.size()));
}

ModuleGrid gridOf(const QrSymbol &symbol)
{
    ModuleGrid grid;
    grid.size = symbol.size;
    grid.dark.resize(symbol.size * symbol.size);
    for (int y = 0; y < symbol.size; ++y)
        for (int x = 0; x < symbol.size; ++x)
            grid.dark.setBit(y * symbol.size + x, qrModule(&symbol, uint8_t(x), uint8_t(y)));
    return grid;
}

ModuleGrid qrcodegenGrid(const QByteArray &data, int mode, int version, int ecc, int mask)
{
    static const qrcodegen_Ecc levels[4]
        = { qrcodegen_Ecc_LOW, qrcodegen_Ecc_MEDIUM, qrcodegen_Ecc_QUARTILE, qrcodegen_Ecc_HIGH };
    // Sized for version 40, so the buffers fit whatever version is asked for. The segment made
    // below points into segmentBuffer, which must therefore live until the encoding call is done.
    std::vector<uint8_t> segmentBuffer(qrcodegen_BUFFER_LEN_MAX);
    std::vector<uint8_t> temp(qrcodegen_BUFFER_LEN_MAX);
    std::vector<uint8_t> code(qrcodegen_BUFFER_LEN_MAX);
    const QByteArray text = data; // zero-terminated copy for the text factories
    qrcodegen_Segment segment;
    if (mode == qrModeNumeric)
        segment = qrcodegen_makeNumeric(text.constData(), segmentBuffer.data());
    else if (mode == qrModeAlphanumeric)
        segment = qrcodegen_makeAlphanumeric(text.constData(), segmentBuffer.data());
    else
        segment = qrcodegen_makeBytes(
            reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()), segmentBuffer.data());
    ModuleGrid grid;
    // Giving version as both minimum and maximum pins it. On refusal the grid is still
    // default-built, and its size of 0 is what callers test.
    if (!qrcodegen_encodeSegmentsAdvanced(
            &segment, 1, levels[ecc], version, version, qrcodegen_Mask(mask), false, temp.data(), code.data()))
        return grid;
    grid.size = qrcodegen_getSize(code.data());
    grid.dark.resize(grid.size * grid.size);
    for (int y = 0; y < grid.size; ++y)
        for (int x = 0; x < grid.size; ++x)
            grid.dark.setBit(y * grid.size + x, qrcodegen_getModule(code.data(), x, y));
    return grid;
}

QString firstDifference(const ModuleGrid &ours, const ModuleGrid &theirs)
{
    // Comes first because the loops index both grids by our size, and a smaller second grid would
    // be read past its end.
    if (ours.size != theirs.size)
        return QStringLiteral("sizes %1 and %2").arg(ours.size).arg(theirs.size);
    // The && lets count++ run on differing modules alone; the first of them sees 0 and stores its
    // position, later ones just add to the total.
    int count = 0;
    QString first;
    for (int y = 0; y < ours.size; ++y)
        for (int x = 0; x < ours.size; ++x)
            if (ours.at(x, y) != theirs.at(x, y) && count++ == 0)
                first = QStringLiteral("(%1, %2)").arg(x).arg(y);
    return count == 0 ? QString() : QStringLiteral("%1 modules differ, the first at %2").arg(count).arg(first);
}

int penaltyOf(const ModuleGrid &grid)
{
    const int n = grid.size;
    // Line i of direction d: d = 0 rows, d = 1 columns.
    const auto module = [&](int d, int line, int i) { return d == 0 ? grid.at(i, line) : grid.at(line, i); };
    int score = 0;
    for (int d = 0; d < 2; ++d)
        for (int line = 0; line < n; ++line) {
            int run = 1;
            // Goes one step past the line so that the last run is closed and scored too. The i < n
            // test has to stay first, or module would read beyond the line.
            for (int i = 1; i <= n; ++i) {
                if (i < n && module(d, line, i) == module(d, line, i - 1)) {
                    ++run;
                    continue;
                }
                if (run >= 5)
                    score += 3 + (run - 5);
                run = 1;
            }
            // Slides an 11-module window along the line, first module in the highest bit. 0x05D is
            // 00001011101 and 0x5D0 is 10111010000: the finder pattern's core with four light
            // modules before or after it. With light on both sides, two windows match and the cost
            // is 80.
            for (int i = 0; i + 11 <= n; ++i) {
                int window = 0;
                for (int k = 0; k < 11; ++k)
                    window = (window << 1) | (module(d, line, i + k) ? 1 : 0);
                if (window == 0x05D || window == 0x5D0)
                    score += 40;
            }
        }
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const bool c = grid.at(x, y);
            if (grid.at(x + 1, y) == c && grid.at(x, y + 1) == c && grid.at(x + 1, y + 1) == c)
                score += 3;
        }
    const int dark = grid.dark.count(true);
    const int total = n * n;
    // Smallest k with 45 - 5k <= percentage of dark modules <= 55 + 5k, in exact arithmetic.
    int k = 0;
    // With 21 by 21 modules and 260 dark, 26000 exceeds 55 * 441 = 24255 but not 60 * 441 = 26460,
    // so k is 1 and adds 10. At k = 9 the range is 0 to 100 percent, so the loop ends.
    while (100 * dark < (45 - 5 * k) * total || 100 * dark > (55 + 5 * k) * total)
        ++k;
    return score + 10 * k;
}

QByteArray sampleText(int mode, int length, quint32 seed)
{
    static const QByteArray digits = "0123456789";
    static const QByteArray alphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
    std::mt19937 random(seed);
    QByteArray text;
    // Each character takes exactly one draw, so for the same seed and mode a shorter text is a
    // prefix of a longer one.
    for (int i = 0; i < length; ++i) {
        if (mode == qrModeByte)
            text.append(char(1 + random() % 255));
        else if (mode == qrModeAlphanumeric)
            text.append(alphanumeric.at(int(random() % unsigned(alphanumeric.size()))));
        else
            text.append(digits.at(int(random() % 10u)));
    }
    // The first character settles the mode for every prefix: without it a short text could fit a lower mode.
    if (length > 0 && mode != qrModeNumeric)
        text[0] = mode == qrModeByte ? 'q' : 'Q';
    return text;
}

int longestAccepted(int mode, int version, int ecc)
{
    std::vector<uint8_t> modules;
    QrSymbol symbol;
    const QByteArray text = sampleText(mode, 8000, 7);
    int low = 0;
    int high = text.size();
    while (low < high) {
        // Rounds up: with low 3 and high 4 the middle is 4, while rounding down would give 3 and
        // low = middle would repeat for ever.
        const int middle = (low + high + 1) / 2;
        if (encodeBytes(symbol, modules, text.left(middle), version, ecc) == 0)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

QImage renderSymbol(const QrSymbol &symbol, int scale, int border)
{
    const int side = (symbol.size + 2 * border) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < symbol.size; ++y)
        for (int x = 0; x < symbol.size; ++x)
            if (qrModule(&symbol, uint8_t(x), uint8_t(y)))
                for (int row = 0; row < scale; ++row)
                    memset(image.scanLine((border + y) * scale + row) + (border + x) * scale, 0, size_t(scale));
    return image;
}

QList<QByteArray> zbarDecode(const QImage &image)
{
    using namespace zbar;
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    // QImage pads its lines to a multiple of four bytes, 88 for a width of 87, whereas zbar
    // expects them packed without gaps; hence the copy line by line.
    std::vector<uint8_t> pixels(size_t(grey.width()) * size_t(grey.height()));
    for (int y = 0; y < grey.height(); ++y)
        memcpy(pixels.data() + size_t(y) * size_t(grey.width()), grey.constScanLine(y), size_t(grey.width()));

    zbar_image_scanner_t *scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    zbar_image_t *zimage = zbar_image_create();
    zbar_image_set_format(zimage, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(zimage, unsigned(grey.width()), unsigned(grey.height()));
    zbar_image_set_data(zimage, pixels.data(), pixels.size(), nullptr);

    // The data is copied with its explicit length, so zero bytes survive, and before zimage is
    // destroyed, as the symbols belong to it.
    QList<QByteArray> found;
    if (zbar_scan_image(scanner, zimage) > 0)
        for (const zbar_symbol_t *symbol = zbar_image_first_symbol(zimage); symbol; symbol = zbar_symbol_next(symbol))
            found.append(QByteArray(zbar_symbol_get_data(symbol), int(zbar_symbol_get_data_length(symbol))));
    zbar_image_destroy(zimage);
    zbar_image_scanner_destroy(scanner);
    return found;
}

QString modeName(int mode)
{
    return mode == qrModeNumeric     ? QStringLiteral("numeric")
        : mode == qrModeAlphanumeric ? QStringLiteral("alphanumeric")
                                     : QStringLiteral("byte");
}

QString levelName(int ecc) { return QString(QLatin1Char("LMQH"[ecc])); }
