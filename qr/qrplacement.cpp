// Stages 4 and 5: the function patterns (finders, timing, alignment, format and version information), then the
// codewords in the modules those leave free.

#include "qrinternal.h"

using namespace qrinternal;

namespace {

// The 15 format bits for each (format-bit value of the level << 3) | mask: 10-bit BCH remainder with generator
// 0x537, then XOR 0x5412 so that no format area is ever all light.
struct FormatTable
{
    uint16_t bits[32];
};

constexpr FormatTable makeFormatTable()
{
    FormatTable table {};
    for (int value = 0; value < 32; ++value) {
        int remainder = value;
        for (int i = 0; i < 10; ++i)
            remainder = (remainder << 1) ^ ((remainder >> 9) * 0x537);
        table.bits[value] = static_cast<uint16_t>(((value << 10) | remainder) ^ 0x5412);
    }
    return table;
}

constexpr FormatTable kFormat = makeFormatTable();

void setFunction(BitMatrix &modules, BitMatrix &function, int x, int y, bool dark)
{
    modules.set(x, y, dark);
    function.set(x, y, true);
}

void drawTimingPatterns(BitMatrix &modules, BitMatrix &function)
{
    for (int i = 0; i < modules.size; ++i) {
        setFunction(modules, function, 6, i, i % 2 == 0);
        setFunction(modules, function, i, 6, i % 2 == 0);
    }
}

int chebyshev(int dx, int dy)
{
    dx = dx < 0 ? -dx : dx;
    dy = dy < 0 ? -dy : dy;
    return dx > dy ? dx : dy;
}

// Each finder with its separator: the 9 x 9 square round the centre, clipped to the symbol.
void drawFinderPatterns(BitMatrix &modules, BitMatrix &function)
{
    const int n = modules.size;
    const int centres[3][2] = { { 3, 3 }, { n - 4, 3 }, { 3, n - 4 } };
    for (const auto &centre : centres)
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx) {
                const int x = centre[0] + dx;
                const int y = centre[1] + dy;
                if (x < 0 || x >= n || y < 0 || y >= n)
                    continue;
                const int distance = chebyshev(dx, dy);
                setFunction(modules, function, x, y, distance != 2 && distance != 4);
            }
}

// Fills positions with the alignment pattern centres of one axis; returns how many (0 for version 1).
int alignmentPositions(int version, int *positions)
{
    if (version == 1)
        return 0;
    const int count = version / 7 + 2;
    const int step = version == 32 ? 26 : ((4 * version + 2 * count + 1) / (2 * count - 2)) * 2;
    positions[0] = 6;
    for (int i = count - 1, position = 4 * version + 17 - 7; i >= 1; --i, position -= step)
        positions[i] = position;
    return count;
}

void drawAlignmentPatterns(BitMatrix &modules, BitMatrix &function, int version)
{
    int positions[kMaxVersion / 7 + 2];
    const int count = alignmentPositions(version, positions);
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j) {
            const bool onFinder = (i == 0 && j == 0) || (i == 0 && j == count - 1) || (i == count - 1 && j == 0);
            if (onFinder)
                continue;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    setFunction(modules, function, positions[i] + dx, positions[j] + dy, chebyshev(dx, dy) != 1);
        }
}

// The 6-bit version and its 12-bit BCH remainder (generator 0x1F25), beside the two finders away from the
// origin.
void drawVersionBits(BitMatrix &modules, BitMatrix &function, int version)
{
    int remainder = version;
    for (int i = 0; i < 12; ++i)
        remainder = (remainder << 1) ^ ((remainder >> 11) * 0x1F25);
    const int bits = (version << 12) | remainder;
    const int n = modules.size;
    for (int i = 0; i < 18; ++i) {
        const bool dark = (bits >> i) & 1;
        setFunction(modules, function, n - 11 + i % 3, i / 3, dark);
        setFunction(modules, function, i / 3, n - 11 + i % 3, dark);
    }
}

// Both copies of the 15 format bits of formatLevel and mask, and the dark module beside the lower one, each
// handed to put(x, y, dark). A template, so that the mask search's copy writes modules alone.
template <typename Put> void forFormatModules(int n, int formatLevel, int mask, Put put)
{
    const uint16_t bits = kFormat.bits[(formatLevel << 3) | mask];
    for (int i = 0; i <= 5; ++i)
        put(8, i, (bits >> i) & 1);
    put(8, 7, (bits >> 6) & 1);
    put(8, 8, (bits >> 7) & 1);
    put(7, 8, (bits >> 8) & 1);
    for (int i = 9; i < 15; ++i)
        put(14 - i, 8, (bits >> i) & 1);
    for (int i = 0; i < 8; ++i)
        put(n - 1 - i, 8, (bits >> i) & 1);
    for (int i = 8; i < 15; ++i)
        put(8, n - 15 + i, (bits >> i) & 1);
    put(8, n - 8, true);
}

} // namespace

// ---- Stage 4: function patterns ----

// Function patterns: timing first, so that the finders drawn over its ends leave their own modules.
void qrinternal::drawFunctionPatterns(BitMatrix &modules, BitMatrix &function, int version, int formatLevel)
{
    drawTimingPatterns(modules, function);
    drawFinderPatterns(modules, function);
    drawAlignmentPatterns(modules, function, version);
    forFormatModules(
        modules.size, formatLevel, 0, [&](int x, int y, bool dark) { setFunction(modules, function, x, y, dark); });
    if (version >= 7)
        drawVersionBits(modules, function, version);
}

// Format information, the one function pattern the mask search redraws: its areas are marked already.
void qrinternal::drawFormatBits(BitMatrix &modules, int formatLevel, int mask)
{
    forFormatModules(modules.size, formatLevel, mask, [&](int x, int y, bool dark) { modules.set(x, y, dark); });
}

// ---- Stage 5: codeword placement ----

// Codeword placement: two-module columns from the right edge, alternately upwards and downwards, right module
// first; column 6 (the vertical timing pattern) is stepped over. Modules past the last bit stay light.
void qrinternal::placeCodewords(BitMatrix &modules, const BitMatrix &function, const uint8_t *codewords, int count)
{
    const int n = modules.size;
    int next = 0; // next codeword to load
    uint64_t bits = 0; // upcoming bits, the next one on top
    int loaded = 0; // how many of them are valid
    bool upward = true;
    for (int right = n - 1; right >= 1; right -= 2) {
        if (right == 6)
            right = 5;
        for (int i = 0; i < n; ++i) {
            const int y = upward ? n - 1 - i : i;
            for (int x = right; x >= right - 1; --x) {
                if (function.get(x, y))
                    continue;
                if (loaded == 0) {
                    if (next == count)
                        return;
                    bits = uint64_t(codewords[next++]) << 56;
                    loaded = 8;
                }
                // OR the bit in rather than branch on it: data bits are as good as random.
                modules.rows[y][x >> 6] |= (bits >> 63) << (63 - (x & 63));
                bits <<= 1;
                --loaded;
            }
        }
        upward = !upward;
    }
}
