// The register file behind a memory BAR: 32-bit registers, defined one by one
// or as arrays, each with its power-on value and behaviour (writable bits,
// write-1-to-clear bits, self-clearing bits) and optional read and write
// handlers. A handler runs at once, in the context of the access, as a
// hardware side effect does.
//
// An offset where no register is defined reads 0 and ignores writes; an
// access that touches one (or is misaligned, or of a bad size) is recorded as
// made (UnmappedAccesses) for tests to look at.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/Memory.h"

namespace device::registers {

// One access to a register window, as recorded for tests.
struct RegisterAccess {
    sim::VTime when = 0;
    std::string context;
    bool write = false;
    std::uint64_t offset = 0;
    unsigned size = 0;
    std::uint64_t value = 0;  // the value written, or the value the read returned
};
RegisterAccess MakeAccess(bool write, std::uint64_t offset, unsigned size, std::uint64_t value);

// What a write handler is told.
struct RegisterWrite {
    std::uint64_t offset;    // the register's offset in the window
    std::uint32_t index;     // its index in its array (0 for a single register)
    std::uint32_t oldValue;  // stored value before the write
    std::uint32_t written;   // the bits the access carried (only in its byte lanes)
    std::uint32_t lanes;     // 0xFF in each byte lane the access wrote
    std::uint32_t value;     // stored value after the masks were applied
};

using ReadHandler = std::function<std::uint32_t(std::uint64_t offset, std::uint32_t index, std::uint32_t stored)>;
using WriteHandler = std::function<void(const RegisterWrite& write)>;

struct RegisterDef {
    std::string name;
    std::uint64_t offset = 0;  // first register, 4-byte aligned
    std::uint32_t count = 1;   // registers in the array
    std::uint32_t stride = 4;  // bytes from one to the next (a multiple of 4)
    std::uint32_t reset = 0;   // power-on value
    std::uint32_t writable = 0xFFFFFFFFu;  // bits a write stores
    std::uint32_t w1c = 0;                 // bits a write of 1 clears
    std::uint32_t selfClear = 0;  // bits that read 0 again once the write handler has run
    ReadHandler onRead;    // value the read returns (may have side effects); default: stored
    WriteHandler onWrite;  // after storing
};

// Convenience constructors for the common kinds.
RegisterDef ReadWrite(std::string name, std::uint64_t offset, std::uint32_t reset = 0);
RegisterDef ReadOnly(std::string name, std::uint64_t offset, std::uint32_t value);
RegisterDef WriteOneToClear(std::string name, std::uint64_t offset, std::uint32_t bits, std::uint32_t reset = 0);

class RegisterFile : public sim::MmioRegion {
public:
    explicit RegisterFile(std::uint64_t size);
    ~RegisterFile() override;

    std::uint64_t Size() const { return m_size; }

    // Defines a register or an array; throws std::logic_error when it would
    // overlap a defined register or leave the window.
    void Define(RegisterDef def);
    bool IsDefined(std::uint64_t offset) const;
    // The name of the register at offset ("NAME[i]" inside an array), or "".
    std::string NameOf(std::uint64_t offset) const;

    // Model side: the stored value, without handlers. Poke on an undefined
    // offset throws std::logic_error (a model mistake).
    std::uint32_t Peek(std::uint64_t offset) const;
    void Poke(std::uint64_t offset, std::uint32_t value);
    void SetBits(std::uint64_t offset, std::uint32_t bits) { Poke(offset, Peek(offset) | bits); }
    void ClearBits(std::uint64_t offset, std::uint32_t bits) { Poke(offset, Peek(offset) & ~bits); }

    // Bus side: a 32-bit access with the register's behaviour and handlers
    // (what MmioRead/MmioWrite do for a 4-byte access).
    std::uint32_t Read32(std::uint64_t offset);
    void Write32(std::uint64_t offset, std::uint32_t value, std::uint32_t lanes = 0xFFFFFFFFu);

    // sim::MmioRegion: accesses of 1, 2, 4 or 8 bytes.
    std::uint64_t MmioRead(std::uint64_t offset, unsigned size) override;
    void MmioWrite(std::uint64_t offset, unsigned size, std::uint64_t value) override;

    // Every register back to its power-on value (no handlers run).
    void Reset();

    const std::vector<RegisterAccess>& UnmappedAccesses() const { return m_unmapped; }
    void ClearUnmappedAccesses() { m_unmapped.clear(); }

    // The bus-side writes (MmioWrite), recorded for tests while on; off at
    // power-on. Turning it on starts a fresh log.
    void RecordWrites(bool on) {
        m_recordWrites = on;
        m_writes.clear();
    }
    const std::vector<RegisterAccess>& Writes() const { return m_writes; }

private:
    struct Array {
        RegisterDef def;
        std::vector<std::uint32_t> values;
    };
    struct Slot {
        Array* array;
        std::uint32_t index;
    };
    const Slot* Find(std::uint64_t offset) const;
    std::uint32_t ReadDword(std::uint64_t offset, bool& missing);
    void WriteDword(std::uint64_t offset, std::uint32_t value, std::uint32_t lanes, bool& missing);

    std::uint64_t m_size;
    std::vector<std::unique_ptr<Array>> m_arrays;
    std::unordered_map<std::uint64_t, Slot> m_slots;
    std::vector<RegisterAccess> m_unmapped;
    bool m_recordWrites = false;
    std::vector<RegisterAccess> m_writes;
};

}  // namespace device::registers
