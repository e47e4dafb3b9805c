// The firmware's answers to NVM reads.
#include "device/firmware/NvmCommands.h"

#include <algorithm>
#include <memory>

#include "device/Device.h"
#include "device/firmware/FirmwareModels.h"
#include "device/registers/RegisterFile.h"

namespace device::fw {

namespace {

constexpr std::uint16_t kNvmResource = 1;
constexpr std::uint8_t kFlashOnly = 0x80;
constexpr std::size_t kSector = 4096;
constexpr std::uint32_t kNvmGenRegister = 0x000B6100;
constexpr std::uint32_t kNvmFlashRegister = 0x000B6108;
constexpr std::uint32_t kFlashProgrammed = 0x40;

bool HoldsNvm(Firmware& fw, std::uint8_t function) {
    const auto& resources = fw.Shared().resources;
    auto it = resources.find(kNvmResource);
    return it != resources.end() && it->second.function == function && it->second.until > sim::Now();
}

}  // namespace

void NvmModel::Read(Firmware& fw, Command& c) {
    NvmReadRecord r;
    r.function = c.function;
    r.offset = std::uint32_t(c.desc.Param16(0)) | (std::uint32_t(c.desc.params[2]) << 16);
    r.flags = c.desc.params[3];
    r.module = c.desc.Param16(4);
    r.length = c.desc.Param16(6);
    if (m_onRead) m_onRead(m_image, r);

    auto answer = [&](std::uint16_t returnValue) {
        c.returnValue = returnValue;
        c.dataLength = returnValue == rc::kOk ? r.length : 0;
        r.returnValue = returnValue;
        m_reads.push_back(r);
    };
    // Without the NVM resource only a blank flash may be read.
    if (!m_image.Blank() && !HoldsNvm(fw, c.function)) return answer(rc::kNoPermission);
    // One piece of at most a sector that crosses no sector boundary, into a
    // buffer that holds it.
    if (r.length > kSector || (r.length != 0 && (r.offset % kSector) + r.length > kSector) ||
        (r.length != 0 && (!c.hasBuffer || c.buffer.size() < r.length)))
        return answer(rc::kInvalid);
    if (r.length == 0) return answer(rc::kOk);
    bool ok;
    if (r.module != 0)
        ok = m_image.ReadModule(r.module, r.offset, r.length, c.buffer.data());
    else if (r.flags & kFlashOnly)
        ok = m_image.ReadFlash(r.offset, r.length, c.buffer.data());
    else
        ok = m_image.ReadShadowRam(r.offset, r.length, c.buffer.data());
    answer(ok ? rc::kOk : rc::kBeyondFlash);
}

NvmModel& InstallNvmCommands(Firmware& firmware, NvmImageOptions options) {
    if (NvmModel* existing = FindNvmModel(firmware)) return *existing;
    auto model = std::make_shared<NvmModel>(std::move(options));
    firmware.SetHandler(QueueKind::Admin, op::kReadNvm, [model](Firmware& fw, Command& c) { model->Read(fw, c); });
    for (std::size_t i = 0; i < firmware.FunctionCount(); ++i) {
        auto& file = firmware.Owner().Function(i).Registers();
        registers::RegisterDef gen = registers::ReadWrite("NVM_GEN", kNvmGenRegister);
        gen.writable = 0;
        gen.onRead = [model](std::uint64_t, std::uint32_t, std::uint32_t) {
            return std::uint32_t(model->Image().SrSizeCode() & 0x7) << 5;
        };
        if (!file.IsDefined(kNvmGenRegister)) file.Define(gen);
        registers::RegisterDef flash = registers::ReadWrite("NVM_FLASH", kNvmFlashRegister);
        flash.writable = 0;
        flash.onRead = [model](std::uint64_t, std::uint32_t, std::uint32_t) {
            return model->Image().Blank() ? 0u : kFlashProgrammed;
        };
        if (!file.IsDefined(kNvmFlashRegister)) file.Define(flash);
    }
    FirmwareModels<NvmModel>::Register(firmware, model);
    return *model;
}

NvmModel* FindNvmModel(Firmware& firmware) { return FirmwareModels<NvmModel>::Find(firmware); }

}  // namespace device::fw
