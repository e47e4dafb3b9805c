// The main VSI's queue pairs on the real adapter and the firmware model:
// receive queue contexts through the model's decoder, transmit queue
// contexts as the firmware took them, the queue registers (control, cause,
// tail, profile), start and stop with the first pair kept, a repeated start,
// the transmit disable and its one retry under the class's TC bitmap, a data
// path that does not let go of a queue, a receive queue that never enables
// or never disables, and the pairs given back at release.
//
// The VSI table runs for real; the main VSI is put into the device's switch
// by the test as the VSI object does (a PF VSI and its LAN queue layer).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "AdapterBench.h"
#include "DataCenterBridging.h"
#include "HardwareLayer/qel_switch.h"
#include "HardwareLayer/qel_txq.h"
#include "HeaderDataSplitConfiguration.h"
#include "HardwareLayer/qel_queue_ctx.h"
#include "Interrupt/InterruptCtrl.h"
#include "Products/DataCenterBridgingQel.h"
#include "Products/ReceiveQel.h"
#include "Products/TransmitQel.h"
#include "Products/VirtualStationInterfaceQueuesQel.h"
#include "QueuePairMgmt.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/QueueCommands.h"
#include "device/registers/QueueContextRegisters.h"
#include "device/registers/RxQueueRegisters.h"

namespace {

using device::registers::RxQueueFault;

constexpr USHORT kMainPairs = 4;

// The DCB component with the TC-bitmap calls recorded and answered.
class RecordingDcb : public DataCenterBridgingQel {
public:
    explicit RecordingDcb(AdapterContext* adapter) : DataCenterBridgingQel(adapter, nullptr) {}
    NTSTATUS SetFirmwareTcBitmap(UCHAR tcBitmap, BOOLEAN set) override
    {
        calls.push_back(std::string(set ? "set " : "clear ") + std::to_string(tcBitmap));
        return set ? answer : STATUS_SUCCESS;
    }
    std::vector<std::string> calls;
    NTSTATUS answer = STATUS_SUCCESS;
};

// Header-data split settings a test chooses.
class SplitSettings : public HeaderDataSplitConfiguration {
public:
    SplitSettings(AdapterContext* adapter, bool type2, ULONG mode, ULONG headerBytes)
        : HeaderDataSplitConfiguration(adapter)
    {
        m_splitAlways.currentValue = type2 ? 1 : 0;
        m_splitLocation.currentValue = mode;
        m_splitSize.currentValue = headerBytes;
        m_headerDataSplit.currentValue = 1;
    }
};

// The data path's side of a start and a stop, recorded.
class RecordingTransmit : public TransmitQel {
public:
    explicit RecordingTransmit(AdapterContext* adapter) : TransmitQel(adapter) {}
    NTSTATUS StartQueue(TxQ* queue, ULONG flags, PVOID context) override
    {
        calls.push_back("start " + std::to_string(queue->m_queueIndex));
        return TransmitQel::StartQueue(queue, flags, context);
    }
    void StopQueue(TxQ* queue) override
    {
        calls.push_back("stop " + std::to_string(queue->m_queueIndex));
        TransmitQel::StopQueue(queue);
    }
    ULONG GetCompletedNblCount(LONG queueIndex) override { return 100 + static_cast<ULONG>(queueIndex); }
    std::vector<std::string> calls;
};

class RecordingReceive : public ReceiveQel {
public:
    explicit RecordingReceive(AdapterContext* adapter) : ReceiveQel(adapter) {}
    void PostBuffers(ReceiveData* queue) override
    {
        calls.push_back("post " + std::to_string(queue->m_queueIndex));
        ReceiveQel::PostBuffers(queue);
    }
    std::vector<std::string> calls;
};

class VsiQueuesTest : public AdapterBench {
protected:
    void SetUp() override
    {
        keywords = {{"*RSS", 1}, {"*NumRssQueues", kMainPairs}, {"*MaxRssProcessors", 4}, {"*VMQ", 0}};
        // InitializeEx made the main VSI and started its queues; the tests
        // start from its queues stopped.
        Prepare();
        ASSERT_EQ(adapter->Initialize(), NDIS_STATUS_SUCCESS);
        a = Object();
        fw = device::fw::Firmware::Find(host.Device());
        ASSERT_NE(fw, nullptr);
        ASSERT_TRUE(a->VsiMgmt->IsVsiInUse(0));
        vsi = a->VsiMgmt->GetVsiByIndex(0);
        queues = static_cast<VirtualStationInterfaceQueuesQel*>(vsi->GetQueues());
        OnDriver([&] {
            queues->StopQueues(FALSE);
            // A function reset clears what the start left in the device (the
            // transmit queues' scheduler nodes with it); the
            // re-initialisation adds the main VSI back.
            const ULONG state = a->State->m_adapterState;
            a->State->m_adapterState = AdapterState::Resetting;
            ASSERT_EQ(a->RunStep(LifecycleStep::ResetHardware), STATUS_SUCCESS);
            ASSERT_EQ(a->RunStep(LifecycleStep::ReinitAfterReset), STATUS_SUCCESS);
            a->State->m_adapterState = state;
            for (ULONG q = 0; q < kMainPairs; ++q) ASSERT_EQ(TxQueue(q)->m_schedulerNodeId, TxQ::kNoSchedulerNode);
            queues->ResetAllQueuePairs();
            ASSERT_EQ(queues->AllocateAllQueueResources(), STATUS_SUCCESS);
            a->InterruptCtrl.AssignQueuesToVectors();
        });
        ASSERT_EQ(queues->GetNumQueuePairs(), kMainPairs);
        ASSERT_EQ(a->VsiMgmt->GetVsiState(0), VsiState::QueuesStopped);
        fw->ClearLog();
    }

    void TearDown() override
    {
        // Halt gives the main VSI's pairs back and frees it in the device.
        TakeDown();
    }

    void OnDriver(const std::function<void()>& fn) { host.CallOnNdisThread("vsi-queues", fn); }
    std::vector<std::string> TracesWith(const std::string& text)
    {
        std::vector<std::string> lines;
        for (const sim::TraceRecord& t : host.Records().Traces())
            if (t.text.find(text) != std::string::npos) lines.push_back(t.text);
        return lines;
    }
    device::DeviceFaults& Faults() { return device::DeviceFaults::Of(host.Machine()); }

    device::registers::RxQueueRegisters& Rx() { return host.Device().RxQueues(0); }
    device::registers::RegisterFile& Registers() { return host.Device().Function(0).Registers(); }
    device::fw::QueueModel& FwQueues() { return *device::fw::FindQueueModel(*fw); }
    std::uint32_t Peek(std::uint32_t offset) { return Registers().Peek(offset); }
    bool RxCause(std::uint32_t q) { return (Peek(0x150000 + 4 * q) & 0x40000000u) != 0; }
    bool TxCause(std::uint32_t q) { return (Peek(0x140000 + 4 * q) & 0x40000000u) != 0; }
    std::size_t Sent(std::uint16_t opcode)
    {
        std::size_t n = 0;
        for (const auto& r : fw->Log()) n += r.opcode == opcode ? 1 : 0;
        return n;
    }
    ReceiveData* RxQ(ULONG i) { return a->QueuePairMgmt->GetRxQueue(i); }
    TxQ* TxQueue(ULONG i) { return a->QueuePairMgmt->GetTxQueue(i); }
    NTSTATUS Call(const std::function<NTSTATUS()>& fn)
    {
        NTSTATUS status = STATUS_PENDING;
        OnDriver([&] { status = fn(); });
        return status;
    }

    AdapterContextQel* a = nullptr;
    device::fw::Firmware* fw = nullptr;
    VirtualStationInterfaceData* vsi = nullptr;
    VirtualStationInterfaceQueuesQel* queues = nullptr;
};

// Every pair of the main VSI starts in the device: the receive context as
// the hardware reads it, the transmit context as the firmware took it, the
// causes, the profile and the enabled receive queues.
TEST_F(VsiQueuesTest, StartedPairsCarryTheirContextsAndRegisters)
{
    OnDriver([&] { queues->StartQueues(); });
    EXPECT_EQ(a->VsiMgmt->GetVsiState(0), VsiState::QueuesStarted);
    EXPECT_EQ(Sent(0x0C30), kMainPairs);
    const std::uint16_t hwVsi = qel_get_hw_vsi_num(&a->m_hw, 0);
    for (ULONG q = 0; q < kMainPairs; ++q) {
        SCOPED_TRACE(testing::Message() << "pair " << q);
        EXPECT_EQ(RxQ(q)->m_queueState, QueueState::Running);
        EXPECT_EQ(TxQueue(q)->m_queueState, QueueState::Running);
        EXPECT_TRUE(Rx().Enabled(q));
        EXPECT_TRUE(RxCause(q));
        EXPECT_TRUE(TxCause(q));
        EXPECT_EQ(Rx().Profile(q), 0x302u);
        const auto rx = device::registers::DecodeRxQueueContext(Registers(), q);
        EXPECT_EQ(rx.base, (RxQ(q)->m_ring.GetPhysicalAddress() + 127) >> 7);
        EXPECT_EQ(rx.length, 512u);
        EXPECT_EQ(rx.dataBuffer, 2048u >> 7);
        EXPECT_EQ(rx.headerBuffer, 0u);
        EXPECT_EQ(rx.descType, 0u);
        EXPECT_EQ(rx.descSize, 1u);
        EXPECT_EQ(rx.bit117, 1u);
        EXPECT_EQ(rx.bit119, 1u);
        EXPECT_EQ(rx.splitMode, 0u);
        EXPECT_EQ(rx.maxFrame, 1518u) << "the adapter's maximum frame, below five buffers";
        EXPECT_EQ(rx.bit201, 1u);
        EXPECT_EQ(rx.head | rx.cacheProfile | rx.bits124 | rx.bit127 | rx.bit193 | rx.bit194 | rx.bit195 |
                      rx.bit196 | rx.bits198,
                  0u);
        const device::fw::TxQueueRecord* record = FwQueues().TxQueue(std::uint16_t(q));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(TxQueue(q)->m_schedulerNodeId, record->teid);
        const auto tx = device::registers::DecodeTxQueueContext(record->context);
        EXPECT_EQ(tx.base, (TxQueue(q)->m_ring.GetPhysicalAddress() + 127) >> 7);
        EXPECT_EQ(tx.port, a->m_hw.port_info->logical_port);
        EXPECT_EQ(tx.tc, 0u);
        EXPECT_EQ(tx.pf, a->m_hw.pf_id);
        EXPECT_EQ(tx.vmvf, 0u);
        EXPECT_EQ(tx.vmvfType, 2u) << "the main VSI's queue";
        EXPECT_EQ(tx.srcVsi, hwVsi);
        EXPECT_EQ(tx.timestamps, 0u);
        EXPECT_EQ(tx.bit91, 1u);
        EXPECT_EQ(tx.completionQueue, 0u);
        EXPECT_EQ(tx.length, 512u);
        EXPECT_EQ(tx.bit152, 1u);
        EXPECT_EQ(tx.index, q);
        EXPECT_EQ(tx.bit164, 1u);
        EXPECT_TRUE(tx.othersZero);
    }
    EXPECT_EQ(Rx().EnabledCount(), kMainPairs) << "only the VSI's pairs";
}

// The largest receive frame is five data buffers, but never above the
// adapter's maximum frame ("*JumboPacket" 1514 + 4: 1518); the data buffer
// goes in 128-byte units.
TEST_F(VsiQueuesTest, TheLargestReceiveFrameIsFiveBuffersUpToTheAdaptersFrame)
{
    struct Case {
        ULONG bufferBytes;
        std::uint32_t dataBuffer;
        std::uint32_t maxFrame;
    };
    const Case cases[] = {{128, 1, 640},    {256, 2, 1280},   {384, 3, 1518},
                          {2048, 16, 1518}, {3328, 26, 1518}, {4096, 32, 1518}};
    for (ULONG i = 0; i < kMainPairs && i < sizeof(cases) / sizeof(cases[0]); ++i)
        RxQ(i)->m_bufferConfig.SetBufferSize(cases[i].bufferBytes);
    OnDriver([&] { queues->StartQueues(); });
    for (ULONG i = 0; i < kMainPairs; ++i) {
        SCOPED_TRACE(cases[i].bufferBytes);
        const auto rx = device::registers::DecodeRxQueueContext(Registers(), i);
        EXPECT_EQ(rx.dataBuffer, cases[i].dataBuffer);
        EXPECT_EQ(rx.maxFrame, cases[i].maxFrame);
    }
    // The rest of the table on a restarted queue.
    for (std::size_t c = kMainPairs; c < sizeof(cases) / sizeof(cases[0]); ++c) {
        SCOPED_TRACE(cases[c].bufferBytes);
        RxQ(0)->m_bufferConfig.SetBufferSize(cases[c].bufferBytes);
        EXPECT_EQ(Call([&] {
                      queues->StopRxQueue(0);
                      return queues->StartRxQueue(0);
                  }),
                  STATUS_SUCCESS);
        const auto rx = device::registers::DecodeRxQueueContext(Registers(), 0);
        EXPECT_EQ(rx.dataBuffer, cases[c].dataBuffer);
        EXPECT_EQ(rx.maxFrame, cases[c].maxFrame);
    }
}

// A receive queue whose control register already asks for the enable (or
// reports it) is left alone: no context, profile, tail, control or cause.
TEST_F(VsiQueuesTest, StartingAnEnabledReceiveQueueWritesNothing)
{
    for (std::uint32_t bits : {0x1u, 0x4u}) {
        SCOPED_TRACE(bits);
        const std::uint32_t q = 2;
        Registers().Poke(0x120000 + 4 * q, bits);
        const std::uint64_t writes = Rx().Writes(q);
        const std::uint32_t cause = Peek(0x150000 + 4 * q);
        EXPECT_EQ(Call([&] { return queues->StartRxQueue(q); }), STATUS_SUCCESS);
        EXPECT_EQ(Rx().Writes(q), writes);
        EXPECT_EQ(Peek(0x150000 + 4 * q), cause);
        const auto rx = device::registers::DecodeRxQueueContext(Registers(), q);
        for (std::uint32_t word : rx.words) EXPECT_EQ(word, 0u);
        EXPECT_EQ(Peek(0x120000 + 4 * q), bits);
        Registers().Poke(0x120000 + 4 * q, 0);
    }
}

// A receive queue that never reports enabled still gets its cause, and the
// start says it failed; one that never reports disabled is Stopped anyway.
TEST_F(VsiQueuesTest, AReceiveQueueStuckOffOrOnIsTracedAndKeepsItsCause)
{
    Rx().SetFault(1, RxQueueFault::StuckOff);
    Registers().Poke(0x150000 + 4 * 1, Peek(0x150000 + 4 * 1) & ~0x40000000u);
    EXPECT_EQ(Call([&] { return queues->StartRxQueue(1); }), STATUS_IO_TIMEOUT);
    EXPECT_TRUE(Rx().Requested(1));
    EXPECT_FALSE(Rx().Enabled(1));
    EXPECT_TRUE(RxCause(1)) << "the cause is given also after a failed enable";
    EXPECT_FALSE(TracesWith("not enabled after 10 polls").empty());
    Rx().SetFault(1, RxQueueFault::None);
    EXPECT_EQ(Call([&] { return queues->StopRxQueue(1); }), STATUS_SUCCESS);

    EXPECT_EQ(Call([&] { return queues->StartRxQueue(3); }), STATUS_SUCCESS);
    Rx().SetFault(3, RxQueueFault::StuckOn);
    EXPECT_EQ(Call([&] { return queues->StopRxQueue(3); }), STATUS_IO_TIMEOUT);
    EXPECT_EQ(RxQ(3)->m_queueState, QueueState::Stopped);
    EXPECT_FALSE(Rx().Requested(3));
    EXPECT_FALSE(RxCause(3));
    EXPECT_FALSE(TracesWith("still enabled after 100 polls").empty());
    Rx().SetFault(3, RxQueueFault::None);
}

// Stopping an idle receive queue changes nothing and says so.
TEST_F(VsiQueuesTest, StoppingAReceiveQueueThatIsOffLeavesItsState)
{
    RxQ(0)->m_queueState = QueueState::Stopped;
    const std::uint64_t writes = Rx().Writes(0);
    EXPECT_EQ(Call([&] { return queues->StopRxQueue(0); }), STATUS_SUCCESS);
    EXPECT_EQ(Rx().Writes(0), writes);
    EXPECT_EQ(RxQ(0)->m_queueState, QueueState::Stopped);
}

// A start of a running transmit queue sends no second add and leaves its
// ring as the data path has it.
TEST_F(VsiQueuesTest, ARunningTransmitQueueIsNotAddedTwice)
{
    RecordingTransmit transmit(a);
    Transmit* real = a->Transmit;
    a->Transmit = &transmit;
    EXPECT_EQ(Call([&] { return queues->StartTxQueue(0); }), STATUS_SUCCESS);
    const ULONG node = TxQueue(0)->m_schedulerNodeId;
    EXPECT_EQ(Call([&] { return queues->StartTxQueue(0); }), STATUS_SUCCESS);
    a->Transmit = real;
    EXPECT_EQ(Sent(0x0C30), 1u);
    EXPECT_EQ(transmit.calls, std::vector<std::string>{"start 0"}) << "the running ring is not prepared again";
    EXPECT_EQ(TxQueue(0)->m_schedulerNodeId, node);
    EXPECT_EQ(FwQueues().TxQueueCount(), 1u);
}

// A transmit queue the firmware does not take is not Running.
TEST_F(VsiQueuesTest, ARefusedTransmitAddLeavesTheQueueStopped)
{
    Faults().FailNext(device::faults::FirmwareOpcode(0x0C30), 1, device::FaultAction::WithStatus(14));
    EXPECT_EQ(Call([&] { return queues->StartTxQueue(1); }), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TxQueue(1)->m_queueState, QueueState::Stopped);
    EXPECT_FALSE(TxCause(1));
    EXPECT_EQ(Call([&] { return queues->StartTxQueue(1); }), STATUS_SUCCESS);
    EXPECT_EQ(TxQueue(1)->m_queueState, QueueState::Running);
}

// The disable and its retry: -15 (the queue is not in the device) and a
// firmware that is gone count as done at once; any other failure is tried
// once more between setting and clearing the class's TC bitmap.
TEST_F(VsiQueuesTest, TheTransmitDisableIsRetriedOnceUnderTheClassBitmap)
{
    struct Case {
        const char* name;
        unsigned failures;       // 0x0C31 answers with an error
        bool unknownNode;        // the queue's node is not in the driver's tree: -15
        NTSTATUS bitmapAnswer;
        std::size_t commands;
        std::vector<std::string> bitmapCalls;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"done", 0, false, STATUS_SUCCESS, 1, {}, STATUS_SUCCESS},
        {"not found", 0, true, STATUS_SUCCESS, 0, {}, STATUS_SUCCESS},
        {"one error", 1, false, STATUS_SUCCESS, 2, {"set 1", "clear 1"}, STATUS_SUCCESS},
        {"two errors", 2, false, STATUS_SUCCESS, 2, {"set 1", "clear 1"}, STATUS_UNSUCCESSFUL},
        {"bitmap refused", 1, false, STATUS_UNSUCCESSFUL, 1, {"set 1"}, STATUS_UNSUCCESSFUL},
    };
    RecordingDcb dcb(a);
    DataCenterBridging* real = a->Dcb;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Call([&] { return queues->StartTxQueue(0); }), STATUS_SUCCESS);
        const ULONG node = TxQueue(0)->m_schedulerNodeId;
        if (c.unknownNode) TxQueue(0)->m_schedulerNodeId = node + 0x1000;
        fw->ClearLog();
        dcb.calls.clear();
        dcb.answer = c.bitmapAnswer;
        if (c.failures != 0)
            Faults().FailNext(device::faults::FirmwareOpcode(0x0C31), c.failures, device::FaultAction::WithStatus(14));
        a->Dcb = &dcb;
        const NTSTATUS status = Call([&] { return queues->StopTxQueue(0); });
        a->Dcb = real;
        Faults().ClearAll();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(Sent(0x0C31), c.commands);
        EXPECT_EQ(dcb.calls, c.bitmapCalls);
        EXPECT_EQ(TxQueue(0)->m_queueState, QueueState::Stopped);
        EXPECT_FALSE(TxCause(0));
        EXPECT_NE(TxQueue(0)->m_stopTime.QuadPart, 0);
        // Whatever the driver's answer, the queue leaves the model before the
        // next round (a queue stuck in the model is taken away by hand).
        if (FwQueues().TxQueue(0) != nullptr) {
            TxQueue(0)->m_schedulerNodeId = node;
            TxQueue(0)->m_queueState = QueueState::Stopped;
            ASSERT_EQ(Call([&] { return queues->StopTxQueue(0); }), STATUS_SUCCESS);
        }
        ASSERT_EQ(FwQueues().TxQueue(0), nullptr);
        EXPECT_EQ(TxQueue(0)->m_schedulerNodeId, TxQ::kNoSchedulerNode);
        TxQueue(0)->m_queueState = QueueState::Stopped;
    }
}

// A DPC that does not let go of a transmit queue: the stop gives up after
// its bound, sends no disable and leaves the queue running with its ring.
TEST_F(VsiQueuesTest, ATransmitStopGivesUpWhileADpcHoldsTheQueue)
{
    ASSERT_EQ(Call([&] { return queues->StartTxQueue(2); }), STATUS_SUCCESS);
    TxQueue(2)->m_queueInProcess = 1;
    fw->ClearLog();
    EXPECT_EQ(Call([&] { return queues->StopTxQueue(2); }), STATUS_IO_TIMEOUT);
    EXPECT_EQ(Sent(0x0C31), 0u);
    EXPECT_EQ(TxQueue(2)->m_queueState, QueueState::Running);
    EXPECT_TRUE(TxQueue(2)->m_ring.IsAllocated());
    EXPECT_NE(FwQueues().TxQueue(2), nullptr);
    EXPECT_TRUE(TxCause(2));
    EXPECT_EQ(Call([&] { return queues->StopTxAndWait(2); }), STATUS_IO_TIMEOUT);
    EXPECT_EQ(TxQueue(2)->m_queueState, QueueState::Running);
    TxQueue(2)->m_queueInProcess = 0;
    EXPECT_EQ(Call([&] { return queues->StopTxAndWait(2); }), STATUS_SUCCESS);
    EXPECT_EQ(FwQueues().TxQueue(2), nullptr);
}

// Stop with the first pair kept leaves the main VSI's first pair running in
// the device; the next start starts every pair but that one.
TEST_F(VsiQueuesTest, KeepFirstStopAndTheStartAfterIt)
{
    OnDriver([&] { queues->StartQueues(); });
    OnDriver([&] { queues->StopQueues(TRUE); });
    EXPECT_EQ(a->VsiMgmt->GetVsiState(0), VsiState::QueuesStopped);
    EXPECT_EQ(RxQ(0)->m_queueState, QueueState::Running);
    EXPECT_EQ(TxQueue(0)->m_queueState, QueueState::Running);
    EXPECT_TRUE(Rx().Enabled(0));
    EXPECT_NE(FwQueues().TxQueue(0), nullptr);
    for (ULONG q = 1; q < kMainPairs; ++q) {
        SCOPED_TRACE(q);
        EXPECT_EQ(RxQ(q)->m_queueState, QueueState::Stopped);
        EXPECT_EQ(TxQueue(q)->m_queueState, QueueState::Stopped);
        EXPECT_FALSE(Rx().Enabled(q));
        EXPECT_FALSE(RxCause(q));
    }
    EXPECT_EQ(FwQueues().TxQueueCount(), kMainPairs) << "the transmit rings stop; the firmware keeps the queues";
    const std::uint64_t firstWrites = Rx().Writes(0);
    fw->ClearLog();
    OnDriver([&] { queues->StartQueues(); });
    EXPECT_EQ(Rx().Writes(0), firstWrites) << "the first pair is not started again";
    for (ULONG q = 1; q < kMainPairs; ++q) {
        EXPECT_EQ(RxQ(q)->m_queueState, QueueState::Running) << q;
        EXPECT_TRUE(Rx().Enabled(q)) << q;
    }
    EXPECT_EQ(Sent(0x0C30), 0u) << "running transmit queues are not added again";
    EXPECT_EQ(a->VsiMgmt->GetVsiState(0), VsiState::QueuesStarted);

    // A plain stop stops every pair, the first one too.
    OnDriver([&] { queues->StopQueues(FALSE); });
    for (ULONG q = 0; q < kMainPairs; ++q) EXPECT_FALSE(Rx().Enabled(q)) << q;
    // A second stop of stopped queues does nothing.
    const std::uint64_t writes = Rx().Writes(0);
    OnDriver([&] { queues->StopQueues(FALSE); });
    EXPECT_EQ(Rx().Writes(0), writes);
}

// A pair without its receive packets ends the start; the VSI counts as
// started all the same.
TEST_F(VsiQueuesTest, TheStartEndsAtAPairWithoutReceivePackets)
{
    OnDriver([&] {
        // The packets the queue's last start posted go back to its free list
        // with the array.
        ReceiveData* rx = RxQ(2);
        while (rx->m_descriptors.GetHardwareDescriptorCount() != 0) {
            RxPacket* packet = rx->m_packets.Get(rx->m_descriptors.GetCleanIndex());
            packet->Owner = RxPacketOwner::Miniport;
            rx->m_packetFreeList.PushBack(packet);
            rx->m_descriptors.AdvanceClean();
        }
        rx->m_packets.Free();
    });
    OnDriver([&] { queues->StartQueues(); });
    EXPECT_EQ(a->VsiMgmt->GetVsiState(0), VsiState::QueuesStarted);
    EXPECT_TRUE(Rx().Enabled(0));
    EXPECT_TRUE(Rx().Enabled(1));
    EXPECT_FALSE(Rx().Enabled(2));
    EXPECT_FALSE(Rx().Enabled(3));
    EXPECT_EQ(Sent(0x0C30), 2u);
    EXPECT_FALSE(TracesWith("has no receive packets").empty());
}

// Header-data split on a receive queue: the queue is stopped, its context
// takes the split fields, and it runs again; off again, they are gone.
TEST_F(VsiQueuesTest, HeaderSplitIsSwitchedOnAStoppedQueue)
{
    struct Case {
        bool type2;
        ULONG mode;
        std::uint32_t descType;
        std::uint32_t splitMode;
    };
    const Case cases[] = {{true, 0, 2, 1}, {false, 1, 1, 2}, {true, 2, 2, 4}, {false, 3, 1, 8}, {true, 7, 2, 0}};
    HeaderDataSplitConfiguration* real = a->HeaderSplitConfiguration;
    ASSERT_EQ(Call([&] { return queues->StartRxQueue(1); }), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SplitSettings split(a, c.type2, c.mode, 256);
        a->HeaderSplitConfiguration = &split;
        EXPECT_EQ(Call([&] { return queues->EnableQueueHeaderSplit(1); }), STATUS_SUCCESS);
        a->HeaderSplitConfiguration = real;
        const auto on = device::registers::DecodeRxQueueContext(Registers(), 1);
        EXPECT_EQ(on.headerBuffer, 256u >> 6);
        EXPECT_EQ(on.descType, c.descType);
        EXPECT_EQ(on.splitMode, c.splitMode);
        EXPECT_TRUE(RxQ(1)->m_headerBuffers.IsEnabled());
        EXPECT_TRUE(Rx().Enabled(1));
        EXPECT_EQ(Call([&] { return queues->DisableQueueHeaderSplit(1); }), STATUS_SUCCESS);
        const auto off = device::registers::DecodeRxQueueContext(Registers(), 1);
        EXPECT_EQ(off.headerBuffer | off.descType | off.splitMode, 0u);
        EXPECT_FALSE(RxQ(1)->m_headerBuffers.IsEnabled());
    }
    OnDriver([&] { queues->ActivateHeaderSplit(); });
    for (ULONG q = 0; q < kMainPairs; ++q) EXPECT_TRUE(RxQ(q)->m_headerBuffers.IsActive()) << q;
    OnDriver([&] { queues->DeactivateHeaderSplit(); });
    for (ULONG q = 0; q < kMainPairs; ++q) EXPECT_FALSE(RxQ(q)->m_headerBuffers.IsActive()) << q;
}

// The data path is asked at each step: the ring prepared before the add,
// the buffers posted before the tail is written, the completed count kept,
// the ring stopped after the receive queue and its returns.
TEST_F(VsiQueuesTest, TheDataPathIsAskedAtEachStep)
{
    RecordingTransmit transmit(a);
    RecordingReceive receive(a);
    Transmit* realTransmit = a->Transmit;
    Receive* realReceive = a->Receive;
    a->Transmit = &transmit;
    a->Receive = &receive;
    OnDriver([&] { queues->StartQueues(); });
    EXPECT_EQ(transmit.calls, (std::vector<std::string>{"start 0", "start 1", "start 2", "start 3"}));
    EXPECT_EQ(receive.calls, (std::vector<std::string>{"post 0", "post 1", "post 2", "post 3"}));
    for (ULONG q = 0; q < kMainPairs; ++q) {
        EXPECT_EQ(Rx().Tail(q), 511u) << q;
        EXPECT_EQ(TxQueue(q)->m_completedCountAtStart, 100 + q) << q;
        EXPECT_EQ(TxQueue(q)->m_startMark, 2u) << q;
    }
    transmit.calls.clear();
    // The DPC took two packets of queue 1 from the ring and indicated them;
    // NDIS gives them back 30 ms later.
    RxPacket* held[2] = {};
    for (RxPacket*& packet : held) {
        packet = RxQ(1)->m_packets.Get(RxQ(1)->m_descriptors.GetCleanIndex());
        ASSERT_NE(packet, nullptr);
        packet->Owner = RxPacketOwner::Ndis;
        RxQ(1)->m_descriptors.AdvanceClean();
    }
    EXPECT_EQ(RxQ(1)->GetPacketsHeldByNdis(), 2u);
    host.Machine().Sim().ScheduleAfter(host.Machine(), 30000000, "returns", [&] {
        for (RxPacket* packet : held) {
            packet->Owner = RxPacketOwner::Miniport;
            RxQ(1)->m_packetFreeList.PushBack(packet);
        }
    });
    const sim::VTime before = host.Machine().Sim().Now();
    OnDriver([&] { queues->StopQueues(FALSE); });
    EXPECT_GE(host.Machine().Sim().Now() - before, 30000000u) << "the stop waited for the returns";
    EXPECT_EQ(transmit.calls, (std::vector<std::string>{"stop 0", "stop 1", "stop 2", "stop 3"}));
    a->Transmit = realTransmit;
    a->Receive = realReceive;
}

// The transmit context of each kind of VSI through the firmware's decoder.
TEST_F(VsiQueuesTest, TransmitContextsByKindOfVsi)
{
    struct Case {
        VsiType type;
        USHORT vfId;
        std::uint32_t vmvfType;
        std::uint32_t vmvf;
    };
    a->m_hw.func_caps.vf_base_id = 64;
    const Case cases[] = {{VsiType::Main, kVsiNoId, 2, 0}, {VsiType::VPort, kVsiNoId, 1, 0}, {VsiType::Vf, 3, 0, 67}};
    TxQ* tx = TxQueue(3);
    tx->m_trafficClass = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        vsi->SetType(c.type);
        vsi->SetVfId(c.vfId);
        qel_txq_ctx ctx;
        std::array<std::uint8_t, device::registers::kTxQueueContextBytes> packed{};
        OnDriver([&] {
            queues->FillTxQueueContext(tx, &ctx);
            ASSERT_EQ(qel_pack_ctx(&a->m_hw, &ctx, packed.data(), qel_txq_ctx_table), 0);
        });
        const auto d = device::registers::DecodeTxQueueContext(packed);
        EXPECT_EQ(d.vmvfType, c.vmvfType);
        EXPECT_EQ(d.vmvf, c.vmvf);
        EXPECT_EQ(d.tc, 5u);
        EXPECT_EQ(d.index, 3u);
        EXPECT_EQ(d.length, 512u);
        EXPECT_TRUE(d.othersZero);
    }
    vsi->SetType(VsiType::Main);
    vsi->SetVfId(kVsiNoId);
    tx->m_trafficClass = 0;
}

// A vector assignment that maps no queue fails: queues not started are
// skipped when only started ones are asked for, and no more queues than the
// VSI's maximum are visited.
TEST_F(VsiQueuesTest, AVectorAssignmentThatMapsNoQueueFails)
{
    for (ULONG q = 0; q < kMainPairs; ++q) RxQ(q)->m_queueState = QueueState::Assigned;
    EXPECT_EQ(Call([&] { return queues->AssignQueueVectors(TRUE, FALSE); }), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(TracesWith("not started, no vector").size(), kMainPairs);
    for (ULONG q = 0; q < kMainPairs; ++q) RxQ(q)->m_queueState = QueueState::Stopped;
    const USHORT max = queues->GetMaxQueuePairs();
    queues->SetMaxQueuePairs(0);
    EXPECT_EQ(Call([&] { return queues->AssignQueueVectors(FALSE, FALSE); }), STATUS_UNSUCCESSFUL);
    queues->SetMaxQueuePairs(max);
}

// A VM queue's affinity: its lowest processor becomes the VSI's processor
// (and, not shared, its queue's); an affinity without processors is refused.
TEST_F(VsiQueuesTest, AVmQueueTakesTheLowestProcessorOfItsAffinity)
{
    NDIS_RECEIVE_QUEUE_PARAMETERS params{};
    params.QueueType = NdisReceiveQueueTypeVMQueue;
    params.QueueId = 0;
    OnDriver([&] { vsi->SetReceiveQueueParameters(&params); });
    GROUP_AFFINITY none{};
    EXPECT_EQ(Call([&] { return queues->SetProcessorAffinity(&none, FALSE); }), STATUS_INVALID_PARAMETER);
    GROUP_AFFINITY affinity{};
    affinity.Group = 0;
    affinity.Mask = 0b1100;
    EXPECT_EQ(Call([&] { return queues->SetProcessorAffinity(&affinity, FALSE); }), STATUS_SUCCESS);
    EXPECT_EQ(queues->GetProcessorAffinity().Mask, 0b1100u);
    EXPECT_EQ(vsi->GetDefaultProcessor().Number(), 2);
    EXPECT_EQ(vsi->GetRssProcessor().Number(), 2);
    OnDriver([&] { EXPECT_EQ(vsi->GetQueueProcessor(0).Number(), 2); });
    affinity.Mask = 0b1000;
    EXPECT_EQ(Call([&] { return queues->SetProcessorAffinity(&affinity, TRUE); }), STATUS_SUCCESS);
    EXPECT_EQ(vsi->GetDefaultProcessor().Number(), 3);
    EXPECT_EQ(vsi->GetRssProcessor().Number(), 2) << "a shared affinity moves only the VSI's processor";
    // A processor no queue message interrupts: no queue steered there, and
    // the assignment's failure is the answer.
    affinity.Mask = KAFFINITY(1) << 7;
    EXPECT_EQ(Call([&] { return queues->SetProcessorAffinity(&affinity, FALSE); }), STATUS_UNSUCCESSFUL);
}

TEST_F(VsiQueuesTest, AnAffinityForAVsiThatIsNoVmQueueIsRefused)
{
    ExpectFailedChecks();
    GROUP_AFFINITY affinity{};
    affinity.Mask = 1;
    EXPECT_EQ(Call([&] { return queues->SetProcessorAffinity(&affinity, FALSE); }), STATUS_UNSUCCESSFUL);
}

// Release: every transmit queue that was started is disabled in the
// firmware and every pair comes back.
TEST_F(VsiQueuesTest, ReleasingTheQueuesDisablesTheTransmitQueuesAndGivesThePairsBack)
{
    OnDriver([&] { queues->StartQueues(); });
    OnDriver([&] { queues->StopQueues(FALSE); });
    fw->ClearLog();
    OnDriver([&] { queues->ReleaseQueues(); });
    EXPECT_EQ(Sent(0x0C31), kMainPairs);
    EXPECT_EQ(FwQueues().TxQueueCount(), 0u);
    EXPECT_EQ(queues->GetNumQueuePairs(), 0);
    EXPECT_EQ(a->QueuePairMgmt->GetNumUsedQueuePairs(), 0);
    for (ULONG q = 0; q < kMainPairs; ++q) EXPECT_EQ(TxQueue(q)->m_queueState, QueueState::Free) << q;
}

TEST_F(VsiQueuesTest, ReleasingAllPairsStopsTheVsisTransmitQueues)
{
    OnDriver([&] { queues->StartQueues(); });
    fw->ClearLog();
    OnDriver([&] { queues->ReleaseAllQueuePairs(); });
    EXPECT_EQ(FwQueues().TxQueueCount(), 0u);
    EXPECT_EQ(queues->GetNumQueuePairs(), 0);
    EXPECT_EQ(a->QueuePairMgmt->GetNumUsedQueuePairs(), 0);
    // Its receive queues were stopped by the pause before; here they are
    // stopped by hand so that the tear-down finds them off.
    for (ULONG q = 0; q < kMainPairs; ++q) OnDriver([&] { queues->StopRxQueue(q); });
}

}  // namespace
