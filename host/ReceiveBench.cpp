/*
 * Drives one adapter through its life for traffic tests and takes it down again from whatever
 * point it reached. Start writes the collected keywords to the registry, then runs the PnP steps
 * and the miniport's steps in order, stopping at the first that fails. Two flags record how far it
 * came, and Stop uses them with the adapter's own state to undo just what was done, so Stop is
 * also right after a failed Start.
 */
#include "host/ReceiveBench.h"

#include <cstring>

#include "host/OidClient.h"
#include "memory/NdisSettings.h"
#include "ndis/AdapterRecords.h"
#include "ndis/ndis_attributes.h"
#include "registry/Registry.h"

namespace host {

ReceiveBench::ReceiveBench(HostMachine& machine, std::size_t function, std::size_t device)
    : m_machine(machine), m_function(function),
      m_pnp(machine.Machine(), machine.Driver(), machine.Device(device).Function(function)),
      m_adapter(machine.Machine(), machine.Driver(), m_pnp) {
    // Fills m_keywords and not the registry, so a SetKeyword made before Start still replaces the
    // 3.
    SetChecksumOffload(3);
}

const std::vector<std::string>& ReceiveBench::ChecksumKeywords() {
    static const std::vector<std::string> keywords = {"*IPChecksumOffloadIPv4", "*TCPChecksumOffloadIPv4",
                                                      "*TCPChecksumOffloadIPv6", "*UDPChecksumOffloadIPv4",
                                                      "*UDPChecksumOffloadIPv6"};
    return keywords;
}

void ReceiveBench::SetChecksumOffload(ULONG value) {
    for (const std::string& keyword : ChecksumKeywords()) SetKeyword(keyword, value);
}

bool ReceiveBench::Start(std::string* why) {
    auto fail = [why](const char* step) {
        if (why != nullptr) *why = step;
        return false;
    };
    sim::Registry& registry = m_machine.Machine().State<sim::Registry>();
    for (const auto& [name, value] : m_keywords) registry.SetDword(m_pnp.RegistryPath(), name, value);
    if (m_pnp.AddDevice() != NDIS_STATUS_SUCCESS) return fail("AddDevice");
    // Set as soon as the device is added, so that Stop removes it even when a later step fails.
    m_started = true;
    m_pnp.FilterResourceRequirements(m_pnp.DefaultRequirements());
    if (!m_pnp.GrantResources(m_grant)) return fail("the resource grant");
    if (m_pnp.StartDevice() != NDIS_STATUS_SUCCESS) return fail("StartDevice");
    if (m_adapter.Initialize() != NDIS_STATUS_SUCCESS) return fail("InitializeEx");
    if (m_adapter.Restart() != NDIS_STATUS_SUCCESS) return fail("Restart");
    // Set ahead of the filter request: if that request fails, Stop still has a restarted adapter
    // to pause.
    m_running = true;
    OidClient oids(m_machine.Machine(), m_adapter, m_machine.Machine().State<sim::NdisSettings>().ndisVersion);
    std::vector<UCHAR> filter(sizeof(ULONG), 0);
    filter[0] = NDIS_PACKET_TYPE_DIRECTED;
    if (oids.Set(OID_GEN_CURRENT_PACKET_FILTER, filter).status != NDIS_STATUS_SUCCESS)
        return fail("the packet filter (directed reception)");
    return true;
}

void ReceiveBench::Stop() {
    if (m_running) {
        // What the protocols hold goes back before NDIS pauses the adapter.
        if (Edge().Held(m_adapter.MiniportHandle()) != 0) {
            m_machine.CallOnNdisThread("return held lists", [&] {
                KIRQL irql;
                // ReturnHeld works at its caller's IRQL, so this raise is what makes the miniport
                // see the return at DISPATCH_LEVEL.
                KeRaiseIrql(DISPATCH_LEVEL, &irql);
                Edge().ReturnHeld();
                KeLowerIrql(irql);
            });
        }
        m_adapter.Pause();
        m_running = false;
    }
    // Asked of the adapter and not of m_running, since a failed Restart leaves an initialized
    // adapter that never ran.
    if (m_adapter.Initialized()) m_adapter.Halt();
    if (m_started) m_pnp.RemoveDevice();
    m_started = false;
}

device::wire::MacAddress ReceiveBench::Mac() { return CurrentMacOf(m_adapter); }

device::wire::MacAddress CurrentMacOf(AdapterDriver& adapter) {
    device::wire::MacAddress mac{};
    const sim::AdapterRecord* record = adapter.Record();
    // A missing or short record gives the zero address instead of a read past its end.
    if (record == nullptr || record->generalAttributes.size() < sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES))
        return mac;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES attributes;
    std::memcpy(&attributes, record->generalAttributes.data(), sizeof attributes);
    std::memcpy(mac.data(), attributes.CurrentMacAddress, mac.size());
    return mac;
}

}  // namespace host
