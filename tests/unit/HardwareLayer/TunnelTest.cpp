// Tunnel ports against the firmware's package model: the reserved boost
// entries each function finds by its labels, ports opened and closed with
// their references (the update buffers sent and the boost entries the
// firmware holds afterwards), closing every tunnel at once, no free entry,
// no memory and a refused update; and the label scan over small packages.
#include <cstring>
#include <string>
#include <vector>

#include "HardwareLayer/qel_tunnel.h"
#include "PipelineFixture.h"

namespace hwtest {
namespace {

using pkgtest::Bytes;

// Drives the driver's tunnel calls and compares three views after each step: the driver's table
// (Hw().tnl), the update buffers the model recorded, and the boost entries and ports the model
// holds. The fixture's helpers wrap the calls, and the tests build the expected bytes from the
// package's own entry through Original and WithPort. Update counts are taken before a step and
// compared as differences, so earlier traffic does not matter. The label scan is tested apart from
// the fixture, on images built in memory with a bare qel_hw.
constexpr std::uint32_t kRxBoost = 56;
constexpr std::uint32_t kTxBoost = 66;
constexpr std::size_t kEntry = 88;

class TunnelTest : public PipelineFixture {
protected:
    // The qel_hw is looked up first, so the lambda given to Run captures a plain pointer. The
    // driver's return code is passed back unchanged for the tests to compare.
    int Open(std::uint32_t type, std::uint16_t port, std::size_t pf = 0)
    {
        qel_hw* hw = &Hw(pf);
        return Run([&] { return qel_create_tunnel_port(hw, type, port); });
    }
    // With all set, the tests pass port 0 and expect every open tunnel to go, whatever its
    // reference count.
    int Close(std::uint16_t port, bool all = false, std::size_t pf = 0)
    {
        qel_hw* hw = &Hw(pf);
        return Run([&] { return qel_destroy_tunnel_port(hw, port, all); });
    }
    // The answer leaves the lambda through r, so OnThread has to finish the call before r is
    // returned. index may stay null when only yes or no matters.
    bool InUse(std::uint16_t port, std::uint16_t* index = nullptr)
    {
        bool r = false;
        OnThread([&] { r = qel_tunnel_port_in_use(&Hw(), port, index); });
        return r;
    }
    // type can be QEL_TNL_LAST, which the tests use to ask for an open port of whatever type; the
    // first one in table order is then expected.
    bool OpenPort(std::uint32_t type, std::uint16_t* port)
    {
        bool r = false;
        OnThread([&] { r = qel_tunnel_find_open_port(&Hw(), type, port); });
        return r;
    }
    const qel_tunnel_entry& Entry(std::size_t i, std::size_t pf = 0) { return Hw(pf).tnl.tbl[i]; }
    // The receive boost entry at that address as the package has it.
    Bytes Original(std::uint16_t addr)
    {
        for (std::size_t i = 0; i < Hw().tnl.count; ++i) {
            // Entries without a package entry behind them are skipped, as there is nothing to
            // copy. If no entry matches, the result is empty and cannot equal an 88-byte slice, so
            // a wrong address shows up as a mismatch.
            if (Entry(i).boost_addr == addr && Entry(i).boost_entry != nullptr) {
                const auto* p = reinterpret_cast<const std::uint8_t*>(Entry(i).boost_entry);
                return Bytes(p, p + kEntry);
            }
        }
        return {};
    }
    // The entry with the port written into key bytes 15 and 16 as an exact
    // match: key bit 1 / inverse bit 0 for a 0, the other way for a 1.
    static Bytes WithPort(Bytes e, std::uint16_t port)
    {
        // Low byte first: 4789 is 0x12B5, so v is {0xB5, 0x12}.
        const std::uint8_t v[2] = {std::uint8_t(port), std::uint8_t(port >> 8)};
        for (int b = 0; b < 2; ++b) {
            // The entry starts with 4 bytes before its key, and the inverse key follows 20 bytes
            // after the key. For 4789, bytes 19 and 20 become 0x4A and 0xED, and bytes 39 and 40
            // become 0xB5 and 0x12.
            e[4 + 15 + b] = std::uint8_t(~v[b]);
            e[4 + 20 + 15 + b] = v[b];
        }
        return e;
    }
    // Looks in the resources shared by the firmware model, so it shows whether a finished call,
    // failed ones included, left the change lock taken.
    bool ChangeLockHeld() { return Fw().Shared().resources.count(QEL_RES_CHANGE_LOCK) != 0; }
};

TEST_F(TunnelTest, EachFunctionFindsItsOwnReservedEntries)
{
    Start(2);
    // The package reserves, per function f, addresses 64 + 8f + k for
    // "TNL_VXLAN_PFf_0", "..._1", "TNL_GENEVE_PFf_0", "..._1" and eCPRI.
    for (std::size_t pf = 0; pf < 2; ++pf) {
        SCOPED_TRACE(pf);
        const qel_tunnel_table& t = Hw(pf).tnl;
        // Four, though five labels are reserved per function: the eCPRI one is not taken into the
        // table. The check is fatal because the loop below indexes four entries.
        ASSERT_EQ(t.count, 4u);
        const std::uint32_t types[] = {QEL_TNL_VXLAN, QEL_TNL_VXLAN, QEL_TNL_GENEVE, QEL_TNL_GENEVE};
        for (std::size_t i = 0; i < 4; ++i) {
            const qel_tunnel_entry& e = t.tbl[i];
            EXPECT_EQ(e.type, types[i]);
            // For function 1 and i = 2 this is 64 + 8 + 2 = 74, an address that function 0 must
            // not have.
            EXPECT_EQ(e.boost_addr, 64 + 8 * pf + i);
            EXPECT_TRUE(e.valid);
            ASSERT_NE(e.boost_entry, nullptr);
            EXPECT_EQ(e.boost_entry->addr, e.boost_addr);
            EXPECT_FALSE(e.in_use);
            EXPECT_EQ(e.port, 0u);
            EXPECT_EQ(e.ref, 0u);
        }
    }
}

TEST_F(TunnelTest, PortOpenedTwiceAndClosedTwice)
{
    // addr is the boost address in the package and index the slot in the driver's table. GENEVE
    // has slot 2 because the two VXLAN entries come first.
    struct Case {
        const char* name;
        std::uint32_t type;
        std::uint16_t port;
        std::uint16_t addr;
        std::size_t index;
    };
    const Case cases[] = {{"VXLAN", QEL_TNL_VXLAN, 4789, 64, 0}, {"GENEVE", QEL_TNL_GENEVE, 6081, 66, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes original = Original(c.addr);
        ASSERT_EQ(original.size(), kEntry);
        // The firmware must start from the package's bytes; otherwise the comparison after the
        // last close would prove nothing.
        ASSERT_EQ(FwEntry(kRxBoost, c.addr), original);

        // Also the index of the next update, which is how UpdateSections(before) picks the one
        // sent by the open below.
        const std::size_t before = model->Updates().size();
        ASSERT_EQ(Open(c.type, c.port), 0);
        ASSERT_EQ(model->Updates().size(), before + 1);
        const auto opened = UpdateSections(before);
        ASSERT_EQ(opened.size(), 2u);
        const Bytes programmed = WithPort(original, c.port);
        for (std::size_t s = 0; s < 2; ++s) {
            EXPECT_EQ(opened[s].type, s == 0 ? kRxBoost : kTxBoost);
            // A section is a 4-byte header, with the entry count in its first two bytes, followed
            // by the entries: 4 + 88 = 92 bytes for one.
            ASSERT_EQ(opened[s].data.size(), 4 + kEntry);
            EXPECT_EQ(pkgtest::Get16(opened[s].data, 0), 1u);
            // Receive and transmit sections must carry the same bytes, so both are compared with
            // one expected entry.
            EXPECT_EQ(Bytes(opened[s].data.begin() + 4, opened[s].data.end()), programmed);
        }
        EXPECT_EQ(FwEntry(kRxBoost, c.addr), programmed);
        EXPECT_EQ(FwEntry(kTxBoost, c.addr), programmed);
        EXPECT_EQ(model->BoostPorts(kRxBoost).at(c.addr), c.port);
        EXPECT_EQ(model->BoostPorts(kTxBoost).at(c.addr), c.port);
        // 99 is no slot of this table, so a call that returns true without setting index fails the
        // next check.
        std::uint16_t index = 99;
        EXPECT_TRUE(InUse(c.port, &index));
        EXPECT_EQ(index, c.index);
        std::uint16_t port = 0;
        EXPECT_TRUE(OpenPort(c.type, &port));
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(Entry(c.index).ref, 1u);

        // A second open and the first close only count.
        ASSERT_EQ(Open(c.type, c.port), 0);
        EXPECT_EQ(Entry(c.index).ref, 2u);
        ASSERT_EQ(Close(c.port), 0);
        EXPECT_EQ(Entry(c.index).ref, 1u);
        EXPECT_TRUE(InUse(c.port));
        EXPECT_EQ(model->Updates().size(), before + 1);

        // The last close restores the entries as the package has them.
        ASSERT_EQ(Close(c.port), 0);
        ASSERT_EQ(model->Updates().size(), before + 2);
        const auto closed = UpdateSections(before + 1);
        ASSERT_EQ(closed.size(), 2u);
        for (std::size_t s = 0; s < 2; ++s) {
            EXPECT_EQ(closed[s].type, s == 0 ? kRxBoost : kTxBoost);
            EXPECT_EQ(Bytes(closed[s].data.begin() + 4, closed[s].data.end()), original);
        }
        EXPECT_EQ(FwEntry(kRxBoost, c.addr), original);
        EXPECT_EQ(FwEntry(kTxBoost, c.addr), original);
        EXPECT_EQ(model->BoostPorts(kRxBoost).count(c.addr), 0u);
        EXPECT_FALSE(InUse(c.port));
        // QEL_TNL_LAST makes this stronger than asking for c.type: no port of either type may
        // remain open.
        EXPECT_FALSE(OpenPort(QEL_TNL_LAST, &port));
        EXPECT_EQ(Entry(c.index).ref, 0u);
        EXPECT_EQ(Entry(c.index).port, 0u);
        EXPECT_FALSE(Entry(c.index).marked);

        // A port that is not open.
        EXPECT_EQ(Close(c.port), QEL_TUNNEL_NOT_OPEN);
        // Nothing changes between these two calls, so both pass only if the two names stand for
        // the same value. Code that tests for QEL_ERR_PARAM therefore also catches a port that is
        // not open.
        EXPECT_EQ(Close(c.port), QEL_ERR_PARAM);
        EXPECT_EQ(model->Updates().size(), before + 2);
        EXPECT_FALSE(ChangeLockHeld());
    }
}

TEST_F(TunnelTest, CloseAllRestoresEveryOpenEntryInOneUpdate)
{
    ASSERT_EQ(Open(QEL_TNL_VXLAN, 4789), 0);
    // Adds a reference to 4789, not an entry, so four opens leave three ports. The close below
    // must remove this one in a single call despite its count of 2.
    ASSERT_EQ(Open(QEL_TNL_VXLAN, 4789), 0);
    ASSERT_EQ(Open(QEL_TNL_GENEVE, 6081), 0);
    ASSERT_EQ(Open(QEL_TNL_VXLAN, 8472), 0);
    std::uint16_t port = 0;
    EXPECT_TRUE(OpenPort(QEL_TNL_GENEVE, &port));
    EXPECT_EQ(port, 6081u);
    EXPECT_TRUE(OpenPort(QEL_TNL_LAST, &port));
    EXPECT_EQ(port, 4789u);
    EXPECT_EQ(model->BoostPorts(kRxBoost).size(), 3u);

    const std::size_t before = model->Updates().size();
    ASSERT_EQ(Close(0, true), 0);
    ASSERT_EQ(model->Updates().size(), before + 1);
    const auto sections = UpdateSections(before);
    ASSERT_EQ(sections.size(), 2u);
    for (const auto& s : sections) {
        // 4 + 3 * 88 = 268 bytes, so all three entries fit in one section per direction.
        ASSERT_EQ(s.data.size(), 4 + 3 * kEntry);
        EXPECT_EQ(pkgtest::Get16(s.data, 0), 3u);
        // Differs from the order of opening: 6081 at address 66 was opened before 8472 at 65.
        const std::uint16_t addrs[] = {64, 65, 66};  // in table order
        for (std::size_t i = 0; i < 3; ++i) {
            // Entry i takes the bytes from 4 + 88 * i up to the start of the next one; for i = 1
            // that is 92 to 179.
            EXPECT_EQ(Bytes(s.data.begin() + 4 + kEntry * i, s.data.begin() + 4 + kEntry * (i + 1)), Original(addrs[i]));
        }
    }
    EXPECT_TRUE(model->BoostPorts(kRxBoost).empty());
    EXPECT_TRUE(model->BoostPorts(kTxBoost).empty());
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(Entry(i).in_use);
        EXPECT_EQ(Entry(i).ref, 0u);
    }
    EXPECT_EQ(Close(0, true), QEL_TUNNEL_NOT_OPEN);
    EXPECT_EQ(model->Updates().size(), before + 1);
}

TEST_F(TunnelTest, NoFreeEntryNoMemoryAndARefusedUpdateLeaveTheTableAsItWas)
{
    ASSERT_EQ(Open(QEL_TNL_VXLAN, 4789), 0);
    // Takes the second and last VXLAN entry. Both GENEVE entries stay free, so the refusal below
    // shows that an entry of another type is not borrowed.
    ASSERT_EQ(Open(QEL_TNL_VXLAN, 4790), 0);
    std::size_t updates = model->Updates().size();
    // Counts the logged commands rather than only package updates, so a lock request made before
    // the search for a free entry would be noticed.
    const std::size_t commands = Fw().Log().size();
    EXPECT_EQ(Open(QEL_TNL_VXLAN, 4791), QEL_ERR_OUT_OF_RANGE);
    EXPECT_EQ(Fw().Log().size(), commands);  // nothing sent, not even a lock request
    EXPECT_EQ(Open(7, 4791), QEL_ERR_OUT_OF_RANGE);  // a type the package reserves nothing for

    // No memory for the update buffer.
    const std::uint64_t blocks = LiveQelBlocks();
    // Makes the first pool allocation from here fail. The plan is cleared after the call so that
    // later allocations work again.
    machine.State<sim::FaultPlan>().FailNth(kPoolSite, 1);
    EXPECT_EQ(Open(QEL_TNL_GENEVE, 6081), QEL_ERR_NO_MEMORY);
    machine.State<sim::FaultPlan>().Clear(kPoolSite);
    EXPECT_FALSE(InUse(6081));
    EXPECT_EQ(model->Updates().size(), updates);
    machine.State<sim::FaultPlan>().FailNth(kPoolSite, 1);
    // Closing needs an update buffer as well, so it can fail for want of memory; the port then has
    // to stay open and usable for another try.
    EXPECT_EQ(Close(4789), QEL_ERR_NO_MEMORY);
    machine.State<sim::FaultPlan>().Clear(kPoolSite);
    EXPECT_TRUE(InUse(4789));
    EXPECT_EQ(LiveQelBlocks(), blocks);

    // The firmware refuses the update: the open fails, the close leaves the
    // tunnel open, and the next attempt goes through.
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_OPC_UPDATE_PKG), 1,
                      device::FaultAction::WithStatus(14));
    EXPECT_EQ(Open(QEL_TNL_GENEVE, 6081), QEL_ERR_AQ_ERROR);
    EXPECT_FALSE(InUse(6081));
    // Slot 2 is the first GENEVE entry, the one this open would have taken.
    EXPECT_FALSE(Entry(2).in_use);
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_OPC_UPDATE_PKG), 1,
                      device::FaultAction::WithStatus(14));
    EXPECT_EQ(Close(0, true), QEL_ERR_AQ_ERROR);
    EXPECT_TRUE(InUse(4789));
    EXPECT_TRUE(InUse(4790));
    // These are the two entries the refused close was to remove. No mark may stay on them, just as
    // after a close that succeeds.
    EXPECT_FALSE(Entry(0).marked);
    EXPECT_FALSE(Entry(1).marked);
    // Refused updates do not count in the model, so the number is still the one from before the
    // failures.
    EXPECT_EQ(model->Updates().size(), updates);
    EXPECT_FALSE(ChangeLockHeld());
    EXPECT_EQ(Open(QEL_TNL_GENEVE, 6081), 0);
    EXPECT_EQ(Close(0, true), 0);
    // One update for the open and one for closing all three ports together.
    EXPECT_EQ(model->Updates().size(), updates + 2);
}

// ---------------------------------------------------------------- the label scan

Bytes Boost(std::uint16_t addr)
{
    // All zero except the address and its low byte repeated at offset 4, the first key byte. The
    // test reads that byte through boost_entry->key[0] to tell that the pointer leads to the right
    // entry and not just to a matching address.
    Bytes e(kEntry, 0);
    pkgtest::Put16(e, 0, addr);
    e[4] = std::uint8_t(addr);
    return e;
}

TEST(TunnelLabelScanTest, TakesOnlyThisFunctionsTunnelLabelsWithTheirEntries)
{
    // For function 3, only 10, 14, 15 and 99 qualify. 11 belongs to function 2, 12 is eCPRI, 13
    // has another prefix, and 16 names no function number.
    std::vector<std::pair<std::uint16_t, std::string>> labels = {
        {10, "TNL_VXLAN_PF3_0"},   {11, "TNL_VXLAN_PF2_0"},  {12, "TNL_UDP_ECPRI_PF3"}, {13, "PTYPE_VXLAN_PF3"},
        {14, "TNL_GENEVE_PF3_0"},  {15, "TNL_VXLAN_PF3_1"},  {99, "TNL_GENEVE_PF3_1"},  {16, "TNL_VXLAN_PF"},
    };
    const Bytes labelSection = pkgtest::Table(std::uint16_t(labels.size()), 2, 66,
                                              [&](std::size_t i) { return pkgtest::Label(labels[i].first, labels[i].second); });
    // Receive entries 10..17 in two sections; no entry 99.
    const Bytes rx1 = pkgtest::Table(4, 4, kEntry, [](std::size_t i) { return Boost(std::uint16_t(10 + i)); });
    // Entries 14 to 17 sit in a buffer of their own, so finding 14 and 15 means carrying the
    // search past the first boost section.
    const Bytes rx2 = pkgtest::Table(4, 4, kEntry, [](std::size_t i) { return Boost(std::uint16_t(14 + i)); });
    pkgtest::ImageLayout layout;
    layout.buffers = {pkgtest::Buffer({{QEL_PKG_SECT_METADATA, pkgtest::Metadata()}, {kRxBoost, rx1}}),
                      pkgtest::Buffer({{kRxBoost, rx2}}),
                      pkgtest::Buffer({{QEL_PKG_SECT_TUNNEL_LABELS, labelSection}})};
    const Bytes image = pkgtest::Image(layout);
    // seg points into image, which therefore has to outlive the scan.
    const auto* seg = reinterpret_cast<const qel_pkg_segment_header*>(image.data() + pkgtest::ConfigOffset(image));

    qel_hw hw{};
    hw.pf_id = 3;
    // A scan that appended to the old count would end at 13 instead of 4.
    hw.tnl.count = 9;  // cleared by the scan
    qel_find_tunnel_labels(&hw, seg);
    ASSERT_EQ(hw.tnl.count, 4u);
    const struct {
        std::uint32_t type;
        std::uint16_t addr;
        bool valid;
    } want[] = {{QEL_TNL_VXLAN, 10, true}, {QEL_TNL_GENEVE, 14, true}, {QEL_TNL_VXLAN, 15, true},
                {QEL_TNL_GENEVE, 99, false}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hw.tnl.tbl[i].type, want[i].type);
        EXPECT_EQ(hw.tnl.tbl[i].boost_addr, want[i].addr);
        EXPECT_EQ(bool(hw.tnl.tbl[i].valid), want[i].valid);
        if (want[i].valid) {
            ASSERT_NE(hw.tnl.tbl[i].boost_entry, nullptr);
            EXPECT_EQ(hw.tnl.tbl[i].boost_entry->addr, want[i].addr);
            EXPECT_EQ(hw.tnl.tbl[i].boost_entry->key[0], std::uint8_t(want[i].addr));
        } else {
            EXPECT_EQ(hw.tnl.tbl[i].boost_entry, nullptr);
        }
    }

    // At most 16 entries, whatever the package names.
    std::vector<std::pair<std::uint16_t, std::string>> many;
    // The addresses cycle through 10 to 17, so every label has a boost entry and only the table's
    // size can limit the count.
    for (std::uint16_t i = 0; i < 20; ++i) many.push_back({std::uint16_t(10 + (i % 8)), "TNL_VXLAN_PF3_" + std::to_string(i)});
    const Bytes manySection = pkgtest::Table(std::uint16_t(many.size()), 2, 66,
                                             [&](std::size_t i) { return pkgtest::Label(many[i].first, many[i].second); });
    // Only the label buffer is replaced; the boost sections of the first image are used again.
    layout.buffers[2] = pkgtest::Buffer({{QEL_PKG_SECT_TUNNEL_LABELS, manySection}});
    const Bytes image2 = pkgtest::Image(layout);
    qel_find_tunnel_labels(&hw, reinterpret_cast<const qel_pkg_segment_header*>(image2.data() +
                                                                                 pkgtest::ConfigOffset(image2)));
    EXPECT_EQ(hw.tnl.count, 16u);
    // The last slot holds label i = 15, at address 10 + 7 = 17: the first 16 labels are kept and
    // the remaining four dropped.
    EXPECT_EQ(hw.tnl.tbl[15].boost_addr, 10 + 15 % 8);

    // Without a segment the table is only cleared.
    qel_find_tunnel_labels(&hw, nullptr);
    EXPECT_EQ(hw.tnl.count, 0u);
}

// A device reset loads the package's tables again while the tunnel table
// still holds the open ports: the replay writes each one back in one update,
// references kept; with nothing open it sends nothing.
TEST_F(TunnelTest, ReplayProgramsTheOpenPortsAgainWithTheirReferences)
{
    qel_hw* hw = &Hw();
    const std::size_t none = model->Updates().size();
    EXPECT_EQ(Run([&] { return qel_replay_tunnel_ports(hw); }), 0);
    EXPECT_EQ(model->Updates().size(), none);

    ASSERT_EQ(Open(QEL_TNL_VXLAN, 4789), 0);
    ASSERT_EQ(Open(QEL_TNL_VXLAN, 4789), 0);
    ASSERT_EQ(Open(QEL_TNL_GENEVE, 6081), 0);
    // Maps boost address to port, here 64 to 4789 and 66 to 6081. It is copied before the reset
    // empties the model's own.
    const auto programmed = model->BoostPorts(kRxBoost);
    // Resets the firmware model only; the driver's table still lists both ports, and that is what
    // the replay works from.
    model->AfterDeviceReset(Fw());
    ASSERT_TRUE(model->BoostPorts(kRxBoost).empty()) << "the reset took the ports out of the parser";

    const std::size_t before = model->Updates().size();
    EXPECT_EQ(Run([&] { return qel_replay_tunnel_ports(hw); }), 0);
    EXPECT_EQ(model->Updates().size(), before + 1);
    EXPECT_EQ(model->BoostPorts(kRxBoost), programmed);
    // The receive snapshot serves for transmit too, since an open writes the same entry to both.
    EXPECT_EQ(model->BoostPorts(kTxBoost), programmed);
    std::uint16_t index = 0;
    ASSERT_TRUE(InUse(4789, &index));
    // Still 2: the replay must not count as another open, or the closes that follow would leave
    // the port programmed.
    EXPECT_EQ(Entry(index).ref, 2u);
    EXPECT_EQ(Close(4789), 0);
    EXPECT_TRUE(InUse(4789)) << "one reference left";
    EXPECT_EQ(Close(0, true), 0);
    EXPECT_TRUE(model->BoostPorts(kRxBoost).empty());
}

}  // namespace
}  // namespace hwtest
