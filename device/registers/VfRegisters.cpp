/*
 * Presents a function's VFs to its driver and to the bus: configuration spaces, the reset
 * handshake, an indirect configuration window and malicious-driver records. VF Enable creates and
 * drops the Vf objects, while reset and detection state sits in the register file for all 256
 * indices, whether or not the VF exists. A trigger write and a function-level reset both run
 * StartReset, which marks the VF as resetting and schedules the event that reports completion and
 * raises the interrupt. Write hooks log the driver's write before acting on it.
 */
#include "device/registers/VfRegisters.h"

#include <algorithm>
#include <cstring>

#include "device/Device.h"
#include "device/faults/DeviceFaults.h"
#include "device/pci/DeviceIds.h"
#include "device/registers/RegisterFile.h"

namespace device::registers {

using namespace vf;

VfRegisters::VfRegisters(PciFunction& function, InterruptRegisters& interrupts, DeviceEvents& events)
    : m_function(function), m_interrupts(interrupts), m_events(events) {
    DefineRegisters();
    m_function.OnVfEnable([this](bool enabled, std::uint16_t count) { OnVfEnable(enabled, count); });
}

void VfRegisters::DefineRegisters() {
    RegisterFile& file = m_function.Registers();
    auto plain = [this, &file](const char* name, std::uint64_t offset, std::uint32_t count) {
        RegisterDef def = ReadWrite(name, offset);
        def.count = count;
        def.onWrite = [this](const RegisterWrite& w) { Record(w); };
        file.Define(def);
    };

    RegisterDef trigger = ReadWrite("vf.resetTrigger", kResetTrigger);
    trigger.count = kVfs;
    trigger.writable = 0x1;
    trigger.onWrite = [this](const RegisterWrite& w) {
        Record(w);
        // Only a 0 to 1 step starts a reset, so the driver has to write 0 before it can trigger
        // the same VF again.
        if ((w.value & 1u) != 0 && (w.oldValue & 1u) == 0) StartReset(static_cast<std::uint16_t>(w.index));
    };
    file.Define(trigger);
    RegisterDef done = ReadOnly("vf.resetDone", kResetDone, 0);
    done.count = kVfs;
    file.Define(done);
    RegisterDef status = ReadWrite("vf.resetStatus", kResetStatus);
    status.count = kVfs;
    status.onWrite = [this](const RegisterWrite& w) {
        Record(w);
        // The bits are cleared after the driver's value has been stored, so a written 2 reads back
        // as 0 and Active stays false.
        if (DeviceFaults::Of(m_function.Owner().Machine()).Check(kResetStatusStuckFault))
            m_function.Registers().ClearBits(w.offset, kResetStatusMask);
    };
    file.Define(status);
    plain("vf.resetInProgress", kInProgress, kVfs);
    plain("vf.resetCompletion", kResetCompletion, kVfs);
    RegisterDef vflr = WriteOneToClear("vf.vflrStatus", kVflrStatus, 0xFFFFFFFFu);
    vflr.count = kVflrWords;
    vflr.onWrite = [this](const RegisterWrite& w) { Record(w); };
    file.Define(vflr);

    plain("vf.configAddress", kConfigAddress, 1);
    RegisterDef data = ReadOnly("vf.configData", kConfigData, 0);
    // The answer is computed at read time from the address register, so the driver must write the
    // address before it reads the data.
    data.onRead = [this](std::uint64_t, std::uint32_t, std::uint32_t) { return ReadConfigData(); };
    file.Define(data);
    file.Define(ReadOnly("vf.barLayout", kBarLayout, 0));
    plain("vf.vectorModeration", kVectorModeration, kVectors);

    // The first checker's registers belong to the transmit engine.
    for (unsigned c = 1; c < 4; ++c) {
        RegisterDef record = ReadWrite("mdd.record", kMddRecords[c]);
        record.writable = 0;
        // The driver can clear the valid bit but change nothing else in the record. InjectMdd uses
        // that bit to tell whether the record is free.
        record.w1c = kMddValid;
        record.onWrite = [this](const RegisterWrite& w) { Record(w); };
        file.Define(record);
        RegisterDef pf = WriteOneToClear("mdd.pfFlag", kMddPfFlags[c], 0x1);
        pf.onWrite = [this](const RegisterWrite& w) { Record(w); };
        file.Define(pf);
        RegisterDef perVf = WriteOneToClear("mdd.vfFlag", kMddVfFlags[c], 0xFFFF);
        perVf.count = kVfs;
        perVf.onWrite = [this](const RegisterWrite& w) { Record(w); };
        file.Define(perVf);
    }
}

std::uint32_t VfRegisters::VfBase() const {
    // VF numbers run on across functions: with 64 VFs per function, VF 3 of function 1 is number
    // 67.
    return std::uint32_t(m_function.Number()) * m_function.Owner().Profile().vfsPerFunction;
}

// ---------------------------------------------------------------- the VFs on the bus

void VfRegisters::BuildConfig(pci::ConfigSpace& c) {
    const DeviceOptions& o = m_function.Owner().Options();
    c.Define(pci::kVendorId, 2, 0xFFFF);
    c.Define(pci::kDeviceId, 2, 0xFFFF);
    c.Define(pci::kCommand, 2, 0, pci::kCommandMemorySpace | pci::kCommandBusMaster);
    c.Define(pci::kStatus, 2, pci::kStatusCapabilityList);
    c.Define(pci::kRevisionId, 1, o.revisionId);
    c.Define(pci::kClassCode, 1, pci::kEthernetClassCode & 0xFF);
    c.Define(pci::kClassCode + 1, 2, pci::kEthernetClassCode >> 8);
    c.Define(pci::kSubsystemVendorId, 2, o.subsystemVendorId);
    c.Define(pci::kSubsystemId, 2, o.subsystemId);
    c.Define(pci::kCapabilityPointer, 1, kMsixCap);
    // The low byte is the capability id and the high byte the offset of the next capability, here
    // 0xA0. The PCI Express entry leaves its high byte 0, which ends the list.
    c.Define(kMsixCap, 2, pci::kCapIdMsix | (kPcieCap << 8));
    // MSI-X encodes the table size as one less than the number of vectors, so 16 vectors read as
    // 15.
    c.Define(kMsixCap + pci::kMsixControl, 2, 16 - 1, pci::kMsixEnable | pci::kMsixFunctionMask);
    c.Define(kMsixCap + pci::kMsixTable, 4, pci::kVfMsixBar);
    // The low three bits name the BAR and the rest is the offset, which puts the pending bits
    // 0x2000 into the same BAR as the table.
    c.Define(kMsixCap + pci::kMsixPba, 4, pci::kVfMsixBar | 0x2000);
    c.Define(kPcieCap, 2, pci::kCapIdPciExpress);
    c.Define(kPcieCap + pci::kPcieCapabilities, 2, 0x0002);
    c.Define(kPcieCap + pci::kPcieDeviceControl, 2, 0, 0x7FFF);
    // The transactions-pending bit is not stored here; ReadConfigData adds it when it answers.
    c.Define(kDeviceStatus, 2, 0);
}

void VfRegisters::OnVfEnable(bool enabled, std::uint16_t count) {
    // The old VFs go even when VFs are enabled again, so their configuration writes and pending
    // times do not carry over.
    m_vfs.clear();
    if (!enabled) return;
    const std::uint16_t n = std::min<std::uint16_t>(count, kVfs);
    for (std::uint16_t i = 0; i < n; ++i) {
        auto vf = std::make_unique<Vf>();
        BuildConfig(vf->config);
        m_vfs.push_back(std::move(vf));
        // A VF that has just appeared is active.
        m_function.Registers().Poke(kResetStatus + 4ull * i, kActive);
    }
}

std::size_t VfRegisters::ReadConfig(std::uint16_t vf, std::uint32_t offset, void* buffer, std::size_t length) {
    if (vf >= m_vfs.size() || m_function.Gone()) return 0;
    std::size_t n = m_vfs[vf]->config.Read(offset, buffer, length);
    // Only the reported length is halved, after the full read: a 4-byte read returns 2.
    if (DeviceFaults::Of(m_function.Owner().Machine()).Check(kShortConfigReadFault)) n /= 2;
    return n;
}

std::size_t VfRegisters::WriteConfig(std::uint16_t vf, std::uint32_t offset, const void* buffer, std::size_t length) {
    if (vf >= m_vfs.size() || m_function.Gone()) return 0;
    return m_vfs[vf]->config.Write(offset, buffer, length);
}

// A VF's id is the PF's id plus the first offset plus stride times index: 0x0100 with offset 8 and
// stride 1 gives 0x010A for VF 2. On false the output is left untouched.
bool VfRegisters::RoutingId(std::uint16_t vf, std::uint16_t* routingId) const {
    if (vf >= m_vfs.size()) return false;
    const pci::ConfigSpace& pf = m_function.Config();
    const std::uint32_t first = pf.Get16(pci::kSriovCap + pci::kSriovFirstVfOffset);
    const std::uint32_t stride = pf.Get16(pci::kSriovCap + pci::kSriovVfStride);
    *routingId = static_cast<std::uint16_t>(m_function.RoutingId() + first + stride * vf);
    return true;
}

std::uint64_t VfRegisters::BarAddress(std::uint16_t vf, unsigned vfBar) const {
    return m_function.VfBarAddress(vfBar) + std::uint64_t(vf) * m_function.VfBarSize(vfBar);
}

// ---------------------------------------------------------------- VF reset

void VfRegisters::FunctionLevelReset(std::uint16_t vf) { StartReset(vf); }

void VfRegisters::StartReset(std::uint16_t vf) {
    // The limit is the register count, not Count(), so an index without a Vf object still runs the
    // handshake; only its pending time is skipped below.
    if (vf >= kVfs) return;
    RegisterFile& r = m_function.Registers();
    ++m_resets[vf];
    // Observers run before the registers change, so Active and ResetInProgress still give the
    // state from before this reset, while ResetsStarted already counts it.
    for (const auto& observer : m_onReset) observer(vf);
    r.ClearBits(kResetStatus + 4ull * vf, kResetStatusMask);
    r.SetBits(kInProgress + 4ull * vf, kInProgressBit);
    r.Poke(kResetDone + 4ull * vf, 0);
    if (vf < m_vfs.size()) m_vfs[vf]->pendingUntil = m_function.Owner().Machine().Sim().Now() + kPendingTime;
    // The fault is sampled once at the start and carried into the event, so disarming it during
    // the delay does not let this reset complete.
    const bool stuck = DeviceFaults::Of(m_function.Owner().Machine()).Check(kResetDoneStuckFault).has_value();
    const std::uint64_t generation = m_function.ResetGeneration();
    m_events.After(kResetDelay, "vf reset done", [this, vf, generation, stuck] {
        // An event from before a change of the function's reset generation is dropped, so it
        // cannot post a done bit or an interrupt afterwards.
        if (m_function.ResetGeneration() != generation) return;
        RegisterFile& regs = m_function.Registers();
        if (!stuck) regs.Poke(kResetDone + 4ull * vf, 1);
        const std::uint32_t bit = VfBase() + vf;
        // Number 67 lands in word 2, bit 3. Numbers beyond the 32 words have no bit, but the
        // interrupt below is still raised.
        if (bit / 32 < kVflrWords) regs.SetBits(kVflrStatus + 4ull * (bit / 32), 1u << (bit % 32));
        // Raised last, so that the done and VFLR bits are already in place when the driver
        // responds.
        m_interrupts.RaiseOtherCause(kVflrCause);
    });
}

bool VfRegisters::Active(std::uint16_t vf) const {
    const RegisterFile& r = const_cast<PciFunction&>(m_function).Registers();
    return vf < kVfs && (r.Peek(kResetStatus + 4ull * vf) & kResetStatusMask) == kActive && !ResetInProgress(vf);
}

bool VfRegisters::ResetInProgress(std::uint16_t vf) const {
    const RegisterFile& r = const_cast<PciFunction&>(m_function).Registers();
    return vf < kVfs && (r.Peek(kInProgress + 4ull * vf) & kInProgressBit) != 0;
}

// ---------------------------------------------------------------- configuration access

std::uint32_t VfRegisters::ReadConfigData() {
    const std::uint32_t address = m_function.Registers().Peek(kConfigAddress);
    const std::uint16_t vf = static_cast<std::uint16_t>(address >> 12);
    const std::uint32_t offset = address & 0xFFF;
    // A missing VF reads as all ones, as an absent PCI device does.
    if (vf >= m_vfs.size()) return 0xFFFFFFFFu;
    Vf& v = *m_vfs[vf];
    // Address 0x30AA selects VF 3 and offset 0xAA, which takes this 16-bit path. Other offsets are
    // rounded down to a dword, so 0x72 reads from 0x70.
    if (offset == kDeviceStatus) {
        const bool stuck = DeviceFaults::Of(m_function.Owner().Machine()).Check(kTransactionsStuckFault).has_value();
        const bool pending = stuck || m_function.Owner().Machine().Sim().Now() < v.pendingUntil;
        return v.config.Get16(kDeviceStatus) | (pending ? kTransactionsPending : 0);
    }
    std::uint32_t value = 0;
    v.config.Read(offset & ~3u, &value, sizeof value);
    return value;
}

// ---------------------------------------------------------------- malicious-driver detection

void VfRegisters::InjectMdd(unsigned checker, std::uint16_t vf, std::uint32_t queue, std::uint32_t type) {
    if (checker >= 4 || vf >= kVfs) return;
    RegisterFile& r = m_function.Registers();
    const std::uint32_t pf = m_function.Number();
    const std::uint32_t absolute = (VfBase() + vf) & 0xFF;
    std::uint32_t record = kMddValid | ((type & 0x1F) << 26);
    // Checkers 1 and 2 use the same layout as 0, while 3 packs the fields differently. For checker
    // 1, PF 0, VF number 67, queue 5 and type 2 the record is 0x88218005.
    if (checker < 3)
        record |= ((pf & 0x7) << 23) | (absolute << 15) | (queue & 0x7FFF);
    else
        record |= (pf & 0x7) | (absolute << 4) | ((queue & 0x3FFF) << 12);
    // The first event keeps the record until its valid bit is cleared. Later events still set
    // their VF's flag and raise the cause.
    if ((r.Peek(kMddRecords[checker]) & kMddValid) == 0) r.Poke(kMddRecords[checker], record);
    r.SetBits(kMddVfFlags[checker] + 4ull * vf, 1);
    m_interrupts.RaiseOtherCause(kMddCause);
}

}  // namespace device::registers
