// The net buffer lists one completion pass collects, to be handed to NDIS
// in one call.
#pragma once

#include <ndis.h>

#include "Trace.h"

class NblQueue {
public:
    NblQueue() : m_head(NULL), m_tail(NULL), m_count(0) {}

    NblQueue(const NblQueue&) = delete;
    NblQueue& operator=(const NblQueue&) = delete;

    void Append(PNET_BUFFER_LIST netBufferList)
    {
        if (!QEL_CHECK(netBufferList != NULL)) {
            return;
        }
        NET_BUFFER_LIST_NEXT_NBL(netBufferList) = NULL;
        if (m_tail == NULL) {
            m_head = netBufferList;
        } else {
            NET_BUFFER_LIST_NEXT_NBL(m_tail) = netBufferList;
        }
        m_tail = netBufferList;
        ++m_count;
    }
    // The chain collected so far; the queue is empty afterwards.
    PNET_BUFFER_LIST TakeAll()
    {
        PNET_BUFFER_LIST chain = m_head;
        m_head = NULL;
        m_tail = NULL;
        m_count = 0;
        return chain;
    }

    BOOLEAN IsEmpty() const { return m_head == NULL ? TRUE : FALSE; }
    ULONG GetCount() const { return m_count; }
    PNET_BUFFER_LIST PeekHead() const { return m_head; }

private:
    PNET_BUFFER_LIST m_head;
    PNET_BUFFER_LIST m_tail;
    ULONG m_count;
};
