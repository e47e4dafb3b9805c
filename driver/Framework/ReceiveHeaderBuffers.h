// The header buffers of one receive queue: whether header-data split is
// enabled for the queue (the receive queue context and buffer posting follow
// it) and whether it is active (buffer posting and packet building use it).
//
// The header buffers themselves come with the receive path; what is here are
// the two flags the VSI and its queues set.
#pragma once

#include <ndis.h>

class ReceiveHeaderBuffers {
public:
    ReceiveHeaderBuffers() : m_enabled(FALSE), m_active(FALSE) {}

    void SetEnabled(BOOLEAN enabled) { m_enabled = enabled ? TRUE : FALSE; }
    void SetActive(BOOLEAN active) { m_active = active ? TRUE : FALSE; }
    BOOLEAN IsEnabled() const { return m_enabled; }
    BOOLEAN IsActive() const { return m_active; }

private:
    BOOLEAN m_enabled;
    BOOLEAN m_active;
};
