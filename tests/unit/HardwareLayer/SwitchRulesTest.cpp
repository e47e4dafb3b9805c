// Filter rules, VSI lists and the recipe table against the firmware's
// switch model: rule elements by lookup type, multicast rules that grow into
// a VSI list and collapse back, the bulk MAC path in chunks of 128, VLAN
// pruning lists, and the failures of each.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <tuple>
#include <vector>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_switch.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "SwitchBench.h"
#include "device/firmware/SwitchCommands.h"
#include "sim/FaultPlan.h"

namespace hwtest {
namespace {

using device::FaultAction;

// Runs the driver's filter functions on a driver thread and compares two accounts of the outcome:
// the rules and VSI lists the driver has booked under switch_info, and the rules and lists held by
// the firmware model. A test fills a FilterList, passes it to an add or remove wrapper, then
// follows fltr.rule_id from the booked record to the firmware's rule. The list walkers take no
// rule_lock, so they belong between driver calls, not beside one. A test that loops over cases
// removes its rules at the end of each, because the next case starts from the same tables.
class SwitchRulesTest : public SwitchBench {
protected:
    int AddMacs(FilterList& l) { return Run([&] { return qel_add_mac_filters(&Hw(), &l.head); }); }
    int RemoveMacs(FilterList& l) { return Run([&] { return qel_remove_mac_filters(&Hw(), &l.head); }); }
    int AddVlans(FilterList& l) { return Run([&] { return qel_add_vlan_filters(&Hw(), &l.head); }); }
    int RemoveVlans(FilterList& l) { return Run([&] { return qel_remove_vlan_filters(&Hw(), &l.head); }); }
    qel_sw_recipe& Recipe(std::uint8_t id) { return Hw().switch_info->recp_list[id]; }
    // Walks the circular list until it is back at its head. The head itself is not a rule, so an
    // empty list, whose next points to the head, counts 0. Recipe returns a reference into the
    // table, which keeps the head's address the same on each pass.
    std::size_t Booked(std::uint8_t id)
    {
        std::size_t n = 0;
        for (qel_list_head* e = Recipe(id).rules.next; e != &Recipe(id).rules; e = e->next) ++n;
        return n;
    }
    // The cast from link to record holds only while list_entry is the first member of
    // qel_fltr_rule_entry. The record belongs to the driver and goes when its rule is removed, so
    // fetch it again after a removal and copy the ids that are needed later.
    qel_fltr_rule_entry* First(std::uint8_t id)
    {
        return qel_list_empty(&Recipe(id).rules) ? nullptr : reinterpret_cast<qel_fltr_rule_entry*>(Recipe(id).rules.next);
    }
    // Counts VSI lists, not the rules that use them: two VLAN rules sharing one pruning list add 1
    // here, and the sharing shows in that list's ref_count.
    std::size_t ListsBooked()
    {
        std::size_t n = 0;
        for (qel_list_head* e = Hw().switch_info->vsi_list_map_head.next; e != &Hw().switch_info->vsi_list_map_head;
             e = e->next)
            ++n;
        return n;
    }
    // Takes bits 4 to 13 of the action word. They hold a hardware VSI number, or a VSI list id
    // when bit 0x4000 is set, so test that bit before reading the result as either. Example:
    // 0x20674 >> 4 is 0x2067, and masked with 0x3FF it gives 0x67, which is 103.
    static std::uint32_t ForwardTo(std::uint32_t action) { return (action >> 4) & 0x3FF; }
};

TEST_F(SwitchRulesTest, TheRecipeTableHas64RecordsWithTheirOwnLists)
{
    ASSERT_NE(Hw().switch_info->recp_list, nullptr);
    for (std::uint8_t i = 0; i < 64; ++i) {
        EXPECT_EQ(Recipe(i).root_rid, i);
        EXPECT_TRUE(qel_list_empty(&Recipe(i).rules));
        EXPECT_TRUE(qel_list_empty(&Recipe(i).replay_rules));
        // A lock word of 0 is the state of a lock nobody holds. The acquire of recipe 4's lock
        // below depends on it.
        EXPECT_EQ(Recipe(i).rule_lock.word, 0);
    }
    // The lock of one recipe does not hold another's rules back.
    OnThread([&] { ASSERT_TRUE(qel_lock_acquire(&Recipe(4).rule_lock)); });
    // MAC rules are booked under recipe 1, so this add has to finish while recipe 4's lock is
    // held.
    FilterList l;
    l.Add(Mac(1, 0x01));
    // EXPECT and not ASSERT: a fatal failure would leave the test body here, with recipe 4's lock
    // still held.
    EXPECT_EQ(AddMacs(l), 0);
    OnThread([&] { qel_lock_release(&Recipe(4).rule_lock); });
}

TEST_F(SwitchRulesTest, TransmitMacRulesGetLoopbackAndLanEnableByAddress)
{
    struct Case {
        const char* name;
        std::uint8_t first;
        std::uint8_t loopback, lan;
        std::uint32_t action;
    };
    // Handle 3 is hardware VSI 103, and 103 << 4 is 0x670. The unicast word is therefore 0x20674
    // and the multicast word 0x2067C. They differ in 0x8 alone, the bit that goes with lan_enable,
    // while 0x4 goes with loopback and is set in both.
    const Case cases[] = {
        {"unicast", 0x02, 1, 0, (103u << 4) | 0x20000 | 0x4},
        {"multicast", 0x01, 1, 1, (103u << 4) | 0x20000 | 0x4 | 0x8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterList l;
        l.Add(Mac(3, c.first));
        ASSERT_EQ(AddMacs(l), 0);
        EXPECT_EQ(l.entries[0].status, 0);
        const qel_fltr_rule_entry* r = First(1);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->fltr.loopback, c.loopback);
        EXPECT_EQ(r->fltr.lan_enable, c.lan);
        // The lookup uses the rule id the driver stored from the firmware's answer, so a wrongly
        // stored id fails here before any field is compared.
        const auto* fw = model->Rule(r->fltr.rule_id);
        ASSERT_NE(fw, nullptr);
        EXPECT_EQ(fw->recipe, 1u);
        EXPECT_EQ(fw->type, 1u) << "transmit";
        EXPECT_EQ(fw->source, 103u);
        EXPECT_EQ(fw->action, c.action);
        // The header starts with the destination address. Mac's default low value of 1 makes its
        // last two bytes 0 and 1. Bytes 12 and 13 carry the tag type 0x8100, and the VLAN id after
        // them is 0 for a plain MAC rule.
        const std::uint8_t hdr[16] = {c.first, 0x11, 0x22, 0x33, 0, 1, 0x02, 0, 0, 0, 0, 0, 0x81, 0x00, 0, 0};
        EXPECT_EQ(fw->header, std::vector<std::uint8_t>(hdr, hdr + 16));
        // Removing the rule inside the loop is what lets First(1) in the next round mean that
        // round's rule.
        ASSERT_EQ(RemoveMacs(l), 0);
        EXPECT_TRUE(model->Rules().empty());
        EXPECT_EQ(Booked(1), 0u);
    }
}

// Follows one multicast address through both changes of its rule: a second VSI turns the direct
// forward into a forward to a list, and that VSI's removal turns it back. The firmware rule keeps
// its index throughout, since it is rewritten in place and not replaced.
TEST_F(SwitchRulesTest, AMulticastRuleGrowsIntoAVsiListAndCollapsesBack)
{
    FilterList a, b;
    a.Add(Mac(3, 0x01));
    b.Add(Mac(5, 0x01));
    ASSERT_EQ(AddMacs(a), 0);
    // Kept for the whole test. Each later lookup by this index shows that the same firmware rule
    // was rewritten.
    const std::uint16_t index = First(1)->fltr.rule_id;
    EXPECT_EQ(ForwardTo(model->Rule(index)->action), 103u);

    ASSERT_EQ(AddMacs(b), 0);
    ASSERT_EQ(Booked(1), 1u) << "one rule";
    qel_fltr_rule_entry* r = First(1);
    EXPECT_EQ(r->vsi_count, 2u);
    EXPECT_EQ(r->fltr.action, std::uint32_t(QEL_FWD_TO_VSI_LIST));
    ASSERT_NE(r->vsi_list, nullptr);
    // Copied out because the record's vsi_list is null after the collapse, and the id is still
    // needed then to show that the firmware's list is gone.
    const std::uint16_t listId = r->vsi_list->list_id;
    const std::uint32_t act = model->Rule(index)->action;
    EXPECT_NE(act & 0x4000u, 0u) << "forwards to a list";
    EXPECT_EQ(ForwardTo(act), listId);
    const auto* list = model->List(Fw(), listId);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->vsis, (std::set<std::uint16_t>{103, 105}));
    EXPECT_FALSE(list->pruning);

    // The same VSI again changes nothing.
    FilterList again;
    again.Add(Mac(5, 0x01));
    EXPECT_EQ(AddMacs(again), 0);
    EXPECT_EQ(First(1)->vsi_count, 2u);

    ASSERT_EQ(RemoveMacs(b), 0);
    // Fetched again after the removal, so the checks below look at the record that is booked now
    // and not at a pointer from before the call.
    r = First(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->vsi_count, 1u);
    EXPECT_EQ(r->fltr.action, std::uint32_t(QEL_FWD_TO_VSI));
    // The survivor has to be VSI 3, the one that was not removed. Its handle must be back in the
    // record, as the rule no longer has a list to name its members.
    EXPECT_EQ(r->fltr.vsi_handle, 3u);
    EXPECT_EQ(r->vsi_list, nullptr);
    EXPECT_EQ(model->Rule(index)->action & 0x4000u, 0u);
    EXPECT_EQ(ForwardTo(model->Rule(index)->action), 103u);
    EXPECT_EQ(model->List(Fw(), listId), nullptr) << "the list id is released";
    EXPECT_EQ(ListsBooked(), 0u);

    ASSERT_EQ(RemoveMacs(a), 0);
    EXPECT_TRUE(model->Rules().empty());
    EXPECT_EQ(Booked(1), 0u);
}

TEST_F(SwitchRulesTest, ABulkAddOf300UnicastAddressesIsSentIn128_128_44)
{
    std::vector<std::uint16_t> counts;
    // The handler notes the rule count in the command's first parameter and then passes the
    // command to the model, so the rules really are programmed and the checks below can find them.
    // It captures counts by reference and must not run once the test body has returned.
    Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_ADD_SW_RULES,
                    [this, &counts](device::fw::Firmware& fw, device::fw::Command& c) {
                        counts.push_back(c.desc.Param16(0));
                        model->AddRules(fw, c);
                    });
    FilterList l;
    // The index becomes the last two address bytes, which makes all 300 addresses distinct. Entry
    // 299 is 0x12B and ends in 01:2B.
    for (std::uint16_t i = 0; i < 300; ++i) l.Add(Mac(1, 0x02, i));
    ASSERT_EQ(AddMacs(l), 0);
    EXPECT_EQ(counts, (std::vector<std::uint16_t>{128, 128, 44}));
    EXPECT_EQ(Booked(1), 300u);
    EXPECT_EQ(model->Rules().size(), 300u);
    // Checks that each entry received the id of its own rule: the address in the firmware's header
    // must rebuild the entry's position. Ids assigned from the wrong place in a later chunk would
    // give valid rules with the wrong address, which the totals above would not show.
    for (std::size_t i = 0; i < l.entries.size(); ++i) {
        const auto& e = l.entries[i];
        EXPECT_EQ(e.status, 0);
        ASSERT_NE(model->Rule(e.fltr.rule_id), nullptr);
        EXPECT_EQ(model->Rule(e.fltr.rule_id)->header[4], std::uint8_t(i >> 8));
        EXPECT_EQ(model->Rule(e.fltr.rule_id)->header[5], std::uint8_t(i));
    }
    ASSERT_EQ(RemoveMacs(l), 0);
    EXPECT_TRUE(model->Rules().empty());
}

TEST_F(SwitchRulesTest, AFailedChunkLeavesTheEarlierChunksBookedAndRemovable)
{
    FilterList l;
    // 200 addresses make one chunk of 128 and one of 72. The second add command is refused, so
    // entries 0 to 127 keep status 0 and entries 128 to 199 take the error.
    for (std::uint16_t i = 0; i < 200; ++i) l.Add(Mac(1, 0x02, i));
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_ADD_SW_RULES), 2, FaultAction::WithStatus(16));
    EXPECT_EQ(AddMacs(l), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(model->Rules().size(), 128u) << "the first chunk is programmed";
    EXPECT_EQ(Booked(1), 128u) << "... and booked";
    for (std::size_t i = 0; i < l.entries.size(); ++i) EXPECT_EQ(l.entries[i].status, i < 128 ? 0 : QEL_ERR_AQ_ERROR) << i;

    // A new list with just the 128 programmed addresses. The other 72 were not booked, and a
    // removal that names an address without a rule is refused with QEL_ERR_DOES_NOT_EXIST.
    FilterList programmed;
    for (std::uint16_t i = 0; i < 128; ++i) programmed.Add(Mac(1, 0x02, i));
    ASSERT_EQ(RemoveMacs(programmed), 0);
    EXPECT_TRUE(model->Rules().empty());
}

// Covers the ways a bulk unicast add meets an address that already has a rule. For the same VSI
// the entry succeeds and no rule is added; for another VSI the existing rule grows into a list, so
// the number of rules stays at 2 while the reach of address 7 widens.
TEST_F(SwitchRulesTest, ABulkAddSkipsItsOwnAddressesAndAddsAnotherVsisTruthfully)
{
    FilterList first;
    first.Add(Mac(1, 0x02, 7));
    ASSERT_EQ(AddMacs(first), 0);

    FilterList l;
    l.Add(Mac(1, 0x02, 7));  // already programmed for this VSI: skipped
    l.Add(Mac(1, 0x02, 8));
    ASSERT_EQ(AddMacs(l), 0);
    EXPECT_EQ(Booked(1), 2u);
    EXPECT_EQ(model->Rules().size(), 2u);

    // Another VSI adds address 7: it reaches that VSI too, as the single
    // address path would have it, instead of a success that adds nothing.
    FilterList other;
    other.Add(Mac(5, 0x02, 7));
    ASSERT_EQ(AddMacs(other), 0);
    EXPECT_EQ(other.entries[0].status, 0);
    // Searches by the last address byte, since the addresses differ only there and the position of
    // a rule in the recipe's list is not something to rely on here.
    qel_fltr_rule_entry* seven = nullptr;
    for (qel_list_head* e = Recipe(1).rules.next; e != &Recipe(1).rules; e = e->next) {
        auto* r = reinterpret_cast<qel_fltr_rule_entry*>(e);
        if (r->fltr.match[5] == 7) seven = r;
    }
    ASSERT_NE(seven, nullptr);
    EXPECT_TRUE(qel_rule_has_vsi(seven, 5));
    EXPECT_TRUE(qel_rule_has_vsi(seven, 1));
    // With two VSIs the rule's forward field is a list id and no longer VSI 101, so the members
    // have to be read from the model's list.
    const auto* list = model->List(Fw(), ForwardTo(model->Rule(seven->fltr.rule_id)->action));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->vsis, (std::set<std::uint16_t>{101, 105}));

    // VSI 3 never had address 8: its removal is refused for the whole call.
    FilterList notMine;
    notMine.Add(Mac(3, 0x02, 8));
    EXPECT_EQ(RemoveMacs(notMine), QEL_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(model->Rules().size(), 2u);
}

TEST_F(SwitchRulesTest, AnAddressTwiceInOneBulkListIsSentOnce)
{
    struct Case {
        const char* name;
        std::initializer_list<std::uint16_t> handles;  // of address 7, in list order
        std::uint32_t failChunk;                         // 0: none
        std::set<std::uint16_t> reached;                 // by the one rule
    };
    // In the first three cases address 7 ends as one rule with as many members as there are
    // different handles: {1, 5, 1, 5} gives a vsi_count of 2, not 4. In the refused cases nothing
    // is programmed, and the duplicates report the failure as well.
    const Case cases[] = {
        {"twice for one VSI", {1, 1}, 0, {101}},
        {"for two VSIs", {1, 5}, 0, {101, 105}},
        {"for two VSIs, one of them twice", {1, 5, 1, 5}, 0, {101, 105}},
        {"twice for one VSI, the chunk refused", {1, 1}, 1, {}},
        {"for two VSIs, the chunk refused", {1, 5}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the search for the first add command below would find one from an earlier
        // case.
        Fw().ClearLog();
        // The fault's count starts when it is armed, so 1 means the first add command of this
        // case, whatever earlier cases have sent.
        if (c.failChunk != 0) {
            Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_ADD_SW_RULES), c.failChunk,
                             FaultAction::WithStatus(16));
        }
        FilterList l;
        for (std::uint16_t h : c.handles) l.Add(Mac(h, 0x02, 7));
        // A second address makes the size check sharper. Four entries for address 7 plus this one
        // must still send 2 elements, 64 bytes, where an element per entry would be 5 and 160
        // bytes.
        l.Add(Mac(1, 0x02, 8));
        const int expected = c.failChunk != 0 ? QEL_ERR_AQ_ERROR : 0;
        EXPECT_EQ(AddMacs(l), expected);
        for (const auto& e : l.entries) EXPECT_EQ(e.status, expected) << "each entry has the first one's result";
        // Only the first add command is measured. Whatever is sent afterwards to bring a second
        // VSI into the rule does not count towards the size of the bulk send.
        std::uint16_t firstAdd = 0;
        for (const auto& r : Fw().Log()) {
            if (r.opcode == QEL_AQC_ADD_SW_RULES) {
                firstAdd = r.dataLength;
                break;
            }
        }
        EXPECT_EQ(firstAdd, 2u * 32u) << "one element for address 7, one for 8";
        if (c.failChunk != 0) {
            EXPECT_TRUE(model->Rules().empty());
            EXPECT_EQ(Booked(1), 0u);
            continue;
        }
        ASSERT_EQ(model->Rules().size(), 2u);
        ASSERT_EQ(Booked(1), 2u);
        // Exactly two rules are booked, as asserted just above, so if the first is not address 7
        // the next one is. Without that assertion the next link could lead back to the list head
        // and be read as a rule.
        qel_fltr_rule_entry* seven = First(1)->fltr.match[5] == 7
                                         ? First(1)
                                         : reinterpret_cast<qel_fltr_rule_entry*>(First(1)->list_entry.next);
        const std::uint32_t act = model->Rule(seven->fltr.rule_id)->action;
        std::set<std::uint16_t> reached;
        // Brings both forms of forwarding to one set of VSI numbers. Entries {1, 1} leave a direct
        // forward to 101 and no list; entries {1, 5} leave a list with 101 and 105.
        if ((act & 0x4000u) != 0) {
            reached = model->List(Fw(), std::uint16_t(ForwardTo(act)))->vsis;
        } else {
            reached.insert(std::uint16_t(ForwardTo(act)));
        }
        EXPECT_EQ(reached, c.reached);
        EXPECT_EQ(seven->vsi_count, c.reached.size());

        // Every VSI's removal finds the rule; the last one removes it.
        for (std::uint16_t h : std::set<std::uint16_t>(c.handles)) {
            // The handles pass through a set first, so each VSI removes the address once. A second
            // removal for the same VSI would be refused with QEL_ERR_DOES_NOT_EXIST, as the VSI
            // has left the rule by then.
            FilterList r;
            r.Add(Mac(h, 0x02, 7));
            EXPECT_EQ(RemoveMacs(r), 0) << h;
        }
        FilterList eight;
        eight.Add(Mac(1, 0x02, 8));
        ASSERT_EQ(RemoveMacs(eight), 0);
        EXPECT_TRUE(model->Rules().empty());
        EXPECT_EQ(Booked(1), 0u);
        EXPECT_EQ(ListsBooked(), 0u);
    }
}

// Pins down what a caller reads from each entry when a bulk add stops halfway: work already done
// reports success, work held back reports the error that stopped the call, and entries beyond the
// stop are left as they were.
TEST_F(SwitchRulesTest, ABulkListStoppedByABadEntryGivesTheHeldBackAddressesItsResult)
{
    FilterList first;
    first.Add(Mac(5, 0x02, 3));
    ASSERT_EQ(AddMacs(first), 0);
    qel_fltr_info zero = Mac(1, 0);
    // Mac(1, 0) alone is 00:11:22:33:00:01, which is not all zero. All six bytes have to be
    // cleared to get the address that is refused.
    std::memset(zero.match, 0, 6);
    FilterList l;
    l.Add(Mac(1, 0x02, 1));  // held back for the send
    l.Add(Mac(1, 0x02, 1));  // ... and its duplicate
    l.Add(Mac(1, 0x02, 3));  // held back to join VSI 5's rule
    l.Add(Mac(1, 0x01, 2));  // multicast: added at once
    l.Add(zero);
    l.Add(Mac(1, 0x02, 4));  // after the stop: not looked at
    // A value the driver does not use for these results. If it is still there afterwards, the
    // entry was not touched.
    l.entries[5].status = 77;
    EXPECT_EQ(AddMacs(l), QEL_ERR_PARAM);
    // Entries 0 to 2 are valid but were still waiting when entry 4 stopped the call, so they take
    // its error. Entry 3 had already been programmed and keeps 0. Entry 5 keeps the 77.
    const int want[] = {QEL_ERR_PARAM, QEL_ERR_PARAM, QEL_ERR_PARAM, 0, QEL_ERR_PARAM, 77};
    for (std::size_t i = 0; i < l.entries.size(); ++i) EXPECT_EQ(l.entries[i].status, want[i]) << i;
    EXPECT_EQ(model->Rules().size(), 2u) << "VSI 5's address and the multicast one";
    // VSI 1 did not get to join VSI 5's rule for address 3, so no list may have been made for the
    // two of them.
    EXPECT_EQ(ListsBooked(), 0u);
}

// Builds one list of each kind and reads both back by id and kind. The last argument of List
// selects the kind: false for replication, true for pruning. An id alone does not identify a list,
// so a lookup has to carry both.
TEST_F(SwitchRulesTest, AReplicationListAndAPruningListMayHaveTheSameId)
{
    FilterList a, b, v10;
    a.Add(Mac(3, 0x01));
    b.Add(Mac(5, 0x01));
    v10.Add(Vlan(1, 10));
    ASSERT_EQ(AddMacs(a), 0);
    ASSERT_EQ(AddMacs(b), 0);
    const std::uint16_t replication = First(1)->vsi_list->list_id;
    ASSERT_EQ(AddVlans(v10), 0) << "the pruning list is numbered apart from the replication list";
    // The VLAN rule has a list although VSI 1 is its only member. A MAC rule gets one only when a
    // second VSI joins.
    const std::uint16_t pruning = First(4)->vsi_list->list_id;
    const auto* rep = model->List(Fw(), replication, false);
    const auto* pru = model->List(Fw(), pruning, true);
    ASSERT_NE(rep, nullptr);
    ASSERT_NE(pru, nullptr);
    EXPECT_EQ(rep->vsis, (std::set<std::uint16_t>{103, 105}));
    EXPECT_EQ(pru->vsis, (std::set<std::uint16_t>{101}));
}

TEST_F(SwitchRulesTest, AListIdBeyondTheActionWordIsGivenBackAndRefused)
{
    // The firmware hands out the highest free id of a pool first: a pool of
    // 1025 ids answers 1024, which the action word's 10 bits cannot name.
    struct Case {
        const char* name;
        bool pruning;
        std::uint16_t capacity;
        int result;
    };
    // An id of 1024 does not merely fail to fit: 1024 << 4 is 0x4000, the bit that marks a list,
    // and it leaves the id field 0, so the rule would name list 0. 1023 << 4 is 0x3FF0 and stays
    // within the field. The cases sit on both sides of that limit.
    const Case cases[] = {
        {"replication list 1024", false, 1025, QEL_ERR_OUT_OF_RANGE},
        {"pruning list 1024", true, 1025, QEL_ERR_OUT_OF_RANGE},
        {"replication list 1023", false, 1024, 0},
        {"pruning list 1023", true, 1024, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The firmware keeps a pool of ids for each resource type: 3 for replication lists and 4
        // for pruning lists.
        const std::uint16_t type = c.pruning ? 4 : 3;
        Fw().Options().resourceCapacity[type] = c.capacity;
        // The first filter is a MAC rule of VSI 3 alone and needs no list. The second one asks for
        // the list, either by joining that MAC rule or by adding a VLAN rule, so the refusal
        // always comes from the second call.
        FilterList first, second;
        first.Add(Mac(3, 0x01));
        second.Add(c.pruning ? Vlan(5, 10) : Mac(5, 0x01));
        ASSERT_EQ(AddMacs(first), 0);
        EXPECT_EQ(c.pruning ? AddVlans(second) : AddMacs(second), c.result);
        const std::uint8_t recipe = c.pruning ? 4 : 1;
        // After a refusal the firmware's id pool, the driver's lists and the first rule must all
        // be as they were. Only an accepted second filter is removed by itself, since a refused
        // one left nothing to remove.
        if (c.result != 0) {
            EXPECT_TRUE(Fw().Shared().allocated[type].empty()) << "the id is given back";
            EXPECT_EQ(ListsBooked(), 0u);
            EXPECT_EQ(Booked(4), 0u);
            ASSERT_EQ(model->Rules().size(), 1u) << "no VLAN rule";
            const std::uint32_t act = model->Rule(First(1)->fltr.rule_id)->action;
            EXPECT_EQ(act & 0x4000u, 0u) << "the MAC rule still forwards to VSI 103 alone";
            EXPECT_EQ(ForwardTo(act), 103u);
            EXPECT_EQ(First(1)->vsi_count, 1u);
        } else {
            ASSERT_NE(First(recipe)->vsi_list, nullptr);
            EXPECT_EQ(First(recipe)->vsi_list->list_id, 1023u);
            EXPECT_EQ(ForwardTo(model->Rule(First(recipe)->fltr.rule_id)->action), 1023u);
            ASSERT_EQ(c.pruning ? RemoveVlans(second) : RemoveMacs(second), 0);
        }
        ASSERT_EQ(RemoveMacs(first), 0);
        EXPECT_TRUE(model->Rules().empty());
        // Checked in the accepted cases too: removing the filters must return the list id to the
        // pool, or the next case would start with an id already taken.
        EXPECT_TRUE(Fw().Shared().allocated[type].empty());
    }
}

// VLAN rules with the same members can use one pruning list. When VSI 3 joins VLAN 10 only, the
// shared list may not simply gain a member, because VLAN 20 would then reach VSI 103 as well. VLAN
// 10 moves to a list of its own, and the old list's ref_count falls from 2 to 1.
TEST_F(SwitchRulesTest, VlanRulesShareAPruningListUntilASecondVsiJoins)
{
    FilterList v10, v20;
    v10.Add(Vlan(1, 10));
    v20.Add(Vlan(1, 20));
    ASSERT_EQ(AddVlans(v10), 0);
    ASSERT_EQ(AddVlans(v20), 0);
    ASSERT_EQ(Booked(4), 2u);
    // The VLAN added last is first in the recipe's list, so VLAN 10 follows VLAN 20. The assertion
    // on VLAN 10's id stops the test if that order ever changes.
    qel_fltr_rule_entry* r20 = First(4);
    qel_fltr_rule_entry* r10 = reinterpret_cast<qel_fltr_rule_entry*>(r20->list_entry.next);
    ASSERT_EQ(qel_get_le16(r10->fltr.match), 10u);
    ASSERT_NE(r10->vsi_list, nullptr);
    EXPECT_EQ(r10->vsi_list, r20->vsi_list);
    EXPECT_EQ(r10->vsi_list->ref_count, 2u);
    const std::uint16_t shared = r10->vsi_list->list_id;
    const auto* fw10 = model->Rule(r10->fltr.rule_id);
    // Bit 0x4 is missing from this word, which is the loopback bit of the MAC rules, while 0x8 for
    // LAN enable is present. The list id sits in the same field as in a MAC rule's action.
    EXPECT_EQ(fw10->action, (std::uint32_t(shared) << 4) | 0x4000u | 0x18002u | 0x8u) << "pruning, no loopback";
    ASSERT_NE(model->List(Fw(), shared), nullptr);
    EXPECT_TRUE(model->List(Fw(), shared)->pruning);
    EXPECT_EQ(model->List(Fw(), shared)->vsis, (std::set<std::uint16_t>{101}));

    FilterList v10b;
    v10b.Add(Vlan(3, 10));
    ASSERT_EQ(AddVlans(v10b), 0);
    ASSERT_NE(r10->vsi_list, r20->vsi_list);
    EXPECT_EQ(r10->vsi_count, 2u);
    EXPECT_EQ(r20->vsi_list->ref_count, 1u);
    EXPECT_EQ(r20->vsi_list->list_id, shared);
    // Copied, since the record r10 and its list are gone after VLAN 10's last removal, where this
    // id is used once more.
    const std::uint16_t own = r10->vsi_list->list_id;
    EXPECT_EQ(ForwardTo(model->Rule(r10->fltr.rule_id)->action), own);
    EXPECT_EQ(model->List(Fw(), own)->vsis, (std::set<std::uint16_t>{101, 103}));

    // One of two leaves: the list stays with one member.
    ASSERT_EQ(RemoveVlans(v10b), 0);
    // Unlike a multicast MAC rule, a VLAN rule does not fall back to a direct forward when one
    // member is left. The same list stays in use with 101 alone.
    EXPECT_EQ(r10->vsi_list->list_id, own);
    EXPECT_EQ(model->List(Fw(), own)->vsis, (std::set<std::uint16_t>{101}));
    // The last one leaves: rule and list go.
    ASSERT_EQ(RemoveVlans(v10), 0);
    EXPECT_EQ(model->List(Fw(), own), nullptr);
    EXPECT_EQ(Booked(4), 1u);
    ASSERT_EQ(RemoveVlans(v20), 0);
    EXPECT_EQ(Booked(4), 0u);
    EXPECT_TRUE(model->Rules().empty());
}

TEST_F(SwitchRulesTest, ARuleThatCannotTakeASecondVsiForwardsAsBefore)
{
    // A MAC rule of one VSI, and VLAN 10 of VSI 1 on the pruning list it
    // shares with VLAN 20: each gets a second VSI through a new list, which
    // fails at the rule's rewrite or for memory at each allocation.
    struct Case {
        const char* name;
        bool vlan;
    };
    const Case cases[] = {{"multicast MAC", false}, {"VLAN on a shared list", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterList setup, joining;
        if (c.vlan) {
            setup.Add(Vlan(1, 10));
            setup.Add(Vlan(1, 20));
            ASSERT_EQ(AddVlans(setup), 0);
            joining.Add(Vlan(3, 10));
        } else {
            setup.Add(Mac(1, 0x01));
            ASSERT_EQ(AddMacs(setup), 0);
            joining.Add(Mac(3, 0x01));
        }
        const std::uint8_t recipe = c.vlan ? 4 : 1;
        // VLAN 20 was added after VLAN 10 and stands first, so the rule under test is the second
        // record. The assertion below confirms that the right one was picked.
        qel_fltr_rule_entry* rule = c.vlan ? reinterpret_cast<qel_fltr_rule_entry*>(First(4)->list_entry.next)
                                           : First(1);
        ASSERT_EQ(qel_get_le16(rule->fltr.match), c.vlan ? 10u : qel_get_le16(Mac(1, 0x01).match));
        // The state before the failing calls: the action word, the allocated list ids of both
        // kinds, the number of booked lists and the number of live driver allocations. Each
        // failure is measured against these values.
        const std::uint32_t action = model->Rule(rule->fltr.rule_id)->action;
        // make_pair copies both id sets, so ids keeps the earlier state while listIds reads the
        // current one on each call.
        auto listIds = [&] { return std::make_pair(Fw().Shared().allocated[3], Fw().Shared().allocated[4]); };
        const auto ids = listIds();
        const std::size_t lists = ListsBooked();
        const std::uint64_t blocks = LiveQelBlocks();
        // Run after every failed attempt. The id comparison finds a firmware list that was not
        // returned, the block count finds memory that was not freed, and the action word finds a
        // rule left pointing at a list that is gone.
        auto unchanged = [&](const char* what) {
            SCOPED_TRACE(what);
            EXPECT_EQ(model->Rule(rule->fltr.rule_id)->action, action);
            EXPECT_EQ(rule->vsi_count, 1u);
            EXPECT_EQ(rule->fltr.action, c.vlan ? std::uint32_t(QEL_FWD_TO_VSI_LIST) : std::uint32_t(QEL_FWD_TO_VSI));
            EXPECT_EQ(listIds(), ids) << "the new list's id is given back";
            EXPECT_EQ(ListsBooked(), lists);
            EXPECT_EQ(LiveQelBlocks(), blocks);
            if (c.vlan) {
                EXPECT_EQ(rule->vsi_list->ref_count, 2u);
            }
        };
        // The rewrite is a late step: the new list exists by then, so its refusal has to undo the
        // list as well as report the error.
        Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_UPDATE_SW_RULES), 1, FaultAction::WithStatus(16));
        EXPECT_EQ(c.vlan ? AddVlans(joining) : AddMacs(joining), QEL_ERR_AQ_ERROR);
        unchanged("rewrite refused");
        bool sawNoMemory = false;
        // Fails the first allocation of the call, then the second, and so on, until k is larger
        // than the number of allocations the call makes and it succeeds. This reaches every
        // allocation without the test having to know how many there are.
        for (std::uint64_t k = 1;; ++k) {
            SCOPED_TRACE(k);
            machine.State<sim::FaultPlan>().FailNth(kPoolSite, k);
            const int ret = c.vlan ? AddVlans(joining) : AddMacs(joining);
            // The plan is cleared after each call. In the last round the fault has not fired and
            // would otherwise hit some later allocation.
            machine.State<sim::FaultPlan>().Clear(kPoolSite);
            if (ret == 0) break;
            ASSERT_EQ(ret, QEL_ERR_NO_MEMORY);
            // Guards against an empty proof: if the first attempt succeeded, no allocation failure
            // would have been tested at all.
            sawNoMemory = true;
            unchanged("no memory");
        }
        EXPECT_TRUE(sawNoMemory);
        EXPECT_EQ(rule->vsi_count, 2u);
        EXPECT_EQ(model->List(Fw(), std::uint16_t(ForwardTo(model->Rule(rule->fltr.rule_id)->action)), c.vlan)->vsis,
                  (std::set<std::uint16_t>{101, 103}));
        // The VSI that joined last leaves first, which returns the rule to its single member. The
        // setup filters then find their own VSI and remove the rules.
        ASSERT_EQ(c.vlan ? RemoveVlans(joining) : RemoveMacs(joining), 0);
        ASSERT_EQ(c.vlan ? RemoveVlans(setup) : RemoveMacs(setup), 0);
        EXPECT_TRUE(model->Rules().empty());
        EXPECT_EQ(Booked(recipe), 0u);
    }
}

TEST_F(SwitchRulesTest, AVlanRuleWritesItsTpidOnlyWhenMarkedValid)
{
    struct Case {
        const char* name;
        bool valid;
        std::uint8_t tpid[2];
    };
    const Case cases[] = {{"TPID valid", true, {0x88, 0xA8}}, {"TPID not valid", false, {0x81, 0x00}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterList l;
        // Both cases pass the same tag type 0x88A8 and differ only in the flag. Without the flag
        // the header keeps 0x8100. VLAN 0x123 is stored low byte first in the filter but high byte
        // first in the header, hence 0x01 and then 0x23.
        l.Add(Vlan(1, 0x123, 0x88A8, c.valid));
        ASSERT_EQ(AddVlans(l), 0);
        const auto& hdr = model->Rule(First(4)->fltr.rule_id)->header;
        EXPECT_EQ(hdr[12], c.tpid[0]);
        EXPECT_EQ(hdr[13], c.tpid[1]);
        EXPECT_EQ(hdr[14], 0x01);
        EXPECT_EQ(hdr[15], 0x23);
        ASSERT_EQ(RemoveVlans(l), 0);
    }
}

TEST_F(SwitchRulesTest, RefusedFiltersLeaveNothingBehind)
{
    struct Case {
        const char* name;
        qel_fltr_info f;
        int (*call)(qel_hw*, qel_list_head*);
        int result;
    };
    qel_fltr_info zero = Mac(1, 0);
    std::memset(zero.match, 0, 6);
    qel_fltr_info wrongType = Mac(1, 0x01);
    wrongType.lookup_type = QEL_SW_LKUP_MAC_VLAN;
    // A VLAN id has 12 bits, so 4095 is the largest one and 4096 is the first value that does not
    // fit.
    qel_fltr_info bigVlan = Vlan(1, 4096);
    qel_fltr_info rxVlan = Vlan(1, 5);
    rxVlan.source_kind = QEL_SRC_ID_LPORT;
    // Handle 2 is in range but the bench adds only 1, 3 and 5, so it has no context. That is a
    // different refusal from 768, which is not a valid handle at all.
    const Case cases[] = {
        {"invalid handle", Mac(768, 0x01), qel_add_mac_filters, QEL_ERR_PARAM},
        {"handle without context", Mac(2, 0x01), qel_add_mac_filters, QEL_ERR_PARAM},
        {"all-zero MAC", zero, qel_add_mac_filters, QEL_ERR_PARAM},
        {"wrong lookup type", wrongType, qel_add_vlan_filters, QEL_ERR_PARAM},
        {"VLAN id 4096", bigVlan, qel_add_vlan_filters, QEL_ERR_PARAM},
        {"VLAN with a port source", rxVlan, qel_add_vlan_filters, QEL_ERR_PARAM},
        {"removing a rule not booked", Mac(1, 0x01), qel_remove_mac_filters, QEL_ERR_DOES_NOT_EXIST},
        {"removing a VLAN not booked", Vlan(1, 7), qel_remove_vlan_filters, QEL_ERR_DOES_NOT_EXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fw().ClearLog();
        FilterList l;
        l.Add(c.f);
        EXPECT_EQ(Run([&] { return c.call(&Hw(), &l.head); }), c.result);
        EXPECT_EQ(l.entries[0].status, c.result);
        EXPECT_TRUE(model->Rules().empty());
        // An empty rule table could also come from a rule that was added and taken out again. The
        // command log shows that no add was sent in the first place.
        for (const auto& r : Fw().Log()) EXPECT_NE(r.opcode, QEL_AQC_ADD_SW_RULES);
    }
}

// Calls the single rule functions directly, where the results are stricter than on the list path:
// an equal filter of the same VSI gives QEL_ERR_ALREADY_EXISTS here, while qel_add_mac_filters
// reports 0 for it.
TEST_F(SwitchRulesTest, QueueAndVsiActionsDoNotMixAndASecondEqualFilterExists)
{
    qel_fltr_list_entry e{};
    e.fltr = Mac(1, 0x01);
    // Mac leaves the direction at zero, and these calls go around the MAC list functions, so the
    // test sets it to transmit by hand.
    e.fltr.direction = QEL_FLTR_TX;
    ASSERT_EQ(Run([&] { return qel_add_filter_rule(&Hw(), 1, 0, &e); }), 0);
    qel_fltr_list_entry q{};
    q.fltr = Mac(3, 0x01);
    q.fltr.direction = QEL_FLTR_TX;
    // The address is the same as the booked rule's, but the target is a queue. A rule that
    // forwards to a VSI can take on more VSIs through a list; a queue cannot join it, so the
    // result is a mismatch and not a second rule.
    q.fltr.action = QEL_FWD_TO_Q;
    q.fltr.forward_id = 12;
    EXPECT_EQ(Run([&] { return qel_add_filter_rule(&Hw(), 1, 0, &q); }), QEL_ERR_MISMATCH);
    qel_fltr_list_entry same = e;
    EXPECT_EQ(Run([&] { return qel_add_filter_rule(&Hw(), 1, 0, &same); }), QEL_ERR_ALREADY_EXISTS);
    EXPECT_EQ(model->Rules().size(), 1u);
    EXPECT_EQ(First(1)->vsi_count, 1u);
    // Another VSI cannot remove a rule that is not its own.
    qel_fltr_list_entry other = e;
    other.fltr.vsi_handle = 3;
    EXPECT_EQ(Run([&] { return qel_remove_filter_rule(&Hw(), 1, &other); }), QEL_ERR_DOES_NOT_EXIST);
    EXPECT_EQ(model->Rules().size(), 1u);
    // A rule the firmware lost is reported as not there.
    const std::uint16_t index = First(1)->fltr.rule_id;
    // Empties the firmware's table while the driver still has its rule booked, so the two
    // disagree. The removal then passes the driver's own lookup and fails at the firmware.
    model->FunctionReset(0);
    EXPECT_EQ(Run([&] { return qel_remove_filter_rule(&Hw(), 1, &e); }), QEL_ERR_DOES_NOT_EXIST);
    (void)index;
}

// Checks the admin queue commands below the rule functions: which opcodes and counts are accepted,
// how a recipe answer of the wrong length is read, and that recipe maps and ids reach the
// firmware.
TEST_F(SwitchRulesTest, RuleCommandsRefuseOtherOpcodesAndReadPredefinedRecipes)
{
    std::uint8_t buf[32] = {};
    EXPECT_EQ(Run([&] { return qel_aq_sw_rules(&Hw(), buf, 32, 1, QEL_AQC_ADD_RECIPE); }), QEL_ERR_PARAM);
    std::vector<std::uint8_t> recipes(64 * 64);
    // The count goes in as the room in the buffer, in elements of 64 bytes, and comes back as the
    // number of elements read. Room for fewer than 64 is refused, so it must be set again before
    // each call.
    std::uint16_t count = 64;
    ASSERT_EQ(Run([&] { return qel_aq_get_recipe(&Hw(), recipes.data(), &count, 1); }), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(recipes[0], 1u);
    EXPECT_EQ(recipes[16], 0x81u) << "the root of its chain";
    count = 63;
    EXPECT_EQ(Run([&] { return qel_aq_get_recipe(&Hw(), recipes.data(), &count, 1); }), QEL_ERR_PARAM);
    count = 64;
    EXPECT_EQ(Run([&] { return qel_aq_get_recipe(&Hw(), recipes.data(), &count, 40); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().adminq.sq_last_status, 2u) << "unknown index";
    // An answer short of its element count is read as far as it goes; one
    // without a whole element is refused.
    struct Short {
        std::uint16_t bytes;
        int result;
        std::uint16_t count;
    };
    // Both answers claim 2 elements but carry fewer bytes. 64 + 63 = 127 bytes hold one whole
    // element, so the count is 1; 63 bytes hold none, which is an error.
    for (const Short& sh : {Short{64 + 63, 0, 1}, Short{63, QEL_ERR_AQ_ERROR, 0}}) {
        SCOPED_TRACE(sh.bytes);
        // Lets the model build a proper answer first and then changes its element count and
        // length. sh is captured by value because it ends with each round, while the handler stays
        // installed.
        Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_GET_RECIPE,
                        [this, sh](device::fw::Firmware& fw, device::fw::Command& c) {
                            model->GetRecipe(fw, c);
                            c.desc.SetParam16(0, 2);
                            c.dataLength = sh.bytes;
                        });
        // Fills the buffer with a value other than zero. Byte 127 is the first one past a 127 byte
        // answer, so finding 0 there shows that the driver cleared it.
        std::fill(recipes.begin(), recipes.end(), 0xEE);
        count = 64;
        EXPECT_EQ(Run([&] { return qel_aq_get_recipe(&Hw(), recipes.data(), &count, 1); }), sh.result);
        if (sh.result == 0) {
            EXPECT_EQ(count, sh.count);
            EXPECT_EQ(recipes[127], 0u) << "past the answer: zero, not the buffer's old bytes";
        }
    }
    // The shortening handler would otherwise answer any later recipe read, so the model's own one
    // is put back.
    Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_GET_RECIPE,
                    [this](device::fw::Firmware& fw, device::fw::Command& c) { model->GetRecipe(fw, c); });
    std::uint64_t bm = 0;
    // Bits 63, 4 and 1 are set. A map cut to its lower 32 bits would come back as 0x12.
    ASSERT_EQ(Run([&] { return qel_aq_map_recipe_to_profile(&Hw(), 9, 0x8000000000000012ull); }), 0);
    ASSERT_EQ(Run([&] { return qel_aq_get_recipe_to_profile(&Hw(), 9, &bm); }), 0);
    EXPECT_EQ(bm, 0x8000000000000012ull);
    std::uint16_t rid = 0;
    ASSERT_EQ(Run([&] { return qel_alloc_recipe_id(&Hw(), &rid); }), 0);
    EXPECT_EQ(Fw().Shared().allocated[5].count(rid), 1u);
}

// Reads the profile maps back into the driver's two tables, which are inverses of each other: one
// row of recipes for each profile and one row of profiles for each recipe.
TEST_F(SwitchRulesTest, TheRecipeProfileMapsAreReadFromTheFirmware)
{
    ASSERT_EQ(Run([&] { return qel_aq_map_recipe_to_profile(&Hw(), 2, (1ull << 1) | (1ull << 40)); }), 0);
    ASSERT_EQ(Run([&] { return qel_aq_map_recipe_to_profile(&Hw(), 5, 1ull << 1); }), 0);
    ASSERT_EQ(Run([&] { return qel_aq_map_recipe_to_profile(&Hw(), 4, 1ull << 3); }), 0);
    // Profiles 0 to 5 are read, which makes six commands. Profile 4 is the fifth of them, the one
    // the fault below refuses, and profile 5 is still read after it.
    Hw().switch_info->max_used_prof_index = 5;
    // Profile 4's answer fails: its row stays empty; nothing beyond 5 is asked.
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_GET_RECIPE_PROFILE), 5, FaultAction::WithStatus(5));
    Fw().ClearLog();
    OnThread([&] { qel_read_recipe_profile_maps(&Hw()); });
    std::size_t asked = 0;
    for (const auto& r : Fw().Log()) asked += r.opcode == QEL_AQC_GET_RECIPE_PROFILE ? 1 : 0;
    EXPECT_EQ(asked, 6u);
    EXPECT_EQ(qel_profile_to_recipe_map[2], (1ull << 1) | (1ull << 40));
    EXPECT_EQ(qel_profile_to_recipe_map[4], 0u);
    EXPECT_EQ(qel_profile_to_recipe_map[5], 1ull << 1);
    // Recipe 1 was mapped to profiles 2 and 5, so its row is 4 + 32 = 36. Recipe 3 was mapped to
    // profile 4 alone, whose read failed, so its row stays 0 and not just the profile's.
    EXPECT_EQ(qel_recipe_to_profile_map[1][0], (1u << 2) | (1u << 5));
    EXPECT_EQ(qel_recipe_to_profile_map[40][0], 1u << 2);
    EXPECT_EQ(qel_recipe_to_profile_map[3][0], 0u);
}

// ---- promiscuous and default rules

class SwitchPromiscTest : public SwitchRulesTest {
protected:
    int Set(std::uint16_t h, std::uint8_t mask, std::uint16_t vlan = 0)
    {
        return Run([&] { return qel_set_vsi_promisc(&Hw(), h, mask, vlan); });
    }
    int Clear(std::uint16_t h, std::uint8_t mask, std::uint16_t vlan = 0)
    {
        return Run([&] { return qel_clear_vsi_promisc(&Hw(), h, mask, vlan); });
    }
    // A set of 1 installs the default rule for the handle and 0 takes it out. The call goes
    // through port_info, where the rule id and VSI of each direction are kept.
    int Dflt(std::uint16_t h, std::uint8_t set, std::uint16_t dir = QEL_FLTR_RX)
    {
        return Run([&] { return qel_set_dflt_vsi(Hw().port_info, h, set, dir); });
    }
    struct Expected {
        std::uint16_t recipe, type, source;
        std::uint8_t dst0;  // first byte of the destination (the rest follows from it)
        std::uint16_t vlan;  // 0: no VLAN tag in the header
    };
    // The firmware's rules, as (recipe, type, source, first byte, VLAN), in any order.
    std::multiset<std::tuple<int, int, int, int, int>> FirmwareRules() const
    {
        // A multiset, so that a rule programmed twice shows up as a difference and does not merge
        // with its twin.
        std::multiset<std::tuple<int, int, int, int, int>> s;
        for (const auto& [index, r] : model->Rules()) {
            // Bytes 14 and 15 hold the VLAN id, high byte first, but only count when the tag type
            // at byte 12 starts with 0x81. An untagged header therefore reads as 0, and a rule
            // tagged with VLAN 0 could not be told from it.
            const int vlan = r.header[12] == 0x81 ? (r.header[14] << 8 | r.header[15]) : 0;
            s.insert(std::make_tuple(int(r.recipe), int(r.type), int(r.source), int(r.header[0]), vlan));
        }
        return s;
    }
    static std::multiset<std::tuple<int, int, int, int, int>> Of(std::initializer_list<Expected> e)
    {
        std::multiset<std::tuple<int, int, int, int, int>> s;
        for (const Expected& x : e) s.insert(std::make_tuple(int(x.recipe), int(x.type), int(x.source), int(x.dst0), int(x.vlan)));
        return s;
    }
};

// Rules without a VLAN go to recipe 3 and those with one to recipe 9. The first destination byte
// gives the kind: 0x02 unicast, 0x03 multicast, 0xFF broadcast. Mask 0x05 is 0x01 for unicast
// receive plus 0x04 for multicast receive, so it becomes two rules; 0x0A is the transmit pair.
TEST_F(SwitchPromiscTest, EachMaskBitBecomesOneRuleOfItsDirectionAndDestination)
{
    struct Case {
        const char* name;
        std::uint8_t mask;
        std::uint16_t vlan;
        std::initializer_list<Expected> rules;
        std::uint8_t clear = 0;  // the mask that covers them all, when not the same
        std::size_t left = 0;    // rules the set mask itself clears not
    };
    // Handle 3 is hardware VSI 103; receive rules come from logical port 0.
    const Case cases[] = {
        {"unicast and multicast receive", 0x05, 0, {{3, 0, 0, 0x02, 0}, {3, 0, 0, 0x03, 0}}},
        {"broadcast both ways", 0x30, 0, {{3, 0, 0, 0xFF, 0}, {3, 1, 103, 0xFF, 0}}},
        {"unicast and multicast transmit", 0x0A, 0, {{3, 1, 103, 0x02, 0}, {3, 1, 103, 0x03, 0}}},
        {"unicast receive of VLAN 7", 0x41, 7, {{9, 0, 0, 0x02, 7}}},
        {"unicast transmit of VLAN 9", 0x82, 9, {{9, 1, 103, 0x02, 9}}},
        {"VLAN transmit makes a transmit rule", 0x81, 4, {{9, 1, 103, 0x02, 4}}, 0x82, 1},
        {"all six of VLAN 5", 0x7F, 5,
         {{9, 0, 0, 0x02, 5}, {9, 1, 103, 0x02, 5}, {9, 0, 0, 0x03, 5}, {9, 1, 103, 0x03, 5}, {9, 0, 0, 0xFF, 5},
          {9, 1, 103, 0xFF, 5}},
         0xFF, 3},  // a transmit rule of a VLAN stands for VLAN transmit (0x80)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Set(3, c.mask, c.vlan), 0);
        EXPECT_EQ(FirmwareRules(), Of(c.rules));
        for (const auto& [index, r] : model->Rules()) {
            EXPECT_EQ(ForwardTo(r.action), 103u);
            EXPECT_NE(r.action & 0x20000u, 0u);
            EXPECT_EQ(r.action & 0xCu, r.type == 0 ? 0u : 0xCu) << "loopback and LAN enable: transmit rules only";
        }
        // Shows first that the mask used for setting does not cover everything it made. 0x81 asks
        // for unicast receive with VLAN transmit but yields a unicast transmit rule, which only
        // 0x82 covers, so one rule is left. With 0x7F the three transmit rules remain until 0xFF
        // is cleared.
        if (c.clear != 0) {
            ASSERT_EQ(Clear(3, c.mask, c.vlan), 0);
            EXPECT_EQ(Booked(9), c.left);
        }
        ASSERT_EQ(Clear(3, c.clear != 0 ? c.clear : c.mask, c.vlan), 0);
        EXPECT_TRUE(model->Rules().empty());
        EXPECT_EQ(Booked(3) + Booked(9), 0u);
    }
}

// Clearing has to match the VSI, the mask and the VLAN together. A rule shared with another VSI
// loses only the caller as a member, and a call that matches nothing returns 0.
TEST_F(SwitchPromiscTest, ClearingRemovesOnlyTheRulesTheMaskCovers)
{
    ASSERT_EQ(Set(3, 0x05), 0);
    ASSERT_EQ(Set(5, 0x04), 0) << "a second VSI shares the multicast rule";
    ASSERT_EQ(Clear(3, 0x04), 0);
    // Still two rules: the multicast one outlived VSI 3's departure because VSI 5 uses it. It is
    // back to a direct forward, to 105, while the unicast rule still goes to 103.
    EXPECT_EQ(FirmwareRules(), Of({{3, 0, 0, 0x02, 0}, {3, 0, 0, 0x03, 0}}));
    for (const auto& [index, r] : model->Rules()) {
        EXPECT_EQ(ForwardTo(r.action), r.header[0] == 0x02 ? 103u : 105u);
    }
    // Another VLAN's rules are not this one's.
    ASSERT_EQ(Set(3, 0x41, 7), 0);
    EXPECT_EQ(Clear(3, 0x41, 8), 0);
    EXPECT_EQ(Booked(9), 1u);
    EXPECT_EQ(Clear(3, 0x41, 7), 0);
    EXPECT_EQ(Booked(9), 0u);
    // Clearing what is not there removes nothing.
    EXPECT_EQ(Clear(1, 0xFF), 0);
    EXPECT_EQ(model->Rules().size(), 2u);
}

// Takes setting and clearing through failures at each stage. A set stops at the first refused rule
// and keeps the earlier ones; a clear changes nothing if it cannot copy its matches, but once it
// has started removing it goes on past a refusal.
TEST_F(SwitchPromiscTest, FailuresLeaveNothingHalfDone)
{
    EXPECT_EQ(Set(768, 0x01), QEL_ERR_PARAM);
    EXPECT_EQ(Set(2, 0x01), QEL_ERR_PARAM) << "handle without context";
    EXPECT_EQ(Clear(768, 0x01), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return _qel_set_vsi_promisc(&Hw(), 3, 0x01, 0, 0, nullptr); }), QEL_ERR_PARAM);
    EXPECT_TRUE(model->Rules().empty());

    // The second rule is refused: the first stays booked and removable.
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_ADD_SW_RULES), 2, FaultAction::WithStatus(16));
    EXPECT_EQ(Set(3, 0x05), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(FirmwareRules(), Of({{3, 0, 0, 0x02, 0}}));
    EXPECT_EQ(Booked(3), 1u);

    // No memory for the copies: nothing removed.
    ASSERT_EQ(Set(3, 0x04), 0);
    const std::uint64_t blocks = LiveQelBlocks();
    // Two rules match the mask and each needs a copy. Failing the second allocation leaves one
    // copy made, the case in which something has to be freed.
    machine.State<sim::FaultPlan>().FailNth(kPoolSite, 2);
    EXPECT_EQ(Clear(3, 0x05), QEL_ERR_NO_MEMORY);
    machine.State<sim::FaultPlan>().Clear(kPoolSite);
    EXPECT_EQ(LiveQelBlocks(), blocks) << "the first copy is freed";
    EXPECT_EQ(model->Rules().size(), 2u);
    EXPECT_EQ(Booked(3), 2u);

    // A refused removal is returned; the others still go.
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_REMOVE_SW_RULES), 1, FaultAction::WithStatus(16));
    EXPECT_EQ(Clear(3, 0x05), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(model->Rules().size(), 1u);
    EXPECT_EQ(Booked(3), 1u);
    // The rule whose removal was refused is still booked, so the same call can be repeated and
    // finishes the work.
    EXPECT_EQ(Clear(3, 0x05), 0);
    EXPECT_TRUE(model->Rules().empty());
}

TEST_F(SwitchPromiscTest, TheDefaultRuleIsSetAndClearedPerDirection)
{
    struct Case {
        const char* name;
        std::uint16_t dir;
        std::uint16_t type, source;
    };
    // With a port number other than 0, the receive rule's source of 2 can only have come from
    // port_info. The transmit rule's source is the hardware VSI, 105.
    Hw().port_info->logical_port = 2;
    // Also explains the count of 2 rules below: this promiscuous rule is there in every round,
    // next to the default rule.
    ASSERT_EQ(Set(1, 0x01), 0) << "the default rule does not get the first index";
    const Case cases[] = {
        {"receive", QEL_FLTR_RX, 0, 2},
        {"transmit", QEL_FLTR_TX, 1, 105},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_port_info& pi = *Hw().port_info;
        ASSERT_EQ(Dflt(5, 1, c.dir), 0);
        ASSERT_EQ(model->Rules().size(), 2u);
        // The rule with the highest index is taken as the default one, since the promiscuous rule
        // was added before it.
        const auto [index, r] = *model->Rules().rbegin();  // a copy: the model replaces its table
        EXPECT_EQ(r.recipe, 5u);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.source, c.source);
        EXPECT_EQ(ForwardTo(r.action), 105u);
        const bool rx = c.dir == QEL_FLTR_RX;
        EXPECT_EQ(r.action & 0xCu, rx ? 0u : 0xCu) << "loopback and LAN enable: transmit rules only";
        EXPECT_EQ(rx ? pi.default_rx_rule_id : pi.default_tx_rule_id, index);
        EXPECT_EQ(rx ? pi.default_rx_vsi : pi.default_tx_vsi, 105u);

        ASSERT_EQ(Dflt(5, 0, c.dir), 0);
        EXPECT_EQ(model->Rules().size(), 1u);
        EXPECT_EQ(model->Rule(index), nullptr);
        // 0xFF in the VSI field means that the direction has no default VSI.
        EXPECT_EQ(rx ? pi.default_rx_vsi : pi.default_tx_vsi, 0xFFu);
    }
}

TEST_F(SwitchPromiscTest, ARefusedDefaultRuleChangesNothing)
{
    qel_port_info& pi = *Hw().port_info;
    EXPECT_EQ(Dflt(768, 1), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_set_dflt_vsi(nullptr, 1, 1, QEL_FLTR_RX); }), QEL_ERR_PARAM);
    // Gives both fields known values first, so that the checks after the refused add can tell
    // unchanged from newly written.
    pi.default_rx_vsi = 0xFF;
    pi.default_rx_rule_id = 0;
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_ADD_SW_RULES), 1, FaultAction::WithStatus(16));
    EXPECT_EQ(Dflt(1, 1), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(pi.default_rx_vsi, 0xFFu);
    EXPECT_EQ(pi.default_rx_rule_id, 0u);
    ASSERT_EQ(Dflt(1, 1), 0);
    const std::uint16_t index = pi.default_rx_rule_id;
    // The driver may forget the default VSI only after the firmware has removed the rule. If it
    // cleared the fields first, a refusal would leave a rule nobody could name, and the repeated
    // call below could not remove it.
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_REMOVE_SW_RULES), 1, FaultAction::WithStatus(16));
    EXPECT_EQ(Dflt(1, 0), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(pi.default_rx_vsi, 101u) << "still the default";
    EXPECT_NE(model->Rule(index), nullptr);
    EXPECT_EQ(Dflt(1, 0), 0);
    EXPECT_TRUE(model->Rules().empty());
}

// ---- replay after a reset

class SwitchReplayTest : public SwitchPromiscTest {
protected:
    using Seen = std::multiset<std::tuple<int, int, int, std::vector<std::uint8_t>, std::set<std::uint16_t>>>;
    // Every firmware rule with the VSI numbers it reaches.
    Seen Reached()
    {
        // The key leaves out rule indexes and replaces list ids with their members, because a
        // replay may be given other numbers. Two snapshots are equal when the same headers reach
        // the same VSIs.
        Seen s;
        for (const auto& [index, r] : model->Rules()) {
            std::set<std::uint16_t> to;
            if ((r.action & 0x4000u) != 0) {
                const auto* l = model->List(Fw(), std::uint16_t(ForwardTo(r.action)));
                // A list the model does not know gives an empty set, so a rule pointing at a lost
                // list appears as a difference in the comparison.
                if (l != nullptr) to = l->vsis;
            } else {
                to.insert(std::uint16_t(ForwardTo(r.action)));
            }
            s.insert(std::make_tuple(int(r.recipe), int(r.type), int(r.source), r.header, to));
        }
        return s;
    }
    // Sets up rules of each kind a replay has to restore: direct MAC forwards, a pruning list with
    // two VSIs, a pruning list shared by two rules, and promiscuous rules with and without a VLAN.
    // That makes 3 MAC, 3 VLAN and 3 promiscuous rules.
    void Program()
    {
        FilterList macs, vlans[4];
        macs.Add(Mac(1, 0x02));
        macs.Add(Mac(3, 0x01));
        macs.Add(Mac(5, 0x01, 2));
        vlans[0].Add(Vlan(1, 7));
        vlans[1].Add(Vlan(3, 7));
        vlans[2].Add(Vlan(5, 9));
        vlans[3].Add(Vlan(5, 11));  // shares VLAN 9's pruning list
        ASSERT_EQ(AddMacs(macs), 0);
        for (FilterList& v : vlans) {
            ASSERT_EQ(AddVlans(v), 0);
        }
        ASSERT_EQ(Set(3, 0x05), 0);
        ASSERT_EQ(Set(5, 0x41, 9), 0);
    }
    // The device reset: the firmware forgets the function's VSIs and rules;
    // the VSIs are added again, each replayed after its add.
    int ResetAndReplay()
    {
        // The generic lambda passes each step to the fixture's Run, so every driver call of the
        // reset is made on a driver thread.
        return ResetAndReplayVsis(*model, Hw(), [&](auto&& f) { return Run(f); });
    }
    // Counts the records saved for replay over all 64 recipes. Anything above 0 after the replay
    // has ended is a record that was not freed.
    std::size_t Replaying()
    {
        std::size_t n = 0;
        for (std::uint8_t i = 0; i < 64; ++i)
            for (qel_list_head* e = Recipe(i).replay_rules.next; e != &Recipe(i).replay_rules; e = e->next) ++n;
        return n;
    }
};

TEST_F(SwitchReplayTest, AReplayAfterAResetRestoresEveryRule)
{
    Program();
    const Seen before = Reached();
    // three MAC rules, VLAN 7 (two VSIs), 9 and 11 (one list), two promiscuous and one VLAN
    // promiscuous rule
    ASSERT_EQ(before.size(), 9u);
    // Two lists for three VLAN rules: VLAN 7 has one with 101 and 103, and VLANs 9 and 11 share
    // one with 105.
    const std::size_t lists = ListsBooked();
    ASSERT_EQ(lists, 2u);
    const std::uint64_t blocks = LiveQelBlocks();
    // Kept per recipe, since a total alone would not notice a rule that came back under the wrong
    // recipe.
    std::size_t booked[64];
    for (std::uint8_t i = 0; i < 64; ++i) booked[i] = Booked(i);

    ASSERT_EQ(ResetAndReplay(), 0);
    EXPECT_EQ(Reached(), before) << "every rule reaches the VSIs it reached";
    for (std::uint8_t i = 0; i < 64; ++i) EXPECT_EQ(Booked(i), booked[i]) << int(i);
    EXPECT_EQ(ListsBooked(), lists);
    EXPECT_EQ(Replaying(), 0u);
    EXPECT_EQ(LiveQelBlocks(), blocks) << "the lost lists are not kept";

    // The replayed rules are removable as before.
    FilterList v7;
    v7.Add(Vlan(3, 7));
    ASSERT_EQ(RemoveVlans(v7), 0);
    ASSERT_EQ(Clear(3, 0x05), 0);
    // Of the nine rules, VLAN 7 stays because VSI 1 still uses it, and clearing mask 0x05 takes
    // two promiscuous rules away, which leaves seven.
    EXPECT_EQ(model->Rules().size(), 7u);
}

TEST_F(SwitchReplayTest, AFailedReplayReturnsTheFirstFailure)
{
    Program();
    EXPECT_EQ(Run([&] { return qel_replay_vsi(&Hw(), 768); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_replay_vsi(&Hw(), 2); }), QEL_ERR_PARAM) << "handle without context";
    // Armed after Program has sent its own add commands, so the first one it counts belongs to the
    // replay. ResetAndReplayVsis stops adding VSIs at that failure but still runs qel_replay_post,
    // which is why no saved record may remain.
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_ADD_SW_RULES), 1, FaultAction::WithStatus(16));
    EXPECT_EQ(ResetAndReplay(), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Replaying(), 0u) << "the saved records are freed at the end all the same";
}

}  // namespace
}  // namespace hwtest
