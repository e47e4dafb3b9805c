// Fuzz target: messages of VFs on the PF's mailbox, posted raw on its
// mailbox receive queue as the device carries them (0x0801: the VF number
// in the return-value field, the opcode, any bytes of any length) into a
// running adapter of the driver image (SR-IOV on, a NIC switch with 4 VFs,
// VFs 0 and 1 with vPorts of 2 pairs, VF 0's host filter on port VLAN 100).
//
// After each message: no register of the interrupt cause tables is written
// but those of the sender's own queues, event queues and vector map; the
// sender's mutex is free; VF 0 keeps port VLAN 100 and the host's filter; a
// VF number the PF does not have, or a VF without a VSI, gets no answer;
// any other message gets exactly one reply with its opcode (and after an
// accepted enable-queues message the link event): -1 when the length rule
// fails, else 0 or -5, a payload only with 0 and only for the version (8
// bytes), resources (36) and statistics (112); no VF holds more than 16
// mailbox filters. At the end VF 1's vPort is deleted and made again (its
// filters go with it) and the next input starts from the same world.
//
// Input: a list of messages, each [vf u8] [opcode u8] [length u16] [bytes]
// (vf: 0-3 as they are, 4 and up: 4 + the byte x 37 for numbers the PF does
// not have; opcode 0xF0 and up: a raw 32-bit opcode follows).
#include "FirmwareFuzzWorld.h"
#include "FuzzReader.h"
#include "HostedAdapter.h"
#include "NicSwitchLimits.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "Products/AdapterContextQel.h"
#include "Products/SingleRootIoVirtualizationQel.h"
#include "Products/VfMailbox.h"
#include "SingleRootIoVirtualization.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/MailboxCommands.h"
#include "device/registers/RegisterFile.h"
#include "host/AdapterDriver.h"
#include "host/NdisHost.h"
#include "host/NicSwitchScripts.h"
#include "host/OidClient.h"
#include "host/PnpManager.h"
#include "host/SriovScripts.h"
#include "registry/Registry.h"
#include "sim/Sinks.h"

namespace {

#define CHECK(cond) FUZZ_CHECK("vf_mailbox", cond, #cond)

constexpr std::uint32_t kNdis685 = (6u << 16) | 85u;
constexpr std::size_t kMaxMessages = 12;
constexpr ULONG kVfs = 4;
constexpr USHORT kPortVlan = 100;
constexpr ULONG kHostFilterId = 77;
constexpr UCHAR kHostMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

struct Window {
    std::uint64_t first;
    std::uint64_t end;
};
// The cause tables a VF's message can reach: transmit and receive queue
// causes, completion-event-queue causes, vector owners and enables, the
// VFs' event-queue causes and the vector-map words.
constexpr Window kCauseWindows[] = {{0x140000, 0x142000}, {0x150000, 0x152000}, {0x15C000, 0x15E000},
                                    {0x162000, 0x164000}, {0x16A000, 0x16A400}, {0x16B800, 0x16BC00},
                                    {0x4C00, 0x5000}};

struct World {
    host::NdisHost host;
    std::unique_ptr<host::PnpManager> pnp;
    std::unique_ptr<host::AdapterDriver> adapter;
    std::unique_ptr<host::OidClient> oids;
    std::unique_ptr<host::NicSwitchScripts> nic;
    std::unique_ptr<host::SriovScripts> vfs;
    std::unique_ptr<testsupport::FixedLimitsSwitchMgmt> limits;
    AdapterContextQel* a = nullptr;

    void Build()
    {
        fuzzsupport::HostedAdapter h = fuzzsupport::StartSriovAdapter("vf_mailbox", host, kNdis685, 8);
        pnp = std::move(h.pnp);
        adapter = std::move(h.adapter);
        a = static_cast<AdapterContextQel*>(AdapterContext::FromHandle(adapter->Context()));
        limits = std::make_unique<testsupport::FixedLimitsSwitchMgmt>(a, 8, 32);
        a->SwitchMgmt = limits.get();
        oids = std::make_unique<host::OidClient>(host.Machine(), *adapter, kNdis685);
        nic = std::make_unique<host::NicSwitchScripts>(*oids);
        vfs = std::make_unique<host::SriovScripts>(*oids);
        host::NicSwitchScripts::Switch s;
        s.numVfs = kVfs;
        s.defaultVPortQueuePairs = a->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID)->GetQueues()->GetNumQueuePairs();
        CHECK(nic->CreateSwitch(s).status == NDIS_STATUS_SUCCESS);
        for (USHORT vf = 0; vf < 2; ++vf) {
            CHECK(vfs->AllocateVf().status == NDIS_STATUS_SUCCESS);
            CreateVPort(vf);
        }
        VirtualStationInterfaceData* vsi = a->VsiMgmt->GetVsiByVfId(0);
        host.CallOnNdisThread("host filter", [&] {
            VsiFilterEntry entry = {};
            entry.filterId = kHostFilterId;
            entry.isMac = 1;
            std::memcpy(entry.mac, kHostMac, 6);
            entry.vlanId = kPortVlan;
            CHECK(vsi->m_filters->AddFilterEntry(&entry) != nullptr);
            vsi->m_filters->ApplyFilters();
            vsi->m_filters->AddVlan(vsi->GetNdisVPortId(), kPortVlan);
        });
        CHECK(vsi->GetPortVlanId() == kPortVlan);
    }
    void CreateVPort(USHORT vf)
    {
        host::NicSwitchScripts::VPort v;
        v.id = 1 + vf;
        v.function = vf;
        v.queuePairs = 2;
        CHECK(nic->CreateVPort(v).status == NDIS_STATUS_SUCCESS);
    }
    device::fw::Firmware& Fw() { return *device::fw::Firmware::Find(host.Device()); }
    device::fw::MailboxModel& Box() { return *device::fw::FindMailboxModel(Fw()); }
    device::registers::RegisterFile& Regs() { return host.Device().Function(0).Registers(); }

    // The cause registers VF `vf` may write: its VSI's queues' causes, its
    // event-queue cause, its vector-map word and its completion event
    // queues.
    bool MayWrite(USHORT vf, std::uint64_t offset)
    {
        if (offset == 0x4C00 + 4u * vf || offset == 0x16B800 + 4u * vf) return true;
        VirtualStationInterfaceData* vsi = a->VsiMgmt->GetVsiByVfId(vf);
        if (vsi == nullptr) return false;
        VirtualStationInterfaceQueues* queues = vsi->GetQueues();
        for (ReceiveData* rx = queues->GetFirstRxQueue(); rx != nullptr; rx = queues->GetNextRxQueue(rx))
            if (offset == 0x150000 + 4u * rx->m_hwQueueIndex) return true;
        for (TxQ* tx = queues->GetFirstTxQueue(); tx != nullptr; tx = queues->GetNextTxQueue(tx))
            if (offset == 0x140000 + 4u * tx->m_hwQueueIndex) return true;
        ULONG first = 0;
        const ULONG count = static_cast<SingleRootIoVirtualizationQel*>(a->SrIov)->GetVfVectorRange(vf, &first);
        const ULONG relative = first - a->m_hw.func_caps.common_cap.msix_first;
        return count != 0 && offset >= 0x15C000 + 4u * relative && offset < 0x15C000 + 4u * (relative + count);
    }
    // The VF's mutex is free, or becomes free within 5 s: a reset answered
    // at once leaves the VF-reset work item rebuilding the VF under it for
    // a while; a mutex a message path kept is never given back.
    bool MutexFree(USHORT vf)
    {
        GuardedMutex* mutex = a->VsiMgmt->GetVfMutex(vf);
        if (mutex == nullptr) return true;
        for (int wait = 0; wait < 500; ++wait) {
            bool free = false;
            host.CallOnNdisThread("mutex", [&] {
                free = mutex->TryAcquire() != FALSE;
                if (free) mutex->Release();
            });
            if (free) return true;
            host.Sim().RunFor(10 * sim::kNsPerMs);
        }
        return false;
    }
    void CheckHostState()
    {
        VirtualStationInterfaceData* vsi = a->VsiMgmt->GetVsiByVfId(0);
        CHECK(vsi != nullptr);
        CHECK(vsi->GetPortVlanId() == kPortVlan);
        CHECK(vsi->m_filters->FindFilterEntry(kHostFilterId) != nullptr);
        CHECK(vsi->m_filters->IsVlanFilterApplied(kPortVlan));
        for (USHORT vf = 0; vf < 2; ++vf) {
            VirtualStationInterfaceData* v = a->VsiMgmt->GetVsiByVfId(vf);
            CHECK(v != nullptr && v->m_filters->CountVfMailboxEntries() <= vfmsg::kMaxFiltersPerVf);
        }
    }
};

World* g = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g = new World();
    g->Build();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = *g;
    fuzzsupport::ScriptReader in{data, size};
    w.host.Records().Clear();
    for (std::size_t n = 0; n < kMaxMessages && in.left > 0; ++n) {
        const std::uint8_t who = in.U8();
        const USHORT vf = who < kVfs ? who : static_cast<USHORT>(kVfs + (who - kVfs) * 37u);
        std::uint32_t opcode = in.U8();
        if (opcode >= 0xF0) opcode = in.U32();
        const std::size_t length = in.U16() % 4097;
        std::vector<std::uint8_t> body = in.Bytes(length < in.left ? length : in.left);
        body.resize(length, 0);

        ULONG major = 0;
        ULONG minor = 0;
        auto* sriov = static_cast<SingleRootIoVirtualizationQel*>(w.a->SrIov);
        if (vf < SingleRootIoVirtualization::kMaxVfs) sriov->GetVfVersion(vf, &major, &minor);
        const LONG valid = SingleRootIoVirtualizationQel::ValidateVfMessage(
            major, minor, opcode, body.empty() ? nullptr : body.data(), static_cast<ULONG>(body.size()));
        const bool known = vf < 2;

        w.Box().Clear();
        w.Regs().RecordWrites(true);
        CHECK(w.Fw().SendVfMessage(0, vf, opcode, body));
        // Until the reply came (the firmware may take its time), or a bound
        // for a message that gets none; then the sender's mutex must be free.
        w.host.Sim().RunUntil([&] { return vf < kVfs && !w.Box().Received(0, vf).empty(); }, 300 * sim::kNsPerMs);
        w.host.Sim().RunFor(5 * sim::kNsPerMs);
        for (const auto& write : w.Regs().Writes()) {
            bool cause = false;
            for (const Window& c : kCauseWindows) cause = cause || (write.offset >= c.first && write.offset < c.end);
            if (cause) CHECK(w.MayWrite(vf, write.offset));
        }
        w.Regs().RecordWrites(false);
        CHECK(vf >= SingleRootIoVirtualization::kMaxVfs || w.MutexFree(vf));
        w.CheckHostState();

        for (USHORT other = 0; other < kVfs; ++other)
            if (other != vf) CHECK(w.Box().Received(0, other).empty());
        if (vf >= kVfs) continue;
        const auto& box = w.Box().Received(0, vf);
        if (!known || (opcode == VfMsgRdma && valid == 0)) {
            CHECK(box.empty());
            continue;
        }
        CHECK(box.size() == 1 || (box.size() == 2 && opcode == VfMsgEnableQueues && box[0].status == 0 &&
                                  box[1].opcode == VfMsgLinkEvent && box[1].body.size() == vfmsg::kLinkEventBytes));
        if (box.empty()) continue;
        const device::fw::VfMessage& reply = box[0];
        CHECK(reply.opcode == opcode);
        const std::uint32_t invalid = static_cast<std::uint32_t>(vfmsg::kStatusInvalid);
        const std::uint32_t failed = static_cast<std::uint32_t>(vfmsg::kStatusNotHandled);
        CHECK((valid != 0) == (reply.status == invalid));
        CHECK(reply.status == 0 || reply.status == invalid || reply.status == failed);
        std::size_t payload = 0;
        if (reply.status == 0 && opcode == VfMsgVersion) payload = vfmsg::kVersionBytes;
        if (reply.status == 0 && opcode == VfMsgGetResources) payload = vfmsg::kResourceBytes;
        if (reply.status == 0 && opcode == VfMsgGetStats) payload = vfmsg::kStatsBytes;
        CHECK(reply.body.size() == payload);
    }
    // VF 1's vPort goes and comes back: its mailbox filters go with it.
    const NDIS_STATUS deleted = w.nic->DeleteVPort(2).status;
    CHECK(deleted == NDIS_STATUS_SUCCESS);
    w.CreateVPort(1);
    CHECK(w.a->VsiMgmt->GetVsiByVfId(1)->m_filters->CountVfMailboxEntries() == 0);
    return 0;
}
