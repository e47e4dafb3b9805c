// The firmware's side of the register map and of the control-queue
// descriptor: what the controller exposes in BAR 0 for the control queues,
// the resets and the firmware status, and the 32-byte descriptor format.
// These are the hardware's own definitions; the driver keeps its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace device::fw {

// Control queues of a physical function.
enum class QueueKind : std::uint8_t { Admin = 1, Mailbox = 2, Sideband = 3 };
const char* QueueKindName(QueueKind kind);

// The five registers of one ring.
struct RingRegisters {
    std::uint32_t baseLow;
    std::uint32_t baseHigh;
    std::uint32_t length;
    std::uint32_t head;
    std::uint32_t tail;
};
struct QueueRegisters {
    RingRegisters send;
    RingRegisters receive;
};

namespace regs {

constexpr QueueRegisters kAdmin{{0x00080000, 0x00080100, 0x00080200, 0x00080300, 0x00080400},
                                {0x00080080, 0x00080180, 0x00080280, 0x00080380, 0x00080480}};
constexpr QueueRegisters kMailbox{{0x0022E100, 0x0022E180, 0x0022E200, 0x0022E280, 0x0022E300},
                                  {0x0022E380, 0x0022E400, 0x0022E480, 0x0022E500, 0x0022E580}};
constexpr QueueRegisters kSideband{{0x0022FC00, 0x0022FC80, 0x0022FD00, 0x0022FD80, 0x0022FE00},
                                   {0x0022FE80, 0x0022FF00, 0x0022FF80, 0x00230000, 0x00230080}};
// The mailbox as a virtual function sees it (VF BAR 0).
constexpr QueueRegisters kVfMailbox{{0x7C00, 0x7800, 0x6800, 0x6400, 0x8400},
                                    {0x6C00, 0x6000, 0x8000, 0x7400, 0x7000}};

constexpr const QueueRegisters& Of(QueueKind kind) {
    return kind == QueueKind::Admin ? kAdmin : kind == QueueKind::Mailbox ? kMailbox : kSideband;
}

// Length register bits.
constexpr std::uint32_t kLengthSize = 0x3FF;
constexpr std::uint32_t kLengthEnable = 0x80000000;
constexpr std::uint32_t kLengthCritical = 0x40000000;  // read only: firmware critical error
constexpr std::uint32_t kLengthOverflow = 0x20000000;  // write 1 to clear
constexpr std::uint32_t kLengthVfError = 0x10000000;   // write 1 to clear
constexpr std::uint32_t kHeadMask = 0x3FF;
// The device-wide receive-congestion register.
constexpr std::uint32_t kPortCongestion = 0x00122100;

// Function, reset and firmware-status registers.
constexpr std::uint32_t kPfFunctionId = 0x0009E880;   // bits 2:0 the function number
constexpr std::uint32_t kPfSoftwareReset = 0x00091000;  // bit 0: PF reset, clears itself when done
constexpr std::uint32_t kResetTrigger = 0x000B8190;   // bit 0 core reset, bit 1 global reset
constexpr std::uint32_t kResetControl = 0x000B8180;   // bits 5:0 extra polls of a reset wait
constexpr std::uint32_t kResetStatus = 0x000B8188;    // bits 1:0: a device reset is running
constexpr std::uint32_t kGeneralStatus = 0x000B612C;
constexpr std::uint32_t kFirmwareStatus = 0x000B6008;  // firmware-loaded bits
constexpr std::uint32_t kFirmwareMode = 0x000B6134;    // bit 0 debug, 1 recovery, 2 rollback
constexpr std::uint32_t kInterruptControl = 0x000B820C;  // bits 31:30 rate-limit granularity
// Pause frames received, 64-bit totals by logical port (8 bytes apart): per
// user priority p at kPriorityPauseReceived + 64 * p, link-level pause at
// kLinkPauseReceived.
constexpr std::uint32_t kPriorityPauseReceived = 0x00380500;
constexpr std::uint32_t kPriorityPauseStride = 64;
constexpr std::uint32_t kLinkPauseReceived = 0x003802C0;

constexpr std::uint32_t kLoadedBits = 0x33B;     // bits 0, 1, 3, 4, 5, 8, 9
constexpr std::uint32_t kRdmaLoadedBit = 0x400;  // bit 10, with RDMA

}  // namespace regs

// The 32-byte control-queue descriptor, little-endian.
struct Descriptor {
    std::uint16_t flags;
    std::uint16_t opcode;
    std::uint16_t dataLength;
    std::uint16_t returnValue;
    std::uint32_t cookieHigh;
    std::uint32_t cookieLow;
    std::uint8_t params[16];  // bytes 8-11 buffer address high, 12-15 low

    std::uint16_t Param16(unsigned at) const { return std::uint16_t(params[at] | (params[at + 1] << 8)); }
    std::uint32_t Param32(unsigned at) const {
        return std::uint32_t(params[at]) | (std::uint32_t(params[at + 1]) << 8) |
               (std::uint32_t(params[at + 2]) << 16) | (std::uint32_t(params[at + 3]) << 24);
    }
    void SetParam16(unsigned at, std::uint16_t v) {
        params[at] = std::uint8_t(v);
        params[at + 1] = std::uint8_t(v >> 8);
    }
    void SetParam32(unsigned at, std::uint32_t v) {
        for (unsigned i = 0; i < 4; ++i) params[at + i] = std::uint8_t(v >> (8 * i));
    }
    std::uint64_t BufferAddress() const { return (std::uint64_t(Param32(8)) << 32) | Param32(12); }
};
static_assert(sizeof(Descriptor) == 32);

namespace flags {
constexpr std::uint16_t kDone = 0x0001;
constexpr std::uint16_t kComplete = 0x0002;
constexpr std::uint16_t kError = 0x0004;
constexpr std::uint16_t kLargeBuffer = 0x0200;
constexpr std::uint16_t kReadBuffer = 0x0400;  // the firmware reads the buffer
constexpr std::uint16_t kBuffer = 0x1000;
constexpr std::uint16_t kDriverCommand = 0x2000;
}  // namespace flags

// Largest buffer a descriptor carries without flags::kLargeBuffer.
constexpr std::uint16_t kSmallBuffer = 512;

// Return values the firmware answers with.
namespace rc {
constexpr std::uint16_t kOk = 0;
constexpr std::uint16_t kNoPermission = 1;
constexpr std::uint16_t kNoEntry = 2;
constexpr std::uint16_t kIoError = 5;
constexpr std::uint16_t kNoMemory = 9;
constexpr std::uint16_t kBadAddress = 11;
constexpr std::uint16_t kBusy = 12;
constexpr std::uint16_t kExists = 13;
constexpr std::uint16_t kInvalid = 14;
constexpr std::uint16_t kNoSpace = 16;
constexpr std::uint16_t kNotSupported = 17;
}  // namespace rc

// Opcodes the firmware answers.
namespace op {
constexpr std::uint16_t kGetVersion = 0x0001;
constexpr std::uint16_t kDriverVersion = 0x0002;
constexpr std::uint16_t kShutdownQueues = 0x0003;
constexpr std::uint16_t kRequestResource = 0x0008;
constexpr std::uint16_t kReleaseResource = 0x0009;
constexpr std::uint16_t kReadMacAddresses = 0x0107;
constexpr std::uint16_t kWriteMacAddress = 0x0108;
constexpr std::uint16_t kClearPxeMode = 0x0110;
constexpr std::uint16_t kSetPortParams = 0x0203;
constexpr std::uint16_t kAllocateResources = 0x0208;
constexpr std::uint16_t kFreeResources = 0x0209;
constexpr std::uint16_t kClearPfConfig = 0x02A4;
constexpr std::uint16_t kGetInternalData = 0xFF08;
constexpr std::uint16_t kSetHealthConfig = 0xFF20;
}  // namespace op

// Events the firmware raises on a receive ring.
namespace ev {
constexpr std::uint16_t kLinkStatus = 0x0607;
constexpr std::uint16_t kVfMessage = 0x0801;
constexpr std::uint16_t kLldpMibChange = 0x0A01;
constexpr std::uint16_t kHealthStatus = 0xFF22;
// Bytes of one health record (health code u16 first).
constexpr std::size_t kHealthRecordSize = 16;
}  // namespace ev

}  // namespace device::fw
