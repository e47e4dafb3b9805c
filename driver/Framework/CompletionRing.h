// A LAN completion ring: the ring of completion entries a transmit queue can
// report its completions through. The queue-pair manager numbers the rings
// it creates and destroys them through the virtual destructor; the product
// ring (CompletionRingQel) programs its context.
//
// The ring memory is not allocated by the driver yet.
#pragma once

#include <ndis.h>

class AdapterContext;

class CompletionRing {
public:
    explicit CompletionRing(AdapterContext* adapter) : m_adapter(adapter), m_index(0) {}
    virtual ~CompletionRing() = default;

    CompletionRing(const CompletionRing&) = delete;
    CompletionRing& operator=(const CompletionRing&) = delete;

    // ---- operations of the product ring
    // Resets head and phase and writes the ring's context.
    virtual NTSTATUS Initialize() { return STATUS_NOT_SUPPORTED; }

    // The ring in shared memory; 0 or a failure.
    NTSTATUS AllocateRingMemory() { return STATUS_NOT_SUPPORTED; }
    void SetIndex(ULONG index) { m_index = index; }
    ULONG GetIndex() const { return m_index; }

protected:
    AdapterContext* m_adapter;
    ULONG m_index;
};
