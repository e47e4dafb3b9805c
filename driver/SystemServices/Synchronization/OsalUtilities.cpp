/*
 * Stateless helpers that validate MAC addresses, do bit and power arithmetic, parse numbers from
 * text and check NDIS object headers. They keep nothing between calls and depend on each other
 * only where ParseHexU64 uses HexDigitValue to find both the value and the end of the digits. The
 * header check is the one whose answer depends on the running system, through OsalNdisVersion.
 */
#include "OsalUtilities.h"

#include "OsalRoutines.h"
#include "Trace.h"

BOOLEAN IsValidUnicastMac(const UCHAR mac[6])
{
    if (mac == NULL) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "MAC address rejected: missing");
        return FALSE;
    }
    // Both flags start true and survive only if all six bytes agree. Broadcast is tested before
    // multicast because FF also has the multicast bit set and would otherwise be traced as
    // multicast.
    bool broadcast = true;
    bool zero = true;
    for (int i = 0; i < 6; ++i) {
        broadcast = broadcast && mac[i] == 0xFF;
        zero = zero && mac[i] == 0;
    }
    if (broadcast) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "MAC address rejected: broadcast address");
        return FALSE;
    }
    if ((mac[0] & 0x01) != 0) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "MAC address %02X-%02X-%02X-%02X-%02X-%02X rejected: multicast address", mac[0],
                  mac[1], mac[2], mac[3], mac[4], mac[5]);
        return FALSE;
    }
    if (zero) {
        QEL_TRACE(TRACE_LEVEL_WARNING, "MAC address rejected: all-zero address");
        return FALSE;
    }
    return TRUE;
}

BOOLEAN IsPowerOfTwo(ULONG value)
{
    // Subtracting 1 flips the lowest set bit and the zeros below it, so the AND is 0 only if no
    // higher bit was set: 8 & 7 = 0, but 12 & 11 = 8.
    return value != 0 && (value & (value - 1)) == 0;
}

ULONG RoundToPowerOfTwo(ULONG* value, BOOLEAN upwards)
{
    if (value == NULL) {
        return 0;
    }
    ULONG highest = 0;
    for (int bit = 31; bit >= 0; --bit) {
        if ((*value >> bit) & 1u) {
            highest = 1u << bit;
            break;
        }
    }
    // For 5 the highest bit is 4, so the result is 4 downwards and 8 upwards. Downwards, 0 stays
    // 0.
    ULONG result = highest;
    if (*value != highest && upwards) {
        result = highest << 1;  // 0 above bit 31
    }
    if (upwards && result == 0) {
        result = 2;
    }
    *value = result;
    return result;
}

ULONG IntegerPower(USHORT base, USHORT exponent)
{
    ULONG product = 1;
    for (USHORT i = 0; i < exponent; ++i) {
        // The cast keeps the product within 32 bits, and the last product is returned untruncated:
        // 10^5 gives 100000, while 10^6 gives 34464 * 10 = 344640.
        product = static_cast<ULONG>(static_cast<USHORT>(product)) * base;
    }
    return product;
}

ULONG CountSetBits(ULONG64 value)
{
    ULONG count = 0;
    while (value != 0) {
        // Clears the lowest set bit, so the loop runs once per set bit: 0x16, 0x14, 0x10, 0.
        value &= value - 1;
        ++count;
    }
    return count;
}

ULONG64 GetNthSetBit(ULONG64 mask, ULONG n)
{
    while (mask != 0) {
        // ANDing with the two's complement isolates the lowest set bit. For mask 0x16 and n = 1,
        // bit 0x02 is skipped and 0x04 is returned.
        const ULONG64 lowest = mask & (~mask + 1);
        if (n == 0) {
            return lowest;
        }
        --n;
        mask &= mask - 1;
    }
    return 0;
}

UCHAR HexDigitValue(CHAR c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<UCHAR>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<UCHAR>(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<UCHAR>(c - 'a' + 10);
    }
    return 255;
}

BOOLEAN ParseHexU64(const CHAR* text, ULONG64* value)
{
    if (text == NULL || value == NULL) {
        return FALSE;
    }
    while (*text == ' ') {
        ++text;
    }
    ULONG64 result = 0;
    ULONG digits = 0;
    for (UCHAR digit; (digit = HexDigitValue(*text)) != 255; ++text) {
        // Sixteen digits fill the 64 bits; leading zeros count towards the limit too.
        if (++digits > 16) {
            return FALSE;
        }
        result = (result << 4) | digit;
    }
    // The loop also stops at the NUL, since it is no hex digit. Anything else here fails the
    // parse, so "0x10" is refused at the x.
    if (*text != '\0') {
        return FALSE;
    }
    *value = result;
    return TRUE;
}

ULONG ParseDecimalU32(const CHAR* text)
{
    ULONG result = 0;
    if (text == NULL) {
        return 0;
    }
    // Blanks are not skipped, so " 12" reads as 0, the same as a text without digits.
    for (; *text >= '0' && *text <= '9'; ++text) {
        result = result * 10 + static_cast<ULONG>(*text - '0');
    }
    return result;
}

NDIS_STATUS CheckNdisObjectRevision(const NDIS_OBJECT_HEADER* header, UCHAR type, UCHAR rev1, USHORT size1,
                                    UCHAR rev2, USHORT size2, UCHAR rev3, USHORT size3, UCHAR rev4, USHORT size4,
                                    UCHAR rev5, USHORT size5)
{
    // Number of leading pairs to compare. The version is judged before the header, so an
    // unsupported version is reported even when the header is NULL.
    ULONG accepted = 0;
    switch (OsalNdisVersion()) {
    case NDIS_RUNTIME_VERSION_620:
        accepted = 3;
        break;
    case NDIS_RUNTIME_VERSION_630:
        accepted = 4;
        break;
    case NDIS_RUNTIME_VERSION_650:
    case NDIS_RUNTIME_VERSION_660:
    case NDIS_RUNTIME_VERSION_680:
    case NDIS_RUNTIME_VERSION_682:
    case NDIS_RUNTIME_VERSION_683:
    case NDIS_RUNTIME_VERSION_684:
    case NDIS_RUNTIME_VERSION_685:
        accepted = 5;
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    if (header == NULL || header->Type != type) {
        return NDIS_STATUS_INVALID_DATA;
    }
    const struct {
        UCHAR revision;
        USHORT size;
    } pairs[5] = {{rev1, size1}, {rev2, size2}, {rev3, size3}, {rev4, size4}, {rev5, size5}};
    for (ULONG i = 0; i < accepted; ++i) {
        if (pairs[i].revision != 0 && header->Revision == pairs[i].revision && header->Size == pairs[i].size) {
            return NDIS_STATUS_SUCCESS;
        }
    }
    return NDIS_STATUS_INVALID_DATA;
}
