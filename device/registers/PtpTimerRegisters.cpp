/*
 * Models timers without stepping them: each keeps a value, the moment it was set and an increment,
 * and ValueNow computes the current value on demand. Writes to BAR 0 and to the PHY space only
 * prepare values and commands, apart from the trigger and the model-1 timer enables. The trigger
 * runs Execute, which applies the source timer's command first and the PHYs' after it. That order
 * matters for an adjustment at a given time: the source command arms m_armed, the PHY commands
 * join it, and one event later adjusts them together.
 */
#include "device/registers/PtpTimerRegisters.h"

#include <stdexcept>
#include <string>

#include "sim/Sim.h"

namespace device::registers {

namespace {

using U128 = unsigned __int128;

// Source values wrap at 96 bits and PHY values at 64. The arithmetic itself runs in 128 bits, and
// the masks are applied to its results.
constexpr U128 kSourceMask = (U128(1) << 96) - 1;  // 64 bits of nanoseconds, 32 of fraction
constexpr U128 kPhyMask = (U128(1) << 64) - 1;     // 32 and 32
constexpr std::uint64_t kNsPerSecond = 1'000'000'000ull;
constexpr std::uint64_t kMask40 = (1ull << 40) - 1;

// These values are the first index of m_shadow and must keep the order of the bases array in
// ShadowOf.
enum ShadowWord { kLowest = 0, kLow = 1, kHigh = 2, kAdjustLow = 3, kAdjustHigh = 4 };

// The shadow word and timer of a BAR offset, if it is one.
bool ShadowOf(std::uint32_t offset, unsigned& word, unsigned& timer) {
    const std::uint32_t bases[] = {ptp::kShadowTimeLowest, ptp::kShadowTimeLow, ptp::kShadowTimeHigh,
                                   ptp::kShadowAdjustLow, ptp::kShadowAdjustHigh};
    for (unsigned w = 0; w < 5; ++w) {
        // Each word has one dword per timer. Offset 0x888EC lies 4 past kShadowTimeLow, which
        // gives word 1 and timer 1.
        if (offset >= bases[w] && offset < bases[w] + 4 * ptp::kTimers && (offset - bases[w]) % 4 == 0) {
            word = w;
            timer = (offset - bases[w]) / 4;
            return true;
        }
    }
    return false;
}

}  // namespace

PtpTimerBlock::PtpTimerBlock(DeviceEvents& events, PtpOptions options) : m_events(events), m_options(options) {
    // Arm divides by tickHz, so a clock of 0 is refused at construction.
    if (m_options.tickHz == 0) throw std::invalid_argument("PTP timer clock of 0 Hz");
    BuildPhySpace();
}

void PtpTimerBlock::SetPhyModel(std::uint32_t model) {
    // An armed adjustment holds pointers into m_phyTimers, which BuildPhySpace empties, so it has
    // to go first.
    Disarm();
    m_options.phyModel = model;
    BuildPhySpace();
}

void PtpTimerBlock::Define(std::uint32_t address) { m_phyRegisters[{ptp::kPhyDestination, address}] = 0; }

// Creates the registers that exist for the chosen model; sideband accesses to other addresses
// fail. A model other than 1 or 2 leaves the space empty. m_phyTimers grows only here, so pointers
// to its elements stay good until the next rebuild.
void PtpTimerBlock::BuildPhySpace() {
    m_phyRegisters.clear();
    m_phyTimers.clear();
    if (m_options.phyModel == 1) {
        Define(ptp::kPhyCommand);
        for (std::uint32_t t = 0; t < ptp::kTimers; ++t) {
            Define(ptp::kPhyTimerEnable + 4 * t);
            for (std::uint32_t r : {ptp::kPhyShadowTimeLowest, ptp::kPhyShadowTimeLow, ptp::kPhyShadowIncrementLow,
                                    ptp::kPhyShadowIncrementHigh})
                Define(r + ptp::kPhyTimerStride * t);
            PtpTimer timer;
            timer.counting = false;  // until enabled
            m_phyTimers.push_back(timer);
        }
        for (std::uint32_t b = 0; b < ptp::kPhyCaptureBlocks; ++b)
            for (std::uint32_t i = 0; i < ptp::kPhyCaptureIndexes; ++i) {
                Define(ptp::kPhyCapture + 8 * (0x200 * b + i));
                Define(ptp::kPhyCapture + 8 * (0x200 * b + i) + 4);
            }
    } else if (m_options.phyModel == 2) {
        for (std::uint32_t p = 0; p < ptp::kPorts; ++p) {
            for (std::uint32_t r : ptp::kPortPairs40) {
                Define(ptp::PortAddress(p, r));
                Define(ptp::PortAddress(p, r + 4));
            }
            for (std::uint32_t r : ptp::kPortPairs64) {
                Define(ptp::PortAddress(p, r));
                Define(ptp::PortAddress(p, r + 4));
            }
            Define(ptp::PortAddress(p, ptp::kPortCommandTx));
            Define(ptp::PortAddress(p, ptp::kPortCommandRx));
            // Transmit comes before receive for each port, because the timers are looked up as
            // port x 2 + (rx ? 1 : 0). They count from the start but stand still while their
            // increment is 0.
            m_phyTimers.push_back(PtpTimer{});  // transmit
            m_phyTimers.push_back(PtpTimer{});  // receive
        }
        for (std::uint32_t q = 0; q < ptp::kQuads; ++q)
            for (std::uint32_t i = 0; i < ptp::kQuadCaptureIndexes; ++i) {
                Define(ptp::QuadAddress(q, ptp::kQuadCaptureLow + 8 * i));
                Define(ptp::QuadAddress(q, ptp::kQuadCaptureHigh + 8 * i));
            }
    }
}

// ---------------------------------------------------------------- timers

U128 PtpTimerBlock::ValueNow(const PtpTimer& t) const {
    // A stopped timer keeps its stored value. A running one adds the whole ticks since it was set:
    // 1000 ns at 812.5 MHz are 812 ticks, the half tick being dropped. The product needs 128 bits,
    // since at that clock it passes 64 bits after about 22.7 seconds. The result is not masked;
    // callers cut it to the timer's width.
    if (!t.counting) return t.value;
    const U128 elapsed = sim::Now() - t.since;
    const U128 ticks = elapsed * m_options.tickHz / kNsPerSecond;
    return t.value + ticks * t.increment;
}

// Moves the starting point to now along with the value; otherwise the ticks already counted would
// be added a second time. Whether the timer counts is left as it is.
void PtpTimerBlock::Set(PtpTimer& t, U128 value) const {
    t.value = value;
    t.since = sim::Now();
    ++t.loads;
}

// An index beyond the two source timers throws std::out_of_range.
U128 PtpTimerBlock::SourceValue(std::uint32_t timer) const { return ValueNow(m_source.at(timer)) & kSourceMask; }

PtpTimer* PtpTimerBlock::PhyTimer(std::uint32_t portOrTimer, bool rx) {
    const std::size_t i = m_options.phyModel == 2 ? std::size_t(portOrTimer) * 2 + (rx ? 1 : 0) : portOrTimer;
    return i < m_phyTimers.size() ? &m_phyTimers[i] : nullptr;
}

const PtpTimer& PtpTimerBlock::Phy(std::uint32_t portOrTimer, bool rx) const {
    const std::size_t i = m_options.phyModel == 2 ? std::size_t(portOrTimer) * 2 + (rx ? 1 : 0) : portOrTimer;
    // A port or timer the current model does not have throws std::out_of_range, also for PhyValue
    // and Capture.
    return m_phyTimers.at(i);
}

std::uint64_t PtpTimerBlock::PhyValue(std::uint32_t portOrTimer, bool rx) const {
    return std::uint64_t(ValueNow(Phy(portOrTimer, rx)) & kPhyMask);
}

void PtpTimerBlock::Capture(std::uint32_t blockOrQuad, std::uint32_t index, std::uint32_t timer) {
    const std::uint64_t v = PhyValue(timer);
    // A value of 5.5 ns, 0x580000000 in 32.32 form, becomes 0x580: nanoseconds above, the top 8
    // fraction bits below.
    SetCapture(blockOrQuad, index, ((v >> 32) << 8) | ((v >> 24) & 0xFF));
}

// Model 1 splits the value into two 32-bit halves, while the quads take bits 7:0 and then bits
// 39:8, so 0x580 is stored as 0x80 and 0x5. PokePhy throws when the resulting address is not a
// defined register.
void PtpTimerBlock::SetCapture(std::uint32_t blockOrQuad, std::uint32_t index, std::uint64_t value) {
    if (m_options.phyModel == 1) {
        const std::uint32_t at = ptp::kPhyCapture + 8 * (0x200 * blockOrQuad + index);
        PokePhy(ptp::kPhyDestination, at, std::uint32_t(value));
        PokePhy(ptp::kPhyDestination, at + 4, std::uint32_t(value >> 32));
    } else {
        PokePhy(ptp::kPhyDestination, ptp::QuadAddress(blockOrQuad, ptp::kQuadCaptureLow + 8 * index),
                std::uint32_t(value & 0xFF));
        PokePhy(ptp::kPhyDestination, ptp::QuadAddress(blockOrQuad, ptp::kQuadCaptureHigh + 8 * index),
                std::uint32_t((value & kMask40) >> 8));
    }
}

// ---------------------------------------------------------------- BAR 0

std::uint32_t PtpTimerBlock::ReadRegister(std::uint32_t offset) const {
    unsigned word = 0;
    unsigned timer = 0;
    if (offset == ptp::kCommand) return m_command;
    if (ShadowOf(offset, word, timer)) return m_shadow[word][timer];
    // The trigger keeps no value and reads 0.
    return 0;
}

void PtpTimerBlock::WriteRegister(std::uint32_t offset, std::uint32_t value) {
    unsigned word = 0;
    unsigned timer = 0;
    if (offset == ptp::kCommand) {
        // Nothing happens to the timer yet; the code and timer index wait for the trigger.
        m_command = value & 0xFFFF;
    } else if (offset == ptp::kTrigger) {
        if (value == ptp::kTriggerExecute) Execute();
    } else if (ShadowOf(offset, word, timer)) {
        m_shadow[word][timer] = value;
    }
}

std::uint32_t PtpTimerBlock::ReadSemaphore(std::uint32_t pf) {
    // The read itself takes the semaphore, so it changes state. A PF that already holds it gets 0
    // again, and one release is enough however often it has read.
    if (m_semaphoreHolder && *m_semaphoreHolder != pf) return 1;
    m_semaphoreHolder = pf;
    return 0;
}

void PtpTimerBlock::WriteSemaphore(std::uint32_t pf, std::uint32_t value) {
    // The comparison is false when nobody holds the semaphore, so a stray release changes nothing.
    if ((value & 1) == 0 && m_semaphoreHolder == pf) m_semaphoreHolder.reset();
}

void PtpTimerBlock::PfWasReset(std::uint32_t pf) {
    if (m_semaphoreHolder == pf) m_semaphoreHolder.reset();
}

// ---------------------------------------------------------------- sideband

bool PtpTimerBlock::HasPhyRegister(std::uint8_t destination, std::uint32_t address) const {
    return m_phyRegisters.count({destination, address}) != 0;
}

std::uint32_t PtpTimerBlock::PeekPhy(std::uint8_t destination, std::uint32_t address) const {
    auto it = m_phyRegisters.find({destination, address});
    return it == m_phyRegisters.end() ? 0 : it->second;
}

void PtpTimerBlock::PokePhy(std::uint8_t destination, std::uint32_t address, std::uint32_t value) {
    auto it = m_phyRegisters.find({destination, address});
    // Unlike a sideband access, which reports false, a poke at an undefined address is treated as
    // an error of the caller. A poke also has no side effects: setting a timer enable this way
    // does not start the timer.
    if (it == m_phyRegisters.end()) throw std::logic_error("no PHY register at " + std::to_string(address));
    it->second = value;
}

bool PtpTimerBlock::SidebandRead(std::uint8_t destination, std::uint32_t address, std::uint32_t& value) {
    auto it = m_phyRegisters.find({destination, address});
    // On failure the caller's value is left untouched.
    if (it == m_phyRegisters.end()) return false;
    value = it->second;
    return true;
}

bool PtpTimerBlock::SidebandWrite(std::uint8_t destination, std::uint32_t address, std::uint32_t value) {
    auto it = m_phyRegisters.find({destination, address});
    if (it == m_phyRegisters.end()) return false;
    it->second = value;
    if (m_options.phyModel == 1 && address >= ptp::kPhyTimerEnable &&
        address < ptp::kPhyTimerEnable + 4 * ptp::kTimers) {
        PtpTimer& t = m_phyTimers[(address - ptp::kPhyTimerEnable) / 4];
        const bool on = (value & 1) != 0;
        // Only a change of the enable bit matters. ValueNow depends on the counting flag, so the
        // value is taken before the flag flips: stopping keeps the ticks so far, and starting does
        // not count the time spent stopped.
        if (on != t.counting) {
            t.value = ValueNow(t);
            t.since = sim::Now();
            t.counting = on;
        }
    }
    return true;
}

// ---------------------------------------------------------------- commands

std::uint8_t PtpTimerBlock::ExecuteSource(std::uint32_t timer, std::uint8_t code) {
    // Execute has checked that the timer index is below kTimers. The return value is the code
    // carried out, or 0 for none.
    PtpTimer& t = m_source[timer];
    const std::uint32_t* s[5];
    for (unsigned w = 0; w < 5; ++w) s[w] = &m_shadow[w][timer];
    // The three time words form the 96-bit value: high and low are the nanoseconds, lowest the
    // fraction.
    const U128 shadowTime = (U128(*s[kHigh]) << 64) | (U128(*s[kLow]) << 32) | *s[kLowest];
    const std::uint64_t adjust = (std::uint64_t(*s[kAdjustHigh]) << 32) | *s[kAdjustLow];
    // The delay of an armed adjustment was computed from the timer's value and increment, which a
    // command may change, so it is dropped. Reading the time leaves it armed.
    if (code != ptp::kReadTime && m_armed.active && m_armed.timer == timer) Disarm();
    switch (code) {
    case ptp::kInitTime:
        Set(t, shadowTime);
        return code;
    case ptp::kInitIncrement:
        // Ticks up to now are added at the old increment first; the new one must not apply to time
        // already passed.
        t.value = ValueNow(t);
        t.since = sim::Now();
        t.increment = adjust;
        ++t.loads;
        return code;
    case ptp::kAdjustTime:
        // The amount is signed whole nanoseconds. Sign extension to 128 bits and the mask make -5
        // subtract 5 x 2^32, wrapping at 96 bits.
        Set(t, (ValueNow(t) + (U128(std::int64_t(adjust)) << 32)) & kSourceMask);
        return code;
    case ptp::kAdjustAtTime:
        Arm(timer, shadowTime, std::int64_t(adjust));
        return code;
    case ptp::kReadTime:
        m_lastRead[timer] = std::uint64_t(ValueNow(t) >> 32);
        return code;
    default:
        // Unknown codes are counted; code 0 means that nothing was prepared.
        if (code != 0) ++m_ignoredCommands;
        return 0;
    }
}

// Takes the codes of a model-2 port; Execute translates model-1 codes beforehand. The mask limits
// only the increment, to 40 bits for model 2.
void PtpTimerBlock::ExecutePhy(PtpTimer& timer, std::uint8_t code, std::uint64_t shadow, std::uint64_t increment,
                               std::uint64_t mask) {
    switch (code) {
    case 1:  // initialise time
        Set(timer, shadow);
        break;
    case 2:  // initialise increment value
        timer.value = ValueNow(timer) & kPhyMask;
        timer.since = sim::Now();
        timer.increment = increment & mask;
        ++timer.loads;
        break;
    case 3:  // adjust time
        // Here the adjustment already has its fraction. A negative one works by wrapping at 64
        // bits: 0xFFFFFFFB00000000 takes off 5 ns.
        Set(timer, (ValueNow(timer) + shadow) & kPhyMask);
        break;
    case 5:  // adjust at the source timer's moment
        // The pointer and amount are kept for FireArmed, so later writes to the shadow registers
        // do not alter the adjustment. With nothing armed the command has no effect.
        if (m_armed.active) m_armed.phys.push_back({&timer, shadow});
        break;
    default:  // read time, or nothing prepared
        break;
    }
}

void PtpTimerBlock::Execute() {
    PtpTrigger record;
    record.when = sim::Now();
    const std::uint32_t timer = (m_command >> 8) & 0xFF;
    const std::uint8_t code = std::uint8_t(m_command & 0xFF);
    record.timer = std::uint8_t(timer);
    if (timer < ptp::kTimers)
        record.sourceCode = ExecuteSource(timer, code);
    else if (code != 0)
        ++m_ignoredCommands;
    // Only the code is cleared; the timer index stays for the next command.
    m_command &= ~0xFFu;  // consumed

    const std::uint8_t d = ptp::kPhyDestination;
    if (m_options.phyModel == 1) {
        const std::uint32_t reg = PeekPhy(d, ptp::kPhyCommand);
        const std::uint8_t phyCode = std::uint8_t(reg & 0xFF);
        // The model-1 codes are the source timer's; map them onto the
        // port codes ExecutePhy takes.
        std::uint8_t as = 0;
        if (phyCode == ptp::kInitTime) as = 1;
        if (phyCode == ptp::kInitIncrement) as = 2;
        if (phyCode == ptp::kAdjustTime) as = 3;
        if (phyCode == ptp::kAdjustAtTime) as = 5;
        // The record keeps the register's own code, not the translated one.
        record.phyCodes.push_back(phyCode);
        const std::uint32_t t = timer & 1;
        const std::uint32_t stride = ptp::kPhyTimerStride * t;
        const std::uint64_t shadow = (std::uint64_t(PeekPhy(d, ptp::kPhyShadowTimeLow + stride)) << 32) |
                                     PeekPhy(d, ptp::kPhyShadowTimeLowest + stride);
        const std::uint64_t increment = (std::uint64_t(PeekPhy(d, ptp::kPhyShadowIncrementHigh + stride)) << 32) |
                                        PeekPhy(d, ptp::kPhyShadowIncrementLow + stride);
        ExecutePhy(m_phyTimers[t], as, shadow, increment, ~0ull);
        PokePhy(d, ptp::kPhyCommand, reg & ~0xFFu);
    } else if (m_options.phyModel == 2) {
        for (std::uint32_t p = 0; p < ptp::kPorts; ++p) {
            // The low register gives 8 bits and the high one the 32 above them: 0x3B and 0x13B13B1
            // make 0x13B13B13B, about 1.23 ns per tick.
            const std::uint64_t increment =
                (std::uint64_t(PeekPhy(d, ptp::PortAddress(p, ptp::kPortIncrement + 4))) << 8) |
                (PeekPhy(d, ptp::PortAddress(p, ptp::kPortIncrement)) & 0xFF);
            for (bool rx : {false, true}) {
                const std::uint32_t cmd = ptp::PortAddress(p, rx ? ptp::kPortCommandRx : ptp::kPortCommandTx);
                const std::uint32_t shadowAt = ptp::PortAddress(p, rx ? ptp::kPortShadowTimeRx : ptp::kPortShadowTimeTx);
                const std::uint32_t reg = PeekPhy(d, cmd);
                const std::uint8_t portCode = std::uint8_t(reg & 0x7);
                // The record keeps bit 3 along with the code, while execution looks at bits 2:0
                // alone.
                record.phyCodes.push_back(std::uint8_t(reg & 0xF));
                const std::uint64_t shadow = (std::uint64_t(PeekPhy(d, shadowAt + 4)) << 32) | PeekPhy(d, shadowAt);
                ExecutePhy(m_phyTimers[p * 2 + (rx ? 1 : 0)], portCode, shadow, increment, kMask40);
                PokePhy(d, cmd, reg & ~0xFu);
            }
        }
    }
    // Each executed trigger leaves a record, even when no command was prepared.
    m_triggers.push_back(std::move(record));
}

void PtpTimerBlock::Arm(std::uint32_t timer, U128 at, std::int64_t amount) {
    // One adjustment can be armed at a time; a new one replaces the old and cancels its event.
    Disarm();
    m_armed.active = true;
    m_armed.timer = timer;
    m_armed.at = at;
    m_armed.amount = amount;
    const PtpTimer& t = m_source[timer];
    const U128 now = ValueNow(t) & kSourceMask;
    // A time already reached keeps delay 0, yet the adjustment still goes through the event queue,
    // which lets the PHYs join.
    sim::VTime delay = 0;
    if (at > now) {
        // The adjustment stays armed with token 0 and no event.
        if (!t.counting || t.increment == 0) return;  // it never gets there
        // Both divisions round up so that the timer has reached the time when the event runs. With
        // 1000 ns to go and 1 ns per tick at 812.5 MHz, 1000 ticks take 1230.8 ns, so the delay is
        // 1231 ns.
        const U128 ticks = (at - now + t.increment - 1) / t.increment;
        delay = sim::VTime((ticks * kNsPerSecond + m_options.tickHz - 1) / m_options.tickHz);
    }
    // The PHYs of the same trigger join before the event runs (they are
    // executed right after the source timer).
    m_armed.token = m_events.After(delay, "ptp-adjust-at", [this] { FireArmed(); });
}

void PtpTimerBlock::FireArmed() {
    if (!m_armed.active) return;
    PtpTimer& t = m_source[m_armed.timer];
    // The amount is added to the timer's value at this moment, so ticks past the requested time
    // are kept.
    Set(t, (ValueNow(t) + (U128(m_armed.amount) << 32)) & kSourceMask);
    for (auto& [phy, amount] : m_armed.phys) Set(*phy, (ValueNow(*phy) + amount) & kPhyMask);
    // Resetting forgets the token of the event that is now running, so a later Disarm does not try
    // to cancel it.
    m_armed = Armed{};
}

void PtpTimerBlock::Disarm() {
    // Token 0 means that no event was scheduled.
    if (m_armed.token != 0) m_events.Cancel(m_armed.token);
    m_armed = Armed{};
}

// ---------------------------------------------------------------- BAR 0 definitions

void DefinePtpRegisters(RegisterFile& file, const std::shared_ptr<PtpTimerBlock>& block) {
    auto handled = [&](const char* name, std::uint32_t offset, std::uint32_t count) {
        RegisterDef def = ReadWrite(name, offset);
        def.count = count;
        // Each handler holds its own shared_ptr, so the block lives as long as any register file
        // that uses it. Reads ignore the value stored in the function's file and ask the block,
        // which is how all functions see the same timers.
        def.onRead = [block](std::uint64_t at, std::uint32_t, std::uint32_t) {
            return block->ReadRegister(std::uint32_t(at));
        };
        def.onWrite = [block](const RegisterWrite& w) { block->WriteRegister(std::uint32_t(w.offset), w.value); };
        file.Define(def);
    };
    handled("PTP_TMR_CMD", ptp::kCommand, 1);
    handled("PTP_TMR_TRIGGER", ptp::kTrigger, 1);
    handled("PTP_SHADJ_TIME_L0", ptp::kShadowTimeLowest, ptp::kTimers);
    handled("PTP_SHADJ_TIME_L", ptp::kShadowTimeLow, ptp::kTimers);
    handled("PTP_SHADJ_TIME_H", ptp::kShadowTimeHigh, ptp::kTimers);
    handled("PTP_SHADJ_ADJ_L", ptp::kShadowAdjustLow, ptp::kTimers);
    handled("PTP_SHADJ_ADJ_H", ptp::kShadowAdjustHigh, ptp::kTimers);

    RegisterDef sem = ReadWrite("PTP_SEM", ptp::kSemaphore);
    sem.count = ptp::kSemaphores;
    // The register's index serves as the PF number, so the register accessed decides who takes or
    // releases the semaphore.
    sem.onRead = [block](std::uint64_t, std::uint32_t index, std::uint32_t) { return block->ReadSemaphore(index); };
    sem.onWrite = [block](const RegisterWrite& w) { block->WriteSemaphore(w.index, w.value); };
    file.Define(sem);
}

}  // namespace device::registers
