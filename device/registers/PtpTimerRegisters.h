// The PTP timer hardware of a controller, shared by all its functions: two
// source timers with their shadow registers, the timer command register and
// the trigger in every function's BAR 0, one timer semaphore with a register
// per PF, and the timers of the PHYs that stamp packets, whose registers are
// not in BAR 0 but reached by sideband messages (destination, 32-bit
// address). These are the hardware's own definitions; the driver keeps its
// own.
//
// Loading is two-stage: the new value goes into the shadow registers of the
// source timer and of the PHYs, the same command is prepared in the source
// timer command register and in the PHYs' command registers, and writing 3 to
// the trigger executes the prepared commands of source and PHYs together
// (each command is consumed by its execution: its code reads 0 afterwards).
// "Adjust at a given time" arms the source timer; the adjustment is applied
// to the source timer and to the PHYs prepared with it in the moment the
// source timer reaches that time.
//
// Timers count in units of 2^-32 ns: every tick of the timer clock
// (tickHz) adds the increment value. Source timers keep 64 bits of
// nanoseconds and the 32-bit fraction; PHY timers keep the low 32 bits of the
// nanoseconds and the fraction (a 64-bit 32.32 value).
//
// PHY model 1 is one PHY for the whole device (destination 2): command
// 0x3000344 (low byte the code, applied to the PHY timer of the source
// command's timer index), per timer t shadow time 0x3000368/0x300036C + 0x20 t
// (fraction, nanoseconds), shadow increment 0x3000378/0x300037C + 0x20 t and
// enable 0x3000348 + 4 t (a PHY timer counts while enabled), and the
// captured timestamps at 0x3090000 + 8 x (0x200 x block + index) and + 4.
// PHY model 2 is two quads of four ports (destination 2): port p's registers
// at 0x80000 + 0x2000 p (p below 4) or 0x10E000 - 0x2000 p, each port with a
// transmit and a receive timer (commands 0x448 and 0x468: bits 2:0 the code,
// bit 3 the source timer; shadow times 0x44C and 0x46C as 32.32 values) and
// a 40-bit increment (bits 7:0 at 0x410, 39:8 at 0x414), and quad q's
// registers at 0x94000 + 0x80000 q with the captured timestamps (0xA00 +
// 8 index bits 7:0, 0xA04 + 8 index bits 39:8).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "device/DeviceEvents.h"
#include "device/registers/RegisterFile.h"

namespace device::registers {

namespace ptp {
// Source timer, BAR 0.
constexpr std::uint32_t kCommand = 0x00088810;  // bits 7:0 code, bits 15:8 timer index
constexpr std::uint32_t kTrigger = 0x00088814;  // write 3: execute the prepared commands
constexpr std::uint32_t kTriggerExecute = 3;
constexpr std::uint32_t kSemaphore = 0x00088880;  // + 4 x PF
constexpr std::uint32_t kSemaphores = 8;
constexpr std::uint32_t kShadowTimeLowest = 0x000888E0;  // + 4 x timer
constexpr std::uint32_t kShadowTimeLow = 0x000888E8;
constexpr std::uint32_t kShadowTimeHigh = 0x000888F0;
constexpr std::uint32_t kShadowAdjustLow = 0x00088908;
constexpr std::uint32_t kShadowAdjustHigh = 0x00088910;
constexpr std::uint32_t kTimers = 2;

// Codes of the source timer and the model-1 PHY.
constexpr std::uint8_t kInitTime = 1;
constexpr std::uint8_t kInitIncrement = 2;
constexpr std::uint8_t kAdjustTime = 4;
constexpr std::uint8_t kAdjustAtTime = 12;
constexpr std::uint8_t kReadTime = 128;
// Codes of a model-2 port.
constexpr std::uint8_t kPortInitTime = 1;
constexpr std::uint8_t kPortInitIncrement = 2;
constexpr std::uint8_t kPortAdjustTime = 3;
constexpr std::uint8_t kPortAdjustAtTime = 5;
constexpr std::uint8_t kPortReadTime = 7;

// Model-1 PHY, destination 2.
constexpr std::uint8_t kPhyDestination = 2;
constexpr std::uint32_t kPhyCommand = 0x03000344;
constexpr std::uint32_t kPhyTimerEnable = 0x03000348;  // + 4 x timer
constexpr std::uint32_t kPhyShadowTimeLowest = 0x03000368;  // + 0x20 x timer
constexpr std::uint32_t kPhyShadowTimeLow = 0x0300036C;
constexpr std::uint32_t kPhyShadowIncrementLow = 0x03000378;
constexpr std::uint32_t kPhyShadowIncrementHigh = 0x0300037C;
constexpr std::uint32_t kPhyTimerStride = 0x20;
constexpr std::uint32_t kPhyCapture = 0x03090000;  // + 8 x (0x200 x block + index)
constexpr std::uint32_t kPhyCaptureBlocks = 4;
constexpr std::uint32_t kPhyCaptureIndexes = 64;

// Model-2 ports and quads, destination 2.
constexpr std::uint32_t kPorts = 8;
constexpr std::uint32_t kQuads = 2;
constexpr std::uint32_t kPortsLowBase = 0x00080000;   // + 0x2000 x port, ports 0-3
constexpr std::uint32_t kPortsHighBase = 0x0010E000;  // - 0x2000 x port, ports 4-7
constexpr std::uint32_t kPortStride = 0x2000;
constexpr std::uint32_t kQuadBase = 0x00094000;  // + 0x80000 x quad
constexpr std::uint32_t kQuadStride = 0x80000;
constexpr std::uint32_t kPortIncrement = 0x410;  // bits 7:0; 0x414 bits 39:8
constexpr std::uint32_t kPortCommandTx = 0x448;
constexpr std::uint32_t kPortShadowTimeTx = 0x44C;  // low word fraction, 0x450 nanoseconds
constexpr std::uint32_t kPortCommandRx = 0x468;
constexpr std::uint32_t kPortShadowTimeRx = 0x46C;
constexpr std::uint32_t kPortPairs40[] = {0x410, 0x420, 0x428, 0x430, 0x438, 0x490, 0x498, 0x4A0, 0x4A8};
constexpr std::uint32_t kPortPairs64[] = {0x440, 0x44C, 0x460, 0x46C, 0x480, 0x488,
                                          0x4B4, 0x4C4, 0x4CC, 0x4D8, 0x4E8, 0x4F0};
constexpr std::uint32_t kQuadCaptureLow = 0xA00;  // + 8 x index
constexpr std::uint32_t kQuadCaptureHigh = 0xA04;
constexpr std::uint32_t kQuadCaptureIndexes = 64;

constexpr std::uint32_t PortAddress(std::uint32_t port, std::uint32_t offset) {
    return port < 4 ? kPortsLowBase + kPortStride * port + offset : kPortsHighBase - kPortStride * port + offset;
}
constexpr std::uint32_t QuadAddress(std::uint32_t quad, std::uint32_t offset) {
    return kQuadBase + kQuadStride * quad + offset;
}
}  // namespace ptp

struct PtpOptions {
    std::uint32_t phyModel = 1;            // 1 or 2
    std::uint64_t tickHz = 812'500'000;    // the timer clock
};

// A timer: its value (2^-32 ns units) when it was last set, since when, the
// increment per tick, and whether it counts.
struct PtpTimer {
    unsigned __int128 value = 0;
    sim::VTime since = 0;
    std::uint64_t increment = 0;
    bool counting = true;
    std::uint32_t loads = 0;  // commands applied
};

// What one trigger executed, for tests.
struct PtpTrigger {
    sim::VTime when = 0;
    std::uint8_t sourceCode = 0;   // 0: nothing was prepared
    std::uint8_t timer = 0;
    std::vector<std::uint8_t> phyCodes;  // model 1: one; model 2: per port tx, rx
};

class PtpTimerBlock {
public:
    PtpTimerBlock(DeviceEvents& events, PtpOptions options);

    const PtpOptions& Options() const { return m_options; }
    // Another PHY model: its registers start at 0, its timers stopped at 0.
    void SetPhyModel(std::uint32_t model);
    std::uint32_t PhyModel() const { return m_options.phyModel; }

    // ---- BAR 0 (the register handlers call these)
    std::uint32_t ReadRegister(std::uint32_t offset) const;
    void WriteRegister(std::uint32_t offset, std::uint32_t value);
    // The semaphore register of PF `pf`: a read answers 1 while another PF
    // holds it and takes it otherwise; writing 0 releases it (only its holder).
    std::uint32_t ReadSemaphore(std::uint32_t pf);
    void WriteSemaphore(std::uint32_t pf, std::uint32_t value);
    std::optional<std::uint32_t> SemaphoreHolder() const { return m_semaphoreHolder; }
    // A PF reset drops the PF's hold.
    void PfWasReset(std::uint32_t pf);

    // ---- sideband: false when no register answers at (destination, address)
    bool SidebandRead(std::uint8_t destination, std::uint32_t address, std::uint32_t& value);
    bool SidebandWrite(std::uint8_t destination, std::uint32_t address, std::uint32_t value);
    bool HasPhyRegister(std::uint8_t destination, std::uint32_t address) const;

    // ---- model side
    // Nanoseconds and fraction (2^-32 ns units) of a source timer now.
    unsigned __int128 SourceValue(std::uint32_t timer) const;
    std::uint64_t SourceNanoseconds(std::uint32_t timer) const { return std::uint64_t(SourceValue(timer) >> 32); }
    const PtpTimer& Source(std::uint32_t timer) const { return m_source.at(timer); }
    // A PHY timer's 32.32 value now: model 1 timer t (port ignored), model 2
    // the transmit (rx false) or receive timer of a port.
    std::uint64_t PhyValue(std::uint32_t portOrTimer, bool rx = false) const;
    const PtpTimer& Phy(std::uint32_t portOrTimer, bool rx = false) const;
    // Latches a PHY timer into capture (block or quad, index): model 1 the
    // 64-bit value of PHY timer `timer` as nanoseconds << 8 | fraction bits
    // 31:24, model 2 the same 40 bits from port `timer`'s transmit timer.
    void Capture(std::uint32_t blockOrQuad, std::uint32_t index, std::uint32_t timer = 0);
    void SetCapture(std::uint32_t blockOrQuad, std::uint32_t index, std::uint64_t value);
    // A register of the PHY space as stored, without behaviour (0 when none).
    std::uint32_t PeekPhy(std::uint8_t destination, std::uint32_t address) const;
    void PokePhy(std::uint8_t destination, std::uint32_t address, std::uint32_t value);

    const std::vector<PtpTrigger>& Triggers() const { return m_triggers; }
    bool AdjustmentArmed() const { return m_armed.active; }
    std::uint32_t IgnoredCommands() const { return m_ignoredCommands; }
    std::uint64_t LastRead(std::uint32_t timer) const { return m_lastRead.at(timer); }

private:
    struct Armed {
        bool active = false;
        DeviceEvents::Token token = 0;  // 0: the timer does not count towards it
        std::uint32_t timer = 0;
        unsigned __int128 at = 0;
        std::int64_t amount = 0;
        std::vector<std::pair<PtpTimer*, std::uint64_t>> phys;  // PHY timers and their 32.32 adjustment
    };

    void BuildPhySpace();
    void Define(std::uint32_t address);
    unsigned __int128 ValueNow(const PtpTimer& t) const;
    void Set(PtpTimer& t, unsigned __int128 value) const;
    void Execute();
    std::uint8_t ExecuteSource(std::uint32_t timer, std::uint8_t code);
    void ExecutePhy(PtpTimer& timer, std::uint8_t code, std::uint64_t shadow, std::uint64_t increment,
                    std::uint64_t mask);
    void Arm(std::uint32_t timer, unsigned __int128 at, std::int64_t amount);
    void FireArmed();
    void Disarm();
    PtpTimer* PhyTimer(std::uint32_t portOrTimer, bool rx);

    DeviceEvents& m_events;
    PtpOptions m_options;
    std::uint32_t m_command = 0;
    std::uint32_t m_shadow[5][ptp::kTimers] = {};  // lowest, low, high, adjust low, adjust high
    std::array<PtpTimer, ptp::kTimers> m_source{};
    std::array<std::uint64_t, ptp::kTimers> m_lastRead{};
    std::optional<std::uint32_t> m_semaphoreHolder;
    std::map<std::pair<std::uint8_t, std::uint32_t>, std::uint32_t> m_phyRegisters;
    std::vector<PtpTimer> m_phyTimers;  // model 1: by timer; model 2: port x 2 + (rx ? 1 : 0)
    Armed m_armed;
    std::vector<PtpTrigger> m_triggers;
    std::uint32_t m_ignoredCommands = 0;
};

// Defines the source-timer registers, the trigger and the semaphores in one
// function's BAR 0, answered by the block.
void DefinePtpRegisters(RegisterFile& file, const std::shared_ptr<PtpTimerBlock>& block);

}  // namespace device::registers
