// The MSI-X table and pending-bit array of a function, as they sit in its
// MSI-X BAR: 16 bytes per vector (message address low and high, message
// data, vector control with the mask bit in bit 0), then one pending bit per
// vector in 64-bit words.
//
// A vector is raised by the model. It is sent (the message handed to the
// delivery routine, normally the machine's interrupt controller) when MSI-X
// is enabled, neither the function nor the vector is masked and the function
// may send (bus master, D0). Otherwise, while MSI-X is enabled, the pending
// bit is set and the message goes out once the blocking condition clears.
// With MSI-X disabled, or the device gone, a raise is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/Memory.h"

namespace device::pci {

class MsixTable : public sim::MmioRegion {
public:
    using Delivery = std::function<void(const sim::MsiMessage&)>;

    struct Entry {
        std::uint64_t address = 0;
        std::uint32_t data = 0;
        std::uint32_t control = 1;  // masked at power-on
    };

    enum class Raised : std::uint8_t { Sent, Pending, Dropped };

    // Table at tableOffset, pending bits at pbaOffset of a window of
    // windowSize bytes.
    MsixTable(std::uint16_t vectors, std::uint32_t tableOffset, std::uint32_t pbaOffset, std::uint64_t windowSize,
              Delivery delivery);

    std::uint16_t Vectors() const { return static_cast<std::uint16_t>(m_entries.size()); }

    // The capability's and the function's state, pushed by the function.
    void SetEnabled(bool on);
    void SetFunctionMask(bool on);
    void SetCanSend(bool on);  // bus master enabled and in D0
    void SetGone();            // the device was removed: nothing is sent any more

    Raised Raise(std::uint16_t vector);

    const Entry& EntryOf(std::uint16_t vector) const { return m_entries.at(vector); }
    bool IsPending(std::uint16_t vector) const;
    bool IsMasked(std::uint16_t vector) const;
    bool Enabled() const { return m_enabled; }
    bool FunctionMasked() const { return m_functionMask; }
    std::uint64_t Sent() const { return m_sent; }
    std::uint64_t Dropped() const { return m_dropped; }

    // Table back to power-on (every vector masked, nothing pending).
    void Reset();

    // sim::MmioRegion (offsets in the MSI-X BAR).
    std::uint64_t MmioRead(std::uint64_t offset, unsigned size) override;
    void MmioWrite(std::uint64_t offset, unsigned size, std::uint64_t value) override;

private:
    std::uint32_t ReadDword(std::uint64_t offset) const;
    void WriteDword(std::uint64_t offset, std::uint32_t value, std::uint32_t lanes);
    bool Deliverable(std::uint16_t vector) const;
    void Send(std::uint16_t vector);
    void SendPending();

    std::vector<Entry> m_entries;
    std::vector<std::uint64_t> m_pending;
    std::uint32_t m_tableOffset;
    std::uint32_t m_pbaOffset;
    std::uint64_t m_windowSize;
    Delivery m_delivery;
    bool m_enabled = false;
    bool m_functionMask = false;
    bool m_canSend = true;
    bool m_gone = false;
    std::uint64_t m_sent = 0;
    std::uint64_t m_dropped = 0;
};

}  // namespace device::pci
