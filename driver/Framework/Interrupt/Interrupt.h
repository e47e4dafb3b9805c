// The adapter's interrupt component: the bodies of the NDIS interrupt
// handlers, interrupt registration, the message-to-processor mapping and the
// queue-to-vector steering. The product interrupt object (InterruptQel)
// programs the device's vectors.
//
// Interrupts are not part of the driver yet: nothing is registered, no
// interrupt is claimed, and every operation answers as an adapter without
// interrupts would.
#pragma once

#include <ndis.h>

class AdapterContext;
class InterruptCtrl;
class MsixAffinityMgmt;
class ReceiveData;

class Interrupt {
public:
    explicit Interrupt(AdapterContext* adapter) : m_adapter(adapter) {}
    virtual ~Interrupt() = default;

    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // ---- operations of the product interrupt object
    virtual void EnableInterrupt() {}
    virtual void DisableInterrupt() {}
    virtual NTSTATUS ConfigureVectors() { return STATUS_NOT_SUPPORTED; }
    // Raises a software interrupt on the vector, optionally under its vLock
    // and re-enabling it.
    virtual void TriggerSoftwareInterrupt(ULONG vectorIndex, BOOLEAN takeVectorLock, BOOLEAN reenable) {}
    // Interrupt preparation before registration; nothing in this product.
    virtual NTSTATUS Prepare() { return STATUS_SUCCESS; }

    // Under the vector's vLock: takes the pair's queues off the vector.
    void DetachQueuePair(InterruptCtrl* interruptCtrl, ReceiveData* receiveQueue) {}
    void EnableInterrupts() {}
    void DisableInterrupts() {}
    // The bodies of the NDIS interrupt handlers.
    BOOLEAN LineIsr(PBOOLEAN queueDefaultInterruptDpc, PULONG targetProcessors)
    {
        if (queueDefaultInterruptDpc != NULL) {
            *queueDefaultInterruptDpc = FALSE;
        }
        return FALSE;
    }
    void LineDpc(PVOID miniportDpcContext, PVOID receiveThrottleParameters, PVOID ndisReserved2) {}
    BOOLEAN MessageIsr(ULONG messageId, PBOOLEAN queueDefaultInterruptDpc, PULONG targetProcessors)
    {
        if (queueDefaultInterruptDpc != NULL) {
            *queueDefaultInterruptDpc = FALSE;
        }
        return FALSE;
    }
    void MessageDpc(ULONG messageId, PVOID miniportDpcContext, PVOID receiveThrottleParameters,
                    PVOID ndisReserved2)
    {
    }
    void EnableMessageInterrupt(AdapterContext* adapter, ULONG messageId) {}
    void DisableMessageInterrupt(AdapterContext* adapter, ULONG messageId) {}
    void MapMessagesToCpus(MsixAffinityMgmt* affinityManagement) {}
    void ReadModerationRegistry() {}
    NTSTATUS RegisterInterrupts() { return STATUS_NOT_SUPPORTED; }
    void RestoreQueueAffinities(MsixAffinityMgmt* affinityManagement) {}
    ULONG SteerQueueToPreferredCpu(InterruptCtrl* interruptCtrl, ReceiveData* receiveQueue, ULONG mode)
    {
        return 1;
    }
    void TriggerQueueVector(ULONG queuePairIndex) {}

protected:
    AdapterContext* m_adapter;
};
