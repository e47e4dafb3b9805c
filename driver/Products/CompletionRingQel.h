// The product's LAN completion ring: reads the entries the device writes
// into the ring (LanCompletionEntry) and programs the ring's completion-queue
// context (CompletionRingContext) once per device life: when the first
// transmit queue is tied to it, and again after a device reset cleared it.
//
// The entry count comes from "LanCompletionQueueDescriptorCount" / 16,
// lowered to a power of two so that the indices wrap by masking (the default
// 1280 gives 64 entries). GetNextEntry reads the entry at the head: a phase
// other than the expected one means the device has not written it in this
// lap. Reading it moves the head; the expected phase flips when the head
// wraps to 0.
#pragma once

#include <ndis.h>

#include "CompletionRing.h"
#include "CompletionRingContext.h"

class CompletionRingQel : public CompletionRing {
public:
    // Entry counts are at most 28 bits.
    static constexpr ULONG kMaxEntryCount = 0x0FFFFFFF;

    explicit CompletionRingQel(AdapterContext* adapter);
    ~CompletionRingQel() override = default;

    BOOLEAN GetNextEntry(PUSHORT queueNumber, PUSHORT descriptorIndex) override;
    NTSTATUS Initialize() override;
    void ForgetContext() override { m_initialized = FALSE; }
    ULONG GetSizeInBytes() const override { return m_entryCount * kSizeBytesPerEntry; }
    void SetSizeInBytes(ULONG bytes) override;
    PVOID GetBaseAddress() const override { return m_base; }
    void SetBaseAddress(PVOID address) override { m_base = static_cast<PUCHAR>(address); }

    ULONG GetEntryCount() const { return m_entryCount; }
    ULONG GetHead() const { return m_head; }
    UCHAR GetExpectedPhase() const { return m_expectedPhase; }
    BOOLEAN IsInitialized() const { return m_initialized; }
    const CompletionRingContext& GetContext() const { return m_context; }

    // The largest power of two not above bytes / 16 (at most 28 bits); 0
    // below 16 bytes.
    static ULONG EntryCountForBytes(ULONG bytes);

private:
    PUCHAR m_base;  // the aligned ring GetNextEntry reads
    BOOLEAN m_initialized;
    ULONG m_entryCount;
    ULONG m_head;
    UCHAR m_expectedPhase;
    CompletionRingContext m_context;
};
