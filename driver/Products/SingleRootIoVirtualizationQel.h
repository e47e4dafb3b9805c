// The product's SR-IOV object: VF records, VF vectors and the VF BAR layout.
// Of it only the constant answers of the VF BAR layout are part of the
// driver yet; the framework's defaults stand for the rest, and those the
// product must replace report a failed check.
#pragma once

#include <ndis.h>

#include "HardwareLayer/qel_ctrlq.h"
#include "InterruptToVfMap.h"
#include "SingleRootIoVirtualization.h"
#include "Trace.h"

class SingleRootIoVirtualizationQel : public SingleRootIoVirtualization {
public:
    // The configuration-space offset of the first VF BAR register of the
    // SR-IOV capability, and the VF BAR that holds the MSI-X table.
    static constexpr ULONG kVfBarConfigOffset = 0x184;
    static constexpr ULONG kVfMsixBarIndex = 3;
    // The PF keeps vectors 0 to 63 and lends the rest to its VFs.
    static constexpr ULONG kFirstVfVector = 64;

    explicit SingleRootIoVirtualizationQel(AdapterContext* adapter) : SingleRootIoVirtualization(adapter) {}
    ~SingleRootIoVirtualizationQel() override = default;

    ULONG GetVfBarConfigOffset() override { return kVfBarConfigOffset; }
    ULONG GetVfMsixBarIndex() override { return kVfMsixBarIndex; }

    // The first vector the PF lends to VFs.
    virtual ULONG GetFirstVfVector() { return kFirstVfVector; }
    // The table of the vectors lent to VFs.
    virtual InterruptToVfMap* GetVfVectorMap() { return &m_vfVectorMap; }
    // Stand-in: the VF vectors' moderation is not programmed yet.
    NTSTATUS ConfigureVfVectors(ULONG vfIndex) override
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF %u: vector moderation not programmed (not in the driver yet)", vfIndex);
        return STATUS_NOT_SUPPORTED;
    }

    // A message from a VF's driver, as the admin-queue work item received it
    // (VF number in the return-value field, message opcode in cookie high).
    // Stand-in: the VF mailbox protocol is not built yet, so the message is
    // traced and dropped without an answer.
    void HandleVfMessage(const qel_ctrlq_event* event)
    {
        QEL_TRACE(TRACE_LEVEL_WARNING, "VF mailbox protocol not built: message %u of VF %u (%u bytes) dropped",
                  static_cast<unsigned>(event->desc.cookie_high), event->desc.retval, event->msg_len);
    }

private:
    InterruptToVfMap m_vfVectorMap;
};
