// The adapter's interrupt-control block, embedded in the adapter: the MSI-X
// bookkeeping (vector count, affinity tables, one vLock and one enable state
// per planned message) and the back pointer to the adapter. With a single
// vector every index resolves to lock 0.
#pragma once

#include <ndis.h>

#include "MsixAffinityMgmt.h"
#include "OsalMemory.h"
#include "RdmaVectorUsage.h"
#include "SpinLock.h"

class AdapterContext;

// Pool tags of the per-vector arrays.
constexpr ULONG kVectorLockTag = OsalMakeTag('K', 'v', 'V', 'l');
constexpr ULONG kVectorStateTag = OsalMakeTag('K', 'v', 'V', 's');
constexpr ULONG kVectorRdmaUsageTag = OsalMakeTag('K', 'v', 'V', 'r');

class InterruptCtrl {
public:
    // Leaves the block cleared.
    InterruptCtrl();

    InterruptCtrl(const InterruptCtrl&) = delete;
    InterruptCtrl& operator=(const InterruptCtrl&) = delete;

    void SetAdapter(AdapterContext* adapter) { m_adapter = adapter; }
    AdapterContext* GetAdapter() const { return m_adapter; }

    // One lock (one state and one RDMA usage record) per planned message, at
    // least one; FALSE when an array cannot be allocated.
    BOOLEAN AllocateVectorLocks(ULONG count);
    BOOLEAN AllocateVectorStates(ULONG count);
    void FreeVectorLocks();
    void FreeVectorStates();

    // The vector's lock; with a single vector (or an index beyond the array)
    // lock 0, null when there are none.
    SpinLock* GetVectorLock(ULONG vectorIndex);
    ULONG GetVectorLockCount() const { return m_vectorLockCount; }
    ULONG GetVectorStateCount() const { return m_vectorStateCount; }

    // The RDMA usage record of an MSI-X table entry; null beyond the array.
    RdmaVectorUsage* GetRdmaUsage(ULONG tableEntry)
    {
        return m_rdmaUsage != NULL && tableEntry < m_vectorStateCount ? &m_rdmaUsage[tableEntry] : NULL;
    }

    // Set by the RSS queue plan when transmit-side scaling is in use.
    void MarkTransmitSideScalingInUse() { m_transmitSideScalingInUse = TRUE; }
    BOOLEAN IsTransmitSideScalingInUse() const { return m_transmitSideScalingInUse; }

    ULONG m_numInterruptVectors;
    MsixAffinityMgmt m_msixAffinityManagement;

private:
    SpinLock* m_vectorLocks;
    ULONG m_vectorLockCount;
    PUCHAR m_vectorStates;
    RdmaVectorUsage* m_rdmaUsage;
    ULONG m_vectorStateCount;
    AdapterContext* m_adapter;
    BOOLEAN m_transmitSideScalingInUse;
};
