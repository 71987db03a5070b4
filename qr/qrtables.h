#pragma once

#include <cstdint>

// The standard's tables that the encoder looks up by version, level and mode. Tables that follow from a rule
// (byte classes, GF(256) arithmetic, format bits, mask rows) are built at compile time beside the stage that
// uses them. Private to the encoder, as qrinternal.h.

namespace qrinternal {

// clang-format off

// Modules left for codewords once every function pattern is drawn, by version; divided by 8, the symbol's
// codewords (26 to 3706).
inline constexpr uint16_t kRawDataModules[40] = {
    //  1      2      3      4      5      6      7      8      9     10    versions
      208,   359,   567,   807,  1079,  1383,  1568,  1936,  2336,  2768,   // 1-10
     3232,  3728,  4256,  4651,  5243,  5867,  6523,  7211,  7931,  8683,   // 11-20
     9252, 10068, 10916, 11796, 12708, 13652, 14628, 15371, 16411, 17483,   // 21-30
    18587, 19723, 20891, 22091, 23008, 24272, 25568, 26896, 28256, 29648,   // 31-40
};

// Error-correction codewords of the whole symbol. Columns are versions; rows are levels in the order of their
// format-bit values, so that the format-bit value indexes the row.
inline constexpr uint16_t kEccCodewords[4][40] = {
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
inline constexpr uint8_t kEccBlocks[4][40] = {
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
inline constexpr uint8_t kCountBits[3][3] = {
    // 1-9  10-26  27-40
    {  10,   12,    14}, // numeric
    {   9,   11,    13}, // alphanumeric
    {   8,   16,    16}, // byte
};

// clang-format on

// Mode indicators, by mode.
inline constexpr uint8_t kModeIndicator[3] = { 0x1, 0x2, 0x4 };

// Alphanumeric mode: a character's value is its index in this string.
inline constexpr char kAlphanumericCharset[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

} // namespace qrinternal
