// The record the physical function keeps of one of its VFs: the NDIS VF
// parameters given when the VF was allocated (a copy of the 1632-byte block,
// MAC addresses included), and the operations the product gives a record:
// resetting the VF in the device, waiting for its transactions, rebuilding
// it after a reset.
#pragma once

#include <ndis.h>

#include "Trace.h"

class VfData {
public:
    static constexpr ULONG kParametersSize = sizeof(NDIS_NIC_SWITCH_VF_PARAMETERS);

    VfData() : m_parameters{} {}
    virtual ~VfData() = default;

    VfData(const VfData&) = delete;
    VfData& operator=(const VfData&) = delete;

    // Copies the VF parameters (kParametersSize bytes).
    void SetData(const VOID* parameters)
    {
        if (!QEL_CHECK(parameters != NULL)) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "VF parameters not copied: none given");
            return;
        }
        RtlCopyMemory(m_parameters, parameters, kParametersSize);
    }
    const NDIS_NIC_SWITCH_VF_PARAMETERS* GetData() const
    {
        return reinterpret_cast<const NDIS_NIC_SWITCH_VF_PARAMETERS*>(m_parameters);
    }
    NDIS_NIC_SWITCH_VF_PARAMETERS* GetData() { return reinterpret_cast<NDIS_NIC_SWITCH_VF_PARAMETERS*>(m_parameters); }
    void Clear() { RtlZeroMemory(m_parameters, sizeof(m_parameters)); }

    // Resets the VF in the device; TRUE when it reported itself active
    // again in time.
    virtual BOOLEAN TriggerReset()
    {
        QEL_CHECK(FALSE);
        return FALSE;
    }
    // The VF's VSI after the device finished the VF's reset.
    virtual void RebuildAfterReset(ULONG vfIndex) { QEL_CHECK(FALSE); }
    virtual NTSTATUS WaitForPendingTransactions()
    {
        QEL_CHECK(FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    // Starts the VF's reset in the device and returns at once: for a caller
    // that holds the VF's mutex, which the reset's completion takes.
    virtual void StartReset() { QEL_CHECK(FALSE); }

protected:
    // The NDIS_NIC_SWITCH_VF_PARAMETERS, kept as bytes: the record is
    // zeroed and copied, never built.
    alignas(8) UCHAR m_parameters[kParametersSize];
};
