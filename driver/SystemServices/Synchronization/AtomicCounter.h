// A counter word changed only by interlocked increment and decrement.
#pragma once

#include <ndis.h>

class AtomicCounter {
public:
    AtomicCounter() : m_word(0) {}
    virtual ~AtomicCounter() = default;

    AtomicCounter(const AtomicCounter&) = delete;
    AtomicCounter& operator=(const AtomicCounter&) = delete;

    // TRUE when the counter was 0 before the increment.
    BOOLEAN Increment() { return InterlockedIncrement(&m_word) == 1; }

    // TRUE when the decrement brought the counter to 0.
    BOOLEAN Decrement() { return InterlockedDecrement(&m_word) == 0; }

    // Replaces the count (a run that collapses every request so far).
    void Set(LONG value) { InterlockedExchange(&m_word, value); }

    LONG Value() const { return InterlockedCompareExchange(const_cast<LONG volatile*>(&m_word), 0, 0); }

private:
    LONG volatile m_word;
};
