#pragma once

#include <cstdint>

// QR Code Model 2 encoder (ISO/IEC 18004). The caller picks the version and the error-correction level;
// the encoder picks the data mode and the mask. It never allocates: the caller owns the module buffer and
// the working space lives on the stack for the length of one call, so it is safe on any thread.

// Error-correction levels, as passed to the encoder and kept in QrSymbol::ecc.
constexpr uint8_t qrEccLow = 0; // L, about 7 % of the codewords recoverable
constexpr uint8_t qrEccMedium = 1; // M, about 15 %
constexpr uint8_t qrEccQuartile = 2; // Q, about 25 %
constexpr uint8_t qrEccHigh = 3; // H, about 30 %

// Data modes, as recorded in QrSymbol::mode.
constexpr uint8_t qrModeNumeric = 0;
constexpr uint8_t qrModeAlphanumeric = 1;
constexpr uint8_t qrModeByte = 2;

struct QrSymbol
{
    uint8_t version; // 1 to 40, as requested by the caller
    uint8_t size; // modules per side, 4 * version + 17 (21 to 177)
    uint8_t ecc; // level as passed: 0 = L, 1 = M, 2 = Q, 3 = H
    uint8_t mode; // data mode chosen: 0 numeric, 1 alphanumeric, 2 byte
    uint8_t mask; // mask pattern chosen, 0 to 7
    uint8_t *modules; // the caller's module buffer, size * size bits row by row, first module in the top bit
};

// Returns the length in bytes of the module buffer for a version from 1 to 40: ((4 * version + 17)^2 + 7) / 8,
// in the range 56 (version 1) to 3917 (version 40).
constexpr uint16_t qrBufferSize(uint8_t version)
{
    return static_cast<uint16_t>(((4u * version + 17u) * (4u * version + 17u) + 7u) / 8u);
}

// Encodes length bytes of data as a symbol of the given version (1 to 40) at the given level (0 to 3) into
// modules, which must hold qrBufferSize(version) bytes and outlive every query of the symbol. Fills every
// field of symbol. Returns 0 on success, or -1 when the data does not fit, in which case modules is left all
// light. Versions and levels outside their ranges are refused with -1 before anything is written.
int8_t qrEncodeBytes(
    QrSymbol *symbol, uint8_t *modules, uint8_t version, uint8_t ecc, const uint8_t *data, uint16_t length);

// As qrEncodeBytes, for the bytes of a zero-terminated string up to its terminating zero.
int8_t qrEncodeText(QrSymbol *symbol, uint8_t *modules, uint8_t version, uint8_t ecc, const char *text);

// Returns true if module (x, y), x the column and y the row, is dark; false for x or y not below the size.
bool qrModule(const QrSymbol *symbol, uint8_t x, uint8_t y);
