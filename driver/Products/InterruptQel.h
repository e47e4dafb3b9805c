// The product's interrupt object: the operations of the interrupt component
// that touch the device. The dynamic-control register of every vector
// (enable, mask, software trigger, interval), the cause-control registers
// that bind queues and event queues to vectors, the other-cause registers
// and the static ITR registers.
#pragma once

#include <ndis.h>

#include "Interrupt/Interrupt.h"

// Register offsets in the function's register space.
constexpr ULONG kQelDynamicControl = 0x160000;     // + 4 x vector
constexpr ULONG kQelItr0 = 0x154000;               // + 4 x vector
constexpr ULONG kQelTxQueueCause = 0x140000;       // + 4 x queue
constexpr ULONG kQelRxQueueCause = 0x150000;       // + 4 x queue
constexpr ULONG kQelCeqCause = 0x15C000;           // + 4 x CEQ
constexpr ULONG kQelVfAeqCause = 0x16B800;         // + 4 x VF (below 256)
constexpr ULONG kQelOtherCause = 0x16CA00;
constexpr ULONG kQelOtherCauseEnable = 0x16C900;
constexpr ULONG kQelOtherCauseControl = 0x16CA80;
constexpr ULONG kQelAdminQueueCause = 0x16B280;
constexpr ULONG kQelMailboxQueueCause = 0x16C800;

// Dynamic-control bits.
constexpr ULONG kQelDynEnable = 0x3;             // enable and clear pending
constexpr ULONG kQelDynKeepEnable = 0x80000000;  // the write leaves the enable bit as it is
constexpr ULONG kQelDynSoftwareTrigger = 0x07000004;
constexpr ULONG kQelDynNoInterval = 0x18;        // ITR index 3: no interval changes
constexpr ULONG kQelDynMask = 0x1A;              // clear pending, ITR index 3, enable clear
constexpr ULONG kQelNoItrIndex = 3;

// Cause-control bits.
constexpr ULONG kQelCauseVectorMask = 0x7FF;
constexpr ULONG kQelCauseItrShift = 11;
constexpr ULONG kQelCauseEnable = 0x40000000;

// Other-cause enable mask bits.
constexpr ULONG kQelOtherCauseDefaultMask = 0xA0190000;  // bits 16, 19, 20, 29, 31
constexpr ULONG kQelOtherCauseRdmaMask = 0x14000000;     // bits 26 and 28
constexpr ULONG kQelOtherCauseControlQueue = 0x2;        // bit 1

// Other-cause bits the interrupt acts on.
constexpr ULONG kQelCauseControlQueue = 1u << 1;      // an admin or mailbox receive event
constexpr ULONG kQelCauseEcc = 1u << 11;              // traced only
constexpr ULONG kQelCauseMaliciousDriver = 1u << 19;  // malicious-driver detection
constexpr ULONG kQelCauseDeviceReset = 1u << 20;      // the device was reset
constexpr ULONG kQelCauseVfReset = 1u << 29;          // a VF was reset

constexpr ULONG kQelMaxVfs = 256;

class InterruptQel : public Interrupt {
public:
    explicit InterruptQel(AdapterContext* adapter) : Interrupt(adapter) {}
    ~InterruptQel() override = default;

    BOOLEAN DisableVector(ULONG vector) override;
    void EnableVector(ULONG vector) override;
    void TriggerSoftwareInterrupt(ULONG vector, BOOLEAN takeVectorLock, BOOLEAN enable) override;
    NTSTATUS ProgramVectorMap(ULONG vector) override;
    ULONG GetDefaultModeration(ULONG level) override;
    NTSTATUS ConfigureVectors() override;
    NTSTATUS MapVectorQueues(ULONG vector) override;
    void UnmapQueueFromVector(ULONG queueIndex, ULONG queueType) override;
    void MapQueueToVector(DefinedValue<ULONG> vector, ULONG queueIndex, ULONG queueType) override;
    void EnableInterrupt() override;
    void DisableInterrupt() override;
    void EnableVectors(DefinedValue<ULONG> vector, BOOLEAN softwareTrigger) override;
    void DisableVectors(DefinedValue<ULONG> vector) override;
    NTSTATUS ProcessOtherCauseInterrupt(ULONG tableEntry) override;
    void ProgramStaticItr() override;
    ULONG ReadOtherCauses() override;
    void ApplyItr(ULONG vector, ULONG itr) override {}
    void HandleOtherCauses() override;

    // Dynamic control 0x1A; the vector's enable state 0.
    void MaskVector(ULONG vector);
    // One dynamic-control write (see InterruptQel.cpp for the bits).
    void WriteVectorControl(ULONG vector, ULONG interval, ULONG itrIndex, BOOLEAN withInterval,
                            BOOLEAN softwareTrigger, BOOLEAN enable);
    void ConfigureOtherCauseVector(ULONG vectors);
    void ConfigureSingleVector();
    void MapRdmaCeqToVector(ULONG vector);
    void MapCeqToVector(ULONG ceq, ULONG vector, ULONG itrIndex);
    void MapVfAeqToVector(ULONG vf, ULONG vector, ULONG itrIndex);
    void UnmapCeqFromVector(ULONG ceq);
    void UnmapVfAeqFromVector(ULONG vf);
    static ULONG GetQueueCauseBits(ULONG causes) { return (causes >> 1) & 1; }

private:
    ULONG CauseRegister(ULONG queueType, ULONG queueIndex, BOOLEAN* known) const;
};
