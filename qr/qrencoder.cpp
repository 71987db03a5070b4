#include "qrencoder.h"

#include "qrinternal.h"
#include "qrtables.h"

#include <cstdint>
#include <cstring>

// The public entry points. Each stage lives in its own file: qrbitstream.cpp (mode, bit stream, padding),
// qrreedsolomon.cpp (error correction and interleaving), qrplacement.cpp (function patterns, codeword
// placement), qrmasking.cpp (mask and penalty); the standard's tables are in qrtables.h.

using namespace qrinternal;

namespace {

// ---- Stage 7: output ----

// ORs the top count bits of value into out from bit position pos on, first bit in the top bit of a byte.
void orBits(uint8_t *out, int pos, uint64_t value, int count)
{
    uint8_t *bytes = out + (pos >> 3);
    const int offset = pos & 7;
    const int span = offset + count;
    const uint64_t head = value >> offset;
    for (int i = 0; i < 8 && 8 * i < span; ++i)
        bytes[i] |= static_cast<uint8_t>(head >> (56 - 8 * i));
    if (span > 64)
        bytes[8] |= static_cast<uint8_t>((value << (64 - offset)) >> 56);
}

// Output: rows end to end into the caller's buffer, which is all light beforehand.
void packModules(const BitMatrix &modules, uint8_t *out)
{
    const int n = modules.size;
    int pos = 0;
    for (int y = 0; y < n; ++y)
        for (int w = 0; w < modules.words; ++w) {
            const int count = n - 64 * w < 64 ? n - 64 * w : 64;
            orBits(out, pos, modules.rows[y][w], count);
            pos += count;
        }
}

} // namespace

// Runs the stages in order on fixed buffers here and in the caller's module buffer; nothing is written before the
// arguments and the data's length are checked.
int8_t qrEncodeBytes(
    QrSymbol *symbol, uint8_t *modules, uint8_t version, uint8_t ecc, const uint8_t *data, uint16_t length)
{
    if (version < kMinVersion || version > kMaxVersion || ecc > qrEccHigh)
        return -1;

    const int size = 4 * version + 17;
    symbol->version = version;
    symbol->size = static_cast<uint8_t>(size);
    symbol->ecc = ecc;
    symbol->mode = qrModeNumeric;
    symbol->mask = 0;
    symbol->modules = modules;
    // The level's two format bits (L 01, M 00, Q 11, H 10), which also index the tables' rows.
    const int formatLevel = (0xB1 >> (2 * ecc)) & 3;
    std::memset(modules, 0, qrBufferSize(version));

    const int totalCodewords = kRawDataModules[version - 1] / 8;
    const int dataCodewords = totalCodewords - kEccCodewords[formatLevel][version - 1];
    const int capacityBits = 8 * dataCodewords;

    const uint8_t mode = chooseMode(data, length);
    symbol->mode = mode;
    if (streamBits(mode, version, length) > capacityBits)
        return -1;

    uint8_t stream[kMaxCodewords];
    std::memset(stream, 0, dataCodewords);
    const int streamLength = writeBitStream(stream, mode, version, data, length);
    addPadding(stream, streamLength, capacityBits);

    uint8_t codewords[kMaxCodewords];
    addErrorCorrection(stream, version, formatLevel, codewords);

    BitMatrix matrix;
    BitMatrix function;
    matrix.reset(size, false);
    function.reset(size, true);
    drawFunctionPatterns(matrix, function, version, formatLevel);
    placeCodewords(matrix, function, codewords, totalCodewords);
    symbol->mask = static_cast<uint8_t>(chooseAndApplyMask(matrix, function, formatLevel));
    packModules(matrix, modules);
    return 0;
}

int8_t qrEncodeText(QrSymbol *symbol, uint8_t *modules, uint8_t version, uint8_t ecc, const char *text)
{
    // No symbol holds 65535 characters, so a longer text clipped to that length is still refused.
    const size_t length = std::strlen(text);
    return qrEncodeBytes(symbol, modules, version, ecc, reinterpret_cast<const uint8_t *>(text),
        static_cast<uint16_t>(length > UINT16_MAX ? UINT16_MAX : length));
}

bool qrModule(const QrSymbol *symbol, uint8_t x, uint8_t y)
{
    if (x >= symbol->size || y >= symbol->size)
        return false;
    const unsigned index = unsigned(y) * symbol->size + x;
    return (symbol->modules[index >> 3] >> (7 - (index & 7))) & 1;
}
