// Carves one shared-memory block into buffers: the cursor moves through the
// block and the total counts every byte handed out or skipped.
#pragma once

#include <ndis.h>

#include "Trace.h"

class MemoryCursor {
public:
    MemoryCursor() : m_cursor(0), m_total(0) {}
    explicit MemoryCursor(ULONG64 start) : m_cursor(start), m_total(0) {}

    // Moves past n bytes; returns n.
    ULONG64 Advance(ULONG64 n)
    {
        m_cursor += n;
        m_total += n;
        return n;
    }

    // Moves up to the next multiple of the power-of-two alignment; returns
    // the bytes skipped (also added to the total). An alignment that is not a
    // power of two is refused as a failed check and moves nothing.
    ULONG64 AlignUp(ULONG64 alignment)
    {
        if (!QEL_CHECK(alignment != 0 && (alignment & (alignment - 1)) == 0)) {
            return 0;
        }
        const ULONG64 aligned = (m_cursor + alignment - 1) & ~(alignment - 1);
        const ULONG64 skipped = aligned - m_cursor;
        m_cursor = aligned;
        m_total += skipped;
        return skipped;
    }

    ULONG64 Cursor() const { return m_cursor; }
    ULONG64 Total() const { return m_total; }

private:
    ULONG64 m_cursor;
    ULONG64 m_total;
};
