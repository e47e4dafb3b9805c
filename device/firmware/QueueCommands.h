// The firmware's LAN transmit queues and RDMA queue sets, each a leaf of
// the function's scheduler tree (SchedulerCommands.h) under a parent node:
// add transmit queues (0x0C30) takes groups {parent TEID, n, n entries of
// 48 bytes: queue id, TEID (answered), the 22-byte transmit queue context,
// the element data}, keeps every queue with its context and answers the new
// leaf's TEID in place; add RDMA queue sets (0x0C33) the same with 24-byte
// entries {queue-set id, TEID, element data}; disable transmit queues
// (0x0C31) removes queues (and, with bit 15 of the id, queue sets) by parent
// and id, or, without a buffer, only takes note of the VM or VF reset its
// flags name. Every command is applied all or nothing: one group or entry
// the firmware cannot take ("no entry" for an unknown parent or queue,
// "exists" for a queue id in use, "invalid" for a malformed command) leaves
// everything as it was.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "device/firmware/Firmware.h"

namespace device::fw {

namespace op {
constexpr std::uint16_t kAddTxQueues = 0x0C30;
constexpr std::uint16_t kDisableTxQueues = 0x0C31;
constexpr std::uint16_t kAddRdmaQueueSets = 0x0C33;
}  // namespace op

struct TxQueueRecord {
    std::uint8_t function = 0;
    std::uint16_t queueId = 0;  // absolute transmit queue number
    std::uint32_t teid = 0;
    std::uint32_t parent = 0;
    std::array<std::uint8_t, 22> context{};  // as sent
    // The transmit engine's head: descriptors the queue has consumed so far
    // (a running count). A stalled queue's head does not move.
    std::uint32_t head = 0;
    bool stalled = false;
};

struct QueueSetRecord {
    std::uint8_t function = 0;
    std::uint16_t id = 0;
    std::uint32_t teid = 0;
    std::uint32_t parent = 0;
};

// A disable without queues that names a reset.
struct QueueFlush {
    std::uint8_t function = 0;
    std::uint8_t resetSource = 0;  // 1 VM, 2 VF
    std::uint16_t vmvf = 0;        // bits 9:0 as sent
};

class QueueModel {
public:
    // Transmit queues by absolute queue number (the device's), queue sets by
    // (function, id).
    const TxQueueRecord* TxQueue(std::uint16_t queueId) const;
    const QueueSetRecord* QueueSet(std::uint8_t function, std::uint16_t id) const;
    std::size_t TxQueueCount() const { return m_txQueues.size(); }
    std::size_t QueueSetCount() const { return m_queueSets.size(); }
    const std::vector<QueueFlush>& Flushes() const { return m_flushes; }

    void AddTxQueues(Firmware& fw, Command& c);
    void AddQueueSets(Firmware& fw, Command& c);
    void DisableTxQueues(Firmware& fw, Command& c);

    // The transmit engine takes `count` descriptors of the queue: its head
    // moves on unless the queue is stalled. The descriptors taken (0 for a
    // stalled queue or one the model does not have).
    std::uint32_t AdvanceTxHead(std::uint16_t queueId, std::uint32_t count);
    // Stalls the queue on demand (its head stops) or lets it move again;
    // false for a queue the model does not have.
    bool StallTxQueue(std::uint16_t queueId, bool stalled);

    // The function's tree was lost (PF or device reset): its queues with it.
    void ForgetFunction(std::uint8_t function);

private:
    std::map<std::uint16_t, TxQueueRecord> m_txQueues;
    std::map<std::pair<std::uint8_t, std::uint16_t>, QueueSetRecord> m_queueSets;
    std::vector<QueueFlush> m_flushes;
};

// Installs the three commands (Firmware::Attach does it); a second call
// returns the same model.
QueueModel& InstallQueueCommands(Firmware& firmware);
QueueModel* FindQueueModel(Firmware& firmware);

}  // namespace device::fw
