#pragma once

// One table of an adapter's components: each row names a slot of the
// adapter, the class its creation puts there from a class pool and the
// release of that slot. Creation runs the rows in table order; release runs
// them in the order of their release positions, which the table's own
// static_assert (ReleasePositionsAreComplete) holds to one distinct place
// per created row, so a created component without a place in the release
// does not build. A row may instead only require a slot another stage fills.

#include <ndis.h>

class ClassPool;

template <class Adapter>
struct ComponentRow {
    static constexpr UCHAR kNotReleased = 0xFF;  // a required row

    const CHAR* failure;  // traced when the row's step fails
    ULONG slotSize;       // what the class takes of the pool; 0 for a required row
    UCHAR releasePosition;  // 0 is released first; kNotReleased for a required row
    BOOLEAN fromNdis630;    // the row applies from NDIS 6.30 only
    const void* (*get)(const Adapter&);
    NTSTATUS (*create)(Adapter&, ::ClassPool*);  // null for a required row
    void (*release)(Adapter&, ::ClassPool*);      // null for a required row
};

// Every created row (one that takes pool space) has a distinct release
// position below the number of created rows; required rows have none. (The
// row macros write a created row's release with its creation; the check reads
// only the rows' data, since the address of a routine is not a constant in
// every build.)
template <class Adapter, SIZE_T N>
constexpr bool ReleasePositionsAreComplete(const ComponentRow<Adapter> (&rows)[N])
{
    SIZE_T created = 0;
    for (const ComponentRow<Adapter>& row : rows) {
        const bool isCreated = row.slotSize != 0;
        if (isCreated != (row.releasePosition != ComponentRow<Adapter>::kNotReleased)) {
            return false;
        }
        created += isCreated ? 1 : 0;
    }
    for (SIZE_T position = 0; position < created; ++position) {
        SIZE_T holders = 0;
        for (const ComponentRow<Adapter>& row : rows) {
            holders += row.releasePosition == position ? 1 : 0;
        }
        if (holders != 1) {
            return false;
        }
    }
    return true;
}

// A watch on the rows, for tests: when one is set it hears of each
// component a row creates and of each one a row's release takes out of its
// slot, by the row's failure text (one text per row).
struct ComponentRowWatch {
    void (*created)(PVOID context, const CHAR* row);
    void (*released)(PVOID context, const CHAR* row);
    PVOID context;
};
inline ComponentRowWatch* volatile g_componentRowWatch = NULL;

// Creates the rows in table order from `pool`: a row whose slot is filled
// already, or a row of NDIS 6.30 on below it, is passed over; a required row
// whose slot is empty fails. The first failure ends the creation with its
// status and names its row in *failedRow.
template <class Adapter, SIZE_T N>
NTSTATUS CreateComponentRows(const ComponentRow<Adapter> (&rows)[N], Adapter& adapter, ::ClassPool* pool,
                             BOOLEAN ndis630, const CHAR** failedRow)
{
    for (const ComponentRow<Adapter>& row : rows) {
        if ((!ndis630 && row.fromNdis630) || row.get(adapter) != NULL) {
            continue;
        }
        const NTSTATUS status = row.create != NULL ? row.create(adapter, pool) : STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(status)) {
            *failedRow = row.failure;
            return status;
        }
        ComponentRowWatch* watch = g_componentRowWatch;
        if (watch != NULL) {
            watch->created(watch->context, row.failure);
        }
    }
    return STATUS_SUCCESS;
}

// Runs the releases of the created rows by release position.
template <class Adapter, SIZE_T N>
void ReleaseComponents(const ComponentRow<Adapter> (&rows)[N], Adapter& adapter, ::ClassPool* pool)
{
    for (SIZE_T position = 0; position < N; ++position) {
        for (const ComponentRow<Adapter>& row : rows) {
            if (row.releasePosition != position) {
                continue;
            }
            const BOOLEAN held = row.get(adapter) != NULL ? TRUE : FALSE;
            row.release(adapter, pool);
            ComponentRowWatch* watch = g_componentRowWatch;
            if (watch != NULL && held && row.get(adapter) == NULL) {
                watch->released(watch->context, row.failure);
            }
        }
    }
}
