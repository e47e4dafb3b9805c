// The bench of the switch tests: the hardware context initialised against
// the firmware's switch model with VSI handles 1, 3 and 5 (hardware VSIs
// 101, 103, 105), and the filters the tests hand to the rule functions: a
// caller's filter list and the MAC and VLAN filters of a VSI handle.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_switch.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "HwFixture.h"
#include "device/firmware/SwitchCommands.h"

namespace hwtest {

// A caller's filter list, its entries in a deque so that their links stay.
struct FilterList {
    qel_list_head head{};
    std::deque<qel_fltr_list_entry> entries;
    FilterList() { qel_list_init(&head); }
    FilterList(const FilterList&) = delete;
    qel_fltr_list_entry& Add(const qel_fltr_info& f)
    {
        entries.push_back({});
        qel_fltr_list_entry& e = entries.back();
        e.fltr = f;
        qel_list_add_tail(&e.list_entry, &head);
        return e;
    }
};

// The address first:11:22:33:hi(low):lo(low).
inline void MacAddress(std::uint8_t* to, std::uint8_t first, std::uint16_t low)
{
    const std::uint8_t mac[6] = {first, 0x11, 0x22, 0x33, std::uint8_t(low >> 8), std::uint8_t(low)};
    std::memcpy(to, mac, 6);
}

inline qel_fltr_info Mac(std::uint16_t handle, std::uint8_t first, std::uint16_t low = 1)
{
    qel_fltr_info f{};
    f.lookup_type = QEL_SW_LKUP_MAC;
    f.action = QEL_FWD_TO_VSI;
    f.source_kind = QEL_SRC_ID_VSI;
    f.vsi_handle = handle;
    MacAddress(f.match, first, low);
    return f;
}

inline qel_fltr_info Vlan(std::uint16_t handle, std::uint16_t vid, std::uint16_t tpid = 0, bool tpidValid = false)
{
    qel_fltr_info f{};
    f.lookup_type = QEL_SW_LKUP_VLAN;
    f.action = QEL_FWD_TO_VSI;
    f.source_kind = QEL_SRC_ID_VSI;
    f.vsi_handle = handle;
    qel_put_le16(&f.match[0], vid);
    qel_put_le16(&f.match[2], tpid);
    f.match[4] = tpidValid ? 1 : 0;
    return f;
}

class SwitchBench : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        model = &device::fw::InstallSwitchCommands(Fw());
        ASSERT_EQ(Run([&] { return qel_init_hw(&Hw()); }), 0);
        for (std::uint16_t h : {1, 3, 5}) {
            qel_vsi_ctx ctx{};
            ctx.number_from_pool = 0;
            ctx.vsi_number = std::uint16_t(100 + h);
            ctx.vsi_type = QEL_VSI_TYPE_VMQ;
            Prepare(ctx);
            ASSERT_EQ(Run([&] { return qel_add_vsi(&Hw(), h, &ctx); }), 0);
        }
    }
    // The properties a bench's VSIs are added with (none by default).
    virtual void Prepare(qel_vsi_ctx&) {}

    device::fw::SwitchModel* model = nullptr;
};

// The device reset as the switch tests see it: the firmware forgets the
// function's VSIs and rules; the switch prepares the replay, the VSIs are
// added again (handle h with hardware number 100 + h), each replayed after
// its add, and the replay ends. The first failure is returned.
// run(f) runs f on a driver thread and hands back its result.
template <class RunFn>
int ResetAndReplayVsis(device::fw::SwitchModel& model, qel_hw& hw, RunFn&& run,
                       std::initializer_list<std::uint16_t> handles = {1, 3, 5})
{
    model.FunctionReset(0);
    int ret = run([&] { return qel_replay_prepare(&hw); });
    for (std::uint16_t h : handles) {
        if (ret != 0) break;
        qel_vsi_ctx ctx{};
        ctx.vsi_number = std::uint16_t(100 + h);
        ctx.vsi_type = QEL_VSI_TYPE_VMQ;
        ret = run([&] { return qel_add_vsi(&hw, h, &ctx); });
        if (ret == 0) ret = run([&] { return qel_replay_vsi(&hw, h); });
    }
    run([&] {
        qel_replay_post(&hw);
        return 0;
    });
    return ret;
}

}  // namespace hwtest
