#pragma once

#include "qrencoder.h"

#include <QBitArray>
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

#include <vector>

// Helpers shared by the QR tests. zbar and libqrcodegen are used as black boxes through their public headers:
// zbar reads what we draw, libqrcodegen encodes the same data on its own.

// A symbol's module colours, independent of who encoded it.
struct ModuleGrid
{
    int size = 0;
    QBitArray dark;

    bool at(int x, int y) const { return dark.testBit(y * size + x); }
};

// Our encoder on data at version and level, into modules (sized here); returns its result.
int encodeBytes(QrSymbol &symbol, std::vector<uint8_t> &modules, const QByteArray &data, int version, int ecc);

ModuleGrid gridOf(const QrSymbol &symbol);

// libqrcodegen's symbol for data as one segment of the given mode (qrModeNumeric ...), at exactly that version,
// level (our numbering, 0 = L) and mask, without raising the level. An empty grid when it refuses the data.
ModuleGrid qrcodegenGrid(const QByteArray &data, int mode, int version, int ecc, int mask);

// "" when the grids agree, otherwise where they first differ.
QString firstDifference(const ModuleGrid &ours, const ModuleGrid &theirs);

// The penalty of a masked symbol under the standard's four rules, counted module by module.
int penaltyOf(const ModuleGrid &grid);

// Deterministic text of length characters for which our encoder picks mode (byte mode: any byte but zero).
QByteArray sampleText(int mode, int length, quint32 seed);

// The longest text of mode that our encoder accepts at this version and level.
int longestAccepted(int mode, int version, int ecc);

// A symbol as a grey image, scale pixels a module, with a quiet zone of border modules.
QImage renderSymbol(const QrSymbol &symbol, int scale, int border);

// Every QR code zbar finds in the image, as raw bytes (no character set conversion).
QList<QByteArray> zbarDecode(const QImage &image);

QString modeName(int mode);
QString levelName(int ecc);
