// A 32-bit value with a defined flag and an "all" flag.
//
// A default-constructed value holds -2 and is neither defined nor "all".
// Reading an undefined value reports a failed check and yields 0. The "all"
// flag asks an operation to apply to every member of a set (for example
// every interrupt vector) instead of the one named by the value.
//
// The three fields travel together as one 64-bit word: the value in the low
// 32 bits, the defined flag in bits 32-39, the "all" flag in bits 40-47.
#pragma once

#include <ndis.h>

#include <type_traits>

#include "Trace.h"

template <class T>
class DefinedValue {
    static_assert(sizeof(T) == 4 && std::is_integral_v<T>, "DefinedValue holds a 32-bit integer");

public:
    DefinedValue() : m_value(static_cast<T>(-2)), m_defined(FALSE), m_all(FALSE) {}
    explicit DefinedValue(T value) : m_value(value), m_defined(TRUE), m_all(FALSE) {}

    // A value that names every member of the set.
    static DefinedValue All()
    {
        DefinedValue v;
        v.m_all = TRUE;
        return v;
    }

    static DefinedValue FromWord(ULONG64 word)
    {
        DefinedValue v;
        v.m_value = static_cast<T>(static_cast<ULONG>(word & 0xFFFFFFFFull));
        v.m_defined = static_cast<BOOLEAN>((word >> 32) & 0xFF);
        v.m_all = static_cast<BOOLEAN>((word >> 40) & 0xFF);
        return v;
    }

    ULONG64 ToWord() const
    {
        return static_cast<ULONG64>(static_cast<ULONG>(m_value)) | (static_cast<ULONG64>(m_defined) << 32) |
               (static_cast<ULONG64>(m_all) << 40);
    }

    BOOLEAN Defined() const { return m_defined; }
    BOOLEAN IsAll() const { return m_all; }

    T Value() const
    {
        if (!m_defined) {
            QEL_CHECK(FALSE);
            return 0;
        }
        return m_value;
    }

    void Set(T value)
    {
        m_value = value;
        m_defined = TRUE;
    }
    void SetAll(BOOLEAN all) { m_all = all; }

    void Undefine()
    {
        m_value = static_cast<T>(-2);
        m_defined = FALSE;
        m_all = FALSE;
    }

private:
    T m_value;
    BOOLEAN m_defined;
    BOOLEAN m_all;
};
