#include "device/registers/RegisterFile.h"

#include <stdexcept>

#include "device/registers/DwordAccess.h"

namespace device::registers {

RegisterAccess MakeAccess(bool write, std::uint64_t offset, unsigned size, std::uint64_t value) {
    RegisterAccess a;
    if (sim::HaveSimulation()) {
        a.when = sim::Now();
        a.context = sim::CurrentContextName();
    }
    a.write = write;
    a.offset = offset;
    a.size = size;
    a.value = value;
    return a;
}

RegisterDef ReadWrite(std::string name, std::uint64_t offset, std::uint32_t reset) {
    RegisterDef s;
    s.name = std::move(name);
    s.offset = offset;
    s.reset = reset;
    return s;
}

RegisterDef ReadOnly(std::string name, std::uint64_t offset, std::uint32_t value) {
    RegisterDef s = ReadWrite(std::move(name), offset, value);
    s.writable = 0;
    return s;
}

RegisterDef WriteOneToClear(std::string name, std::uint64_t offset, std::uint32_t bits, std::uint32_t reset) {
    RegisterDef s = ReadWrite(std::move(name), offset, reset);
    s.writable = 0;
    s.w1c = bits;
    return s;
}

RegisterFile::RegisterFile(std::uint64_t size) : m_size(size) {}

RegisterFile::~RegisterFile() = default;

void RegisterFile::Define(RegisterDef def) {
    if (def.count == 0 || def.stride == 0 || def.stride % 4 != 0 || def.offset % 4 != 0)
        throw std::logic_error("register " + def.name + ": bad offset, count or stride");
    std::uint64_t last = def.offset + std::uint64_t(def.count - 1) * def.stride;
    if (last + 4 > m_size) throw std::logic_error("register " + def.name + " lies outside the window");
    for (std::uint32_t i = 0; i < def.count; ++i) {
        std::uint64_t at = def.offset + std::uint64_t(i) * def.stride;
        if (m_slots.count(at)) throw std::logic_error("register " + def.name + " overlaps " + NameOf(at));
    }
    auto array = std::make_unique<Array>();
    array->values.assign(def.count, def.reset);
    array->def = std::move(def);
    Array* a = array.get();
    m_arrays.push_back(std::move(array));
    for (std::uint32_t i = 0; i < a->def.count; ++i)
        m_slots.emplace(a->def.offset + std::uint64_t(i) * a->def.stride, Slot{a, i});
}

const RegisterFile::Slot* RegisterFile::Find(std::uint64_t offset) const {
    auto it = m_slots.find(offset);
    return it == m_slots.end() ? nullptr : &it->second;
}

bool RegisterFile::IsDefined(std::uint64_t offset) const { return Find(offset) != nullptr; }

std::string RegisterFile::NameOf(std::uint64_t offset) const {
    const Slot* s = Find(offset);
    if (!s) return {};
    if (s->array->def.count == 1) return s->array->def.name;
    return s->array->def.name + "[" + std::to_string(s->index) + "]";
}

std::uint32_t RegisterFile::Peek(std::uint64_t offset) const {
    const Slot* s = Find(offset);
    return s ? s->array->values[s->index] : 0;
}

void RegisterFile::Poke(std::uint64_t offset, std::uint32_t value) {
    const Slot* s = Find(offset);
    if (!s) throw std::logic_error("no register defined at offset " + std::to_string(offset));
    s->array->values[s->index] = value;
}

std::uint32_t RegisterFile::ReadDword(std::uint64_t offset, bool& missing) {
    const Slot* s = Find(offset);
    if (!s) {
        missing = true;
        return 0;
    }
    // Keep what the handler needs by value: it may define further registers.
    Array* a = s->array;
    std::uint32_t index = s->index;
    std::uint32_t stored = a->values[index];
    return a->def.onRead ? a->def.onRead(offset, index, stored) : stored;
}

void RegisterFile::WriteDword(std::uint64_t offset, std::uint32_t value, std::uint32_t lanes, bool& missing) {
    const Slot* s = Find(offset);
    if (!s) {
        missing = true;
        return;
    }
    Array* a = s->array;
    std::uint32_t index = s->index;
    const RegisterDef& def = a->def;
    std::uint32_t written = value & lanes;
    std::uint32_t oldValue = a->values[index];
    std::uint32_t writable = def.writable & lanes;
    std::uint32_t now = (oldValue & ~writable) | (written & writable);
    now &= ~(written & def.w1c);
    a->values[index] = now;
    if (def.onWrite) def.onWrite(RegisterWrite{offset, index, oldValue, written, lanes, now});
    if (def.selfClear) a->values[index] &= ~def.selfClear;
}

std::uint32_t RegisterFile::Read32(std::uint64_t offset) {
    return static_cast<std::uint32_t>(MmioRead(offset, 4));
}

void RegisterFile::Write32(std::uint64_t offset, std::uint32_t value, std::uint32_t lanes) {
    bool missing = false;
    if (offset % 4 == 0 && offset + 4 <= m_size) WriteDword(offset, value, lanes, missing);
    else missing = true;
    if (missing) m_unmapped.push_back(MakeAccess(true, offset, 4, value & lanes));
}

std::uint64_t RegisterFile::MmioRead(std::uint64_t offset, unsigned size) {
    bool missing = false;
    std::uint64_t value = 0;
    if (offset + size > m_size ||
        !ReadBySize(offset, size, value, [&](std::uint64_t o) { return ReadDword(o, missing); })) {
        missing = true;
        value = 0;
    }
    // A partly defined access keeps the defined registers' part.
    if (missing) m_unmapped.push_back(MakeAccess(false, offset, size, value));
    return value;
}

void RegisterFile::MmioWrite(std::uint64_t offset, unsigned size, std::uint64_t value) {
    if (m_recordWrites) m_writes.push_back(MakeAccess(true, offset, size, value));
    bool missing = false;
    if (offset + size > m_size ||
        !WriteBySize(offset, size, value,
                     [&](std::uint64_t o, std::uint32_t v, std::uint32_t lanes) { WriteDword(o, v, lanes, missing); }))
        missing = true;
    if (missing) m_unmapped.push_back(MakeAccess(true, offset, size, value));
}

void RegisterFile::Reset() {
    for (auto& a : m_arrays) a->values.assign(a->def.count, a->def.reset);
}

}  // namespace device::registers
