// A flag word changed only by interlocked exchange (full barriers).
#pragma once

#include <ndis.h>

class AtomicFlag {
public:
    AtomicFlag() : m_word(0) {}
    virtual ~AtomicFlag() = default;

    AtomicFlag(const AtomicFlag&) = delete;
    AtomicFlag& operator=(const AtomicFlag&) = delete;

    // TRUE when the word is non-zero.
    BOOLEAN Check() const { return InterlockedCompareExchange(const_cast<LONG volatile*>(&m_word), 0, 0) != 0; }

    // Sets the flag; TRUE when it was already set.
    BOOLEAN TestAndSet() { return InterlockedExchange(&m_word, 1) != 0; }

    // Clears the flag; TRUE when it was set.
    BOOLEAN TestAndClear() { return InterlockedExchange(&m_word, 0) != 0; }

    // Clears the flag and returns the previous word.
    LONG Clear() { return InterlockedExchange(&m_word, 0); }

protected:
    LONG volatile m_word;
};
