// The product's queue pairs of a VSI: each queue started and stopped in the
// device through its registers (receive queue control, interrupt cause
// controls, tail, descriptor profile), the receive queue context and the
// transmit-queue commands of the hardware layer, and header-data split
// switched on a stopped receive queue.
//
// Registers of device queue q: receive queue control 0x120000 + 4q (bit 0
// enable request, bit 2 enabled), receive and transmit interrupt cause
// controls 0x150000 + 4q and 0x140000 + 4q (bit 30 cause enabled), receive
// tail 0x290000 + 4q, receive descriptor profile 0x480000 + 4q.
#pragma once

#include <ndis.h>

#include "VirtualStationInterfaceQueues.h"

struct qel_rxq_ctx;
struct qel_txq_ctx;

// Queue registers of device queue q (BAR 0 offsets) and their bits.
constexpr ULONG kQelRxQueueControl = 0x120000;    // + 4 x queue
constexpr ULONG kQelRxQueueTail = 0x290000;       // + 4 x queue
constexpr ULONG kQelRxDescriptorProfile = 0x480000;  // + 4 x queue
constexpr ULONG kQelRxQueueEnableRequest = 0x1;
constexpr ULONG kQelRxQueueEnabled = 0x4;
constexpr ULONG kQelQueueCauseEnable = 0x40000000;
constexpr ULONG kQelRxProfileDefault = 0x302;
constexpr ULONG kQelRxProfileTimestamp = 0x800;

class VirtualStationInterfaceQueuesQel : public VirtualStationInterfaceQueues {
public:
    // Polls of the enabled bit: 10 after an enable and 100 after a disable,
    // 10 microseconds apart.
    static constexpr ULONG kEnablePolls = 10;
    static constexpr ULONG kDisablePolls = 100;
    static constexpr ULONG kPollStallUs = 10;
    // The largest frame the receive context's 14-bit field holds.
    static constexpr ULONG kMaxRxFrameField = 0x3FFF;

    explicit VirtualStationInterfaceQueuesQel(AdapterContext* adapter) : VirtualStationInterfaceQueues(adapter) {}
    ~VirtualStationInterfaceQueuesQel() override = default;

    // The queue-pair manager has recorded a traffic class for the pair.
    BOOLEAN IsQueueUsable(ULONG queueIndex) override;
    // Prepares the ring (not for a VF VSI), adds the queue to the device and
    // runs it; a queue that runs already is left alone.
    NTSTATUS StartTxQueue(ULONG queueIndex) override;
    // Writes the receive context, posts the buffers (not for a VF VSI) and
    // enables the queue and its cause; a queue whose control register
    // already asks for or reports the enable is left alone.
    NTSTATUS StartRxQueue(ULONG queueIndex) override;
    // Disables the queue in the firmware once the data path has let go of
    // it (bounded), with one retry under the class's TC bitmap.
    NTSTATUS StopTxQueue(ULONG queueIndex) override;
    // Takes the cause away, lets the vector's DPC run once more and
    // disables the queue; the queue is Stopped.
    NTSTATUS StopRxQueue(ULONG queueIndex) override;
    NTSTATUS EnableQueueHeaderSplit(ULONG queueIndex) override { return SwitchHeaderSplit(queueIndex, TRUE); }
    NTSTATUS DisableQueueHeaderSplit(ULONG queueIndex) override { return SwitchHeaderSplit(queueIndex, FALSE); }

    // The contexts as the queue code fills them (tests read them too).
    void FillRxQueueContext(const ReceiveData* rx, qel_rxq_ctx* ctx) const;
    void FillTxQueueContext(const TxQ* tx, qel_txq_ctx* ctx) const;

private:
    NTSTATUS AddTxQueueToHardware(TxQ* tx);
    NTSTATUS EnableTxCause(TxQ* tx);
    // The disable command for one queue; the hardware layer's result.
    int DisableTxQueueInFirmware(TxQ* tx);
    // A disable result that leaves the queue disabled.
    BOOLEAN IsDisableDone(int result) const;
    NTSTATUS SwitchHeaderSplit(ULONG queueIndex, BOOLEAN enable);
    ULONG ReadRegister(ULONG offset);
    void WriteRegister(ULONG offset, ULONG value);
};
