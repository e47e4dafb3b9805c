// Fuzz target: frames into the firmware model's switch. One simulated
// controller with its firmware is built per process and brought up by the
// hardware layer, which adds three VSIs and programs a few rules through its
// own rule functions (unicast and multicast MAC rules with a replication
// list, MAC and VLAN, VLAN pruning lists, a promiscuous rule of a VLAN, the
// receive default rule, an EtherType drop rule, a queue rule and, with the
// built-in package loaded, the NVGRE rule of an inner destination). Every
// input is one frame entering from the port or from a VSI; the frame is
// copied into an allocation of exactly its length, so the address sanitizer
// catches any read past it. The result must reach only VSIs of the switch,
// be malformed exactly when the frame is too short for its header, reach no
// one when malformed or dropped, never send a received frame back to the
// wire, and name queues only of VSIs it reaches.
//
// Input: [source] [frame bytes...]
//   source bit 7: transmitted by a VSI (low bits % 4: VSI 101, 103, 105 or
//   999, which the switch does not have), else received on port (low bits %
//   2: port 0, or port 1, which the device does not have).
#include "FirmwareFuzzWorld.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_pkg.h"
#include "HardwareLayer/qel_switch.h"
#include "HardwareLayer/qel_switch_adv.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "device/firmware/SwitchForwarding.h"
#include "qel_builtin_pkg.h"

namespace {

using device::fw::SwitchForwardResult;
using device::fw::SwitchFrameSource;

#define CHECK(cond) FUZZ_CHECK("switch_forward", cond, #cond)

fuzzsupport::FirmwareWorld* g = nullptr;

constexpr std::uint16_t kVsis[] = {101, 103, 105, 999};

int Add(qel_fltr_info f, int (*walk)(qel_hw*, qel_list_head*))
{
    qel_list_head head;
    qel_fltr_list_entry e{};
    qel_list_init(&head);
    e.fltr = f;
    qel_list_add_tail(&e.list_entry, &head);
    int ret = -999;
    g->Run([&] { ret = walk(&g->hw, &head); });
    return ret;
}

qel_fltr_info Filter(std::uint32_t lookup, std::uint16_t handle, const std::uint8_t (&mac)[6])
{
    qel_fltr_info f{};
    f.lookup_type = lookup;
    f.action = QEL_FWD_TO_VSI;
    f.source_kind = QEL_SRC_ID_VSI;
    f.vsi_handle = handle;
    std::memcpy(f.match, mac, 6);
    return f;
}

void Program()
{
    qel_hw& hw = g->hw;
    for (qel_ctrlq_info* cq : {&hw.adminq, &hw.mailboxq, &hw.sbq}) {
        cq->sq_entries = cq->rq_entries = 32;
        cq->sq_buf_size = cq->rq_buf_size = 4096;
    }
    int ret = -999;
    g->Run([&] { ret = qel_init_hw(&hw); });
    CHECK(ret == QEL_SUCCESS);
    g->Run([&] { ret = int(qel_load_package(&hw, qel_builtin_pkg, qel_builtin_pkg_len)); });
    CHECK(qel_pkg_load_succeeded(static_cast<qel_pkg_result>(ret)));
    for (std::uint16_t h : {1, 3, 5}) {
        qel_vsi_ctx ctx{};
        ctx.vsi_number = std::uint16_t(100 + h);
        ctx.vsi_type = QEL_VSI_TYPE_VMQ;
        qel_put_le16(&ctx.properties[QEL_VSI_PROP_VALID_SECTIONS],
                     QEL_VSI_VALID_SWITCH | QEL_VSI_VALID_SECURITY | QEL_VSI_VALID_RXQ_MAP);
        ctx.properties[QEL_VSI_PROP_SW_FLAGS] = QEL_VSI_SW_FLAG_SRC_PRUNE | QEL_VSI_SW_FLAG_ALLOW_LB;
        ctx.properties[QEL_VSI_PROP_SW_FLAGS2] =
            std::uint8_t(QEL_VSI_SW_FLAG2_LAN_ENA | (h == 5 ? QEL_VSI_SW_FLAG2_RX_VLAN_PRUNE : 0));
        ctx.properties[QEL_VSI_PROP_SEC_FLAGS] = h == 3 ? QEL_VSI_SEC_FLAG_TX_VLAN_PRUNE : 0;
        qel_put_le16(&ctx.properties[QEL_VSI_PROP_QUEUE_MAP], std::uint16_t(16 * h));
        qel_put_le16(&ctx.properties[QEL_VSI_PROP_QUEUE_MAP + 2], 16);
        g->Run([&] { ret = qel_add_vsi(&hw, h, &ctx); });
        CHECK(ret == QEL_SUCCESS);
    }
    const std::uint8_t unicast[6] = {0x02, 0, 0, 0, 0, 1};
    const std::uint8_t multicast[6] = {0x01, 0, 0x5E, 0, 0, 1};
    const std::uint8_t steered[6] = {0x02, 0, 0, 0, 0, 2};
    CHECK(Add(Filter(QEL_SW_LKUP_MAC, 1, unicast), qel_add_mac_filters) == QEL_SUCCESS);
    for (std::uint16_t h : {1, 3, 5}) {
        CHECK(Add(Filter(QEL_SW_LKUP_MAC, h, multicast), qel_add_mac_filters) == QEL_SUCCESS);
    }
    qel_fltr_info macVlan = Filter(QEL_SW_LKUP_MAC_VLAN, 3, unicast);
    qel_put_le16(&macVlan.match[6], 10);
    CHECK(Add(macVlan, qel_add_mac_vlan_filters) == QEL_SUCCESS);
    for (std::uint16_t h : {3, 5}) {
        qel_fltr_info vlan{};
        vlan.lookup_type = QEL_SW_LKUP_VLAN;
        vlan.source_kind = QEL_SRC_ID_VSI;
        vlan.vsi_handle = h;
        qel_put_le16(vlan.match, 10);
        CHECK(Add(vlan, qel_add_vlan_filters) == QEL_SUCCESS);
    }
    g->Run([&] { ret = qel_set_vsi_promisc(&hw, 5, QEL_PROMISC_UCAST_RX | QEL_PROMISC_VLAN_RX, 7); });
    CHECK(ret == QEL_SUCCESS);
    g->Run([&] { ret = qel_set_dflt_vsi(hw.port_info, 3, 1, QEL_FLTR_RX); });
    CHECK(ret == QEL_SUCCESS);
    qel_fltr_info drop{};
    drop.lookup_type = QEL_SW_LKUP_ETHERTYPE;
    drop.action = QEL_DROP_PACKET;
    drop.direction = QEL_FLTR_RX;
    drop.source_kind = QEL_SRC_ID_LPORT;
    drop.vsi_handle = 1;
    qel_put_le16(drop.match, 0x88CC);
    CHECK(Add(drop, qel_add_ethertype_filters) == QEL_SUCCESS);
    qel_fltr_info queue = Filter(QEL_SW_LKUP_MAC, 5, steered);
    queue.action = QEL_FWD_TO_QGRP;
    queue.forward_id = 80;
    queue.queue_group_size = 4;
    queue.direction = QEL_FLTR_TX;
    g->Run([&] {
        qel_fltr_list_entry e{};
        e.fltr = queue;
        ret = qel_add_filter_rule(&hw, QEL_SW_LKUP_MAC, 0, &e);
    });
    CHECK(ret == QEL_SUCCESS);
    // The NVGRE rule of an inner destination.
    qel_adv_lkup_elem inner{};
    inner.type = 1;
    const std::uint8_t innerMac[6] = {0x00, 0x1B, 0x21, 0xAA, 0xBB, 0x01};
    std::memcpy(inner.header_words, innerMac, 6);
    std::memset(inner.mask_words, 0xFF, 6);
    qel_adv_rule_info info{};
    info.tunnel_type = 27;
    info.action = QEL_FWD_TO_VSI;
    info.vsi_handle = 1;
    info.direction = QEL_FLTR_RX;
    info.receive = 1;
    qel_adv_rule_result res{};
    g->Run([&] { ret = qel_add_adv_rule(&hw, &inner, 1, &info, &res); });
    CHECK(ret == QEL_SUCCESS);
}

bool TooShort(const std::uint8_t* frame, std::size_t size)
{
    if (size < 14) return true;
    const std::uint16_t type = std::uint16_t((frame[12] << 8) | frame[13]);
    return (type == 0x8100 || type == 0x88A8) && size < 18;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::NewWorld<fuzzsupport::FirmwareWorld>(argc, argv, "switch_forward");
    Program();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t source = data[0];
    const std::size_t length = size - 1;
    std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(frame.get(), data + 1, length);
    const bool transmit = (source & 0x80) != 0;
    const SwitchFrameSource from = transmit ? SwitchFrameSource::FromVsi(kVsis[source % 4])
                                            : SwitchFrameSource::FromPort(std::uint8_t(source % 2));
    const bool known = transmit ? kVsis[source % 4] != 999 : source % 2 == 0;
    const SwitchForwardResult r = device::fw::ForwardFrame(*g->fw, from, length == 0 ? nullptr : frame.get(), length);

    CHECK(r.malformed == (!known || TooShort(frame.get(), length)));
    for (std::uint16_t vsi : r.vsis) CHECK(vsi == 101 || vsi == 103 || vsi == 105);
    if (r.malformed || r.dropped) {
        CHECK(r.vsis.empty());
        CHECK(!r.toWire);
    }
    if (!transmit) CHECK(!r.toWire);
    if (transmit && known && !r.malformed) CHECK(r.vsis.count(from.id) == 0);  // source pruning
    for (const auto& [vsi, q] : r.queues) {
        CHECK(r.vsis.count(vsi) == 1);
        CHECK(q.count == 4);
    }
    return 0;
}
