// Stage 6: the eight masks and the penalty that chooses between them, a whole row of modules at a time.

#include "qrinternal.h"

#include <cstdint>

using namespace qrinternal;

namespace {

// The eight mask conditions: true where mask (0 to 7) inverts module (x, y), x the column and y the row.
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

// Scores the eight masks, each with its format bits, and undoes each mask after scoring it.
template <int W> void scoreMasksOf(BitMatrix &modules, const BitMatrix &function, int formatLevel, int32_t *penalties)
{
    for (int mask = 0; mask < 8; ++mask) {
        drawFormatBits(modules, formatLevel, mask);
        applyMask<W>(modules, function, mask);
        penalties[mask] = penaltyScore<W>(modules);
        applyMask<W>(modules, function, mask);
    }
}

// The lowest penalty wins, the lower number on a tie.
template <int W> int chooseMaskOf(BitMatrix &modules, const BitMatrix &function, int formatLevel)
{
    int32_t penalties[8];
    scoreMasksOf<W>(modules, function, formatLevel, penalties);
    int best = 0;
    int32_t bestPenalty = INT32_MAX;
    for (int mask = 0; mask < 8; ++mask) {
        if (penalties[mask] < bestPenalty) {
            best = mask;
            bestPenalty = penalties[mask];
        }
    }
    drawFormatBits(modules, formatLevel, best);
    applyMask<W>(modules, function, best);
    return best;
}

} // namespace

// ---- Stage 6: masking and penalty ----

// Mask penalties: instantiated for the row width of the symbol's size, as the search is.
void qrinternal::scoreMasks(BitMatrix &modules, const BitMatrix &function, int formatLevel, int32_t penalties[8])
{
    switch (modules.words) {
    case 1:
        return scoreMasksOf<1>(modules, function, formatLevel, penalties);
    case 2:
        return scoreMasksOf<2>(modules, function, formatLevel, penalties);
    default:
        return scoreMasksOf<3>(modules, function, formatLevel, penalties);
    }
}

// Masking: the search instantiated for the row width of the symbol's size, so its loops unroll.
int qrinternal::chooseAndApplyMask(BitMatrix &modules, const BitMatrix &function, int formatLevel)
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
