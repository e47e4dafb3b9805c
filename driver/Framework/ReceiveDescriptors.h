// The descriptor ring bookkeeping of one receive queue: where the next
// buffers are posted. Its index is what the queue's tail register gets.
#pragma once

#include <ndis.h>

class ReceiveDescriptors {
public:
    ReceiveDescriptors() : m_tail(0) {}

    void GetTailPosition(ULONG* position) const
    {
        if (position != NULL) {
            *position = m_tail;
        }
    }
    void SetTailPosition(ULONG position) { m_tail = position; }

private:
    ULONG m_tail;
};
