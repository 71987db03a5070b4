#pragma once

#include <cstdint>

// The encoder's stages, shared between its files (qrencoder.cpp runs them in order). Not part of the encoder's
// interface: callers include qrencoder.h only. Everything works in fixed buffers on the caller's stack.

namespace qrinternal {

// ---- Limits of the standard ----

constexpr int kMinVersion = 1;
constexpr int kMaxVersion = 40;
constexpr int kMaxSize = 4 * kMaxVersion + 17; // modules a side at version 40
constexpr int kMaxWords = (kMaxSize + 63) / 64; // 64-bit words a matrix row takes at version 40
constexpr int kMaxCodewords = (29648 + 7) / 8; // data and error correction at version 40
constexpr int kMaxEccPerBlock = 30;
constexpr int kMaxBlockCodewords = 256; // data and error correction of one block; the standard's largest is 153

// ---- Working matrix ----

// One row per line of the symbol, module x in bit 63 - x % 64 of word x / 64, so that rows mask, shift and
// count a word at a time. size is 21 to 177 once reset, words 1 to 3.
struct BitMatrix
{
    int size;
    int words;
    uint64_t rows[kMaxSize][kMaxWords];

    // Clears the first side rows (side 21 to 177); with outside set, the bits past the symbol's edge read as
    // set, which keeps placement and masking off them when this is the function matrix.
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

    // x and y from 0 to size - 1.
    bool get(int x, int y) const { return (rows[y][x >> 6] >> (63 - (x & 63))) & 1; }

    void set(int x, int y, bool dark)
    {
        const uint64_t bit = uint64_t(1) << (63 - (x & 63));
        uint64_t &word = rows[y][x >> 6];
        word = dark ? word | bit : word & ~bit;
    }
};

// In the stages below, version is 1 to 40 and formatLevel is the level's two format bits (0 M, 1 L, 2 H, 3 Q),
// which also index the level rows of the tables in qrtables.h.

// ---- Stages 1 and 2: bit stream and modes (qrbitstream.cpp) ----

// Mode choice: returns the mode that carries every one of the length bytes of data, the lowest of qrModeNumeric,
// qrModeAlphanumeric and qrModeByte (0 to 2) that does; numeric for no data.
uint8_t chooseMode(const uint8_t *data, int length);

// Stream length: returns the bits that writeBitStream writes for length bytes (0 to 65535) in mode (0 to 2) at
// version, from 12 up; checked against the capacity first so that data too long never touches the buffers.
int streamBits(uint8_t mode, int version, int length);

// Bit stream: writes the mode indicator, the character count and the data in mode into stream, first bit in
// the top bit of a byte; returns the bits written, as streamBits answers. stream is zeroed beforehand and long
// enough, mode carries every byte of data (as chooseMode answers).
int writeBitStream(uint8_t *stream, uint8_t mode, int version, const uint8_t *data, int length);

// Padding: after the bits of stream, writes the terminator (four zero bits, fewer where the capacity ends
// sooner), zero bits to the next byte, then the pad codewords 0xEC and 0x11 in turn up to capacityBits (a
// multiple of 8, not below bits).
void addPadding(uint8_t *stream, int bits, int capacityBits);

// ---- Stage 3: Reed-Solomon error correction and interleaving (qrreedsolomon.cpp) ----

// Error correction: splits the data codewords into the level's blocks, computes each block's error correction
// and writes into result the data then the error correction, each column by column across the blocks. data
// holds the level's data codewords (the symbol's codewords less kEccCodewords), result all the symbol's
// codewords, kRawDataModules / 8 (26 to 3706).
void addErrorCorrection(const uint8_t *data, int version, int formatLevel, uint8_t *result);

// ---- Stages 4 and 5: function patterns and codeword placement (qrplacement.cpp) ----

// Function patterns: draws the finders with their separators, the timing and alignment patterns, the format
// areas (with mask 0's bits until the mask is chosen) and from version 7 the version information into modules,
// and marks each of those modules in function. modules is reset(size, false), function reset(size, true), both
// of the version's size.
void drawFunctionPatterns(BitMatrix &modules, BitMatrix &function, int version, int formatLevel);

// Format information: writes the 15 format bits of formatLevel and mask (0 to 7) in both copies, and the dark
// module beside the lower one, over whatever was there. drawFunctionPatterns has marked those modules as
// function modules already.
void drawFormatBits(BitMatrix &modules, int formatLevel, int mask);

// Codeword placement: writes count codewords (0 to 3706) bit by bit into the modules that function leaves free,
// in the standard's zigzag from the bottom right corner. Those modules are light beforehand; any past the last
// bit stay light.
void placeCodewords(BitMatrix &modules, const BitMatrix &function, const uint8_t *codewords, int count);

// ---- Stage 6: masking and penalty (qrmasking.cpp) ----

// Mask penalties: for each mask 0 to 7, draws its format bits, applies it, writes into penalties[mask] the sum
// of the four penalty rules (3 + 1 a module beyond five for each run of five or more, 3 for each 2 x 2 box of
// one colour, 40 for each finder-like window, 10 for each 5 % step of dark modules away from 50 %) and undoes
// it. Every score is 0 or more. Leaves the data modules as they were, with mask 7's format bits drawn.
void scoreMasks(BitMatrix &modules, const BitMatrix &function, int formatLevel, int32_t penalties[8]);

// Masking: tries the eight masks with their format bits on the placed symbol and keeps the one with the lowest
// penalty, the lower number on a tie. Leaves modules masked with the winner and its format bits drawn; returns
// the mask, 0 to 7. function is the map drawFunctionPatterns marked.
int chooseAndApplyMask(BitMatrix &modules, const BitMatrix &function, int formatLevel);

} // namespace qrinternal
