// Small numeric and text functions used across the driver.
#pragma once

#include <ndis.h>

// FALSE for the broadcast, any multicast and the all-zero address.
BOOLEAN IsValidUnicastMac(const UCHAR mac[6]);

// Non-zero with exactly one bit set.
BOOLEAN IsPowerOfTwo(ULONG value);

// Rounds *value to a power of two, down or up; a power of two is left as it
// is. Upwards, a result of 0 (input 0, or beyond bit 31) becomes 2. Returns
// the chosen power.
ULONG RoundToPowerOfTwo(ULONG* value, BOOLEAN upwards);

// base ^ exponent, the running product truncated to 16 bits before each
// multiplication.
ULONG IntegerPower(USHORT base, USHORT exponent);

ULONG CountSetBits(ULONG64 value);

// The mask of the n-th set bit counting from bit 0 (n = 0 is the lowest);
// 0 when fewer than n + 1 bits are set.
ULONG64 GetNthSetBit(ULONG64 mask, ULONG n);

// '0'-'9', 'A'-'F', 'a'-'f' to 0-15; 255 for any other character.
UCHAR HexDigitValue(CHAR c);

// Skips leading blanks and reads up to 16 hexadecimal digits up to the
// terminating NUL; an empty digit string reads as 0. FALSE (and *value left
// alone) for more than 16 digits or any other character after the digits.
BOOLEAN ParseHexU64(const CHAR* text, ULONG64* value);

// The value of the leading decimal digits (stops at the first non-digit;
// wraps modulo 2^32).
ULONG ParseDecimalU32(const CHAR* text);

inline BOOLEAN InvertBoolean(BOOLEAN b)
{
    return static_cast<BOOLEAN>(b ^ 1);
}

// Orders receive buffer blocks by their count.
template <class Block>
LONG CompareBlockCounts(const Block& a, const Block& b)
{
    return static_cast<LONG>(a.count - b.count);
}

// Checks an NDIS object header against the (revision, size) pairs that the
// NDIS version the driver registered with accepts: pairs 1-3 under 6.20,
// 1-4 under 6.30, all five from 6.50. NDIS_STATUS_SUCCESS when the type
// matches and (Revision, Size) equals an accepted pair; a pair with revision
// 0 is unused and matches nothing. NDIS_STATUS_INVALID_DATA otherwise;
// STATUS_NOT_SUPPORTED under any other NDIS version.
NDIS_STATUS CheckNdisObjectRevision(const NDIS_OBJECT_HEADER* header, UCHAR type, UCHAR rev1, USHORT size1,
                                    UCHAR rev2, USHORT size2, UCHAR rev3, USHORT size3, UCHAR rev4, USHORT size4,
                                    UCHAR rev5, USHORT size5);
