// The firmware's answers to the transmit-queue and queue-set commands.
#include "device/firmware/QueueCommands.h"

#include <algorithm>
#include <memory>
#include <set>

#include "device/Device.h"
#include "device/firmware/FirmwareModels.h"
#include "device/firmware/LittleEndian.h"
#include "device/firmware/SchedulerCommands.h"

namespace device::fw {

namespace {

// The add and disable handlers work in two stages: they first parse the whole buffer and check it
// against the stored records, and only then change the scheduler tree and the records. Each stored
// queue or queue set keeps the TEID of its scheduler leaf, so a later disable can find the leaf
// and remove it with the record. Adds need a parent node that the scheduler model accepts. A
// function reset drops the function's records through a callback that is registered at
// installation.
constexpr unsigned kMaxGroups = 127;
constexpr std::size_t kTxGroupHeader = 8;
constexpr std::size_t kTxEntry = 48;
// In a 48-byte entry the context covers bytes 8 to 29; the element data starts at 32, after two
// bytes that are not read here.
constexpr std::size_t kTxContextAt = 8;
constexpr std::size_t kTxContextSize = 22;
constexpr std::size_t kTxElementAt = 32;
constexpr std::size_t kQsetGroupHeader = 8;
constexpr std::size_t kQsetEntry = 24;
constexpr std::size_t kQsetElementAt = 8;
constexpr std::size_t kDisableGroupHeader = 6;
constexpr std::uint16_t kQueueSetBit = 0x8000;
constexpr std::uint8_t kResetSourceMask = 0x3;
constexpr std::uint16_t kVmVfMask = 0x3FF;

// Clears the data length as well, so a refused command answers with its code and no data.
void Refuse(Command& c, std::uint16_t rc) {
    c.returnValue = rc;
    c.dataLength = 0;
}

// One group of an add command as read from the buffer.
struct AddGroup {
    std::size_t at = 0;  // offset of the group
    std::uint32_t parent = 0;
    std::size_t count = 0;
};

// The groups of an add command, each within the buffer and together filling
// it exactly; false for a malformed buffer.
bool ReadAddGroups(const std::vector<std::uint8_t>& buf, unsigned groups, std::size_t header, std::size_t entry,
                   bool wideCount, std::vector<AddGroup>& out) {
    std::size_t at = 0;
    for (unsigned g = 0; g < groups; ++g) {
        // The header must fit before its parent and count are read.
        if (at + header > buf.size()) return false;
        AddGroup group;
        group.at = at;
        group.parent = Le32(&buf[at]);
        group.count = wideCount ? Le16(&buf[at + 4]) : buf[at + 4];
        if (group.count == 0) return false;
        at += header + entry * group.count;
        if (at > buf.size()) return false;
        out.push_back(group);
    }
    // Bytes left over after the last group refuse the command, and so does a command with zero
    // groups, even with an empty buffer.
    return at == buf.size() && !out.empty();
}

// One entry of an add command: where it starts, its group's parent, its id.
struct AddEntry {
    std::size_t at = 0;
    std::uint32_t parent = 0;
    std::uint16_t id = 0;
};

// Flattens the groups into one list in buffer order. It reads without bounds checks and relies on
// ReadAddGroups having accepted the same buffer with the same header and entry sizes.
std::vector<AddEntry> Entries(const Command& c, const std::vector<AddGroup>& groups, std::size_t header,
                              std::size_t entry) {
    std::vector<AddEntry> out;
    for (const AddGroup& g : groups)
        for (std::size_t i = 0; i < g.count; ++i) {
            const std::size_t at = g.at + header + entry * i;
            out.push_back({at, g.parent, Le16(&c.buffer[at])});
        }
    return out;
}

// A leaf for every entry with the element data at elementAt, all or none:
// the TEIDs in entry order, or the refusal with nothing left added.
std::uint16_t AddLeaves(SchedulerModel& sched, Command& c, const std::vector<AddEntry>& entries,
                        std::size_t elementAt, std::vector<std::uint32_t>& teids) {
    for (const AddEntry& e : entries) {
        std::uint32_t teid = 0;
        const std::uint16_t refused = sched.AddLeaf(c.function, e.parent, &c.buffer[e.at + elementAt], teid);
        if (refused != rc::kOk) {
            for (std::uint32_t added : teids) sched.RemoveLeaf(c.function, added);
            teids.clear();
            return refused;
        }
        teids.push_back(teid);
    }
    // The TEIDs go into the buffer only once all leaves exist, at byte 4 of each entry, right
    // after the id.
    for (std::size_t i = 0; i < entries.size(); ++i) PutLe32(&c.buffer[entries[i].at + 4], teids[i]);
    c.dataLength = std::uint16_t(c.buffer.size());
    return rc::kOk;
}

}  // namespace

const TxQueueRecord* QueueModel::TxQueue(std::uint16_t queueId) const {
    auto it = m_txQueues.find(queueId);
    return it == m_txQueues.end() ? nullptr : &it->second;
}

// The head is a running 32-bit count that wraps around; it is not reduced to a ring index here.
std::uint32_t QueueModel::AdvanceTxHead(std::uint16_t queueId, std::uint32_t count) {
    auto it = m_txQueues.find(queueId);
    if (it == m_txQueues.end() || it->second.stalled) return 0;
    it->second.head += count;
    return count;
}

bool QueueModel::StallTxQueue(std::uint16_t queueId, bool stalled) {
    auto it = m_txQueues.find(queueId);
    if (it == m_txQueues.end()) return false;
    it->second.stalled = stalled;
    return true;
}

const QueueSetRecord* QueueModel::QueueSet(std::uint8_t function, std::uint16_t id) const {
    auto it = m_queueSets.find({function, id});
    return it == m_queueSets.end() ? nullptr : &it->second;
}

void QueueModel::AddTxQueues(Firmware& fw, Command& c) {
    SchedulerModel* sched = FindSchedulerModel(fw);
    const unsigned groups = c.desc.params[0];
    std::vector<AddGroup> read;
    // The checks run left to right, so the buffer is parsed only when the command carries one and
    // the group count is in range.
    if (sched == nullptr || !c.readsBuffer || groups > kMaxGroups ||
        !ReadAddGroups(c.buffer, groups, kTxGroupHeader, kTxEntry, false, read)) {
        return Refuse(c, rc::kInvalid);
    }
    const std::vector<AddEntry> entries = Entries(c, read, kTxGroupHeader, kTxEntry);
    std::set<std::uint16_t> ids;
    for (const AddEntry& e : entries)
        if (m_txQueues.count(e.id) != 0 || !ids.insert(e.id).second) return Refuse(c, rc::kExists);
    std::vector<std::uint32_t> teids;
    if (const std::uint16_t refused = AddLeaves(*sched, c, entries, kTxElementAt, teids)) return Refuse(c, refused);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        TxQueueRecord& q = m_txQueues[entries[i].id];
        // The assignment also starts the new queue with head 0 and not stalled, through the
        // record's defaults.
        q = TxQueueRecord{c.function, entries[i].id, teids[i], entries[i].parent, {}};
        std::copy_n(c.buffer.begin() + std::ptrdiff_t(entries[i].at + kTxContextAt), kTxContextSize, q.context.begin());
    }
}

void QueueModel::AddQueueSets(Firmware& fw, Command& c) {
    SchedulerModel* sched = FindSchedulerModel(fw);
    const unsigned groups = c.desc.params[0];
    std::vector<AddGroup> read;
    if (sched == nullptr || !c.readsBuffer || groups > kMaxGroups ||
        !ReadAddGroups(c.buffer, groups, kQsetGroupHeader, kQsetEntry, true, read)) {
        return Refuse(c, rc::kInvalid);
    }
    const std::vector<AddEntry> entries = Entries(c, read, kQsetGroupHeader, kQsetEntry);
    std::set<std::uint16_t> ids;
    for (const AddEntry& e : entries)
        if (m_queueSets.count({c.function, e.id}) != 0 || !ids.insert(e.id).second) return Refuse(c, rc::kExists);
    std::vector<std::uint32_t> teids;
    if (const std::uint16_t refused = AddLeaves(*sched, c, entries, kQsetElementAt, teids)) return Refuse(c, refused);
    for (std::size_t i = 0; i < entries.size(); ++i)
        m_queueSets[{c.function, entries[i].id}] = QueueSetRecord{c.function, entries[i].id, teids[i], entries[i].parent};
}

void QueueModel::DisableTxQueues(Firmware& fw, Command& c) {
    SchedulerModel* sched = FindSchedulerModel(fw);
    // The low two bits select the reset: 0 none, 1 VM, 2 VF; 3 is refused below.
    const std::uint8_t resetSource = c.desc.params[0] & kResetSourceMask;
    const unsigned groups = c.desc.params[1];
    c.dataLength = 0;
    if (sched == nullptr || groups > kMaxGroups || resetSource == 3) return Refuse(c, rc::kInvalid);
    if (!c.hasBuffer) {
        // Without a buffer the command must name a reset and no groups; otherwise it would ask for
        // nothing or announce groups that are not there.
        if (resetSource == 0 || groups != 0) return Refuse(c, rc::kInvalid);
        m_flushes.push_back({c.function, resetSource, std::uint16_t(c.desc.Param16(2) & kVmVfMask)});
        return;
    }
    if (!c.readsBuffer) return Refuse(c, rc::kInvalid);
    // Read every group and find every queue before removing any.
    struct Victim {
        bool queueSet;
        std::uint16_t id;
        std::uint32_t teid;
    };
    std::vector<Victim> victims;
    std::size_t at = 0;
    for (unsigned g = 0; g < groups; ++g) {
        if (at + kDisableGroupHeader > c.buffer.size()) return Refuse(c, rc::kInvalid);
        const std::uint32_t parent = Le32(&c.buffer[at]);
        const std::size_t n = c.buffer[at + 4];
        // A group is padded to a multiple of 4 bytes: one id gives 6 + 2 = 8, two give 6 + 4 + 2 =
        // 12, and three give 6 + 6 = 12 without padding.
        const std::size_t size = kDisableGroupHeader + 2 * n + (n % 2 == 0 ? 2 : 0);
        if (n == 0 || at + size > c.buffer.size()) return Refuse(c, rc::kInvalid);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint16_t raw = Le16(&c.buffer[at + kDisableGroupHeader + 2 * i]);
            const bool queueSet = (raw & kQueueSetBit) != 0;
            // Bit 15 only tells the kind: 0x8005 is queue set 5, while 0x0005 is transmit queue 5.
            const std::uint16_t id = raw & std::uint16_t(~kQueueSetBit);
            std::uint32_t teid = 0;
            std::uint32_t owner = 0;
            bool found = false;
            if (queueSet) {
                if (const QueueSetRecord* q = QueueSet(c.function, id)) {
                    found = true;
                    teid = q->teid;
                    owner = q->parent;
                }
            } else if (const TxQueueRecord* q = TxQueue(id); q != nullptr && q->function == c.function) {
                found = true;
                teid = q->teid;
                owner = q->parent;
            }
            // The queue must also hang under the parent its group names, else the whole command is
            // refused.
            if (!found || owner != parent) return Refuse(c, rc::kNoEntry);
            // Kind and id are compared together, so queue set 5 and transmit queue 5 may share a
            // command. A true repeat would remove the same leaf twice.
            const bool repeated = std::any_of(victims.begin(), victims.end(), [&](const Victim& v) {
                return v.queueSet == queueSet && v.id == id;
            });
            if (repeated) return Refuse(c, rc::kInvalid);
            victims.push_back({queueSet, id, teid});
        }
        at += size;
    }
    // A buffer with zero groups or with trailing bytes ends here, still before any change.
    if (at != c.buffer.size() || victims.empty()) return Refuse(c, rc::kInvalid);
    for (const Victim& v : victims) {
        sched->RemoveLeaf(c.function, v.teid);
        if (v.queueSet)
            m_queueSets.erase({c.function, v.id});
        else
            m_txQueues.erase(v.id);
    }
    // Noted last, so a refused command leaves no flush behind.
    if (resetSource != 0) m_flushes.push_back({c.function, resetSource, std::uint16_t(c.desc.Param16(2) & kVmVfMask)});
}

// Drops only the records and does not call the scheduler; flushes already noted stay in the list.
// Erasing yields the next iterator, which keeps the loop valid.
void QueueModel::ForgetFunction(std::uint8_t function) {
    for (auto it = m_txQueues.begin(); it != m_txQueues.end();)
        it = it->second.function == function ? m_txQueues.erase(it) : std::next(it);
    for (auto it = m_queueSets.begin(); it != m_queueSets.end();)
        it = it->second.function == function ? m_queueSets.erase(it) : std::next(it);
}

QueueModel& InstallQueueCommands(Firmware& firmware) {
    // A repeated call must not bind a fresh model, which would lose the queues already recorded.
    if (QueueModel* existing = FindQueueModel(firmware)) return *existing;
    auto model = std::make_shared<QueueModel>();
    auto bind = [&](std::uint16_t opcode, void (QueueModel::*handler)(Firmware&, Command&)) {
        // Each handler holds a shared pointer, so the model lives at least as long as its
        // handlers.
        firmware.SetHandler(QueueKind::Admin, opcode,
                            [model, handler](Firmware& fw, Command& c) { ((*model).*handler)(fw, c); });
    };
    bind(op::kAddTxQueues, &QueueModel::AddTxQueues);
    bind(op::kAddRdmaQueueSets, &QueueModel::AddQueueSets);
    bind(op::kDisableTxQueues, &QueueModel::DisableTxQueues);
    for (std::size_t i = 0; i < firmware.FunctionCount(); ++i) {
        // The reset callback holds only a weak pointer: it does not prolong the model's life and
        // does nothing once the model is gone.
        std::weak_ptr<QueueModel> weak = model;
        firmware.Owner().Function(i).OnReset([weak, i] {
            if (auto m = weak.lock()) m->ForgetFunction(std::uint8_t(i));
        });
    }
    FirmwareModels<QueueModel>::Register(firmware, model);
    return *model;
}

QueueModel* FindQueueModel(Firmware& firmware) { return FirmwareModels<QueueModel>::Find(firmware); }

}  // namespace device::fw
