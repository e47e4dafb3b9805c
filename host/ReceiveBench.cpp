#include "host/ReceiveBench.h"

#include <cstring>

#include "AdapterContext.h"
#include "ReceiveFilter.h"
#include "ndis/AdapterRecords.h"
#include "ndis/ndis_attributes.h"

namespace host {

ReceiveBench::ReceiveBench(HostMachine& machine, std::size_t function, std::size_t device)
    : m_machine(machine), m_function(function),
      m_pnp(machine.Machine(), machine.Driver(), machine.Device(device).Function(function)),
      m_adapter(machine.Machine(), machine.Driver(), m_pnp) {}

bool ReceiveBench::Start(std::string* why) {
    auto fail = [why](const char* step) {
        if (why != nullptr) *why = step;
        return false;
    };
    if (m_pnp.AddDevice() != NDIS_STATUS_SUCCESS) return fail("AddDevice");
    m_started = true;
    m_pnp.FilterResourceRequirements(m_pnp.DefaultRequirements());
    if (!m_pnp.GrantResources()) return fail("the resource grant");
    if (m_pnp.StartDevice() != NDIS_STATUS_SUCCESS) return fail("StartDevice");
    if (m_adapter.Initialize() != NDIS_STATUS_SUCCESS) return fail("InitializeEx");
    if (m_adapter.Restart() != NDIS_STATUS_SUCCESS) return fail("Restart");
    m_running = true;
    NTSTATUS directed = STATUS_UNSUCCESSFUL;
    AdapterContext* adapter = AdapterContext::FromHandle(m_adapter.Context());
    m_machine.CallOnNdisThread("directed reception", [&] {
        if (adapter->ReceiveFilter != nullptr) directed = adapter->ReceiveFilter->StandInDirectedReception();
    });
    if (directed != STATUS_SUCCESS) return fail("directed reception");
    // Until the link is built, the link's state is not read from the port:
    // the port is wired, so its media state is taken as connected (the
    // send gate refuses lists while it is not).
    m_machine.CallOnNdisThread("link connected", [&] {
        adapter->m_linkStateLock.Lock();
        adapter->m_linkState.mediaState = LinkStateRecord::kMediaConnected;
        adapter->m_linkStateLock.Unlock();
    });
    return true;
}

void ReceiveBench::Stop() {
    if (m_running) {
        // What the protocols hold goes back before NDIS pauses the adapter.
        if (Edge().Held(m_adapter.MiniportHandle()) != 0) {
            m_machine.CallOnNdisThread("return held lists", [&] {
                KIRQL irql;
                KeRaiseIrql(DISPATCH_LEVEL, &irql);
                Edge().ReturnHeld();
                KeLowerIrql(irql);
            });
        }
        m_adapter.Pause();
        m_running = false;
    }
    if (m_adapter.Initialized()) m_adapter.Halt();
    if (m_started) m_pnp.RemoveDevice();
    m_started = false;
}

device::wire::MacAddress ReceiveBench::Mac() {
    device::wire::MacAddress mac{};
    sim::AdapterRecord* record = m_adapter.Record();
    if (record == nullptr || record->generalAttributes.size() < sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES))
        return mac;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES attributes;
    std::memcpy(&attributes, record->generalAttributes.data(), sizeof attributes);
    std::memcpy(mac.data(), attributes.CurrentMacAddress, mac.size());
    return mac;
}

}  // namespace host
