// The queue-context registers of a function: the receive queue contexts (8
// words per queue, 2048 queues; word i of queue q at 0x280000 + 0x2000 i +
// 4 q) and the transmit completion-queue contexts (22 words per completion
// queue, 512 queues; word i of queue q at 0xF0800 + 0x800 i + 4 q), and
// their decoding back into the fields the hardware reads from them. These
// are the hardware's own definitions; the driver keeps its own.
#pragma once

#include <array>
#include <cstdint>

#include "device/registers/RegisterFile.h"

namespace device::registers {

namespace qctx {
constexpr std::uint64_t kRxBase = 0x00280000;
constexpr std::uint64_t kRxWordStride = 0x2000;
constexpr std::uint32_t kRxWords = 8;
constexpr std::uint32_t kRxQueues = 2048;
constexpr std::uint64_t kCqBase = 0x000F0800;
constexpr std::uint64_t kCqWordStride = 0x800;
constexpr std::uint32_t kCqWords = 22;
constexpr std::uint32_t kCqQueues = 512;

constexpr std::uint64_t RxWord(std::uint32_t word, std::uint32_t queue) {
    return kRxBase + kRxWordStride * word + 4ull * queue;
}
constexpr std::uint64_t CqWord(std::uint32_t word, std::uint32_t queue) {
    return kCqBase + kCqWordStride * word + 4ull * queue;
}
}  // namespace qctx

// A receive queue context as the hardware reads it (bit positions in the
// 256-bit context).
struct RxQueueContext {
    std::uint32_t head = 0;          // bits 0-12
    std::uint32_t cacheProfile = 0;  // bits 13-20
    std::uint64_t base = 0;          // bits 32-88, in 128-byte units
    std::uint32_t length = 0;        // bits 89-101, descriptors
    std::uint32_t dataBuffer = 0;    // bits 102-108, 128-byte units
    std::uint32_t headerBuffer = 0;  // bits 109-113
    std::uint32_t descType = 0;      // bits 114-115
    std::uint32_t descSize = 0;      // bit 116: 32-byte descriptors
    std::uint32_t bit117 = 0;
    std::uint32_t bit119 = 0;
    std::uint32_t splitMode = 0;     // bits 120-123
    std::uint32_t bits124 = 0;       // bits 124-125
    std::uint32_t bit127 = 0;
    std::uint32_t maxFrame = 0;      // bits 174-187
    std::uint32_t bit193 = 0;
    std::uint32_t bit194 = 0;
    std::uint32_t bit195 = 0;
    std::uint32_t bit196 = 0;
    std::uint32_t bits198 = 0;       // bits 198-200
    std::uint32_t bit201 = 0;
    std::array<std::uint32_t, qctx::kRxWords> words{};  // as stored
};

// A transmit queue context as the firmware keeps it from the add command
// (bit positions in the 176-bit context).
struct TxQueueContext {
    std::uint64_t base = 0;         // bits 0-56, in 128-byte units
    std::uint32_t port = 0;         // bits 57-59, logical port
    std::uint32_t tc = 0;           // bits 60-64
    std::uint32_t pf = 0;           // bits 65-67
    std::uint32_t vmvf = 0;         // bits 68-77
    std::uint32_t vmvfType = 0;     // bits 78-79: 0 VF, 1 vPort, 2 PF
    std::uint32_t srcVsi = 0;       // bits 80-89
    std::uint32_t timestamps = 0;   // bit 90
    std::uint32_t bit91 = 0;
    std::uint32_t completionQueue = 0;    // bit 101
    std::uint32_t completionQueueId = 0;  // bits 105-113
    std::uint32_t length = 0;       // bits 135-147, descriptors
    std::uint32_t bit152 = 0;
    std::uint32_t index = 0;        // bits 153-163
    std::uint32_t bit164 = 0;
    bool othersZero = true;         // every bit not named above is clear
};
constexpr std::size_t kTxQueueContextBytes = 22;

// A transmit completion-queue context (bit positions in the 704-bit context).
struct CompletionQueueContext {
    std::uint64_t base = 0;          // bits 0-56
    std::uint32_t length = 0;        // bits 64-81
    std::uint32_t bit96 = 0;
    std::uint32_t bits97 = 0;        // bits 97-118
    std::uint32_t bits128 = 0;       // bits 128-130
    std::uint32_t bits131 = 0;       // bits 131-140
    std::uint32_t functionType = 0;  // bits 141-142
    std::uint32_t bit160 = 0;
    std::uint32_t bits161 = 0;       // bits 161-168
    bool upperZero = true;           // bits 192-703 all clear
    std::array<std::uint32_t, qctx::kCqWords> words{};  // as stored
};

// Defines both register blocks on a function's register file (nothing when
// they are defined already). They read back what was written and return to
// 0 with the function's reset.
void DefineQueueContextRegisters(RegisterFile& file);

RxQueueContext DecodeRxQueueContext(const RegisterFile& file, std::uint32_t queue);
// The words of a receive queue context with the named fields of `c` (its
// `words` are not read), as a test writes a context the driver's way.
std::array<std::uint32_t, qctx::kRxWords> EncodeRxQueueContext(const RxQueueContext& c);
CompletionQueueContext DecodeCompletionQueueContext(const RegisterFile& file, std::uint32_t queue);
TxQueueContext DecodeTxQueueContext(const std::array<std::uint8_t, kTxQueueContextBytes>& bytes);

// The bits [lsb, lsb + width) of a little-endian context held as words
// (width at most 64).
std::uint64_t ContextBits(const std::uint32_t* words, std::uint32_t count, std::uint32_t lsb, std::uint32_t width);

}  // namespace device::registers
