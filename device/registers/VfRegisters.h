// The VFs of one physical function as the PF's driver and the bus see them.
//
// VF functions: while VF Enable of the SR-IOV capability is set, NumVFs VFs
// exist, each with its own configuration space (vendor and device id read
// 0xFFFF, as a VF's do; command, status, class, header type; BARs read 0,
// the PF's VF BARs place them; MSI-X at 0x70 and PCI Express at 0xA0, whose
// device status (0xAA) shows bit 5 while the VF has transactions pending).
// A VF's BAR slice is VF BAR i of the PF + vf x the per-VF size (0x184 is
// the first VF BAR register of the PF). Clearing VF Enable removes them.
// Reads through the bus may be cut short ("bus:vf-config": half the bytes).
//
// VF reset (vf = the VF's index in the PF; a host function-level reset of a
// VF takes the same path): setting bit 0 of the trigger (0x90000 + 4 vf)
// clears bits 0-1 of the VF's reset status (0x74000 + 4 vf: 2 = active) and
// sets bit 31 of 0x22BC00 + 4 vf (reset in progress); kResetDelay later bit 0
// of the done register (0x90800 + 4 vf) sets, the VF's bit (vfBase + vf) of
// the VFLR bitmap (0x93A04 + 4 word, write 1 to clear) sets and other-cause
// bit 29 is raised. Only the PF's completion writes end the reset: 0 to
// 0x22BC00, 2 to the reset status. Every reset, as it starts, tells the
// observers given to OnReset (the VF's mailbox queue returns to its
// power-on state there). With "vf:reset-done-stuck" armed when the
// reset starts the done bit never sets (the VFLR bit still does); with "vf:reset-status-stuck" armed the status keeps 0
// whatever is written.
//
// Configuration access (0x9E580 address: vf << 12 | offset; 0x9E500 data):
// reads the VF's configuration dword at the offset; the device status
// (offset 0xAA) shows transactions pending for kPendingTime after a reset
// started, for ever with "vf:transactions-stuck" armed.
//
// Malicious-driver detection: four checkers, each with a global record
// (bit 31 valid, written 0x80000000 to clear), this PF's flag (bit 0, write
// 1 to clear) and a flag per VF (bit 0, write 0xFFFF to clear); InjectMdd
// puts an event in and raises other-cause bit 19. The first checker's
// registers are the transmit engine's (lan/TransmitEngine.h).
//
// 0x9DE74: the VF BAR 0 layout word (bits 14-15, bit 9), 0 at power-on.
// 0x15A000 + 4 v: a per-vector moderation register, written by the PF for
// the vectors it lends to its VFs.
//
// Every write to these registers is kept in order (Writes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/DeviceEvents.h"
#include "device/pci/ConfigSpace.h"
#include "device/pci/PciFunction.h"
#include "device/registers/InterruptRegisters.h"

namespace device::registers {

namespace vf {
constexpr std::uint32_t kVfs = 256;
constexpr std::uint32_t kResetTrigger = 0x90000;
constexpr std::uint32_t kResetDone = 0x90800;
constexpr std::uint32_t kResetStatus = 0x74000;
constexpr std::uint32_t kResetStatusMask = 0x3;
constexpr std::uint32_t kActive = 2;
constexpr std::uint32_t kInProgress = 0x22BC00;
constexpr std::uint32_t kInProgressBit = 0x80000000u;
constexpr std::uint32_t kResetCompletion = 0x22A800;
constexpr std::uint32_t kVflrStatus = 0x93A04;
constexpr std::uint32_t kVflrWords = 32;
constexpr std::uint32_t kVflrCause = 1u << 29;
constexpr std::uint32_t kConfigAddress = 0x9E580;
constexpr std::uint32_t kConfigData = 0x9E500;
constexpr std::uint32_t kBarLayout = 0x9DE74;
constexpr std::uint32_t kVectorModeration = 0x15A000;
constexpr std::uint32_t kVectors = 2048;
constexpr std::uint32_t kMddRecords[4] = {0x49350, 0x294C00, 0xFC068, 0x2D2E00};
constexpr std::uint32_t kMddPfFlags[4] = {0x40800, 0x294280, 0xFC000, 0x2D2C80};
constexpr std::uint32_t kMddVfFlags[4] = {0x40000, 0x294400, 0xFB800, 0x2D2000};
constexpr std::uint32_t kMddValid = 0x80000000u;
constexpr std::uint32_t kMddCause = 1u << 19;
constexpr sim::VTime kResetDelay = 100 * sim::kNsPerUs;
constexpr sim::VTime kPendingTime = 2 * sim::kNsPerUs;
constexpr const char* kResetDoneStuckFault = "vf:reset-done-stuck";
constexpr const char* kResetStatusStuckFault = "vf:reset-status-stuck";
constexpr const char* kTransactionsStuckFault = "vf:transactions-stuck";
constexpr const char* kShortConfigReadFault = "bus:vf-config";
// The VF configuration space.
constexpr std::uint16_t kMsixCap = 0x70;
constexpr std::uint16_t kPcieCap = 0xA0;
constexpr std::uint16_t kDeviceStatus = 0xAA;
constexpr std::uint16_t kTransactionsPending = 1u << 5;
}  // namespace vf

class VfRegisters {
public:
    VfRegisters(PciFunction& function, InterruptRegisters& interrupts, DeviceEvents& events);
    VfRegisters(const VfRegisters&) = delete;
    VfRegisters& operator=(const VfRegisters&) = delete;

    // ---- the VFs on the bus
    std::uint16_t Count() const { return static_cast<std::uint16_t>(m_vfs.size()); }
    // Bytes transferred; 0 for a VF that does not exist.
    std::size_t ReadConfig(std::uint16_t vf, std::uint32_t offset, void* buffer, std::size_t length);
    std::size_t WriteConfig(std::uint16_t vf, std::uint32_t offset, const void* buffer, std::size_t length);
    // bus << 8 | device << 3 | function of a VF; false when it does not exist.
    bool RoutingId(std::uint16_t vf, std::uint16_t* routingId) const;
    // The VF's BAR slice (VF BAR 0 or 3).
    std::uint64_t BarAddress(std::uint16_t vf, unsigned vfBar) const;
    // A function-level reset of the VF from the host.
    void FunctionLevelReset(std::uint16_t vf);
    // `observer` is called with the VF's index whenever a reset of a VF
    // starts (the PF's trigger or a function-level reset).
    void OnReset(std::function<void(std::uint16_t)> observer) { m_onReset.push_back(std::move(observer)); }

    // ---- the model's state
    bool Active(std::uint16_t vf) const;  // reset status 2, no reset in progress
    bool ResetInProgress(std::uint16_t vf) const;
    std::uint32_t ResetsStarted(std::uint16_t vf) const { return vf < vf::kVfs ? m_resets[vf] : 0; }
    // An MDD event of checker 0-3 against a VF (queue and type go into the record).
    void InjectMdd(unsigned checker, std::uint16_t vf, std::uint32_t queue, std::uint32_t type);

    struct Write {
        std::uint64_t offset;
        std::uint32_t value;
    };
    const std::vector<Write>& Writes() const { return m_writes; }

private:
    struct Vf {
        pci::ConfigSpace config;
        sim::VTime pendingUntil = 0;
    };
    void DefineRegisters();
    void OnVfEnable(bool enabled, std::uint16_t count);
    void BuildConfig(pci::ConfigSpace& config);
    void StartReset(std::uint16_t vf);
    std::uint32_t VfBase() const;
    std::uint32_t ReadConfigData();
    void Record(const RegisterWrite& w) { m_writes.push_back({w.offset, w.value}); }

    PciFunction& m_function;
    InterruptRegisters& m_interrupts;
    DeviceEvents& m_events;
    std::vector<std::unique_ptr<Vf>> m_vfs;
    std::uint32_t m_resets[vf::kVfs] = {};
    std::vector<Write> m_writes;
    std::vector<std::function<void(std::uint16_t)>> m_onReset;
};

}  // namespace device::registers
