// The VLAN mode chosen at package download against the firmware models:
// with and without double-VLAN support in the package and in the firmware,
// a firmware that refuses a step, a second function of the device, and the
// mode read back after every download attempt.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "HardwareLayer/qel_pkg.h"
#include "HardwareLayer/qel_vlan_mode.h"
#include "HwFixture.h"
#include "device/firmware/PackageCommands.h"
#include "device/firmware/VlanModeCommands.h"
#include "tests/unit/tools/PackageImage.h"

namespace hwtest {
namespace {

using pkgtest::Bytes;

// Goes out just before the mode command. The case table relies on this order: when it is refused,
// no 0x020C follows.
constexpr std::uint16_t kSetPortParams = 0x0203;

// The built-in package with the double-VLAN bit (bit 183 of metadata-init
// entry 0) cleared.
Bytes WithoutDoubleVlan()
{
    Bytes image = pkgtest::Builtin();
    // Points into image itself, so clearing the bit through this pointer changes the bytes that
    // are returned.
    const auto* seg = reinterpret_cast<const qel_pkg_segment_header*>(image.data() + pkgtest::ConfigOffset(image));
    qel_pkg_walk_state st{};
    auto* md = static_cast<std::uint8_t*>(const_cast<void*>(qel_pkg_next_section(seg, &st, QEL_PKG_SECT_PARSER_MD_INIT)));
    // A function that returns a value cannot use ASSERT_NE, which returns without one; the null
    // check below guards the write instead.
    EXPECT_NE(md, nullptr);
    if (md != nullptr) {
        // Entry 0 starts 4 bytes into the section. 183 / 8 = 22 and 183 % 8 = 7, so byte 26 loses
        // its 0x80 bit and keeps the other seven.
        md[4 + 183 / 8] = std::uint8_t(md[4 + 183 / 8] & ~(1u << (183 % 8)));
    }
    return image;
}

class VlanModeTest : public HwFixture {
protected:
    // A device of `functions` functions brought up with qel_init_hw.
    void Start(std::uint8_t functions = 1, device::fw::VlanModeOptions options = {})
    {
        Build(functions);
        vlan = &device::fw::InstallVlanModeCommands(Fw());  // already there: the firmware carries it
        *vlan = device::fw::VlanModeModel(options);
        for (std::size_t i = 0; i < functions; ++i) {
            ASSERT_EQ(Run([&] { return qel_init_hw(&Hw(i)); }), 0);
        }
        // Drops the bring-up traffic, so that Opcodes and Sent count only what a test causes after
        // Start.
        Fw().ClearLog();
    }

    int Load(const Bytes& image, std::size_t pf = 0)
    {
        qel_hw* hw = &Hw(pf);
        return Run([&] { return int(qel_load_package(hw, image.data(), std::uint32_t(image.size()))); });
    }

    // The opcodes one function sent since the log was last cleared, in sending order; commands of
    // other functions are filtered out.
    std::vector<std::uint16_t> Opcodes(std::size_t pf = 0)
    {
        std::vector<std::uint16_t> out;
        for (const auto& r : Fw().Log()) {
            if (r.function == pf) out.push_back(r.opcode);
        }
        return out;
    }
    std::size_t Sent(std::uint16_t opcode, std::size_t pf = 0)
    {
        const auto ops = Opcodes(pf);
        return std::size_t(std::count(ops.begin(), ops.end(), opcode));
    }
    // True while the firmware's shared resource table has an entry for the lock, whichever
    // function took it.
    bool GlobalLockHeld() { return Fw().Shared().resources.count(QEL_RES_GLOBAL_CFG_LOCK) != 0; }

    // Null until Start, which sets it anew on each call.
    device::fw::VlanModeModel* vlan = nullptr;
};

TEST_F(VlanModeTest, PackageAndFirmwareWithDoubleVlanSetTheMode)
{
    Start();
    ASSERT_EQ(Load(pkgtest::Builtin()), QEL_PKG_LOADED);
    // The choice comes after the last download buffer, under the lock; the
    // read-back after the download.
    const auto ops = Opcodes();
    // Searching backwards finds the last download buffer. base() of that reverse iterator is the
    // element after it, so the range below begins with the first command that follows the
    // download.
    const auto lastDownload = std::find(ops.rbegin(), ops.rend(), QEL_AQC_OPC_DOWNLOAD_PKG).base();
    EXPECT_EQ(std::vector<std::uint16_t>(lastDownload, lastDownload + 6),
              (std::vector<std::uint16_t>{QEL_AQC_OPC_UPLOAD_SECTION, QEL_AQC_OPC_GET_VLAN_MODE, kSetPortParams,
                                          QEL_AQC_OPC_SET_VLAN_MODE, QEL_AQC_RELEASE_RES, QEL_AQC_OPC_GET_VLAN_MODE}));
    // Must be an ASSERT, because the next line takes element 0.
    ASSERT_EQ(vlan->Sets().size(), 1u);
    const auto& set = vlan->Sets()[0];
    EXPECT_TRUE(set.globalConfigLockHeld);
    EXPECT_EQ(set.portFlags, 0u);  // every port flag clear, the double-VLAN one too
    EXPECT_EQ(Fw().State(0).badFrameVsi, 0u);
    ASSERT_EQ(set.parameters.size(), 100u);
    // Every byte is compared, the zero ones too, so a value written at a wrong offset fails as
    // well as a missing one.
    for (std::size_t i = 0; i < 100; ++i) {
        const std::uint8_t want = i == 1 ? 4 : i == 66 ? 16 : i == 69 ? 17 : 0;
        EXPECT_EQ(set.parameters[i], want) << "byte " << i;
    }
    // The firmware model's own state is checked first, then the driver's copy in dvm_ena; the two
    // could differ if the read-back failed.
    EXPECT_TRUE(vlan->DoubleVlan());
    EXPECT_EQ(Hw().dvm_ena, 1u);
    EXPECT_FALSE(GlobalLockHeld());
}

TEST_F(VlanModeTest, WithoutSupportOrWhenAStepFailsNoModeIsSet)
{
    using device::FaultAction;
    // Returns a closure, so the fault is armed when the case runs and not while the table is
    // built. It hits one command only: with the mode query, the support check fails but the later
    // read-back is answered.
    auto fail = [this](std::uint16_t opcode, FaultAction action = FaultAction::WithStatus(14)) {
        return [=, this] { Faults().FailNext(device::faults::FirmwareOpcode(opcode), 1, action); };
    };
    struct Case {
        const char* name;
        bool packageSupports;
        device::fw::VlanModeOptions firmware;
        std::function<void()> arrange;
        int result;
        std::size_t portParams;  // 0x0203 sent
        std::size_t sets;        // 0x020C sent
        bool active;             // double VLAN read back
    };
    // A failure while support is being determined counts as no support: the package still loads
    // and neither command is sent. Once both sides support the mode, a failing step fails the
    // load. Port parameters refused gives 1 and 0 commands, the mode refused 1 and 1.
    const Case cases[] = {
        {"package without double VLAN", false, {}, [] {}, QEL_PKG_LOADED, 0, 0, false},
        {"firmware without VLAN-mode commands", true, {false, false}, [] {}, QEL_PKG_LOADED, 0, 0, false},
        {"firmware refuses the mode query", true, {}, fail(QEL_AQC_OPC_GET_VLAN_MODE), QEL_PKG_LOADED, 0, 0, false},
        {"metadata-init upload refused", true, {}, fail(QEL_AQC_OPC_UPLOAD_SECTION), QEL_PKG_LOADED, 0, 0, false},
        {"metadata-init upload answered short", true, {},
         fail(QEL_AQC_OPC_UPLOAD_SECTION, FaultAction::ShortBy(1)), QEL_PKG_LOADED, 0, 0, false},
        {"mode query answered without its byte", true, {},
         fail(QEL_AQC_OPC_GET_VLAN_MODE, FaultAction::ShortBy(QEL_VLAN_MODE_BUF_SIZE)), QEL_PKG_LOADED, 0, 0, false},
        {"firmware already in double VLAN, package without", false, {true, true}, [] {}, QEL_PKG_LOADED, 0, 0, true},
        {"port parameters refused", true, {}, fail(kSetPortParams), QEL_PKG_FAILED, 1, 0, false},
        {"firmware refuses the mode", true, {}, fail(QEL_AQC_OPC_SET_VLAN_MODE), QEL_PKG_FAILED, 1, 1, false},
        {"mode command times out", true, {}, fail(QEL_AQC_OPC_SET_VLAN_MODE, FaultAction::Timeout()), QEL_PKG_FAILED, 1,
         1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(1, c.firmware);
        Hw().dvm_ena = 1;  // the read-back overwrites it
        // Armed after Start, so that the commands of the bring-up cannot use up the fault.
        c.arrange();
        EXPECT_EQ(Load(c.packageSupports ? pkgtest::Builtin() : WithoutDoubleVlan()), c.result);
        // A fault that was not used up would otherwise hit the next case's bring-up.
        Faults().ClearAll();
        EXPECT_EQ(Sent(kSetPortParams), c.portParams);
        EXPECT_EQ(Sent(QEL_AQC_OPC_SET_VLAN_MODE), c.sets);
        EXPECT_EQ(Hw().dvm_ena, c.active ? 1u : 0u);
        // Matches the text of the table row, so renaming that case means changing it here too.
        if (std::string(c.name) != "mode command times out") {  // (a time-out leaves the queue stuck)
            EXPECT_FALSE(GlobalLockHeld());
            EXPECT_GE(Sent(QEL_AQC_OPC_GET_VLAN_MODE), 1u);  // read back whatever the result
        }
    }
}

TEST_F(VlanModeTest, SecondFunctionReadsTheModeTheFirstSet)
{
    Start(2);
    ASSERT_EQ(Load(pkgtest::Builtin(), 0), QEL_PKG_LOADED);
    ASSERT_EQ(Load(pkgtest::Builtin(), 1), QEL_PKG_SAME_ACTIVE);
    EXPECT_EQ(Sent(QEL_AQC_OPC_SET_VLAN_MODE, 1), 0u);
    // The single query is the read-back. The package is already active, so this function downloads
    // nothing and does not ask about support.
    EXPECT_EQ(Sent(QEL_AQC_OPC_GET_VLAN_MODE, 1), 1u);
    EXPECT_EQ(Hw(1).dvm_ena, 1u);
}

TEST_F(VlanModeTest, QueriesWithoutMemoryOrBufferCountAsUnsupported)
{
    Start();
    ASSERT_EQ(Load(pkgtest::Builtin()), QEL_PKG_LOADED);
    qel_hw* hw = &Hw();
    EXPECT_EQ(Run([&] { return qel_get_vlan_mode(hw, nullptr); }), QEL_ERR_PARAM);
    // Round 1 refuses the package query its memory, round 2 the firmware query. Both sides do
    // support double VLAN here, so a 0 can come only from the failed allocation.
    for (std::uint64_t k = 1; k <= 2; ++k) {
        machine.State<sim::FaultPlan>().FailNth(kPoolSite, 1);
        const int r = Run([&] { return int(k == 1 ? qel_pkg_supports_double_vlan(hw) : qel_fw_supports_double_vlan(hw)); });
        machine.State<sim::FaultPlan>().Clear(kPoolSite);
        EXPECT_EQ(r, 0) << k;
    }
    machine.State<sim::FaultPlan>().FailNth(kPoolSite, 1);  // the 0x020C buffer
    EXPECT_EQ(Run([&] { return qel_set_vlan_mode(hw); }), QEL_ERR_NO_MEMORY);
    machine.State<sim::FaultPlan>().Clear(kPoolSite);
    machine.State<sim::FaultPlan>().FailNth(kPoolSite, 1);
    // dvm_ena was 1 after the load; a refresh that gets no memory falls back to 0 instead of
    // keeping the old value.
    OnThread([&] { qel_refresh_vlan_mode_state(hw); });
    machine.State<sim::FaultPlan>().Clear(kPoolSite);
    EXPECT_EQ(Hw().dvm_ena, 0u);
    // With memory available the flag returns to 1: the failed refresh changed the driver's copy,
    // not the firmware's mode.
    OnThread([&] { qel_refresh_vlan_mode_state(hw); });
    EXPECT_EQ(Hw().dvm_ena, 1u);
}

}  // namespace
}  // namespace hwtest
