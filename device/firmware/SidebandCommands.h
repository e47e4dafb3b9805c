// The sideband messages (0x0C00) the firmware carries to other agents of
// the device, on the admin queue and, where the device has one, on the
// sideband queue: a 16-byte message in the command's buffer (the message
// length, 12 for a read and 16 for a write, in descriptor bytes 16-17).
//
// Message: byte 0 destination, 1 source, 2 opcode (0 read, 1 write), 3
// flags, 4 byte enables (0x0F: the whole dword), 5 function, 6-7 address
// bits 15:0, 8-11 address bits 31:16, 12-15 the data of a write. A read's
// answer carries the data in bytes 4-7. A message to an address where no
// register answers gets "no entry"; a bad length, opcode or byte enables
// "invalid".
//
// The agents behind the messages are the PHYs of the PTP timer hardware
// (PtpTimerRegisters.h), whose source timer, trigger and semaphores this
// installs in every function's BAR 0 as well. PHY model 1 on the controllers
// of the family's device ids, model 2 on any other device (the driver tells
// them apart the same way).
//
// Faults: "sideband:D:0xAAAAAAAA" (destination, address) fails the accesses
// of one register (Fail answers an I/O error, Status the chosen value).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/firmware/Firmware.h"
#include "device/registers/PtpTimerRegisters.h"

namespace device::fw {

namespace op {
constexpr std::uint16_t kSidebandMessage = 0x0C00;
}  // namespace op

namespace sb {
constexpr std::uint16_t kReadLength = 12;
constexpr std::uint16_t kWriteLength = 16;
constexpr std::uint8_t kRead = 0;
constexpr std::uint8_t kWrite = 1;
constexpr std::uint8_t kWholeDword = 0x0F;
}  // namespace sb

std::string SidebandRegisterFault(std::uint8_t destination, std::uint32_t address);

// One message as the firmware took it.
struct SidebandRecord {
    std::uint8_t function = 0;
    QueueKind queue = QueueKind::Admin;
    std::uint8_t destination = 0;
    std::uint8_t opcode = 0;
    std::uint32_t address = 0;
    std::uint32_t data = 0;  // written, or read
    std::uint16_t returnValue = 0;
};

class SidebandModel {
public:
    explicit SidebandModel(std::shared_ptr<registers::PtpTimerBlock> ptp) : m_ptp(std::move(ptp)) {}

    registers::PtpTimerBlock& Ptp() { return *m_ptp; }
    const std::vector<SidebandRecord>& Log() const { return m_log; }
    void ClearLog() { m_log.clear(); }

    void Message(Firmware& fw, Command& c);

private:
    std::shared_ptr<registers::PtpTimerBlock> m_ptp;
    std::vector<SidebandRecord> m_log;
};

// Installs the command on both queues and the PTP registers in every
// function (Firmware::Attach does it); a second call returns the same model.
SidebandModel& InstallSidebandCommands(Firmware& firmware);
SidebandModel* FindSidebandModel(Firmware& firmware);

}  // namespace device::fw
