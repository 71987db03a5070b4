// Stage 3: Reed-Solomon error correction over GF(256), block by block, and the interleaving of the blocks.

#include "qrinternal.h"
#include "qrtables.h"

#include <cstring>

using namespace qrinternal;

namespace {

// GF(256) with the reducing polynomial 0x11D. The antilogarithms run twice round so that the sum of two
// logarithms indexes them without a modulo.
struct GaloisField
{
    uint8_t exp[510];
    uint8_t log[256];
};

constexpr GaloisField makeGaloisField()
{
    GaloisField field {};
    unsigned value = 1;
    for (int i = 0; i < 255; ++i) {
        field.exp[i] = field.exp[i + 255] = static_cast<uint8_t>(value);
        field.log[value] = static_cast<uint8_t>(i);
        value <<= 1;
        if (value & 0x100)
            value ^= 0x11D;
    }
    return field;
}

constexpr GaloisField kField = makeGaloisField();

// The generator polynomial with roots 2^0 ... 2^(degree - 1), leading term dropped, highest power first, each
// coefficient as its logarithm. For the degrees of the standard (7 to 30) no coefficient is zero.
void makeGenerator(int degree, uint8_t *generatorLog)
{
    uint8_t coefficients[kMaxEccPerBlock + 1] = { 1 };
    for (int i = 0; i < degree; ++i)
        for (int k = i + 1; k >= 1; --k)
            if (coefficients[k - 1] != 0)
                coefficients[k] ^= kField.exp[kField.log[coefficients[k - 1]] + i];
    for (int j = 0; j < degree; ++j)
        generatorLog[j] = kField.log[coefficients[j + 1]];
}

// Remainder of data(x) * x^degree divided by the generator, highest power first: long division in place over
// the block followed by degree zeros.
void blockRemainder(const uint8_t *data, int length, const uint8_t *generatorLog, int degree, uint8_t *remainder)
{
    uint8_t work[kMaxBlockCodewords];
    std::memcpy(work, data, length);
    std::memset(work + length, 0, degree);
    for (int i = 0; i < length; ++i) {
        if (work[i] == 0)
            continue;
        const int factorLog = kField.log[work[i]];
        uint8_t *tail = work + i + 1;
        for (int j = 0; j < degree; ++j)
            tail[j] ^= kField.exp[factorLog + generatorLog[j]];
    }
    std::memcpy(remainder, work + length, degree);
}

} // namespace

// ---- Stage 3: Reed-Solomon error correction and interleaving ----

// Error correction and interleaving: the later blocks are one longer where the data does not divide evenly.
void qrinternal::addErrorCorrection(const uint8_t *data, int version, int formatLevel, uint8_t *result)
{
    const int blocks = kEccBlocks[formatLevel][version - 1];
    const int eccTotal = kEccCodewords[formatLevel][version - 1];
    const int eccPerBlock = eccTotal / blocks;
    const int dataTotal = kRawDataModules[version - 1] / 8 - eccTotal;
    const int shortLength = dataTotal / blocks;
    const int shortBlocks = blocks - dataTotal % blocks;

    uint8_t generatorLog[kMaxEccPerBlock];
    makeGenerator(eccPerBlock, generatorLog);

    const uint8_t *block = data;
    for (int b = 0; b < blocks; ++b) {
        const int length = shortLength + (b >= shortBlocks ? 1 : 0);
        for (int i = 0; i < shortLength; ++i)
            result[i * blocks + b] = block[i];
        if (length > shortLength)
            result[shortLength * blocks + b - shortBlocks] = block[shortLength];
        uint8_t remainder[kMaxEccPerBlock];
        blockRemainder(block, length, generatorLog, eccPerBlock, remainder);
        for (int i = 0; i < eccPerBlock; ++i)
            result[dataTotal + i * blocks + b] = remainder[i];
        block += length;
    }
}
