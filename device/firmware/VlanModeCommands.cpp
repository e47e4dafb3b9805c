// The firmware's answers to the VLAN-mode commands.
#include "device/firmware/VlanModeCommands.h"

#include <algorithm>
#include <memory>

#include "device/firmware/FirmwareModels.h"

namespace device::fw {

namespace {

constexpr std::size_t kParameterSize = 100;
constexpr std::uint8_t kDoubleVlanActive = 0x01;
constexpr std::size_t kTagModeByte = 1;
constexpr std::uint8_t kTagModeDouble = 4;
constexpr std::uint16_t kGlobalConfigLock = 4;
constexpr std::uint16_t kWriteAccess = 2;

}  // namespace

void VlanModeModel::Get(Firmware&, Command& c)
{
    // Cleared first, so that the refusals below report no data.
    c.dataLength = 0;
    if (!m_options.supported) {
        c.returnValue = rc::kNotSupported;
        return;
    }
    if (!c.hasBuffer || c.buffer.size() < kParameterSize) {
        c.returnValue = rc::kInvalid;
        return;
    }
    // A buffer longer than 100 bytes is zeroed to its end, though the reported length stays 100.
    std::fill(c.buffer.begin(), c.buffer.end(), 0);
    c.buffer[0] = m_doubleVlan ? kDoubleVlanActive : 0;
    c.dataLength = static_cast<std::uint16_t>(kParameterSize);
}

void VlanModeModel::Set(Firmware& fw, Command& c)
{
    c.dataLength = 0;
    if (!m_options.supported) {
        c.returnValue = rc::kNotSupported;
        return;
    }
    // Unlike Get, this also needs readsBuffer, because the parameters come from the driver's
    // buffer.
    if (!c.hasBuffer || !c.readsBuffer || c.buffer.size() < kParameterSize) {
        c.returnValue = rc::kInvalid;
        return;
    }
    VlanModeSet set;
    set.function = c.function;
    set.parameters.assign(c.buffer.begin(), c.buffer.begin() + kParameterSize);
    const auto& resources = fw.Shared().resources;
    // The lock counts as held when this function owns it for writing and its time is not up; one
    // that ends exactly now no longer counts. The finding is recorded and does not decide whether
    // the mode changes.
    auto lock = resources.find(kGlobalConfigLock);
    set.globalConfigLockHeld = lock != resources.end() && lock->second.function == c.function &&
                               lock->second.access == kWriteAccess && lock->second.until > sim::Now();
    set.portFlags = fw.State(c.function).portFlags;
    // A 4 here selects double VLAN, while 0 or 5 selects single; the next Get from any function
    // reports the result.
    m_doubleVlan = c.buffer[kTagModeByte] == kTagModeDouble;
    m_sets.push_back(std::move(set));
}

VlanModeModel& InstallVlanModeCommands(Firmware& firmware, VlanModeOptions options)
{
    // Returning early keeps the current mode and the recorded sets.
    if (VlanModeModel* existing = FindVlanModeModel(firmware)) return *existing;
    auto model = std::make_shared<VlanModeModel>(options);
    // Both handlers share ownership of the model, so it lives at least as long as either of them.
    firmware.SetHandler(QueueKind::Admin, op::kGetVlanMode, [model](Firmware& fw, Command& c) { model->Get(fw, c); });
    firmware.SetHandler(QueueKind::Admin, op::kSetVlanMode, [model](Firmware& fw, Command& c) { model->Set(fw, c); });
    FirmwareModels<VlanModeModel>::Register(firmware, model);
    return *model;
}

VlanModeModel* FindVlanModeModel(Firmware& firmware) { return FirmwareModels<VlanModeModel>::Find(firmware); }

}  // namespace device::fw
