// Arbitrary data at any version and level through the QR encoder. The first byte picks the version and the
// second the level, a few values of each lying outside their ranges; the rest is the data. An encoded symbol
// must read back with zbar as exactly the data and match libqrcodegen's symbol of the same mode and mask; a
// refusal must leave the buffer all light and agree with libqrcodegen that the data does not fit.

#include "qrencoder.h"
#include "qrtestsupport.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The byte mode's limit at version 40, level L: longer data fits nowhere.
constexpr size_t longestBytes = 2953;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_qrencoder: %s\n", what);
    std::abort();
}

// 1 to 40 for most values; 240 and above give 0 and 41 to 55.
int versionOf(uint8_t byte) { return byte < 240 ? byte % 40 + 1 : byte == 240 ? 0 : 40 + (byte - 240); }

// 0 to 3 for most values; 240 and above give 4 to 19.
int levelOf(uint8_t byte) { return byte < 240 ? byte % 4 : 4 + (byte - 240); }

int modeOf(const QByteArray &data)
{
    static const char alphanumeric[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isAlphanumeric = [](char c) { return c != 0 && std::strchr(alphanumeric, c) != nullptr; };
    if (std::all_of(data.begin(), data.end(), isDigit))
        return qrModeNumeric;
    if (std::all_of(data.begin(), data.end(), isAlphanumeric))
        return qrModeAlphanumeric;
    return qrModeByte;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size < 2 || size - 2 > 0xffff)
        return 0;
    const int version = versionOf(input[0]);
    const int ecc = levelOf(input[1]);
    const QByteArray data(reinterpret_cast<const char *>(input + 2), int(size - 2));
    const bool inRange = version >= 1 && version <= 40 && ecc <= 3;

    // Exactly the promised size, filled with a pattern the encoder must clear or leave alone.
    const uint8_t pattern = 0xA5;
    std::vector<uint8_t> modules(inRange ? qrBufferSize(uint8_t(version)) : 1, pattern);
    QrSymbol symbol {};
    const int8_t result = qrEncodeBytes(&symbol, modules.data(), uint8_t(version), uint8_t(ecc),
        reinterpret_cast<const uint8_t *>(data.constData()), uint16_t(data.size()));

    if (!inRange) {
        if (result != -1)
            fail("a version or level outside its range was not refused");
        if (modules[0] != pattern)
            fail("a refused version or level wrote to the buffer");
        return 0;
    }

    const int mode = modeOf(data);
    if (result != 0) {
        if (result != -1)
            fail("a refusal other than -1");
        if (std::any_of(modules.begin(), modules.end(), [](uint8_t byte) { return byte != 0; }))
            fail("a refusal left dark modules in the buffer");
        if (mode != qrModeByte || size_t(data.size()) <= longestBytes)
            if (qrcodegenGrid(data, mode, version, ecc, 0).size != 0)
                fail("refused data that libqrcodegen fits in the same version and level");
        return 0;
    }

    if (symbol.version != version || symbol.size != 4 * version + 17 || symbol.ecc != ecc || symbol.mode != mode
        || symbol.mask > 7 || symbol.modules != modules.data())
        fail("the symbol's fields do not match the request");

    const QList<QByteArray> found = zbarDecode(renderSymbol(symbol, 3, 4));
    if (found.size() != 1 || found.first() != data)
        fail(found.isEmpty() ? "zbar found no symbol" : "zbar read other bytes than were encoded");

    const QString difference = firstDifference(gridOf(symbol), qrcodegenGrid(data, mode, version, ecc, symbol.mask));
    if (!difference.isEmpty()) {
        std::fprintf(stderr, "fuzz_qrencoder: against libqrcodegen: %s\n", qPrintable(difference));
        fail("the symbol differs from libqrcodegen's with the same mode and mask");
    }
    return 0;
}
