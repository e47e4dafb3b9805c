// The product's record of one VF: its malicious-driver counts and report
// flags, its parameters (the framework part), requester id, index, the VSI
// slot of its vPort and the mailbox version it negotiated; and the VF reset
// in the device: the trigger, the wait for the VF to be active again, the
// wait for its PCI transactions and the rebuild of its VSI after the reset.
#pragma once

#include <ndis.h>

#include "VfData.h"

class AdapterContext;

class VfDataQel : public VfData {
public:
    // Device registers of a VF (vf = the record's VF index).
    static constexpr ULONG kResetTrigger = 0x90000;
    static constexpr ULONG kResetStatus = 0x74000;
    static constexpr ULONG kResetStatusMask = 0x3;
    static constexpr ULONG kVfActive = 2;
    static constexpr ULONG kResetInProgress = 0x22BC00;
    static constexpr ULONG kResetInProgressBit = 0x80000000u;
    static constexpr ULONG kConfigAddress = 0x9E580;
    static constexpr ULONG kConfigData = 0x9E500;
    // The PCI Express device status of the VF and its transactions-pending bit.
    static constexpr ULONG kDeviceStatusOffset = 0xAA;
    static constexpr ULONG kTransactionsPending = 1u << 5;
    static constexpr ULONG kRxQueueControl = 0x120000;
    static constexpr ULONG kRxQueueEnable = 1u << 0;
    static constexpr ULONG kRxQueueFastDisable = 1u << 1;
    static constexpr ULONG kRxQueueEnabled = 1u << 2;
    static constexpr ULONG kResetChecks = 200;
    static constexpr ULONG kResetCheckMs = 15;
    static constexpr ULONG kTransactionTries = 100;
    static constexpr ULONG kNoVsiSlot = 0xFFFF;

    VfDataQel()
        : m_adapterContext(NULL), m_rxMddEvents(0), m_txMddEvents(0), m_requesterId(0), m_vfIndex(0),
          m_vsiSlot(kNoVsiSlot), m_versionMajor(0), m_versionMinor(0), m_rxMddReport(0), m_txMddReport(0),
          m_ringsVsi(kNoVsiSlot), m_rxRings(0), m_txRings(0)
    {
    }
    ~VfDataQel() override = default;

    void SetAdapter(AdapterContext* adapter) { m_adapterContext = adapter; }

    BOOLEAN TriggerReset() override;
    void RebuildAfterReset(ULONG vfIndex) override;
    NTSTATUS WaitForPendingTransactions() override;
    void StartReset() override;
    // TRUE once the VF's reset status reads active and no reset is in
    // progress; FALSE after kResetChecks checks kResetCheckMs apart.
    BOOLEAN WaitForResetDone(ULONG vfIndex);

    AdapterContext* m_adapterContext;
    ULONG m_rxMddEvents;
    ULONG m_txMddEvents;
    ULONG m_requesterId;
    ULONG m_vfIndex;
    ULONG m_vsiSlot;
    ULONG m_versionMajor;
    ULONG m_versionMinor;
    UCHAR m_rxMddReport;
    UCHAR m_txMddReport;

    // The queues the VF gave its own ring through its mailbox, by position
    // in its VSI's lists (bit i: the i-th queue), for the VSI in slot
    // m_ringsVsi: the queues of another VSI (a later vPort) have none yet.
    void NoteVfRing(ULONG vsiSlot, ULONG position, BOOLEAN receive);
    BOOLEAN HasVfRing(ULONG vsiSlot, ULONG position, BOOLEAN receive) const;
    void ForgetVfRings()
    {
        m_ringsVsi = kNoVsiSlot;
        m_rxRings = 0;
        m_txRings = 0;
    }
    static constexpr ULONG kRingPositions = 16;
    ULONG m_ringsVsi;
    USHORT m_rxRings;
    USHORT m_txRings;
};

inline void VfDataQel::NoteVfRing(ULONG vsiSlot, ULONG position, BOOLEAN receive)
{
    if (position >= kRingPositions) {
        return;
    }
    if (m_ringsVsi != vsiSlot) {
        ForgetVfRings();
        m_ringsVsi = vsiSlot;
    }
    const USHORT bit = static_cast<USHORT>(1u << position);
    if (receive) {
        m_rxRings |= bit;
    } else {
        m_txRings |= bit;
    }
}

inline BOOLEAN VfDataQel::HasVfRing(ULONG vsiSlot, ULONG position, BOOLEAN receive) const
{
    if (position >= kRingPositions || m_ringsVsi != vsiSlot) {
        return FALSE;
    }
    return ((receive ? m_rxRings : m_txRings) & (1u << position)) != 0 ? TRUE : FALSE;
}
