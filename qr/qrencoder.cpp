#include "qrencoder.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int kMinVersion = 1;
constexpr int kMaxVersion = 40;
constexpr int kMaxSize = 4 * kMaxVersion + 17;
constexpr int kMaxWords = (kMaxSize + 63) / 64;
constexpr int kMaxCodewords = (29648 + 7) / 8;
constexpr int kMaxEccPerBlock = 30;
constexpr int kMaxBlockCodewords = 256; // data and error correction of one block; the standard's largest is 153

// ---- Tables of the standard ----

// clang-format off

// Modules left for codewords once every function pattern is drawn.
constexpr uint16_t kRawDataModules[40] = {
    //  1      2      3      4      5      6      7      8      9     10    versions
      208,   359,   567,   807,  1079,  1383,  1568,  1936,  2336,  2768,   // 1-10
     3232,  3728,  4256,  4651,  5243,  5867,  6523,  7211,  7931,  8683,   // 11-20
     9252, 10068, 10916, 11796, 12708, 13652, 14628, 15371, 16411, 17483,   // 21-30
    18587, 19723, 20891, 22091, 23008, 24272, 25568, 26896, 28256, 29648,   // 31-40
};

// Error-correction codewords of the whole symbol. Columns are versions; rows are levels in the order of their
// format-bit values, so that the format-bit value indexes the row.
constexpr uint16_t kEccCodewords[4][40] = {
    //  1    2    3    4    5    6    7    8    9   10   11   12   13   14   15   16   17   18   19   20
    // 21   22   23   24   25   26   27   28   29   30   31   32   33   34   35   36   37   38   39   40
    {  10,  16,  26,  36,  48,  64,  72,  88, 110, 130, 150, 176, 198, 216, 240, 280, 308, 338, 364, 416,
      442, 476, 504, 560, 588, 644, 700, 728, 784, 812, 868, 924, 980,1036,1064,1120,1204,1260,1316,1372}, // M (00)
    {   7,  10,  15,  20,  26,  36,  40,  48,  60,  72,  80,  96, 104, 120, 132, 144, 168, 180, 196, 224,
      224, 252, 270, 300, 312, 336, 360, 390, 420, 450, 480, 510, 540, 570, 570, 600, 630, 660, 720, 750}, // L (01)
    {  17,  28,  44,  64,  88, 112, 130, 156, 192, 224, 264, 308, 352, 384, 432, 480, 532, 588, 650, 700,
      750, 816, 900, 960,1050,1110,1200,1260,1350,1440,1530,1620,1710,1800,1890,1980,2100,2220,2310,2430}, // H (10)
    {  13,  22,  36,  52,  72,  96, 108, 132, 160, 192, 224, 260, 288, 320, 360, 408, 448, 504, 546, 600,
      644, 690, 750, 810, 870, 952,1020,1050,1140,1200,1290,1350,1440,1530,1590,1680,1770,1860,1950,2040}, // Q (11)
};

// Error-correction blocks, laid out as kEccCodewords.
constexpr uint8_t kEccBlocks[4][40] = {
    // 1   2   3   4   5   6   7   8   9  10  11  12  13  14  15  16  17  18  19  20
    //21  22  23  24  25  26  27  28  29  30  31  32  33  34  35  36  37  38  39  40
    {  1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9, 10, 10, 11, 13, 14, 16,
      17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49}, // M (00)
    {  1,  1,  1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7,  8,
       8,  9,  9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25}, // L (01)
    {  1,  1,  2,  4,  4,  4,  5,  6,  8,  8, 11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
      25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81}, // H (10)
    {  1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8, 10, 12, 16, 12, 17, 16, 18, 21, 20,
      23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68}, // Q (11)
};

// Character count field widths. Columns are version groups; rows are modes.
constexpr uint8_t kCountBits[3][3] = {
    // 1-9  10-26  27-40
    {  10,   12,    14}, // numeric
    {   9,   11,    13}, // alphanumeric
    {   8,   16,    16}, // byte
};

// clang-format on

// Mode indicators, by mode.
constexpr uint8_t kModeIndicator[3] = { 0x1, 0x2, 0x4 };

// Alphanumeric mode: a character's value is its index in this string.
constexpr char kAlphanumericCharset[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

// ---- Tables derived at compile time ----

// Per byte value: the lowest mode that can carry it (the data's mode is the highest over its bytes) and its
// alphanumeric value.
struct ByteTable
{
    uint8_t mode[256];
    uint8_t alphanumeric[256];
};

constexpr ByteTable makeByteTable()
{
    ByteTable table {};
    for (int b = 0; b < 256; ++b)
        table.mode[b] = qrModeByte;
    for (int value = 0; kAlphanumericCharset[value] != '\0'; ++value) {
        const auto b = static_cast<uint8_t>(kAlphanumericCharset[value]);
        table.mode[b] = value < 10 ? qrModeNumeric : qrModeAlphanumeric;
        table.alphanumeric[b] = static_cast<uint8_t>(value);
    }
    return table;
}

constexpr ByteTable kByteTable = makeByteTable();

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

constexpr bool maskHolds(int mask, int x, int y)
{
    switch (mask) {
    case 0:
        return (x + y) % 2 == 0;
    case 1:
        return y % 2 == 0;
    case 2:
        return x % 3 == 0;
    case 3:
        return (x + y) % 3 == 0;
    case 4:
        return (x / 3 + y / 2) % 2 == 0;
    case 5:
        return (x * y) % 2 + (x * y) % 3 == 0;
    case 6:
        return ((x * y) % 2 + (x * y) % 3) % 2 == 0;
    default:
        return (((x + y) % 2) + (x * y) % 3) % 2 == 0;
    }
}

// Every mask repeats after 12 rows, so one row pattern per mask and row modulo 12 masks a whole row at once.
struct MaskTable
{
    uint64_t rows[8][12][kMaxWords];
};

constexpr MaskTable makeMaskTable()
{
    MaskTable table {};
    for (int mask = 0; mask < 8; ++mask)
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 64 * kMaxWords; ++x)
                if (maskHolds(mask, x, y))
                    table.rows[mask][y][x >> 6] |= uint64_t(1) << (63 - (x & 63));
    return table;
}

constexpr MaskTable kMasks = makeMaskTable();

// ---- Working matrix ----

// One row per line of the symbol, module x in bit 63 - x % 64 of word x / 64, so that rows mask, shift and
// count a word at a time.
struct BitMatrix
{
    int size;
    int words;
    uint64_t rows[kMaxSize][kMaxWords];

    // Clears the first size rows; with outside set, the bits past the symbol's edge read as set, which keeps
    // placement and masking off them when this is the function matrix.
    void reset(int side, bool outside)
    {
        size = side;
        words = (side + 63) / 64;
        for (int y = 0; y < side; ++y)
            for (int w = 0; w < kMaxWords; ++w) {
                const int inside = side - 64 * w;
                rows[y][w] = !outside || inside >= 64 ? 0 : inside <= 0 ? ~uint64_t(0) : ~uint64_t(0) >> inside;
            }
    }

    bool get(int x, int y) const { return (rows[y][x >> 6] >> (63 - (x & 63))) & 1; }

    void set(int x, int y, bool dark)
    {
        const uint64_t bit = uint64_t(1) << (63 - (x & 63));
        uint64_t &word = rows[y][x >> 6];
        word = dark ? word | bit : word & ~bit;
    }
};

// ---- Stage 1: data bit stream ----

struct BitWriter
{
    uint8_t *bytes; // zeroed beforehand
    int length; // bits written

    void append(uint32_t value, int count)
    {
        while (count > 0) {
            const int room = 8 - (length & 7);
            const int take = room < count ? room : count;
            const uint32_t chunk = (value >> (count - take)) & ((1u << take) - 1);
            bytes[length >> 3] |= static_cast<uint8_t>(chunk << (room - take));
            length += take;
            count -= take;
        }
    }
};

int versionGroup(int version) { return version <= 9 ? 0 : version <= 26 ? 1 : 2; }

uint8_t chooseMode(const uint8_t *data, int length)
{
    uint8_t mode = qrModeNumeric;
    for (int i = 0; i < length && mode != qrModeByte; ++i)
        if (kByteTable.mode[data[i]] > mode)
            mode = kByteTable.mode[data[i]];
    return mode;
}

// Length in bits of the stream that writeBitStream would produce; checked before writing so that data too long
// for the symbol never touches the buffers.
int streamBits(uint8_t mode, int version, int length)
{
    int bits = 4 + kCountBits[mode][versionGroup(version)];
    switch (mode) {
    case qrModeNumeric:
        return bits + 10 * (length / 3) + (length % 3 == 2 ? 7 : length % 3 == 1 ? 4 : 0);
    case qrModeAlphanumeric:
        return bits + 11 * (length / 2) + 6 * (length % 2);
    default:
        return bits + 8 * length;
    }
}

void writeBitStream(BitWriter &out, uint8_t mode, int version, const uint8_t *data, int length)
{
    out.append(kModeIndicator[mode], 4);
    out.append(static_cast<uint32_t>(length), kCountBits[mode][versionGroup(version)]);
    int i = 0;
    switch (mode) {
    case qrModeNumeric:
        for (; i + 3 <= length; i += 3)
            out.append((data[i] - '0') * 100u + (data[i + 1] - '0') * 10u + (data[i + 2] - '0'), 10);
        if (length - i == 2)
            out.append((data[i] - '0') * 10u + (data[i + 1] - '0'), 7);
        else if (length - i == 1)
            out.append(data[i] - '0', 4);
        break;
    case qrModeAlphanumeric:
        for (; i + 2 <= length; i += 2)
            out.append(45u * kByteTable.alphanumeric[data[i]] + kByteTable.alphanumeric[data[i + 1]], 11);
        if (i < length)
            out.append(kByteTable.alphanumeric[data[i]], 6);
        break;
    default:
        for (; i < length; ++i)
            out.append(data[i], 8);
        break;
    }
}

// ---- Stage 2: terminator and padding ----

void addPadding(BitWriter &out, int capacityBits)
{
    const int terminator = capacityBits - out.length < 4 ? capacityBits - out.length : 4;
    out.length = (out.length + terminator + 7) & ~7;
    for (uint8_t pad = 0xEC; out.length < capacityBits; pad ^= 0xEC ^ 0x11) {
        out.bytes[out.length >> 3] = pad;
        out.length += 8;
    }
}

// ---- Stage 3: Reed-Solomon error correction and interleaving ----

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

// Splits the data codewords into the level's blocks (the later blocks one longer where they do not divide
// evenly), computes each block's error correction and writes data then error correction column by column.
void addErrorCorrection(const uint8_t *data, int version, int formatLevel, uint8_t *result)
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

// ---- Stage 4: function patterns ----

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

// Both copies of the format bits and the dark module beside the lower one. With function given, the areas are
// also marked as function modules.
void drawFormatBits(BitMatrix &modules, BitMatrix *function, int formatLevel, int mask)
{
    const int n = modules.size;
    const uint16_t bits = kFormat.bits[(formatLevel << 3) | mask];
    const auto put = [&](int x, int y, bool dark) {
        modules.set(x, y, dark);
        if (function)
            function->set(x, y, true);
    };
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

void drawFunctionPatterns(BitMatrix &modules, BitMatrix &function, int version, int formatLevel)
{
    drawTimingPatterns(modules, function);
    drawFinderPatterns(modules, function);
    drawAlignmentPatterns(modules, function, version);
    drawFormatBits(modules, &function, formatLevel, 0);
    if (version >= 7)
        drawVersionBits(modules, function, version);
}

// ---- Stage 5: codeword placement ----

// Two-module columns from the right edge, alternately upwards and downwards, right module first; column 6 (the
// vertical timing pattern) is stepped over. Modules past the last bit stay light.
void placeCodewords(BitMatrix &modules, const BitMatrix &function, const uint8_t *codewords, int count)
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

// ---- Stage 6: masking and penalty ----

// Whole-row bit operations for symbols of up to 64 * W modules a side.
template <int W> struct Line
{
    uint64_t w[W];
};

template <int W> Line<W> operator&(Line<W> a, const Line<W> &b)
{
    for (int i = 0; i < W; ++i)
        a.w[i] &= b.w[i];
    return a;
}

template <int W> Line<W> operator|(Line<W> a, const Line<W> &b)
{
    for (int i = 0; i < W; ++i)
        a.w[i] |= b.w[i];
    return a;
}

template <int W> Line<W> operator^(Line<W> a, const Line<W> &b)
{
    for (int i = 0; i < W; ++i)
        a.w[i] ^= b.w[i];
    return a;
}

template <int W> Line<W> operator~(Line<W> a)
{
    for (int i = 0; i < W; ++i)
        a.w[i] = ~a.w[i];
    return a;
}

// The builtin only where it is one instruction; elsewhere it is a library call, slower than counting in
// registers.
inline int popcount64(uint64_t v)
{
#if defined(__POPCNT__)
    return __builtin_popcountll(v);
#else
    v = v - ((v >> 1) & 0x5555555555555555u);
    v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<int>((v * 0x0101010101010101u) >> 56);
#endif
}

template <int W> int popcount(const Line<W> &a)
{
    int count = 0;
    for (int i = 0; i < W; ++i)
        count += popcount64(a.w[i]);
    return count;
}

template <int W> Line<W> load(const uint64_t *row)
{
    Line<W> line;
    for (int i = 0; i < W; ++i)
        line.w[i] = row[i];
    return line;
}

// Set for the modules 0 ... count - 1.
template <int W> Line<W> firstModules(int count)
{
    Line<W> line;
    for (int i = 0; i < W; ++i) {
        const int inside = count - 64 * i;
        line.w[i] = inside >= 64 ? ~uint64_t(0) : inside <= 0 ? 0 : ~(~uint64_t(0) >> inside);
    }
    return line;
}

// Module x of the result is module x + k of a (0 < k < 64).
template <int W> Line<W> ahead(const Line<W> &a, int k)
{
    Line<W> line;
    for (int i = 0; i < W; ++i)
        line.w[i] = (a.w[i] << k) | (i + 1 < W ? a.w[i + 1] >> (64 - k) : 0);
    return line;
}

// Module x of the result is module x - 1 of a, light for x = 0.
template <int W> Line<W> behind(const Line<W> &a)
{
    Line<W> line;
    for (int i = 0; i < W; ++i)
        line.w[i] = (a.w[i] >> 1) | (i > 0 ? a.w[i - 1] << 63 : 0);
    return line;
}

// Data modules only: function modules are never masked. Applying a mask twice undoes it.
template <int W> void applyMask(BitMatrix &modules, const BitMatrix &function, int mask)
{
    for (int y = 0, phase = 0; y < modules.size; ++y, phase = phase == 11 ? 0 : phase + 1)
        for (int i = 0; i < W; ++i)
            modules.rows[y][i] ^= kMasks.rows[mask][phase][i] & ~function.rows[y][i];
}

// The four penalty rules, counted a whole row (or, for columns, a whole row of columns) at a time. A run of
// length L >= 5 scores L - 2: one point for each of its L - 4 windows of five, plus two for the window starting
// it. Finder-like windows are four light modules joined to the 1:1:3:1:1 core on either side; the two kinds
// never share a start (one starts light, the other dark), so one count covers both.
template <int W> int32_t penaltyScore(const BitMatrix &modules)
{
    using L = Line<W>;
    const int n = modules.size;
    const L all = firstModules<W>(n);
    const L pairs = firstModules<W>(n - 1);
    const L windows = firstModules<W>(n - 10);

    int32_t runs = 0;
    int32_t boxes = 0;
    int32_t finders = 0;
    int32_t dark = 0;

    L previousRow {};
    L previousSame {};
    for (int y = 0; y < n; ++y) {
        const L r = load<W>(modules.rows[y]);
        const L s1 = ahead(r, 1), s2 = ahead(r, 2), s3 = ahead(r, 3);
        const L same = ~(r ^ s1) & pairs;
        const L five = same & ahead(same, 1) & ahead(same, 2) & ahead(same, 3);
        runs += popcount(five) + 2 * popcount(five & ~behind(five));
        if (y > 0)
            boxes += popcount(same & previousSame & ~(r ^ previousRow));
        const L core = r & ~s1 & s2 & s3 & ahead(r, 4) & ~ahead(r, 5) & ahead(r, 6);
        const L light = ~(r | s1 | s2 | s3);
        finders += popcount(((light & ahead(core, 4)) | (core & ahead(light, 7))) & windows);
        dark += popcount(r);
        previousRow = r;
        previousSame = same;
    }

    L same[kMaxSize];
    L core[kMaxSize];
    L light[kMaxSize];
    for (int y = 0; y + 1 < n; ++y)
        same[y] = ~(load<W>(modules.rows[y]) ^ load<W>(modules.rows[y + 1])) & all;
    L previousFive {};
    for (int y = 0; y + 4 < n; ++y) {
        const L five = same[y] & same[y + 1] & same[y + 2] & same[y + 3];
        runs += popcount(five) + 2 * popcount(five & ~previousFive);
        previousFive = five;
    }
    for (int y = 0; y + 3 < n; ++y) {
        const L r0 = load<W>(modules.rows[y]), r1 = load<W>(modules.rows[y + 1]);
        const L r2 = load<W>(modules.rows[y + 2]), r3 = load<W>(modules.rows[y + 3]);
        light[y] = ~(r0 | r1 | r2 | r3) & all;
        if (y + 6 < n)
            core[y] = r0 & ~r1 & r2 & r3 & load<W>(modules.rows[y + 4]) & ~load<W>(modules.rows[y + 5])
                & load<W>(modules.rows[y + 6]);
    }
    for (int y = 0; y + 10 < n; ++y)
        finders += popcount((light[y] & core[y + 4]) | (core[y] & light[y + 7]));

    const int32_t total = n * n;
    int k = 0;
    while (20 * dark < (9 - k) * total || 20 * dark > (11 + k) * total)
        ++k;

    return runs + 3 * boxes + 40 * finders + 10 * k;
}

// Tries the eight masks with their format bits; the lowest penalty wins, the lower number on a tie.
template <int W> int chooseMaskOf(BitMatrix &modules, const BitMatrix &function, int formatLevel)
{
    int best = 0;
    int32_t bestPenalty = INT32_MAX;
    for (int mask = 0; mask < 8; ++mask) {
        drawFormatBits(modules, nullptr, formatLevel, mask);
        applyMask<W>(modules, function, mask);
        const int32_t penalty = penaltyScore<W>(modules);
        applyMask<W>(modules, function, mask);
        if (penalty < bestPenalty) {
            best = mask;
            bestPenalty = penalty;
        }
    }
    drawFormatBits(modules, nullptr, formatLevel, best);
    applyMask<W>(modules, function, best);
    return best;
}

int chooseAndApplyMask(BitMatrix &modules, const BitMatrix &function, int formatLevel)
{
    switch (modules.words) {
    case 1:
        return chooseMaskOf<1>(modules, function, formatLevel);
    case 2:
        return chooseMaskOf<2>(modules, function, formatLevel);
    default:
        return chooseMaskOf<3>(modules, function, formatLevel);
    }
}

// ---- Output ----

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

// Rows end to end into the caller's buffer, which is all light beforehand.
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
    BitWriter writer { stream, 0 };
    writeBitStream(writer, mode, version, data, length);
    addPadding(writer, capacityBits);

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
