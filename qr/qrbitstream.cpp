// Stages 1 and 2: the data mode, the data bit stream, and the terminator and padding that fill the capacity.

#include "qrencoder.h"
#include "qrinternal.h"
#include "qrtables.h"

using namespace qrinternal;

namespace {

// Appends bits to a byte buffer, first bit in the top bit of a byte.
struct BitWriter
{
    uint8_t *bytes; // zeroed beforehand, long enough for every bit appended
    int length; // bits written

    // Appends the low count bits of value (count 0 to 16), highest first.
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

// Character count widths change at versions 10 and 27: the column of kCountBits, 0 to 2.
int versionGroup(int version) { return version <= 9 ? 0 : version <= 26 ? 1 : 2; }

} // namespace

// ---- Stage 1: mode and data bit stream ----

// Mode choice: the highest of the bytes' lowest modes, stopping early at byte mode.
uint8_t qrinternal::chooseMode(const uint8_t *data, int length)
{
    uint8_t mode = qrModeNumeric;
    for (int i = 0; i < length && mode != qrModeByte; ++i)
        if (kByteTable.mode[data[i]] > mode)
            mode = kByteTable.mode[data[i]];
    return mode;
}

// Stream length, from the same widths that writeBitStream uses.
int qrinternal::streamBits(uint8_t mode, int version, int length)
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

// Bit stream: numeric digits in threes (10 bits), alphanumeric characters in pairs (11 bits), bytes as they are.
int qrinternal::writeBitStream(uint8_t *stream, uint8_t mode, int version, const uint8_t *data, int length)
{
    BitWriter out { stream, 0 };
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
    return out.length;
}

// ---- Stage 2: terminator and padding ----

// Padding: terminator, byte boundary, then alternating pad codewords up to the capacity.
void qrinternal::addPadding(uint8_t *stream, int bits, int capacityBits)
{
    const int terminator = capacityBits - bits < 4 ? capacityBits - bits : 4;
    int length = (bits + terminator + 7) & ~7;
    for (uint8_t pad = 0xEC; length < capacityBits; pad ^= 0xEC ^ 0x11) {
        stream[length >> 3] = pad;
        length += 8;
    }
}
