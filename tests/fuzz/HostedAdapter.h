// Shared by the fuzz targets that drive a running adapter through the host,
// as NDIS and the virtual switch do: function 0's adapter brought up the way
// the PnP manager and NDIS bring it up, and the machine's logs emptied
// between inputs.
#pragma once

#include <memory>
#include <string>

#include "FirmwareFuzzWorld.h"
#include "device/firmware/Firmware.h"
#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "host/NicSwitchScripts.h"
#include "host/PnpManager.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"
#include "trace/TraceState.h"

namespace fuzzsupport {

struct HostedAdapter {
    std::unique_ptr<host::PnpManager> pnp;
    std::unique_ptr<host::AdapterDriver> adapter;
};

// The driver loaded at `ndisVersion`, the SR-IOV keywords of `numVfs` VFs
// written as an INF writes them, and function 0's adapter added, started,
// initialised and restarted; any step that fails traps, naming `target`.
inline HostedAdapter StartSriovAdapter(const char* target, host::NdisHost& host, std::uint32_t ndisVersion,
                                       ULONG numVfs)
{
    HostedAdapter h;
    FUZZ_CHECK(target, host.LoadDriver(ndisVersion) == STATUS_SUCCESS, "the driver loads");
    h.pnp = std::make_unique<host::PnpManager>(host.Machine(), host.Driver(), host.Device().Function(0));
    host::WriteSriovKeywords(host.Machine().State<sim::Registry>(), h.pnp->RegistryPath(), numVfs);
    FUZZ_CHECK(target, h.pnp->AddDevice() == NDIS_STATUS_SUCCESS, "AddDevice");
    h.pnp->FilterResourceRequirements(h.pnp->DefaultRequirements());
    FUZZ_CHECK(target, h.pnp->GrantResources(), "the resources are granted");
    FUZZ_CHECK(target, h.pnp->StartDevice() == NDIS_STATUS_SUCCESS, "StartDevice");
    h.adapter = std::make_unique<host::AdapterDriver>(host.Machine(), host.Driver(), *h.pnp);
    FUZZ_CHECK(target, h.adapter->Initialize() == NDIS_STATUS_SUCCESS, "InitializeEx");
    FUZZ_CHECK(target, h.adapter->Restart() == NDIS_STATUS_SUCCESS, "Restart");
    return h;
}

// What the machine logs (trace records, WPP lines, the firmware's command
// log) emptied, so that an input ends with no more heap blocks than it
// started with (a count libFuzzer answers with a full leak scan).
inline void ClearHostLogs(host::NdisHost& host)
{
    host.Records().Clear();
    host.Machine().State<sim::WppState>().lines.clear();
    device::fw::Firmware::Find(host.Device())->ClearLog();
}

}  // namespace fuzzsupport
