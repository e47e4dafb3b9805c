#include "device/registers/QueueContextRegisters.h"

#include <string>

namespace device::registers {

std::uint64_t ContextBits(const std::uint32_t* words, std::uint32_t count, std::uint32_t lsb, std::uint32_t width) {
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < width; ++i) {
        const std::uint32_t bit = lsb + i;
        if (bit / 32 >= count) break;
        if ((words[bit / 32] >> (bit % 32)) & 1u) value |= std::uint64_t(1) << i;
    }
    return value;
}

namespace {

// One array of `queues` registers per context word, `stride` bytes apart.
void DefineContextBlock(RegisterFile& file, const char* name, std::uint64_t base, std::uint64_t stride,
                        std::uint32_t words, std::uint32_t queues) {
    for (std::uint32_t i = 0; i < words; ++i) {
        const std::uint64_t at = base + stride * i;
        if (file.IsDefined(at)) continue;
        RegisterDef def = ReadWrite(name + std::to_string(i), at);
        def.count = queues;
        file.Define(def);
    }
}

}  // namespace

void DefineQueueContextRegisters(RegisterFile& file) {
    DefineContextBlock(file, "QRX_CONTEXT", qctx::kRxBase, qctx::kRxWordStride, qctx::kRxWords, qctx::kRxQueues);
    DefineContextBlock(file, "TX_CMPLQ_CONTEXT", qctx::kCqBase, qctx::kCqWordStride, qctx::kCqWords, qctx::kCqQueues);
}

RxQueueContext DecodeRxQueueContext(const RegisterFile& file, std::uint32_t queue) {
    RxQueueContext c;
    for (std::uint32_t i = 0; i < qctx::kRxWords; ++i) c.words[i] = file.Peek(qctx::RxWord(i, queue));
    auto bits = [&](std::uint32_t lsb, std::uint32_t width) {
        return ContextBits(c.words.data(), qctx::kRxWords, lsb, width);
    };
    c.head = std::uint32_t(bits(0, 13));
    c.cacheProfile = std::uint32_t(bits(13, 8));
    c.base = bits(32, 57);
    c.length = std::uint32_t(bits(89, 13));
    c.dataBuffer = std::uint32_t(bits(102, 7));
    c.headerBuffer = std::uint32_t(bits(109, 5));
    c.descType = std::uint32_t(bits(114, 2));
    c.descSize = std::uint32_t(bits(116, 1));
    c.bit117 = std::uint32_t(bits(117, 1));
    c.bit119 = std::uint32_t(bits(119, 1));
    c.splitMode = std::uint32_t(bits(120, 4));
    c.bits124 = std::uint32_t(bits(124, 2));
    c.bit127 = std::uint32_t(bits(127, 1));
    c.maxFrame = std::uint32_t(bits(174, 14));
    c.bit193 = std::uint32_t(bits(193, 1));
    c.bit194 = std::uint32_t(bits(194, 1));
    c.bit195 = std::uint32_t(bits(195, 1));
    c.bit196 = std::uint32_t(bits(196, 1));
    c.bits198 = std::uint32_t(bits(198, 3));
    c.bit201 = std::uint32_t(bits(201, 1));
    return c;
}

std::array<std::uint32_t, qctx::kRxWords> EncodeRxQueueContext(const RxQueueContext& c) {
    std::array<std::uint32_t, qctx::kRxWords> words{};
    auto put = [&](std::uint32_t lsb, std::uint32_t width, std::uint64_t value) {
        for (std::uint32_t i = 0; i < width; ++i)
            if ((value >> i) & 1) words[(lsb + i) / 32] |= 1u << ((lsb + i) % 32);
    };
    put(0, 13, c.head);
    put(13, 8, c.cacheProfile);
    put(32, 57, c.base);
    put(89, 13, c.length);
    put(102, 7, c.dataBuffer);
    put(109, 5, c.headerBuffer);
    put(114, 2, c.descType);
    put(116, 1, c.descSize);
    put(117, 1, c.bit117);
    put(119, 1, c.bit119);
    put(120, 4, c.splitMode);
    put(124, 2, c.bits124);
    put(127, 1, c.bit127);
    put(174, 14, c.maxFrame);
    put(193, 1, c.bit193);
    put(194, 1, c.bit194);
    put(195, 1, c.bit195);
    put(196, 1, c.bit196);
    put(198, 3, c.bits198);
    put(201, 1, c.bit201);
    return words;
}

CompletionQueueContext DecodeCompletionQueueContext(const RegisterFile& file, std::uint32_t queue) {
    CompletionQueueContext c;
    for (std::uint32_t i = 0; i < qctx::kCqWords; ++i) c.words[i] = file.Peek(qctx::CqWord(i, queue));
    auto bits = [&](std::uint32_t lsb, std::uint32_t width) {
        return ContextBits(c.words.data(), qctx::kCqWords, lsb, width);
    };
    c.base = bits(0, 57);
    c.length = std::uint32_t(bits(64, 18));
    c.bit96 = std::uint32_t(bits(96, 1));
    c.bits97 = std::uint32_t(bits(97, 22));
    c.bits128 = std::uint32_t(bits(128, 3));
    c.bits131 = std::uint32_t(bits(131, 10));
    c.functionType = std::uint32_t(bits(141, 2));
    c.bit160 = std::uint32_t(bits(160, 1));
    c.bits161 = std::uint32_t(bits(161, 8));
    for (std::uint32_t i = 192 / 32; i < qctx::kCqWords; ++i)
        if (c.words[i] != 0) c.upperZero = false;
    return c;
}

TxQueueContext DecodeTxQueueContext(const std::array<std::uint8_t, kTxQueueContextBytes>& bytes) {
    std::array<std::uint32_t, 6> words{};
    for (std::size_t i = 0; i < bytes.size(); ++i) words[i / 4] |= std::uint32_t(bytes[i]) << (8 * (i % 4));
    std::array<std::uint32_t, 6> named{};  // the bits the fields below cover
    auto bits = [&](std::uint32_t lsb, std::uint32_t width) {
        for (std::uint32_t b = lsb; b < lsb + width; ++b) named[b / 32] |= 1u << (b % 32);
        return ContextBits(words.data(), std::uint32_t(words.size()), lsb, width);
    };
    TxQueueContext c;
    c.base = bits(0, 57);
    c.port = std::uint32_t(bits(57, 3));
    c.tc = std::uint32_t(bits(60, 5));
    c.pf = std::uint32_t(bits(65, 3));
    c.vmvf = std::uint32_t(bits(68, 10));
    c.vmvfType = std::uint32_t(bits(78, 2));
    c.srcVsi = std::uint32_t(bits(80, 10));
    c.timestamps = std::uint32_t(bits(90, 1));
    c.bit91 = std::uint32_t(bits(91, 1));
    c.completionQueue = std::uint32_t(bits(101, 1));
    c.completionQueueId = std::uint32_t(bits(105, 9));
    c.length = std::uint32_t(bits(135, 13));
    c.bit152 = std::uint32_t(bits(152, 1));
    c.index = std::uint32_t(bits(153, 11));
    c.bit164 = std::uint32_t(bits(164, 1));
    for (std::size_t i = 0; i < words.size(); ++i)
        if ((words[i] & ~named[i]) != 0) c.othersZero = false;
    return c;
}

}  // namespace device::registers
