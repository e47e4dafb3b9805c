#include "host/InterruptDemo.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "DeviceResourceContext.h"
#include "Interrupt/Interrupt.h"
#include "Interrupt/InterruptQueueMap.h"
#include "Products/AdapterContextQel.h"
#include "QueuePairMgmt.h"
#include "ReceiveData.h"
#include "TxQ.h"
#include "device/registers/InterruptRegisters.h"
#include "registry/Registry.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/PhyCommands.h"
#include "host/AdapterDriver.h"
#include "host/DemoText.h"
#include "host/NdisHost.h"
#include "host/PnpManager.h"
#include "ndis/InterruptConnections.h"
#include "ndis/MsixTableConfig.h"
#include "sim/Sinks.h"

namespace host {
namespace {

std::size_t Traced(NdisHost& host, const char* text) {
    std::size_t n = 0;
    for (const sim::TraceRecord& t : host.Records().Traces())
        if (t.text.find(text) != std::string::npos) ++n;
    return n;
}

const char* TypeName(ULONG type) { return type == 1 ? "tx" : type == 2 ? "rx" : "?"; }

// Every queue vector: its queues, its message and the message's processor.
void SayQueueMap(AdapterContextQel* object, const std::function<void(const std::string&)>& say) {
    InterruptCtrl& control = object->InterruptCtrl;
    MsixAffinityMgmt& affinity = control.m_msixAffinityManagement;
    for (ULONG v = 0; v < affinity.GetTableEntryCount(); ++v) {
        const DefinedValue<ULONG> entry(v);
        if (affinity.GetTableEntryType(entry) != InterruptMappingType::Queues) continue;
        std::string queues;
        InterruptQueueMap* map = control.GetQueueMap(v);
        USHORT walked = 0;
        for (QueueData* q = map->GetFirstQueue(); q != nullptr && walked < map->GetNumQsActive();
             q = q->m_nextOnVector, ++walked)
            queues += Format(" %s%u", TypeName(q->m_queueType), static_cast<unsigned>(q->m_queueIndex));
        const DefinedValue<ULONG> message = affinity.GetMessageOfTableEntry(entry);
        const CpuNumber cpu = message.Defined() ? affinity.MessageIdToCpu(message) : CpuNumber();
        say(Format("  vector %lu -> message %s -> processor %s:%s", static_cast<unsigned long>(v),
                   message.Defined() ? std::to_string(message.Value()).c_str() : "none",
                   cpu.Defined() ? std::to_string(cpu.Number()).c_str() : "none",
                   queues.empty() ? " no queues" : queues.c_str()));
    }
    for (ULONG m = 0; m < affinity.GetMessageCount(); ++m) {
        const DefinedValue<ULONG> message(m);
        if (affinity.IsMessageOfPurpose(message, InterruptMappingType::Queues) && !affinity.IsMessageInUse(message))
            say(Format("  message %lu (processor %u) free", static_cast<unsigned long>(m),
                       static_cast<unsigned>(affinity.MessageIdToCpu(message).Number())));
    }
}

// The interrupt runs are of function 0 alone.
DemoOptions OneFunction(DemoOptions options) {
    options.ports = 1;
    return options;
}

}  // namespace

int RunSteeringDemo(const InterruptDemoOptions& options, const std::function<void(const std::string&)>& sayLine) {
    constexpr ULONG kPairs = 4;
    DemoHost demo(OneFunction(options), sayLine);
    NdisHost& host = demo.Host();
    const DemoHost::Sayer& say = demo.Say();
    if (!demo.LoadDriver()) return demo.Finish();
    PnpManager pnp(host.Machine(), host.Driver(), host.Device().Function(0));
    sim::Registry& registry = host.Machine().State<sim::Registry>();
    registry.SetDword(pnp.RegistryPath(), "*RSS", 1);
    registry.SetDword(pnp.RegistryPath(), "*NumRssQueues", kPairs);
    registry.SetDword(pnp.RegistryPath(), "*MaxRssProcessors", kPairs);
    demo.StartDevice(pnp, {}, 4);  // four table entries, a message on every processor
    say(Format("%s %s: 4 MSI-X table entries offered, %zu messages granted", At(host).c_str(),
               pnp.Function().Location().c_str(), pnp.GrantedMessages().size()));

    AdapterDriver adapter(host.Machine(), host.Driver(), pnp);
    const NDIS_STATUS init = adapter.Initialize(1);
    const NDIS_STATUS restart = init == NDIS_STATUS_SUCCESS ? adapter.Restart() : init;
    say(Format("%s InitializeEx 0x%08X, Restart 0x%08X", At(host).c_str(), static_cast<unsigned>(init),
               static_cast<unsigned>(restart)));
    if (!demo.Expect(init == NDIS_STATUS_SUCCESS, "InitializeEx")) return demo.Finish();
    auto* object = static_cast<AdapterContextQel*>(AdapterContext::FromHandle(adapter.Context()));
    say(Format("  %lu vectors, table-entry remapping %s; the queue map after initialisation:",
               static_cast<unsigned long>(object->InterruptCtrl.m_numInterruptVectors),
               object->InterruptCtrl.m_adaptiveModeration.msixConfigEffective ? "on" : "off"));
    SayQueueMap(object, say);

    const NDIS_HANDLE handle = pnp.MiniportHandle();
    const sim::InterruptConnections& connections = host.Machine().State<sim::InterruptConnections>();
    MsixAffinityMgmt& affinity = object->InterruptCtrl.m_msixAffinityManagement;
    struct Move {
        ULONG pair;
        UCHAR cpu;
        const char* how;
    } moves[] = {{0, 1, "onto the vector of processor 1"}, {1, 3, "its vector to the free message of processor 3"}};
    for (const Move& move : moves) {
        ULONG status = 0xFFFFFFFF;
        const sim::VTime before = host.Sim().Now();
        host.CallOnNdisThread("steer", [&] {
            status = object->Interrupt->SteerQueueVector(object->QueuePairMgmt->GetRxQueue(move.pair),
                                                         CpuNumber(0, move.cpu), 1);
        });
        say(Format("%s pair %lu steered to processor %u (%s): status %lu, %.3f ms", At(host).c_str(),
                   static_cast<unsigned long>(move.pair), static_cast<unsigned>(move.cpu), move.how,
                   static_cast<unsigned long>(status), static_cast<double>(host.Sim().Now() - before) / 1e6));
        demo.Expect(status == 0, "steered");
        SayQueueMap(object, say);
        // The pair's next receive event, through its cause control.
        const DefinedValue<ULONG> vector = object->InterruptCtrl.FindVectorOfQueuePair(
            object->QueuePairMgmt->GetRxQueue(move.pair));
        const DefinedValue<ULONG> message = affinity.GetMessageOfTableEntry(vector);
        if (!vector.Defined() || !message.Defined()) {
            demo.Expect(false, "the pair on a vector with a message");
            continue;
        }
        const std::uint64_t runs = connections.CountsOf(handle, message.Value()).dpcRuns;
        host.Device().Interrupts(0).RaiseQueueCause(device::registers::CauseKind::Receive, move.pair);
        host.Sim().RunFor(sim::kNsPerMs);
        const std::uint64_t now = connections.CountsOf(handle, message.Value()).dpcRuns;
        const unsigned processor = pnp.GrantedMessages().at(message.Value()).processor;
        say(Format("%s pair %lu's next receive event: vector %lu's DPC ran on processor %u (message %lu, %llu run(s))",
                   At(host).c_str(), static_cast<unsigned long>(move.pair), static_cast<unsigned long>(vector.Value()),
                   processor, static_cast<unsigned long>(message.Value()),
                   static_cast<unsigned long long>(now - runs)));
        demo.Expect(now > runs && processor == move.cpu, "the next DPC on the target processor");
    }

    demo.Expect(adapter.Pause() == NDIS_STATUS_SUCCESS, "Pause");
    adapter.Halt();
    say(Format("%s halted: interrupt %s", At(host).c_str(),
               connections.Connected(handle) ? "still registered" : "deregistered"));
    pnp.RemoveDevice();
    const std::size_t leaked = host.UnloadDriver();
    const std::size_t violations = host.Machine().Verify().Violations().size();
    say(Format("%s driver unloaded: %zu block(s) leaked, %zu verifier violation(s)", At(host).c_str(), leaked,
               violations));
    demo.Expect(leaked == 0 && violations == 0, "nothing left behind");
    return demo.Finish();
}

int RunInterruptDemo(const InterruptDemoOptions& options, const std::function<void(const std::string&)>& sayLine) {
    DemoHost demo(OneFunction(options), sayLine);
    NdisHost& host = demo.Host();
    const DemoHost::Sayer& say = demo.Say();
    if (!demo.LoadDriver()) return demo.Finish();
    PnpManager pnp(host.Machine(), host.Driver(), host.Device().Function(0));
    InterruptGrantChoice choice;
    choice.messages = options.messages;
    demo.StartDevice(pnp, choice);
    const auto* device = static_cast<const DeviceResourceContext*>(pnp.AddDeviceContext());
    const ULONG planned = device != nullptr ? device->GetInterruptRanges().GetTotalMsixMessages() : 0;
    say(Format("%s %s: %lu message(s) planned, %zu granted", At(host).c_str(), pnp.Function().Location().c_str(),
               static_cast<unsigned long>(planned), pnp.GrantedMessages().size()));

    AdapterDriver adapter(host.Machine(), host.Driver(), pnp);
    const NDIS_STATUS init = adapter.Initialize(1);
    const NDIS_STATUS restart = init == NDIS_STATUS_SUCCESS ? adapter.Restart() : init;
    say(Format("%s InitializeEx 0x%08X, Restart 0x%08X", At(host).c_str(), static_cast<unsigned>(init),
               static_cast<unsigned>(restart)));
    if (!demo.Expect(init == NDIS_STATUS_SUCCESS, "InitializeEx")) return demo.Finish();
    auto* object = static_cast<AdapterContextQel*>(AdapterContext::FromHandle(adapter.Context()));
    const InterruptCtrl& control = object->InterruptCtrl;
    // The keyword reader of InitializeEx asks for remapping; registration
    // takes it back when fewer vectors than planned were granted.
    const AdaptiveModerationSettings& moderation = control.m_adaptiveModeration;
    say(Format("  interrupt %s, %lu vector(s), table-entry remapping %s (\"Ndis61MsixConfig\" %u as the keyword reader "
               "read it%s)",
               object->m_interruptType == 2 ? "message-based" : "line-based",
               static_cast<unsigned long>(control.m_numInterruptVectors), moderation.msixConfigEffective ? "on" : "off",
               static_cast<unsigned>(moderation.ndis61MsixConfig.currentValue),
               !moderation.msixConfigEffective && moderation.ndis61MsixConfig.currentValue != 0
                   ? ", off with fewer vectors than planned"
                   : ""));
    const NDIS_HANDLE handle = pnp.MiniportHandle();
    const sim::MsixTableConfig& table = host.Machine().State<sim::MsixTableConfig>();
    const auto& messages = pnp.GrantedMessages();
    for (std::size_t m = 0; m < messages.size(); ++m) {
        std::string entries;
        for (std::uint32_t e = 0; e < planned; ++e)
            if (table.MessageOf(handle, e) == static_cast<std::int64_t>(m))
                entries += (entries.empty() ? "" : " ") + std::to_string(e);
        say(Format("  message %zu on processor %u serves table entr(ies) %s", m, messages[m].processor,
                   entries.empty() ? (control.m_numInterruptVectors > 1 ? "none" : "all (one vector)")
                                   : entries.c_str()));
    }

    // Link events with the poll timer stopped: only the interrupt brings them in.
    host.CallOnNdisThread("stop the poll timer", [&] { object->AdminQueue.StopPollTimer(); });
    device::fw::Firmware& fw = *device::fw::Firmware::Find(host.Device());
    device::fw::PhyModel& phy = *device::fw::FindPhyModel(fw);
    device::fw::PortLink& port = phy.Port(0);
    for (unsigned i = 0; i < options.linkEvents; ++i) {
        if (!host.Sim().RunUntil([&] { return port.up; }, 10 * sim::kNsPerSec)) break;
        host.Sim().RunFor(50 * sim::kNsPerMs);
        port.eventsOn = true;
        port.eventMask = 0;
        const std::size_t before = Traced(host, "link status event");
        phy.DropLink(fw, 0);
        host.Sim().RunFor(50 * sim::kNsPerMs);
        const bool arrived = Traced(host, "link status event") == before + 1;
        say(Format("%s port 0 link down: the firmware's event %s the driver by interrupt; events re-armed: %s",
                   At(host).c_str(), arrived ? "reached" : "did not reach", port.eventsOn ? "yes" : "no"));
        demo.Expect(arrived && port.eventsOn, "link event by interrupt");
        phy.Retrain(fw, 0);
    }
    const sim::InterruptConnections& connections = host.Machine().State<sim::InterruptConnections>();
    for (std::size_t m = 0; m < messages.size(); ++m) {
        const sim::InterruptConnections::Counts c = connections.CountsOf(handle, static_cast<std::uint32_t>(m));
        if (c.isrCalls == 0 && c.spurious == 0) continue;
        say(Format("  message %zu: %llu ISR call(s), %llu claimed, %llu DPC run(s)", m,
                   static_cast<unsigned long long>(c.isrCalls), static_cast<unsigned long long>(c.claimed),
                   static_cast<unsigned long long>(c.dpcRuns)));
    }

    demo.Expect(adapter.Pause() == NDIS_STATUS_SUCCESS, "Pause");
    adapter.Halt();
    say(Format("%s halted: interrupt %s", At(host).c_str(),
               connections.Connected(handle) ? "still registered" : "deregistered"));
    demo.Expect(!connections.Connected(handle), "deregistered at halt");
    pnp.RemoveDevice();
    const std::size_t leaked = host.UnloadDriver();
    const std::size_t violations = host.Machine().Verify().Violations().size();
    say(Format("%s driver unloaded: %zu block(s) leaked, %zu verifier violation(s)", At(host).c_str(), leaked,
               violations));
    demo.Expect(leaked == 0 && violations == 0, "nothing left behind");
    return demo.Finish();
}

}  // namespace host
