// The holder of one registry keyword's value, embedded in the configuration
// object that reads the keyword (ReadRegKeyU8, ReadRegKeyU16, ReadRegKeyU32).
#pragma once

#include <ndis.h>

// How a keyword's value was obtained.
enum class RegKeyOutcome : ULONG {
    NotRead = 0,     // the holder was never filled
    Absent = 1,      // not found, or no configuration handle: the default is used
    OutOfRange = 2,  // found outside [minimum, maximum]: the clamped value or the default is used
    Read = 3,        // found and in range: the registry value is used
};

// `configuredValue` is what the reader produced (after bounding) and keeps the
// registry's answer; `currentValue` starts equal to it and is what the driver
// uses. A configuration object may overwrite the current value later.
template <typename T>
struct RegKeyValue {
    RegKeyOutcome outcome;
    T currentValue;
    T configuredValue;

    RegKeyValue() : outcome(RegKeyOutcome::NotRead), currentValue(0), configuredValue(0) {}
};

typedef RegKeyValue<UCHAR> RegKeyValueU8;
typedef RegKeyValue<USHORT> RegKeyValueU16;
typedef RegKeyValue<ULONG> RegKeyValueU32;

static_assert(sizeof(RegKeyValueU8) == 8, "8-bit holder: outcome, current, configured");
static_assert(sizeof(RegKeyValueU16) == 8, "16-bit holder: outcome, current, configured");
static_assert(sizeof(RegKeyValueU32) == 12, "32-bit holder: outcome, current, configured");
