// The firmware's answers to the capability lists, from the device profile.
#include "device/firmware/CapabilityCommands.h"

#include <algorithm>

#include "device/Device.h"
#include "device/firmware/Firmware.h"

namespace device::fw {

namespace {

// The PTP element of the device: enabled (bit 24), timer 0 owned by
// function 0 (bits 2:0 owner, bit 3 owned) and enabled (bit 25); the
// logical id names the ports with PTP, the physical id the timer owners.
CapabilityElement DevicePtp(const DeviceProfile& p) {
    CapabilityElement e{caps::kPtp};
    e.number = (1u << 24) | (1u << 3) | (1u << 25);
    e.logicalId = p.ValidFunctions();
    e.physicalId = 0x1;
    return e;
}

// The PTP element of a function: enabled (bit 0); function 0 owns the
// source timer (bit 1) with timer index 0 (bit 4 clear); the timer is
// enabled (bit 2); associated timer 0 (bit 24 clear); bits 18:16 the time
// reference.
CapabilityElement FunctionPtp(const DeviceProfile& p, std::uint8_t function) {
    CapabilityElement e{caps::kPtp};
    e.number = 0x1u | 0x4u | (function == 0 ? 0x2u : 0u) | (std::uint32_t(p.timeReference & 0x7) << 16);
    return e;
}

// What both lists have alike.
void Common(const DeviceProfile& p, std::vector<CapabilityElement>& list) {
    list.push_back({caps::kValidFunctions, 1, 0, p.ValidFunctions(), 0, 0});
    list.push_back({caps::kSriov, 1, 0, p.sriov ? 1u : 0u, 0, 0});
    list.push_back({caps::kDcb, 1, 0, p.dcb ? 1u : 0u, p.enabledTcMap, p.maxTc});
    list.push_back({caps::kMaxMtu, 1, 0, p.maxMtu, 0, 0});
    list.push_back({caps::kRdma, 1, 0, p.rdma ? 1u : 0u, 0, 0});
    // Four LED pins and two software-defined pins per device.
    for (std::uint32_t pin = 0; pin < 4; ++pin) list.push_back({caps::kLedPin, 1, 0, 1, 0, pin});
    for (std::uint32_t pin = 0; pin < 2; ++pin) list.push_back({caps::kSdpPin, 1, 0, 1, 0, pin});
}

void ListCapabilities(Firmware& fw, Command& c, bool deviceList) {
    const DeviceProfile& profile = fw.Owner().Profile();
    const std::vector<CapabilityElement> elements =
        deviceList ? DeviceCapabilities(profile) : FunctionCapabilities(profile, c.function);
    c.desc.SetParam32(4, static_cast<std::uint32_t>(elements.size()));
    const std::vector<std::uint8_t> bytes = EncodeCapabilities(elements);
    if (!c.hasBuffer || c.buffer.size() < bytes.size()) {
        c.returnValue = rc::kNoMemory;
        c.dataLength = 0;
        return;
    }
    std::copy(bytes.begin(), bytes.end(), c.buffer.begin());
    c.dataLength = static_cast<std::uint16_t>(bytes.size());
}

}  // namespace

std::vector<CapabilityElement> DeviceCapabilities(const DeviceProfile& p) {
    std::vector<CapabilityElement> list;
    Common(p, list);
    list.push_back({caps::kVfs, 1, 0, std::uint32_t(p.vfsPerFunction) * p.ports, 0, 0});
    list.push_back({caps::kVsi, 1, 0, p.vsis, 0, 0});
    list.push_back({caps::kRss, 1, 0, 2048, p.rssEntryWidth, 0});
    list.push_back({caps::kRxQueues, 1, 0, std::uint32_t(p.queuesPerFunction) * p.ports, 0, 0});
    list.push_back({caps::kTxQueues, 1, 0, std::uint32_t(p.queuesPerFunction) * p.ports, 0, 0});
    list.push_back({caps::kMsix, 1, 0, std::uint32_t(p.msixPerFunction) * p.ports, 0, 0});
    if (p.ptp) list.push_back(DevicePtp(p));
    return list;
}

std::vector<CapabilityElement> FunctionCapabilities(const DeviceProfile& p, std::uint8_t function) {
    std::vector<CapabilityElement> list;
    Common(p, list);
    list.push_back({caps::kVfs, 1, 0, p.vfsPerFunction, std::uint32_t(function) * p.vfsPerFunction, 0});
    list.push_back({caps::kVsi, 1, 0, p.vsis / std::max<std::uint32_t>(p.ports, 1), 0, 0});
    list.push_back({caps::kRss, 1, 0, p.rssTableSize, p.rssEntryWidth, 0});
    const std::uint32_t q = p.queuesPerFunction;
    const std::uint32_t v = p.msixPerFunction;
    list.push_back({caps::kRxQueues, 1, 0, q, 0, function * q});
    list.push_back({caps::kTxQueues, 1, 0, q, 0, function * q});
    list.push_back({caps::kMsix, 1, 0, v, 0, function * v});
    if (p.ptp) list.push_back(FunctionPtp(p, function));
    return list;
}

std::vector<std::uint8_t> EncodeCapabilities(const std::vector<CapabilityElement>& elements) {
    std::vector<std::uint8_t> out(elements.size() * caps::kElementSize, 0);
    auto put32 = [](std::uint8_t* b, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[i] = std::uint8_t(v >> (8 * i));
    };
    for (std::size_t i = 0; i < elements.size(); ++i) {
        std::uint8_t* e = &out[i * caps::kElementSize];
        e[0] = std::uint8_t(elements[i].id);
        e[1] = std::uint8_t(elements[i].id >> 8);
        e[2] = elements[i].major;
        e[3] = elements[i].minor;
        put32(e + 4, elements[i].number);
        put32(e + 8, elements[i].logicalId);
        put32(e + 12, elements[i].physicalId);
    }
    return out;
}

void InstallCapabilityCommands(Firmware& firmware) {
    firmware.SetHandler(QueueKind::Admin, op::kListFunctionCaps,
                        [](Firmware& fw, Command& c) { ListCapabilities(fw, c, false); });
    firmware.SetHandler(QueueKind::Admin, op::kListDeviceCaps,
                        [](Firmware& fw, Command& c) { ListCapabilities(fw, c, true); });
}

}  // namespace device::fw
