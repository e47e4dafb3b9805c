// A LAN completion ring: the ring of completion entries in which the device
// reports how far the transmit queues tied to it have been sent. The
// queue-pair manager creates the adapter's rings through the product's
// factory, numbers them (the number is the device's completion-queue number
// and the ring's bit in a TransmitCompletionBitmap) and destroys them
// through the virtual destructor, which frees the ring memory. The product
// ring (CompletionRingQel) reads the entries and programs the ring's
// context.
//
// Size: the ring's size in bytes is its entry count x 16 (the keyword's
// unit); the entry count is always a power of two, so indices wrap by
// masking. AllocateRingMemory halves the size until the memory is had.
#pragma once

#include <ndis.h>

#include "SharedMemoryBlock.h"
#include "TransmitCompletionBitmap.h"

class AdapterContext;

class CompletionRing {
public:
    // The smallest size (bytes) the allocation tries.
    static constexpr ULONG kMinSizeInBytes = 128;
    // Bytes the size counts per entry.
    static constexpr ULONG kSizeBytesPerEntry = 16;
    // Alignment of the ring's start.
    static constexpr ULONG kRingAlignment = 4096;
    // Shared-memory kind of a completion ring.
    static constexpr ULONG kMemoryKind = 1;

    explicit CompletionRing(AdapterContext* adapter)
        : m_adapter(adapter), m_index(0), m_memory(), m_aligned(), m_draining(0), m_droppedEntries(0), m_held()
    {
    }
    // Frees the ring memory.
    virtual ~CompletionRing();

    CompletionRing(const CompletionRing&) = delete;
    CompletionRing& operator=(const CompletionRing&) = delete;

    // ---- operations of the product ring, in slot order
    // The next entry the device wrote: its transmit queue number and
    // descriptor index; FALSE when there is none. Consumes the entry.
    virtual BOOLEAN GetNextEntry(PUSHORT queueNumber, PUSHORT descriptorIndex) = 0;
    // Resets head and phase and writes the ring's context to the device
    // (once per device life; later calls do nothing until ForgetContext).
    virtual NTSTATUS Initialize() = 0;
    // The device was reset and lost the ring's context: the next Initialize
    // writes it again.
    virtual void ForgetContext() = 0;
    virtual ULONG GetSizeInBytes() const = 0;
    virtual void SetSizeInBytes(ULONG bytes) = 0;
    virtual PVOID GetBaseAddress() const = 0;
    virtual void SetBaseAddress(PVOID address) = 0;

    // The ring in shared memory, halving the size until it is had; below
    // 128 bytes the size is 0, event 0xE004002B is written and the failure
    // returned. A ring that has its memory keeps it.
    NTSTATUS AllocateRingMemory();
    // Frees the ring memory (nothing when there is none).
    void FreeRingMemory();
    BOOLEAN HasMemory() const { return m_memory.IsAllocated(); }
    // The DMA address of the aligned ring; 0 without memory.
    ULONG64 GetRingDmaAddress() const { return m_aligned.GetPhysicalAddress(); }

    void SetIndex(ULONG index) { m_index = index; }
    ULONG GetIndex() const { return m_index; }

    // ---- draining (the transmit completion)
    // Takes the ring for one drain: several vectors may serve queues of one
    // ring, and only one of them drains it at a time. FALSE when another
    // holds it. Never waits.
    BOOLEAN TryLock() { return InterlockedCompareExchange(&m_draining, 1, 0) == 0 ? TRUE : FALSE; }
    void Unlock() { InterlockedExchange(&m_draining, 0); }
    // An entry whose work a pass could not finish: the next pass takes it
    // before reading the ring again.
    void HoldEntry(USHORT queueNumber, USHORT descriptorIndex)
    {
        m_held.queueNumber = queueNumber;
        m_held.descriptorIndex = descriptorIndex;
        m_held.valid = TRUE;
    }
    BOOLEAN TakeHeldEntry(PUSHORT queueNumber, PUSHORT descriptorIndex)
    {
        if (!m_held.valid) {
            return FALSE;
        }
        *queueNumber = m_held.queueNumber;
        *descriptorIndex = m_held.descriptorIndex;
        m_held.valid = FALSE;
        return TRUE;
    }
    // Entries that named no queue of the ring or no outstanding packet
    // boundary of it, dropped.
    void CountDroppedEntry() { ++m_droppedEntries; }
    ULONG64 GetDroppedEntries() const { return m_droppedEntries; }

protected:
    struct HeldEntry {
        BOOLEAN valid;
        USHORT queueNumber;
        USHORT descriptorIndex;
    };

    AdapterContext* m_adapter;
    ULONG m_index;
    SharedMemoryBlock m_memory;   // as allocated
    SharedMemoryBlock m_aligned;  // its start aligned to 4096 bytes
    volatile LONG m_draining;     // 1 while a pass drains the ring
    ULONG64 m_droppedEntries;
    HeldEntry m_held;
};
