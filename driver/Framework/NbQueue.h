// A FIFO of net buffers linked through their MiniportReserved[0] (their own
// Next links stay the list's). With its use-lock set (the pending queue of a
// transmit queue) every operation takes its spin lock; callers are at
// DISPATCH_LEVEL.
#pragma once

#include <ndis.h>

#include "Trace.h"

class NbQueue {
public:
    static constexpr ULONG kNoLowWaterMark = 0xFFFF;
    // The net buffer's reserved slot that links it.
    static constexpr ULONG kLinkSlot = 0;

    NbQueue() : m_lock(0), m_lowWaterMark(kNoLowWaterMark), m_head(NULL), m_tail(NULL), m_length(0), m_useLock(0)
    {
        KeInitializeSpinLock(&m_lock);
    }

    NbQueue(const NbQueue&) = delete;
    NbQueue& operator=(const NbQueue&) = delete;

    // Empties the queue (what it held is forgotten) and says whether its
    // operations take the lock.
    void Initialize(BOOLEAN useLock)
    {
        m_head = NULL;
        m_tail = NULL;
        m_length = 0;
        m_lowWaterMark = kNoLowWaterMark;
        m_useLock = useLock ? 1 : 0;
    }

    void Enqueue(PNET_BUFFER netBuffer);
    // Puts a net buffer back in front (one that could not be sent).
    void EnqueueHead(PNET_BUFFER netBuffer);
    // The head, or NULL when the queue is empty.
    PNET_BUFFER Dequeue();

    BOOLEAN IsEmpty() const { return m_head == NULL ? TRUE : FALSE; }
    ULONG GetLength() const { return m_length; }
    ULONG GetLowWaterMark() const { return m_lowWaterMark; }

    static PNET_BUFFER& Link(PNET_BUFFER netBuffer)
    {
        return *reinterpret_cast<PNET_BUFFER*>(&NET_BUFFER_MINIPORT_RESERVED(netBuffer)[kLinkSlot]);
    }

private:
    void Lock()
    {
        if (m_useLock != 0) {
            KeAcquireSpinLockAtDpcLevel(&m_lock);
        }
    }
    void Unlock()
    {
        if (m_useLock != 0) {
            KeReleaseSpinLockFromDpcLevel(&m_lock);
        }
    }

    KSPIN_LOCK m_lock;
    ULONG m_lowWaterMark;
    PNET_BUFFER m_head;
    PNET_BUFFER m_tail;
    ULONG m_length;
    UCHAR m_useLock;
};

inline void NbQueue::Enqueue(PNET_BUFFER netBuffer)
{
    if (!QEL_CHECK(netBuffer != NULL)) {
        return;
    }
    Lock();
    Link(netBuffer) = NULL;
    if (m_tail == NULL) {
        m_head = netBuffer;
    } else {
        Link(m_tail) = netBuffer;
    }
    m_tail = netBuffer;
    ++m_length;
    Unlock();
}

inline void NbQueue::EnqueueHead(PNET_BUFFER netBuffer)
{
    if (!QEL_CHECK(netBuffer != NULL)) {
        return;
    }
    Lock();
    Link(netBuffer) = m_head;
    m_head = netBuffer;
    if (m_tail == NULL) {
        m_tail = netBuffer;
    }
    ++m_length;
    Unlock();
}

inline PNET_BUFFER NbQueue::Dequeue()
{
    Lock();
    PNET_BUFFER netBuffer = m_head;
    if (netBuffer != NULL) {
        QEL_CHECK(m_length > 0);
        m_head = Link(netBuffer);
        if (m_head == NULL) {
            m_tail = NULL;
        }
        Link(netBuffer) = NULL;
        if (m_length > 0) {
            --m_length;
        }
        if (m_length < m_lowWaterMark) {
            m_lowWaterMark = m_length;
        }
    }
    Unlock();
    return netBuffer;
}
