// An intrusive singly linked FIFO. An element's first pointer-sized field is
// its link, so the queue needs no memory of its own: receive packets, net
// buffers and net buffer lists all start with their next pointer.
//
// The spin lock is used only by owners that share the queue between
// processors (the receive free list); Lock raises to DISPATCH_LEVEL, the
// at-dispatch variant serves callers already there, and Unlock must be
// called with the same variant. The low-water mark is reset to 0xFFFF and
// lowered to the new length after every removal.
#pragma once

#include <ndis.h>

#include "Trace.h"

class AdapterContext;

template <typename T>
class GenericQueue {
public:
    static constexpr ULONG kNoLowWaterMark = 0xFFFF;

    explicit GenericQueue(AdapterContext* adapter = NULL)
        : m_adapter(adapter), m_lock(0), m_savedIrql(PASSIVE_LEVEL), m_lowWaterMark(kNoLowWaterMark), m_head(NULL),
          m_tail(NULL), m_length(0)
    {
        KeInitializeSpinLock(&m_lock);
    }
    // A queue is destroyed empty: what is left in it is nobody's.
    virtual ~GenericQueue() { QEL_CHECK(IsEmpty()); }

    GenericQueue(const GenericQueue&) = delete;
    GenericQueue& operator=(const GenericQueue&) = delete;

    static T*& Link(T* element) { return *reinterpret_cast<T**>(element); }

    void PushBack(T* element)
    {
        if (!QEL_CHECK(element != NULL)) {  // "Element"
            return;
        }
        Link(element) = NULL;
        if (m_tail == NULL) {
            m_head = element;
        } else {
            Link(m_tail) = element;
        }
        m_tail = element;
        ++m_length;
    }

    // Prepends a null-terminated chain and counts its elements.
    void PushFrontChain(T* element)
    {
        if (!QEL_CHECK(element != NULL)) {  // "element"
            return;
        }
        ULONG count = 1;
        T* last = element;
        while (Link(last) != NULL) {
            last = Link(last);
            ++count;
        }
        Link(last) = m_head;
        if (m_head == NULL) {
            m_tail = last;
        }
        m_head = element;
        m_length += count;
    }

    // The head, or NULL when the queue is empty.
    T* PopFront()
    {
        T* element = m_head;
        if (element == NULL) {
            return NULL;
        }
        QEL_CHECK(m_length > 0);
        m_head = Link(element);
        if (m_head == NULL) {
            m_tail = NULL;
        }
        Link(element) = NULL;
        if (m_length > 0) {
            --m_length;
        }
        if (m_length < m_lowWaterMark) {
            m_lowWaterMark = m_length;
        }
        return element;
    }

    // Forgets the elements (they stay whoever's they are).
    void Reset()
    {
        m_head = NULL;
        m_tail = NULL;
        m_length = 0;
        m_lowWaterMark = kNoLowWaterMark;
    }

    BOOLEAN IsEmpty() const { return m_head == NULL ? TRUE : FALSE; }
    ULONG ReadLength() const { return m_length; }
    ULONG GetLowWaterMark() const { return m_lowWaterMark; }
    T* PeekFront() const { return m_head; }

    // Raises to DISPATCH_LEVEL unless the caller says it is already there.
    void Lock(BOOLEAN atDispatch = FALSE)
    {
        if (atDispatch) {
            KeAcquireSpinLockAtDpcLevel(&m_lock);
        } else {
            KIRQL irql;
            KeAcquireSpinLock(&m_lock, &irql);
            m_savedIrql = irql;
        }
    }
    void Unlock(BOOLEAN atDispatch = FALSE)
    {
        if (atDispatch) {
            KeReleaseSpinLockFromDpcLevel(&m_lock);
        } else {
            KeReleaseSpinLock(&m_lock, m_savedIrql);
        }
    }

protected:
    AdapterContext* m_adapter;

private:
    KSPIN_LOCK m_lock;
    KIRQL m_savedIrql;  // written and read under the lock
    ULONG m_lowWaterMark;
    T* m_head;
    T* m_tail;
    ULONG m_length;
};
