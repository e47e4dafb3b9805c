// The firmware's side of the PF's messages to its VFs (mailbox opcode
// 0x0802): the VF number in descriptor bytes 16-19, the message opcode in
// the cookie's high half, its status in the low half, the body in the
// buffer. What each VF of each function received is kept for tests, up to
// kKeptPerVf messages per VF (the oldest dropped first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "device/firmware/Firmware.h"
#include "device/firmware/VfMailbox.h"

namespace device::fw {

namespace op {
constexpr std::uint16_t kMessageFromVf = 0x0801;
constexpr std::uint16_t kSendToVf = 0x0802;
}  // namespace op

// One message as a VF receives it.
struct VfMessage {
    std::uint16_t vf = 0;  // within the function
    std::uint32_t opcode = 0;
    std::uint32_t status = 0;
    std::vector<std::uint8_t> body;
    std::uint16_t sentFlags = 0;  // the flags of the PF's descriptor
};

class MailboxModel {
public:
    static constexpr std::size_t kKeptPerVf = 256;
    // The largest body a message carries (the mailbox buffer).
    static constexpr std::size_t kMaxBody = 4096;

    // What VF `vf` of `function` received, oldest first.
    const std::deque<VfMessage>& Received(std::size_t function, std::uint16_t vf) const;
    std::uint64_t Refused() const { return m_refused; }
    void Clear() { m_received.clear(); }

    // Refused (invalid) for a VF the function does not have (its VF
    // capability), a body the firmware is not told to read, or a body over
    // kMaxBody.
    void SendToVf(Firmware& fw, Command& c);

    // The VFs' own mailbox queues of each function (VfMailbox.h): what the
    // PF sends a VF is also written into the VF's receive ring.
    VfMailboxes* VfSide(std::size_t function);
    void AttachVfSide(Firmware& fw);

private:
    std::map<std::pair<std::size_t, std::uint16_t>, std::deque<VfMessage>> m_received;
    std::vector<std::unique_ptr<VfMailboxes>> m_vfSide;
    std::uint64_t m_refused = 0;
};

// Installs the command (Firmware::Attach does it); a second call returns
// the same model.
MailboxModel& InstallMailboxCommands(Firmware& firmware);
MailboxModel* FindMailboxModel(Firmware& firmware);

}  // namespace device::fw
