// Miniport driver registration as NDIS does it: the characteristics are
// checked against the version they ask for and kept, SetOptions runs inside
// the registration, and the driver object's unload routine leads to the
// miniport's unload handler.
#include <algorithm>
#include <cstring>

#include "memory/CallChecks.h"
#include "memory/NdisSettings.h"
#include "ndis/MiniportRegistration.h"
#include "sim/FaultPlan.h"
#include "trace/TraceState.h"

namespace sim {
namespace {

constexpr std::uint32_t kNdis630 = (6u << 16) | 30u;
constexpr std::uint32_t kNdis680 = (6u << 16) | 80u;

// NDIS's unload routine of the driver object: the miniport's unload handler.
VOID NdisDriverUnload(PDRIVER_OBJECT DriverObject) {
    // The handler is looked up when the driver unloads, not captured at registration. Nothing of
    // reg is read after the call, so the handler may itself call NdisMDeregisterMiniportDriver,
    // which clears this record. The null test covers a record that holds no handler.
    MiniportRegistration& reg = CurrentMachine().State<MiniportRegistration>();
    if (reg.characteristics.UnloadHandler != nullptr) reg.characteristics.UnloadHandler(DriverObject);
}

// Gives the smallest Header.Size a revision may declare. Zero marks an unknown revision, and the
// caller must test for it, since every size would pass a comparison with 0.
std::size_t RevisionSize(std::uint8_t revision) {
    switch (revision) {
        case NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1:
            return NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
        case NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2:
            return NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        case NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3:
            return NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3;
        default:
            return 0;
    }
}

// Expects the zero-filled copy, not the driver's own structure: a handler lying beyond the
// declared size then reads as null and counts as missing. SetOptionsHandler is left out because
// registration simply skips that step when it is null.
bool MandatoryHandlersPresent(const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c) {
    return c.InitializeHandlerEx != nullptr && c.HaltHandlerEx != nullptr && c.UnloadHandler != nullptr &&
           c.PauseHandler != nullptr && c.RestartHandler != nullptr && c.OidRequestHandler != nullptr &&
           c.SendNetBufferListsHandler != nullptr && c.ReturnNetBufferListsHandler != nullptr &&
           c.CancelSendHandler != nullptr && c.DevicePnPEventNotifyHandler != nullptr &&
           c.ShutdownHandlerEx != nullptr && c.CancelOidRequestHandler != nullptr;
}

}  // namespace
}  // namespace sim

extern "C" {

UINT NdisGetVersion(VOID) { return sim::CurrentMachine().State<sim::NdisSettings>().ndisVersion; }

NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                        NDIS_HANDLE MiniportDriverContext,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                        PNDIS_HANDLE NdisMiniportDriverHandle) {
    sim::CheckIrql("NdisMRegisterMiniportDriver", sim::kPassiveLevel);
    // The output handle is cleared before the other checks, so each failing return that has
    // somewhere to write leaves the caller with a null handle.
    if (NdisMiniportDriverHandle != nullptr) *NdisMiniportDriverHandle = nullptr;
    if (DriverObject == nullptr || NdisMiniportDriverHandle == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    if (MiniportDriverCharacteristics == nullptr) return NDIS_STATUS_BAD_CHARACTERISTICS;

    sim::MiniportRegistration& reg = sim::CurrentMachine().State<sim::MiniportRegistration>();
    // One machine holds one miniport registration. A second attempt is reported and leaves the
    // existing record as it was.
    if (reg.registered) {
        sim::Report(sim::Rule::Other, "NdisMRegisterMiniportDriver", "a miniport driver is already registered");
        return NDIS_STATUS_FAILURE;
    }

    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = *MiniportDriverCharacteristics;
    const std::size_t revisionSize = sim::RevisionSize(c.Header.Revision);
    // A Size larger than the revision needs is accepted; a smaller one is refused, because fields
    // the revision promises would be missing.
    if (c.Header.Type != NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS || revisionSize == 0 ||
        c.Header.Size < revisionSize)
        return NDIS_STATUS_BAD_CHARACTERISTICS;

    const std::uint32_t system = NdisGetVersion();
    // Built like the constants above so it can be compared with the system version. A driver
    // asking for 6.50 (0x00060032) on a 6.30 system (0x0006001E) gets NDIS_STATUS_BAD_VERSION; one
    // asking for 6.30 on 6.80 passes.
    const std::uint32_t requested = (std::uint32_t(c.MajorNdisVersion) << 16) | c.MinorNdisVersion;
    if (c.MajorNdisVersion != 6 || requested > system) return NDIS_STATUS_BAD_VERSION;
    // The rule runs one way: revision 3 needs a request for at least 6.80, but a 6.80 request with
    // an older revision is accepted.
    if (c.Header.Revision >= NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3 && requested < sim::kNdis680)
        return NDIS_STATUS_BAD_CHARACTERISTICS;

    // What lies beyond the declared size is not the driver's to give.
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS copy{};
    // The upper bound keeps a Size beyond this build's structure from overrunning the copy. From
    // here on the copy is what is checked and stored, so the driver may discard its own structure
    // after the call.
    std::memcpy(&copy, &c, std::min<std::size_t>(c.Header.Size, sizeof copy));
    if (!sim::MandatoryHandlersPresent(copy)) return NDIS_STATUS_BAD_CHARACTERISTICS;

    // The planned failure comes after the argument checks, so a bad call still gets its own
    // status, and before the record is touched, so nothing needs undoing.
    if (sim::ShouldFail("call:NdisMRegisterMiniportDriver")) return NDIS_STATUS_RESOURCES;

    reg.Clear();
    // The record is filled before SetOptions runs because that handler calls back into this state.
    // With registered already true, a nested registration from inside the handler is refused.
    reg.registered = true;
    reg.driverObject = DriverObject;
    // UNICODE_STRING counts Length in bytes, while the conversion takes characters: a Length of 20
    // gives 10. A missing path is tolerated and stores nothing.
    if (RegistryPath != nullptr && RegistryPath->Buffer != nullptr)
        reg.registryPath = sim::TraceTextFromUtf16(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
    reg.driverContext = MiniportDriverContext;
    reg.characteristics = copy;

    if (copy.SetOptionsHandler != nullptr) {
        // The flag is true only while the handler runs, and NdisSetOptionalHandlers refuses calls
        // outside that window.
        reg.inSetOptions = true;
        NDIS_STATUS status = copy.SetOptionsHandler(reg.NdisDriverHandle(), MiniportDriverContext);
        reg.inSetOptions = false;
        // A failing handler fails the whole registration with its own status. DriverUnload has not
        // been replaced yet, the registration is not counted and the output handle is still null,
        // so clearing the record is all the cleanup needed.
        if (status != NDIS_STATUS_SUCCESS) {
            reg.Clear();
            return status;
        }
    }

    // Replaces whatever unload routine the driver had put there. It is set last, once nothing can
    // fail any more.
    DriverObject->DriverUnload = sim::NdisDriverUnload;
    reg.registrations++;
    *NdisMiniportDriverHandle = reg.MiniportDriverHandle();
    return NDIS_STATUS_SUCCESS;
}

VOID NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle) {
    sim::CheckIrql("NdisMDeregisterMiniportDriver", sim::kPassiveLevel);
    sim::MiniportRegistration& reg = sim::CurrentMachine().State<sim::MiniportRegistration>();
    // Both tests matter: the handle must match and a registration must be in place. A mismatch is
    // reported and the current registration stays.
    if (!reg.registered || NdisMiniportDriverHandle != reg.MiniportDriverHandle()) {
        sim::Report(sim::Rule::Other, "NdisMDeregisterMiniportDriver", "not a registered miniport driver handle");
        return;
    }
    reg.deregistrations++;
    reg.Clear();
}

NDIS_STATUS NdisSetOptionalHandlers(NDIS_HANDLE NdisHandle, PNDIS_DRIVER_OPTIONAL_HANDLERS OptionalHandlers) {
    sim::CheckIrql("NdisSetOptionalHandlers", sim::kPassiveLevel);
    sim::MiniportRegistration& reg = sim::CurrentMachine().State<sim::MiniportRegistration>();
    // The handle expected here is the one passed to SetOptions, not the miniport driver handle
    // that registration returns at its end.
    if (!reg.inSetOptions || NdisHandle != reg.NdisDriverHandle()) {
        sim::Report(sim::Rule::Other, "NdisSetOptionalHandlers", "only the SetOptions handler may add handlers");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (OptionalHandlers == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    if (sim::ShouldFail("call:NdisSetOptionalHandlers")) return NDIS_STATUS_RESOURCES;

    // The parameter type covers just the common header. Type decides which structure really
    // follows, so each case checks Revision and Size before copying more.
    const NDIS_OBJECT_HEADER& h = OptionalHandlers->Header;
    switch (h.Type) {
        case NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS: {
            if (h.Revision < NDIS_MINIPORT_PNP_CHARACTERISTICS_REVISION_1 ||
                h.Size < NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1)
                return NDIS_STATUS_INVALID_PARAMETER;
            NDIS_MINIPORT_PNP_CHARACTERISTICS pnp{};
            // A newer revision is accepted, but just its revision 1 part is copied; the rest of
            // the local structure stays zero. A second call of the same type replaces the first.
            std::memcpy(&pnp, OptionalHandlers, NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1);
            reg.pnp = pnp;
            return NDIS_STATUS_SUCCESS;
        }
        case NDIS_OBJECT_TYPE_MINIPORT_NDK_CHARACTERISTICS: {
            // Tested before the header, so on a system below 6.30 even a malformed NDK structure
            // gets NDIS_STATUS_NOT_SUPPORTED.
            if (NdisGetVersion() < sim::kNdis630) return NDIS_STATUS_NOT_SUPPORTED;
            if (h.Revision < NDIS_MINIPORT_NDK_CHARACTERISTICS_REVISION_1 ||
                h.Size < NDIS_SIZEOF_MINIPORT_NDK_CHARACTERISTICS_REVISION_1)
                return NDIS_STATUS_INVALID_PARAMETER;
            NDIS_MINIPORT_NDK_CHARACTERISTICS ndk{};
            std::memcpy(&ndk, OptionalHandlers, NDIS_SIZEOF_MINIPORT_NDK_CHARACTERISTICS_REVISION_1);
            reg.ndk = ndk;
            return NDIS_STATUS_SUCCESS;
        }
        // Other handler types are turned down without a report. The SetOptions handler decides
        // whether that matters, since its return value decides the registration.
        default:
            return NDIS_STATUS_NOT_SUPPORTED;
    }
}

}  // extern "C"
