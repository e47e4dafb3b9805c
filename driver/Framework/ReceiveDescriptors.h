// The descriptor ring of one receive queue: its size, the refill batch, where
// the driver posts next (tail) and where it takes completed descriptors back
// (clean), and the ring's 4 KB-aligned address. The descriptors between
// clean and tail are the hardware's; one slot always stays empty, so at most
// size - 1 are posted.
#pragma once

#include <ndis.h>

class ReceiveData;

// A position in the ring: the ring's size and an index below it.
struct RingPosition {
    ULONG size;
    ULONG index;

    void Advance() { index = size != 0 ? (index + 1) % size : 0; }
};

class ReceiveDescriptors {
public:
    // The smallest ring the halving retry goes down to.
    static constexpr ULONG kMinRingSize = 128;
    static constexpr ULONG kRingAlignment = 4096;

    ReceiveDescriptors()
        : m_descriptorCount(0), m_tailWriteBatch(0), m_tail{0, 0}, m_clean{0, 0}, m_ring(NULL), m_descriptorBytes(32)
    {
    }

    // The ring in shared memory: halved after each failure while at least
    // kMinRingSize; the queue's adaptive size is set to the size obtained.
    // NDIS_STATUS_RESOURCES with a ring size of 0 when none could be had.
    NDIS_STATUS AllocateRing(ReceiveData* queue);
    // One try at the current size: descriptor bytes x size + 4096, zeroed,
    // the ring address aligned up to 4096.
    NDIS_STATUS AllocateRingMemory(ReceiveData* queue);
    // Frees the ring memory when the ring size is nonzero.
    void FreeRing(ReceiveData* queue);

    ULONG GetDescriptorCount() const { return m_descriptorCount; }
    void SetDescriptorCount(ULONG count) { m_descriptorCount = count; }
    ULONG GetTailWriteBatch() const { return m_tailWriteBatch; }
    void SetTailWriteBatch(ULONG batch) { m_tailWriteBatch = batch; }
    ULONG GetDescriptorBytes() const { return m_descriptorBytes; }

    // Descriptors the hardware owns: (tail - clean) modulo the ring size.
    ULONG GetHardwareDescriptorCount() const;

    // Both positions back to 0 on the current ring size.
    void ResetPositions();
    ULONG GetTailIndex() const { return m_tail.index; }
    ULONG GetCleanIndex() const { return m_clean.index; }
    void AdvanceTail() { m_tail.Advance(); }
    void AdvanceClean() { m_clean.Advance(); }
    void GetTailPosition(ULONG* position) const
    {
        if (position != NULL) {
            *position = m_tail.index;
        }
    }
    void SetTailPosition(ULONG position)
    {
        m_tail.size = m_descriptorCount;
        m_tail.index = position;
    }
    void SetCleanPosition(ULONG position)
    {
        m_clean.size = m_descriptorCount;
        m_clean.index = position;
    }

    // The ring's (aligned) virtual address, and the entry at an index.
    PUCHAR GetRing() const { return m_ring; }
    PUCHAR GetDescriptor(ULONG index) const
    {
        return m_ring != NULL ? m_ring + static_cast<SIZE_T>(index) * m_descriptorBytes : NULL;
    }

private:
    ULONG m_descriptorCount;
    ULONG m_tailWriteBatch;
    RingPosition m_tail;
    RingPosition m_clean;
    PUCHAR m_ring;
    ULONG m_descriptorBytes;
};
