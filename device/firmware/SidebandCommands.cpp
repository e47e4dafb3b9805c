// The firmware's carriage of sideband messages to the PTP PHYs.
#include "device/firmware/SidebandCommands.h"

#include <cstdio>

#include "device/Device.h"
#include "device/faults/DeviceFaults.h"
#include "device/firmware/FirmwareModels.h"
#include "device/firmware/LittleEndian.h"
#include "device/pci/PciFunction.h"

namespace device::fw {

// Decodes a message from a command buffer, offers it to the fault table, then runs it against the
// shared PTP block and puts the outcome in the command and a log. Installation gives both queues'
// handlers one model and gives every function's registers and reset callback that model's block,
// so a write through one function is seen by the others.
std::string SidebandRegisterFault(std::uint8_t destination, std::uint32_t address) {
    char text[32];
    std::snprintf(text, sizeof(text), "sideband:%u:0x%08X", unsigned(destination), unsigned(address));
    return text;
}

void SidebandModel::Message(Firmware& fw, Command& c) {
    const std::uint16_t length = c.desc.Param16(0);
    const std::uint8_t* m = c.buffer.data();
    // Twelve bytes must be present before any field is decoded. A message refused here leaves no
    // log record, while one refused for its opcode, exact length or byte enables does.
    if (!c.readsBuffer || c.buffer.size() < length || length < sb::kReadLength) {
        c.returnValue = rc::kInvalid;
        c.dataLength = 0;
        return;
    }
    SidebandRecord r;
    r.function = c.function;
    r.queue = c.queue;
    r.destination = m[0];
    r.opcode = m[2];
    // Bytes 34 12 at offset 6 and 02 00 00 00 at offset 8 give 0x00021234; the upper half of the
    // second field is shifted out.
    r.address = (Le32(&m[8]) << 16) | Le16(&m[6]);
    const bool read = r.opcode == sb::kRead;
    if ((read && length != sb::kReadLength) || (!read && (r.opcode != sb::kWrite || length != sb::kWriteLength)) ||
        m[4] != sb::kWholeDword) {
        c.returnValue = rc::kInvalid;
        c.dataLength = 0;
        r.returnValue = c.returnValue;
        m_log.push_back(r);
        return;
    }
    // The fault is looked up before the block is touched, so a failed write leaves the register
    // unchanged.
    if (auto fault = DeviceFaults::Of(fw.Machine()).Check(SidebandRegisterFault(r.destination, r.address))) {
        c.returnValue = fault->kind == FaultKind::Status ? std::uint16_t(fault->status) : rc::kIoError;
        c.dataLength = 0;
    } else if (read) {
        if (m_ptp->SidebandRead(r.destination, r.address, r.data)) {
            PutLe32(&c.buffer[4], r.data);
            c.dataLength = length;
        } else {
            c.returnValue = rc::kNoEntry;
            c.dataLength = 0;
        }
    } else {
        // Bytes 12-15 are read only here, where the length is known to be 16.
        r.data = Le32(&m[12]);
        if (m_ptp->SidebandWrite(r.destination, r.address, r.data)) {
            c.dataLength = length;
        } else {
            c.returnValue = rc::kNoEntry;
            c.dataLength = 0;
        }
    }
    r.returnValue = c.returnValue;
    m_log.push_back(r);
}

SidebandModel& InstallSidebandCommands(Firmware& firmware) {
    // Returning early keeps the handlers, registers and reset callbacks from being installed
    // twice.
    if (SidebandModel* existing = FindSidebandModel(firmware)) return *existing;
    registers::PtpOptions options;
    options.phyModel = ids::IsFamilyDevice(firmware.Owner().Options().deviceId) ? 1 : 2;
    auto block = std::make_shared<registers::PtpTimerBlock>(firmware.Owner().Events(), options);
    auto model = std::make_shared<SidebandModel>(block);
    for (QueueKind queue : {QueueKind::Admin, QueueKind::Sideband})
        firmware.SetHandler(queue, op::kSidebandMessage, [model](Firmware& fw, Command& c) { model->Message(fw, c); });
    for (std::size_t i = 0; i < firmware.FunctionCount(); ++i) {
        PciFunction& fn = firmware.Owner().Function(i);
        registers::DefinePtpRegisters(fn.Registers(), block);
        const std::uint32_t pf = fn.Number();
        // The callback holds the block weakly, so it does not extend the block's life and does
        // nothing once the block is gone.
        std::weak_ptr<registers::PtpTimerBlock> weak = block;
        fn.OnReset([weak, pf] {
            if (auto b = weak.lock()) b->PfWasReset(pf);
        });
    }
    FirmwareModels<SidebandModel>::Register(firmware, model);
    return *model;
}

SidebandModel* FindSidebandModel(Firmware& firmware) { return FirmwareModels<SidebandModel>::Find(firmware); }

}  // namespace device::fw
