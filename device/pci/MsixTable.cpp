#include "device/pci/MsixTable.h"

#include <stdexcept>

#include "device/pci/ConfigLayout.h"
#include "device/registers/DwordAccess.h"

namespace device::pci {

MsixTable::MsixTable(std::uint16_t vectors, std::uint32_t tableOffset, std::uint32_t pbaOffset,
                     std::uint64_t windowSize, Delivery delivery)
    : m_entries(vectors),
      m_pending((vectors + 63) / 64, 0),
      m_tableOffset(tableOffset),
      m_pbaOffset(pbaOffset),
      m_windowSize(windowSize),
      m_delivery(std::move(delivery)) {
    std::uint64_t tableEnd = tableOffset + std::uint64_t(vectors) * kMsixEntrySize;
    std::uint64_t pbaEnd = pbaOffset + std::uint64_t(m_pending.size()) * 8;
    if (vectors == 0 || vectors > kMsixMaxVectors || tableOffset % 8 || pbaOffset % 8 || tableEnd > windowSize ||
        pbaEnd > windowSize || (pbaOffset < tableEnd && tableOffset < pbaEnd))
        throw std::invalid_argument("MSI-X table or pending bits do not fit the BAR");
}

bool MsixTable::IsPending(std::uint16_t vector) const {
    return vector < m_entries.size() && (m_pending[vector / 64] >> (vector % 64)) & 1;
}

bool MsixTable::IsMasked(std::uint16_t vector) const {
    return vector >= m_entries.size() || (m_entries[vector].control & kMsixVectorMasked);
}

bool MsixTable::Deliverable(std::uint16_t vector) const {
    return m_enabled && !m_gone && !m_functionMask && m_canSend && !IsMasked(vector);
}

void MsixTable::Send(std::uint16_t vector) {
    m_pending[vector / 64] &= ~(1ull << (vector % 64));
    ++m_sent;
    const Entry& e = m_entries[vector];
    if (m_delivery) m_delivery(sim::MsiMessage{e.address, e.data});
}

void MsixTable::SendPending() {
    for (std::uint16_t v = 0; v < m_entries.size(); ++v)
        if (IsPending(v) && Deliverable(v)) Send(v);
}

void MsixTable::SetEnabled(bool on) {
    m_enabled = on;
    SendPending();
}

void MsixTable::SetFunctionMask(bool on) {
    m_functionMask = on;
    SendPending();
}

void MsixTable::SetCanSend(bool on) {
    m_canSend = on;
    SendPending();
}

void MsixTable::SetGone() { m_gone = true; }

MsixTable::Raised MsixTable::Raise(std::uint16_t vector) {
    if (vector >= m_entries.size() || !m_enabled || m_gone) {
        ++m_dropped;
        return Raised::Dropped;
    }
    if (Deliverable(vector)) {
        Send(vector);
        return Raised::Sent;
    }
    m_pending[vector / 64] |= 1ull << (vector % 64);
    return Raised::Pending;
}

void MsixTable::Reset() {
    for (Entry& e : m_entries) e = Entry{};
    for (std::uint64_t& w : m_pending) w = 0;
}

std::uint32_t MsixTable::ReadDword(std::uint64_t offset) const {
    std::uint64_t tableEnd = m_tableOffset + std::uint64_t(m_entries.size()) * kMsixEntrySize;
    if (offset >= m_tableOffset && offset < tableEnd) {
        const Entry& e = m_entries[(offset - m_tableOffset) / kMsixEntrySize];
        switch ((offset - m_tableOffset) % kMsixEntrySize) {
            case 0: return static_cast<std::uint32_t>(e.address);
            case 4: return static_cast<std::uint32_t>(e.address >> 32);
            case 8: return e.data;
            default: return e.control;
        }
    }
    if (offset >= m_pbaOffset && offset < m_pbaOffset + m_pending.size() * 8) {
        std::uint64_t word = m_pending[(offset - m_pbaOffset) / 8];
        return static_cast<std::uint32_t>((offset - m_pbaOffset) % 8 ? word >> 32 : word);
    }
    return 0;
}

void MsixTable::WriteDword(std::uint64_t offset, std::uint32_t value, std::uint32_t lanes) {
    std::uint64_t tableEnd = m_tableOffset + std::uint64_t(m_entries.size()) * kMsixEntrySize;
    if (offset < m_tableOffset || offset >= tableEnd) return;  // pending bits and the rest are read-only
    auto vector = static_cast<std::uint16_t>((offset - m_tableOffset) / kMsixEntrySize);
    Entry& e = m_entries[vector];
    auto merge = [&](std::uint32_t old, std::uint32_t writable) {
        return (old & ~(lanes & writable)) | (value & lanes & writable);
    };
    switch ((offset - m_tableOffset) % kMsixEntrySize) {
        case 0:  // message address: dword aligned, bits 1:0 read 0
            e.address = (e.address & ~0xFFFFFFFFull) | merge(static_cast<std::uint32_t>(e.address), 0xFFFFFFFCu);
            break;
        case 4:
            e.address = (e.address & 0xFFFFFFFFull) |
                        (std::uint64_t(merge(static_cast<std::uint32_t>(e.address >> 32), 0xFFFFFFFFu)) << 32);
            break;
        case 8: e.data = merge(e.data, 0xFFFFFFFFu); break;
        default: {
            e.control = merge(e.control, kMsixVectorMasked);
            if (IsPending(vector) && Deliverable(vector)) Send(vector);
            break;
        }
    }
}

std::uint64_t MsixTable::MmioRead(std::uint64_t offset, unsigned size) {
    std::uint64_t value = 0;
    if (offset + size > m_windowSize ||
        !registers::ReadBySize(offset, size, value, [this](std::uint64_t o) { return ReadDword(o); }))
        return registers::AllOnes(size);
    return value;
}

void MsixTable::MmioWrite(std::uint64_t offset, unsigned size, std::uint64_t value) {
    if (offset + size > m_windowSize) return;
    registers::WriteBySize(offset, size, value,
                           [this](std::uint64_t o, std::uint32_t v, std::uint32_t lanes) { WriteDword(o, v, lanes); });
}

}  // namespace device::pci
