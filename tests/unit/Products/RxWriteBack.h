// A receive write-back of the product's descriptor as the device writes it,
// for tests and fuzz targets that put golden write-backs into a ring.
#pragma once

#include <cstdint>
#include <cstring>

#include "Products/ReceiveQel.h"

struct RxWriteBack {
    std::uint16_t packetType = 26;  // IPv4 TCP
    std::uint16_t packetLength = 60;
    std::uint16_t headerLength = 0;
    bool splitHeader = false;
    std::uint16_t status = 0x1 | 0x2 | 0x8;  // done, end of packet, checksums evaluated
    std::uint8_t addressKind = 0;            // 0 unicast, 1 multicast, 2 broadcast
    std::uint16_t vlanTag = 0;

    void Fill(unsigned char* bytes) const
    {
        std::memset(bytes, 0, ReceiveQel::kDescriptorBytes);
        bytes[0] = 4;  // profile id
        bytes[1] = static_cast<unsigned char>(addressKind << 6);
        const std::uint16_t header = static_cast<std::uint16_t>(headerLength | (splitHeader ? 0x800 : 0));
        std::memcpy(bytes + 2, &packetType, 2);
        std::memcpy(bytes + 4, &packetLength, 2);
        std::memcpy(bytes + 6, &header, 2);
        std::memcpy(bytes + 8, &status, 2);
        std::memcpy(bytes + 10, &vlanTag, 2);
    }
};
