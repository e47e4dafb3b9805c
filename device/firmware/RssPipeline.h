// The RSS block of the packet pipeline as the package and its updates leave
// it (PackageCommands.h): which fields the device hashes for a frame.
//
// For a frame of packet type p received by VSI number v: XLT1 (section type
// 42) gives p's packet type group (PTG), XLT2 (43) v's VSI group id (VSIG),
// and the profile TCAM (44) the extraction sequence: the entry of lowest
// address whose key matches the value {flags 0 (u16), PTG, VSIG id (u16)},
// each bit a pair (key, inverse): (1, 1) any value, (0, 1) a 1, (1, 0) a 0,
// (0, 0) never. The sequence (46) is 24 words of {protocol id, offset u16,
// reserved}; the block reads them from the last to the first, and a word of
// protocol id 0xFF extracts nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "device/firmware/PackageCommands.h"
#include "device/lan/RssHash.h"

namespace device::fw {

// Whether a 10-byte profile TCAM key (5 key bytes, then 5 inverse bytes)
// matches a 5-byte value.
bool TcamKeyMatches(const std::uint8_t* key, const std::uint8_t* value);

// The words the RSS block hashes for the frame, in hash order; none when no
// profile applies (no TCAM entry matches, or a table lacks the entry).
std::optional<std::vector<lan::ExtractionWord>> RssExtractionWords(const PackageModel& package, std::uint16_t vsi,
                                                                   std::uint16_t packetType);

}  // namespace device::fw
