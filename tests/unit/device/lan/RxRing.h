// A receive ring a test posts the way the driver does: the ring and one
// buffer per descriptor in mapped memory, the queue's context written, the
// descriptors posted, the profile and tail written and the queue enabled
// through the function's registers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device/lan/ReceiveEngine.h"
#include "device/pci/PciFunction.h"
#include "device/registers/QueueContextRegisters.h"
#include "device/registers/RxQueueRegisters.h"
#include "sim/Memory.h"
#include "sim/Sim.h"

namespace device::test {

// Memory the device may reach: page aligned, mapped for DMA.
struct DmaBlock {
    DmaBlock(sim::Machine& machine, std::size_t size) : map(machine.State<sim::DmaMap>())
    {
        const std::size_t rounded = (size + 4095) / 4096 * 4096;
        va = static_cast<std::uint8_t*>(std::aligned_alloc(4096, rounded));
        std::memset(va, 0, rounded);
        pa = map.Map(va, size, "test");
    }
    ~DmaBlock()
    {
        map.Unmap(pa);
        std::free(va);
    }
    DmaBlock(const DmaBlock&) = delete;
    DmaBlock& operator=(const DmaBlock&) = delete;
    sim::DmaMap& map;
    std::uint8_t* va = nullptr;
    std::uint64_t pa = 0;
};

class RxRing {
public:
    // Queue `queue` of `function`: `length` descriptors of `bufferSize`
    // bytes, the maximum frame five buffers unless given.
    RxRing(sim::Machine& machine, PciFunction& function, std::uint32_t queue, std::uint32_t length,
           std::uint32_t bufferSize, std::uint32_t maxFrame = 0, std::uint32_t head = 0)
        : m_function(function),
          m_queue(queue),
          m_length(length),
          m_bufferSize(bufferSize),
          ring(machine, 32u * length),
          buffers(machine, std::size_t(bufferSize) * length)
    {
        registers::RxQueueContext c;
        c.head = head;
        c.base = ring.pa >> 7;
        c.length = length;
        c.dataBuffer = bufferSize >> 7;
        c.descSize = c.bit117 = c.bit119 = 1;
        c.maxFrame = maxFrame != 0 ? maxFrame : 5 * bufferSize;
        const auto words = registers::EncodeRxQueueContext(c);
        for (std::uint32_t i = 0; i < registers::qctx::kRxWords; ++i)
            function.Registers().Poke(registers::qctx::RxWord(i, queue), words[i]);
        for (std::uint32_t i = 0; i < length; ++i) Post(i);
    }

    // The profile and tail written, the queue enabled once the enable delay passed.
    void Enable(sim::Simulation& sim, registers::RxQueueRegisters& queues, std::uint32_t tail,
                std::uint32_t profile = 0x302)
    {
        m_function.Registers().Write32(registers::rxq::kProfile + 4 * m_queue, profile);
        SetTail(tail);
        m_function.Registers().Write32(registers::rxq::kControl + 4 * m_queue, registers::rxq::kEnableRequest);
        sim.RunFor(queues.EnableDelay());
    }
    // Header-data split in the context (before Enable): header buffers of
    // `headerBytes` (64-byte units), the descriptor type and split mode, and
    // every descriptor posted again with its header buffer's address.
    void EnableSplit(sim::Machine& machine, std::uint32_t headerBytes, std::uint32_t descType, std::uint32_t splitMode)
    {
        m_headerBytes = headerBytes;
        headers = std::make_unique<DmaBlock>(machine, std::size_t(headerBytes) * m_length + 2);
        registers::RxQueueContext c = registers::DecodeRxQueueContext(m_function.Registers(), m_queue);
        c.headerBuffer = headerBytes >> 6;
        c.descType = descType;
        c.splitMode = splitMode;
        const auto words = registers::EncodeRxQueueContext(c);
        for (std::uint32_t i = 0; i < registers::qctx::kRxWords; ++i)
            m_function.Registers().Poke(registers::qctx::RxWord(i, m_queue), words[i]);
        for (std::uint32_t i = 0; i < m_length; ++i) Post(i);
    }
    // The read form of descriptor i: its buffer's address and, with split,
    // its header buffer's (2 bytes off alignment, as the driver's pad puts it).
    void Post(std::uint32_t i)
    {
        std::uint8_t* d = ring.va + 32 * i;
        std::memset(d, 0, 32);
        const std::uint64_t pa = buffers.pa + std::uint64_t(m_bufferSize) * i;
        std::memcpy(d, &pa, 8);
        if (headers != nullptr) {
            const std::uint64_t hpa = headers->pa + 2 + std::uint64_t(m_headerBytes) * i;
            std::memcpy(d + 8, &hpa, 8);
        }
    }
    std::vector<std::uint8_t> Header(std::uint32_t i, std::size_t bytes) const
    {
        const std::uint8_t* h = headers->va + 2 + std::size_t(m_headerBytes) * i;
        return {h, h + bytes};
    }
    void SetTail(std::uint32_t tail) { m_function.Registers().Write32(registers::rxq::kTail + 4 * m_queue, tail); }
    lan::RxWriteBack WriteBack(std::uint32_t i) const { return lan::RxWriteBack::Decode(ring.va + 32 * i); }
    std::uint8_t* Descriptor(std::uint32_t i) { return ring.va + 32 * i; }
    std::vector<std::uint8_t> Buffer(std::uint32_t i, std::size_t bytes) const
    {
        const std::uint8_t* b = buffers.va + std::size_t(m_bufferSize) * i;
        return {b, b + bytes};
    }

private:
    PciFunction& m_function;
    std::uint32_t m_queue;
    std::uint32_t m_length;
    std::uint32_t m_bufferSize;
    DmaBlock ring;
    DmaBlock buffers;
    std::unique_ptr<DmaBlock> headers;
    std::uint32_t m_headerBytes = 0;
};

}  // namespace device::test
