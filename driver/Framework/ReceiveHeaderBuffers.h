// The header buffers of one receive queue: whether header-data split is
// enabled for the queue (the receive queue context and buffer posting follow
// it) and whether it is active (buffer posting and packet building use it).
//
// The header buffers themselves come with header-data split; what is here are
// the two flags the VSI and its queues set and the counts the queue gives.
#pragma once

#include <ndis.h>

class ReceiveHeaderBuffers {
public:
    ReceiveHeaderBuffers() : m_enabled(FALSE), m_active(FALSE), m_bufferCount(0), m_vmqHeaderSize(0) {}

    void SetBufferCount(ULONG count) { m_bufferCount = count; }
    ULONG GetBufferCount() const { return m_bufferCount; }
    void SetVmqHeaderSize(ULONG size) { m_vmqHeaderSize = size; }
    ULONG GetVmqHeaderSize() const { return m_vmqHeaderSize; }
    void SetEnabled(BOOLEAN enabled) { m_enabled = enabled ? TRUE : FALSE; }
    void SetActive(BOOLEAN active) { m_active = active ? TRUE : FALSE; }
    BOOLEAN IsEnabled() const { return m_enabled; }
    BOOLEAN IsActive() const { return m_active; }

private:
    BOOLEAN m_enabled;
    BOOLEAN m_active;
    ULONG m_bufferCount;    // the ring size with header-data split, else 0
    ULONG m_vmqHeaderSize;  // the owning VSI's, in VM-queue mode
};
