// The models a firmware carries beside its command table (the package, the
// PHY and link ...): one of each kind per firmware, kept alive by the
// command handlers that hold it and found again through the machine.
#pragma once

#include <map>
#include <memory>

#include "device/firmware/Firmware.h"

namespace device::fw {

template <class Model>
class FirmwareModels {
public:
    explicit FirmwareModels(sim::Machine&) {}

    static void Register(Firmware& firmware, const std::shared_ptr<Model>& model) {
        firmware.Machine().State<FirmwareModels>().m_byFirmware[&firmware] = model;
    }
    static Model* Find(Firmware& firmware) {
        auto& byFirmware = firmware.Machine().State<FirmwareModels>().m_byFirmware;
        auto it = byFirmware.find(&firmware);
        if (it == byFirmware.end()) return nullptr;
        if (auto model = it->second.lock()) return model.get();
        byFirmware.erase(it);
        return nullptr;
    }

private:
    std::map<const Firmware*, std::weak_ptr<Model>> m_byFirmware;
};

}  // namespace device::fw
