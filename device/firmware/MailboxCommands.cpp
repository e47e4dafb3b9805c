// The firmware's answer to a message from the PF to one of its VFs.
#include "device/firmware/MailboxCommands.h"

#include <memory>

#include "device/Device.h"
#include "device/firmware/FirmwareModels.h"

namespace device::fw {

const std::deque<VfMessage>& MailboxModel::Received(std::size_t function, std::uint16_t vf) const {
    // One shared empty queue stands for VFs without messages, so the lookup can return a reference
    // and adds no map entry.
    static const std::deque<VfMessage> kNone;
    auto it = m_received.find({function, vf});
    return it == m_received.end() ? kNone : it->second;
}

void MailboxModel::SendToVf(Firmware& fw, Command& c) {
    c.dataLength = 0;
    const std::uint32_t vf = c.desc.Param32(0);
    const std::uint32_t vfs = fw.Owner().Profile().vfsPerFunction;
    // The VF number is compared at its full 32 bits, before the narrowing below; otherwise 0x10001
    // would pass as VF 1.
    if (vf >= vfs || (c.hasBuffer && !c.readsBuffer) || c.buffer.size() > kMaxBody) {
        ++m_refused;
        c.returnValue = rc::kInvalid;
        return;
    }
    VfMessage m;
    m.vf = static_cast<std::uint16_t>(vf);
    m.opcode = c.desc.cookieHigh;
    m.status = c.desc.cookieLow;
    m.sentFlags = c.desc.flags;
    if (c.hasBuffer) m.body = c.buffer;
    // Delivery comes before the move into the box, which leaves m without its body.
    if (VfMailboxes* side = VfSide(c.function)) side->Deliver(m.vf, m);
    std::deque<VfMessage>& box = m_received[{c.function, m.vf}];
    // Dropping before adding keeps the box at kKeptPerVf at most: message 257 pushes out the
    // first.
    if (box.size() >= kKeptPerVf) box.pop_front();
    box.push_back(std::move(m));
}

VfMailboxes* MailboxModel::VfSide(std::size_t function) {
    // Null until AttachVfSide has created the entry for this function, so callers must test the
    // result.
    return function < m_vfSide.size() ? m_vfSide[function].get() : nullptr;
}

void MailboxModel::AttachVfSide(Firmware& fw) {
    // Starting at the current size makes a repeated call harmless: it adds just the functions that
    // have no entry yet.
    for (std::size_t f = m_vfSide.size(); f < fw.FunctionCount(); ++f)
        m_vfSide.push_back(std::make_unique<VfMailboxes>(fw, f));
}

MailboxModel& InstallMailboxCommands(Firmware& firmware) {
    if (MailboxModel* existing = FindMailboxModel(firmware)) return *existing;
    auto model = std::make_shared<MailboxModel>();
    firmware.SetHandler(QueueKind::Mailbox, op::kSendToVf,
                        [model](Firmware& fw, Command& c) { model->SendToVf(fw, c); });
    FirmwareModels<MailboxModel>::Register(firmware, model);
    model->AttachVfSide(firmware);
    return *model;
}

MailboxModel* FindMailboxModel(Firmware& firmware) { return FirmwareModels<MailboxModel>::Find(firmware); }

}  // namespace device::fw
