// The package load against the firmware model: malformed packages and the
// code of each, the NVM compatibility test, the download buffer by buffer
// under the global configuration lock, refused buffers, a second function
// of the device, the comparison with the active package, and the update and
// upload commands under the change lock.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "HardwareLayer/qel_pkg.h"
#include "HwFixture.h"
#include "device/firmware/PackageCommands.h"
#include "tests/unit/tools/PackageImage.h"
#include "tools/package/PackageValidator.h"

namespace hwtest {
namespace {

using device::fw::BufferRefusal;
using device::fw::PackageIdentity;
using device::fw::PackageModel;
using pkgtest::Bytes;

// Runs the driver's package load on simulated functions and checks it from two sides: the result
// the driver returns, and the commands, buffers and locks that the firmware model has recorded.
// SetUp gives each test one function that is ready for commands; a test that needs more functions,
// other model options or a fresh start calls SetUpDevice again. Driver code runs inside OnThread
// and hands its results back through captured locals. Package references are released before the
// functions are rebuilt or torn down, so that step has to stay first in both paths.
constexpr std::uint16_t kRequestResource = 0x0008;

class PackageDownloadTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        SetUpDevice(1);
    }

    // A device of `functions` functions, the package commands installed and
    // every admin queue up.
    void SetUpDevice(std::uint8_t functions, device::fw::PackageOptions options = {})
    {
        // The references belong to the present functions, so they go before Build makes new ones.
        ReleaseAll();
        // The first call in a test keeps the device the base fixture made, if its function count
        // fits. Later calls rebuild even for the same count, so no downloads or refusals carry
        // over from one case to the next.
        if (m_built || functions != pfs.size()) {
            Build(functions);
        }
        m_built = true;
        // Fetched again each time because a rebuild brings a new firmware; a pointer kept from
        // before the call must not be used after it.
        model = &device::fw::InstallPackageCommands(Fw());  // already there: the firmware carries it
        model->Options() = std::move(options);
        for (std::size_t i = 0; i < functions; ++i) {
            BringUp(i);
            // The port record qel_init_hw makes: the VLAN mode sets the port
            // parameters through it.
            qel_hw* hw = &Hw(i);
            OnThread([hw] {
                hw->port_info = static_cast<qel_port_info*>(qel_mem_alloc(hw, sizeof(qel_port_info)));
                // A failed ASSERT leaves only this lambda. The loop in SetUpDevice goes on, with
                // the failure recorded.
                ASSERT_NE(hw->port_info, nullptr);
                hw->port_info->hw = hw;
            });
        }
    }

    void TearDown() override
    {
        // The reverse order of SetUp: the release needs the functions and the simulated machine,
        // which the base class then takes down.
        ReleaseAll();
        HwFixture::TearDown();
    }

    // Also runs before anything was loaded, so the driver's release has to accept a function that
    // holds no package.
    void ReleaseAll()
    {
        for (auto& pf : pfs) {
            qel_hw* hw = &pf->hw;
            OnThread([hw] { qel_release_pkg_refs(hw); });
        }
    }

    enum qel_pkg_result Load(const Bytes& image, std::size_t pf = 0)
    {
        // Starts as a failure, so a call that never came to its end cannot pass for a successful
        // load.
        enum qel_pkg_result r = QEL_PKG_FAILED;
        qel_hw* hw = &Hw(pf);
        OnThread([&] { r = qel_load_package(hw, image.data(), static_cast<uint32_t>(image.size())); });
        return r;
    }

    std::size_t CommandsOf(std::uint16_t opcode, std::size_t pf = 0)
    {
        // The log mixes the commands of all functions and keeps growing, hence the filter by
        // function. Tests that have already sent such commands compare counts from before and
        // after.
        return std::count_if(Fw().Log().begin(), Fw().Log().end(), [&](const device::fw::CommandRecord& r) {
            return r.opcode == opcode && r.function == pf;
        });
    }

    // Looks at the state the functions share, so it sees the lock whichever function holds it.
    bool LockHeld(std::uint16_t resource) { return Fw().Shared().resources.count(resource) != 0; }

    const qel_pkg_segment_header* SegInUse(std::size_t pf = 0)
    {
        const qel_pkg_segment_header* seg = nullptr;
        qel_hw* hw = &Hw(pf);
        OnThread([&] { seg = qel_pkg_seg_in_use(hw); });
        return seg;
    }

    // The next resource request gets no answer: the lock cannot be had.
    void LoseNextLockRequest()
    {
        // Both the global configuration lock and the change lock are requested with this opcode,
        // so the fault hits whichever is asked for next, and only once.
        Faults().FailNext(device::faults::FirmwareOpcode(kRequestResource), 1, device::FaultAction::Timeout());
    }

    static const qel_pkg_segment_header* Config(const Bytes& image)
    {
        // Points into the given image, so the result is valid only while that image lives and is
        // not resized.
        return reinterpret_cast<const qel_pkg_segment_header*>(image.data() + pkgtest::ConfigOffset(image));
    }

    PackageModel* model = nullptr;

private:
    // False only until the first SetUpDevice of a test, as every test gets its own fixture object.
    bool m_built = false;
};

TEST_F(PackageDownloadTest, MalformedPackagesAreRefusedByTheValidatorAndTheLoad)
{
    const Bytes good = pkgtest::Builtin();
    struct Case {
        const char* name;
        // Patches a fresh copy of the image. The version cases write at 4 + 8 * 3 + 1 in buffer 3:
        // after the 4-byte buffer header and three 8-byte section entries comes the metadata,
        // whose second byte is the minor version, 3 in the good image.
        std::function<void(Bytes&)> mutate;
        const char* rule;
        enum qel_pkg_result result;
        bool commands;  // the load reaches the firmware
    };
    // The validator checks the whole image, while the load looks only as far as it must to find
    // the metadata in buffer 3. A bad header in buffer 0 therefore stops the load before any
    // command, but one in buffer 10 goes unnoticed until the firmware refuses the buffer. The same
    // holds for the descriptive section in buffer 20. The count of 165 is one more than the 164
    // buffers the segment has.
    const Case cases[] = {
        {"format version 2.0.0.0", [](Bytes& b) { b[0] = 2; }, "file.format", QEL_PKG_MALFORMED, false},
        {"segment past the end",
         [](Bytes& b) { pkgtest::Put32(b, pkgtest::SegmentOffset(b, 2) + 8, static_cast<std::uint32_t>(b.size())); },
         "segment.bounds", QEL_PKG_MALFORMED, false},
        {"bad buffer header before the metadata",
         [](Bytes& b) { pkgtest::Put16(b, pkgtest::BufferOffset(b, 0), 0); }, "buffer.header", QEL_PKG_MALFORMED,
         false},
        {"bad buffer header after the metadata",
         [](Bytes& b) { pkgtest::Put16(b, pkgtest::BufferOffset(b, 10) + 2, 4097); }, "buffer.header",
         QEL_PKG_FW_BAD_BUFFER, true},
        {"metadata section at offset 11",
         [](Bytes& b) { pkgtest::Put16(b, pkgtest::SectionRefOffset(b, 3, 0) + 4, 11); }, "section.bounds",
         QEL_PKG_MALFORMED, false},
        {"package version 1.4", [](Bytes& b) { b[pkgtest::BufferOffset(b, 3) + 4 + 8 * 3 + 1] = 4; },
         "metadata.version", QEL_PKG_TOO_NEW, false},
        {"package version 1.2", [](Bytes& b) { b[pkgtest::BufferOffset(b, 3) + 4 + 8 * 3 + 1] = 2; },
         "metadata.version", QEL_PKG_TOO_OLD, false},
        {"buffer count past the segment", [](Bytes& b) { pkgtest::Put32(b, pkgtest::BufferCountOffset(b), 165); },
         "config.tables", QEL_PKG_MALFORMED, false},
        {"descriptive section in a downloadable buffer",
         [](Bytes& b) { pkgtest::Put32(b, pkgtest::SectionRefOffset(b, 20, 1), 0x80000300u); }, "section.order",
         QEL_PKG_FW_BAD_BUFFER, true},
    };
    for (const Case& c : cases) {
        Bytes image = good;
        c.mutate(image);
        const auto report = korvu::package::Validate(image);
        EXPECT_TRUE(report.Has(c.rule)) << c.name << ":\n" << report.Text();
        // Bringing up the queue and the earlier cases have left commands in the log; after this,
        // any entry comes from the load below.
        Fw().ClearLog();
        EXPECT_EQ(Load(image), c.result) << c.name;
        EXPECT_EQ(!Fw().Log().empty(), c.commands) << c.name;
        EXPECT_FALSE(LockHeld(QEL_RES_GLOBAL_CFG_LOCK)) << c.name;
    }
    // The device is not rebuilt between cases, so this covers them all, including those where the
    // first buffers were accepted before the refusal.
    EXPECT_FALSE(model->Active().has_value());
}

TEST_F(PackageDownloadTest, BuiltinPackageIsDownloadedBufferByBuffer)
{
    const Bytes image = pkgtest::Builtin();
    ASSERT_EQ(Load(image), QEL_PKG_LOADED);

    // Buffers 0 to 127, the last flag on buffer 127 only, under the lock.
    ASSERT_EQ(model->Downloads().size(), 128u);
    for (std::size_t i = 0; i < 128; ++i) {
        EXPECT_EQ(model->Downloads()[i].index, i);
        EXPECT_EQ(model->Downloads()[i].last, i == 127) << i;
        EXPECT_EQ(model->Downloads()[i].returnValue, 0) << i;
    }
    for (std::size_t i = 0; i < 128; ++i) {
        // The firmware must receive the buffers byte for byte as they stand in the image.
        ASSERT_TRUE(std::equal(model->Downloaded()[i].begin(), model->Downloaded()[i].end(),
                               image.begin() + pkgtest::BufferOffset(image, static_cast<std::uint32_t>(i))));
    }
    EXPECT_FALSE(LockHeld(QEL_RES_GLOBAL_CFG_LOCK));
    ASSERT_TRUE(model->Active().has_value());
    EXPECT_EQ(model->Active()->name, "QEL OS Default Package");

    qel_pkg_state* st = nullptr;
    OnThread([&] { st = qel_pkg_state_of(&Hw()); });
    ASSERT_NE(st, nullptr);
    // The recorded segment is the one inside the caller's image, not a copy, so it is valid only
    // as long as that image is.
    EXPECT_EQ(st->seg, Config(image));
    EXPECT_STREQ(st->active_pkg_name, "QEL OS Default Package");
    EXPECT_EQ(st->active_pkg_ver.update, 28);
    // The expected build id comes from the model because the driver learns it from the firmware's
    // answer.
    EXPECT_EQ(st->active_pkg_build_id, model->Active()->buildId);
    EXPECT_EQ(st->active_pkg_in_nvm, 0);
    EXPECT_EQ(Peek(QEL_PKG_LOADED_REG_A), 0xFFFFFFFFu);
    EXPECT_EQ(Peek(QEL_PKG_LOADED_REG_B), 0xFFFFu);
}

TEST_F(PackageDownloadTest, RefusedBufferGivesItsCodeReleasesTheLockAndLeavesTheImage)
{
    struct Case {
        std::uint16_t returnValue;
        enum qel_pkg_result result;
    };
    // Values 24 to 28 each have a result of their own; 14 stands for a value without one and falls
    // back to the general failure.
    const Case cases[] = {{24, QEL_PKG_FW_SEC_REV},     {25, QEL_PKG_FW_SIGNATURE}, {26, QEL_PKG_FW_NO_ROOM},
                          {27, QEL_PKG_FW_DEVICE_ERROR}, {28, QEL_PKG_FW_BAD_BUFFER}, {14, QEL_PKG_FAILED}};
    const Bytes pristine = pkgtest::Builtin();
    for (const Case& c : cases) {
        SetUpDevice(1);
        // Buffer 4 is refused, so buffers 0 to 4 make five commands and nothing may follow the
        // refusal.
        model->RefuseBuffer(BufferRefusal{4, c.returnValue, 0x1234, 0x55AA});
        Bytes image = pristine;  // a writable image, as a driver's data would be
        EXPECT_EQ(Load(image), c.result) << c.returnValue;
        EXPECT_EQ(model->Downloads().size(), 5u) << c.returnValue;
        EXPECT_FALSE(LockHeld(QEL_RES_GLOBAL_CFG_LOCK)) << c.returnValue;
        // The firmware returns its error details in the command's buffer. Sending the image's own
        // memory would let them overwrite the package and spoil the next attempt.
        EXPECT_TRUE(image == pristine) << "the firmware's error details landed in the package";
        // The trace prints the offset in decimal, and 0x1234 is 4660.
        EXPECT_FALSE(TracesWith("error offset 4660, information 0x55aa").empty());
        EXPECT_EQ(SegInUse(), nullptr);
    }
    // The lock is free for the next try, which succeeds.
    model->ClearRefusals();
    // No rebuild comes before this load, so it also shows that the last refusal left neither a
    // held lock nor a half-done state behind.
    EXPECT_EQ(Load(pristine), QEL_PKG_LOADED);
}

TEST_F(PackageDownloadTest, SecondFunctionFindsTheWorkDone)
{
    SetUpDevice(2);
    const Bytes image = pkgtest::Builtin();
    ASSERT_EQ(Load(image, 0), QEL_PKG_LOADED);
    EXPECT_EQ(Load(image, 1), QEL_PKG_SAME_ACTIVE);
    EXPECT_EQ(CommandsOf(QEL_AQC_OPC_DOWNLOAD_PKG, 1), 0u);
    EXPECT_EQ(CommandsOf(kRequestResource, 1), 1u);  // answered "done" at once
    EXPECT_EQ(model->ActiveLoadedBy(), 0);
    // Although it downloaded nothing, function 1 still gets a segment to work from, because the
    // active package equals the one it was given.
    EXPECT_EQ(SegInUse(1), Config(image));

    enum qel_pkg_result r = QEL_PKG_FAILED;
    qel_hw* hw1 = &Hw(1);
    // Calls the download step alone. It reports only that another function did the work; the full
    // load above goes on to compare the active package and turns that into QEL_PKG_SAME_ACTIVE.
    OnThread([&] { r = qel_download_pkg(hw1, Config(image)); });
    EXPECT_EQ(r, QEL_PKG_DONE_ELSEWHERE);
    EXPECT_FALSE(LockHeld(QEL_RES_GLOBAL_CFG_LOCK));
}

TEST_F(PackageDownloadTest, ADeviceResetKeepsTheDownloadedPackage)
{
    SetUpDevice(2);
    const Bytes image = pkgtest::Builtin();
    ASSERT_EQ(Load(image, 0), QEL_PKG_LOADED);
    const std::size_t downloads = CommandsOf(QEL_AQC_OPC_DOWNLOAD_PKG, 0);
    Fw().StartDeviceReset(device::fw::DeviceResetKind::Core);
    // Simulated time has to pass for the reset to finish before the queues are set up again.
    sim.RunFor(5 * sim::kNsPerSec);
    for (std::size_t i = 0; i < 2; ++i) {
        qel_hw* hw = &Hw(i);
        // The same function objects live on through the reset, so their old queues are destroyed
        // before BringUp makes new ones. SetUpDevice would not do here, since it builds a new
        // device without the downloaded package.
        OnThread([hw] { qel_ctrlq_destroy_all(hw); });
        BringUp(i);
    }
    // The function that comes up first after the reset finds the work done.
    EXPECT_EQ(Load(image, 1), QEL_PKG_SAME_ACTIVE);
    // Counts both functions together, so a repeated download by either one would show.
    EXPECT_EQ(CommandsOf(QEL_AQC_OPC_DOWNLOAD_PKG, 0) + CommandsOf(QEL_AQC_OPC_DOWNLOAD_PKG, 1), downloads);
}

TEST_F(PackageDownloadTest, NvmPackageMustFitTheSegmentFormat)
{
    using Version = std::array<std::uint8_t, 4>;
    struct Case {
        std::uint8_t segFormat[4];
        std::vector<Version> nvm;  // the packages in NVM, in list order
        enum qel_pkg_result result;
    };
    const Case cases[] = {
        {{1, 0, 1, 0}, {{1, 0, 0, 0}}, QEL_PKG_LOADED},
        {{1, 0, 1, 0}, {{1, 7, 0, 0}}, QEL_PKG_LOADED},
        {{1, 0, 1, 0}, {{2, 0, 0, 0}}, QEL_PKG_NVM_INCOMPATIBLE},
        {{1, 2, 0, 0}, {{1, 1, 9, 9}}, QEL_PKG_NVM_INCOMPATIBLE},
        {{1, 2, 0, 0}, {{1, 2, 0, 0}}, QEL_PKG_LOADED},
        {{2, 0, 0, 0}, {}, QEL_PKG_LOADED},
        // Several packages in NVM: the first one listed decides.
        {{1, 2, 0, 0}, {{1, 2, 0, 0}, {1, 1, 0, 0}, {2, 0, 0, 0}}, QEL_PKG_LOADED},
        {{1, 2, 0, 0}, {{1, 1, 0, 0}, {1, 2, 0, 0}}, QEL_PKG_NVM_INCOMPATIBLE},
    };
    for (const Case& c : cases) {
        device::fw::PackageOptions options;
        // Drops whatever the options list by default, so each case's list is complete, including
        // the empty one.
        options.nvmPackages.clear();
        for (const Version& v : c.nvm) {
            options.nvmPackages.push_back(PackageIdentity{v, "NVM Package", 7});
        }
        SetUpDevice(1, options);
        Bytes image = pkgtest::Builtin();
        // Overwrites the four version bytes of the configuration segment, which follow its 4-byte
        // type.
        std::memcpy(image.data() + pkgtest::ConfigOffset(image) + 4, c.segFormat, 4);
        EXPECT_EQ(Load(image), c.result) << int(c.segFormat[0]) << "." << int(c.segFormat[1]);
        if (c.result == QEL_PKG_NVM_INCOMPATIBLE) {
            EXPECT_TRUE(model->Downloads().empty());
        }
    }

    // The firmware lists every package in NVM, then the one it runs.
    device::fw::PackageOptions options;
    options.nvmPackages = {PackageIdentity{{1, 0, 0, 0}, "A", 1}, PackageIdentity{{1, 1, 0, 0}, "B", 2},
                           PackageIdentity{{1, 2, 0, 0}, "C", 3}};
    SetUpDevice(1, options);
    ASSERT_EQ(Load(pkgtest::Builtin()), QEL_PKG_LOADED);
    qel_pkg_info_list list{};
    int status = -999;
    OnThread([&] { status = qel_aq_get_pkg_info_list(&Hw(), &list, sizeof(list), nullptr); });
    ASSERT_EQ(status, 0);
    // Three packages in NVM plus the downloaded one. Their minor versions 0, 1 and 2 equal their
    // positions, which lets the loop check the order.
    ASSERT_EQ(list.count, 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(list.pkg_info[i].is_in_nvm, 0) << i;
        EXPECT_EQ(list.pkg_info[i].is_active, 0) << i;
        EXPECT_EQ(list.pkg_info[i].ver.minor, i) << i;
    }
    EXPECT_NE(list.pkg_info[3].is_active, 0);
    EXPECT_STREQ(list.pkg_info[3].name, "QEL OS Default Package");
}

TEST_F(PackageDownloadTest, ActivePackageIsComparedWithTheDrivers)
{
    struct Case {
        PackageIdentity active;
        enum qel_pkg_result result;
    };
    // Major and minor decide: with 1.3 active the driver's 1.3.28 package is compatible even if
    // the name or the update differs, while 1.4 or 2.3 is not, whatever the name.
    // QEL_PKG_SAME_ACTIVE appears in no case because each differs in name or version.
    const Case cases[] = {
        {{{1, 3, 28, 0}, "Another Package", 1}, QEL_PKG_COMPAT_ACTIVE},
        {{{1, 3, 5, 0}, "QEL OS Default Package", 1}, QEL_PKG_COMPAT_ACTIVE},
        {{{1, 4, 28, 0}, "QEL OS Default Package", 1}, QEL_PKG_OTHER_ACTIVE},
        {{{2, 3, 28, 0}, "Another Package", 1}, QEL_PKG_OTHER_ACTIVE},
    };
    const Bytes image = pkgtest::Builtin();
    for (const Case& c : cases) {
        device::fw::PackageOptions options;
        options.activeOverride = c.active;
        SetUpDevice(1, options);
        EXPECT_EQ(Load(image), c.result) << c.active.name;
        EXPECT_EQ(SegInUse() != nullptr, c.result == QEL_PKG_COMPAT_ACTIVE) << c.active.name;
        qel_pkg_state* st = nullptr;
        OnThread([&] { st = qel_pkg_state_of(&Hw()); });
        // The active package's name is recorded even when that package cannot be used.
        EXPECT_EQ(std::string(st->active_pkg_name), c.active.name);
    }
}

TEST_F(PackageDownloadTest, LastFlagAndTheLockFollowTheBuffers)
{
    struct Case {
        std::vector<std::uint32_t> firstTypes;  // type 1 carries the package metadata
        std::size_t commands;
        bool lockTaken;
    };
    // The first section of a buffer tells whether it is descriptive, and the first such buffer
    // ends the download. In the last case buffer 2 is descriptive, so buffers 0 and 1 are sent and
    // buffer 3 is not, although its own type is downloadable.
    const Case cases[] = {
        {{QEL_PKG_SECT_TUNNEL_LABELS, 5, 6}, 0, false},  // nothing to download: success without the lock
        {{1, 5, 6}, 3, true},                            // every buffer downloadable: last flag on the final one
        {{1, 5, 0x80000001u, 7}, 2, true},
    };
    for (const Case& c : cases) {
        SetUpDevice(1);
        Bytes table;
        for (std::uint32_t t : c.firstTypes) {
            const Bytes b = pkgtest::Buffer({{t, t == 1 ? pkgtest::Metadata() : Bytes(16, 1)}});
            table.insert(table.end(), b.begin(), b.end());
        }
        enum qel_pkg_result r = QEL_PKG_FAILED;
        OnThread([&] {
            r = qel_download_package_buffers(&Hw(), reinterpret_cast<const qel_pkg_buffer*>(table.data()),
                                             static_cast<uint32_t>(c.firstTypes.size()));
        });
        EXPECT_EQ(r, QEL_PKG_LOADED);
        ASSERT_EQ(model->Downloads().size(), c.commands);
        for (std::size_t i = 0; i < c.commands; ++i) {
            // The driver has to look one buffer ahead: in the last case the flag belongs on buffer
            // 1 because buffer 2 is descriptive.
            EXPECT_EQ(model->Downloads()[i].last, i + 1 == c.commands);
        }
        EXPECT_EQ(CommandsOf(kRequestResource) != 0, c.lockTaken);
        EXPECT_FALSE(LockHeld(QEL_RES_GLOBAL_CFG_LOCK));
    }
}

TEST_F(PackageDownloadTest, EmptyBufferAfterTheLastDownloadableOneIsNoEnd)
{
    // Buffer 2 has no sections, though its first section entry would read as
    // descriptive: only a buffer with sections can end the download. It is
    // sent, and the firmware refuses it.
    Bytes table;
    for (const Bytes& b : {pkgtest::Buffer({{1, pkgtest::Metadata()}}), pkgtest::Buffer({{5, Bytes(16, 1)}}),
                           pkgtest::Buffer({{QEL_PKG_SECT_TUNNEL_LABELS, Bytes(16, 0)}}),
                           pkgtest::Buffer({{QEL_PKG_SECT_TUNNEL_LABELS, Bytes(16, 0)}})}) {
        table.insert(table.end(), b.begin(), b.end());
    }
    pkgtest::Put16(table, 2 * 4096, 0);  // buffer 2: section count 0
    // Starts as success because a failure is expected, so an untouched result cannot pass.
    enum qel_pkg_result r = QEL_PKG_LOADED;
    OnThread([&] {
        r = qel_download_package_buffers(&Hw(), reinterpret_cast<const qel_pkg_buffer*>(table.data()), 4);
    });
    EXPECT_EQ(r, QEL_PKG_FW_BAD_BUFFER);
    // Buffers 0, 1 and 2 were sent; the refusal of buffer 2 ends the download before buffer 3.
    ASSERT_EQ(model->Downloads().size(), 3u);
    EXPECT_FALSE(model->Downloads()[1].last);
    EXPECT_EQ(model->Downloads()[2].returnValue, 28);
    EXPECT_FALSE(model->Active().has_value());
    EXPECT_FALSE(LockHeld(QEL_RES_GLOBAL_CFG_LOCK));
}

TEST_F(PackageDownloadTest, LockNotObtainedFailsTheDownload)
{
    LoseNextLockRequest();
    // A lock request without an answer is a failure, unlike the answer that another function has
    // already done the work.
    EXPECT_EQ(Load(pkgtest::Builtin()), QEL_PKG_FAILED);
    EXPECT_EQ(CommandsOf(QEL_AQC_OPC_DOWNLOAD_PKG), 0u);
    EXPECT_FALSE(model->Active().has_value());
}

TEST_F(PackageDownloadTest, UpdatesGoUnderTheChangeLockAndUploadsReadTheActivePackage)
{
    // The uploads and updates below work on the active package, so one has to be loaded first.
    ASSERT_EQ(Load(pkgtest::Builtin()), QEL_PKG_LOADED);
    int status = -999;
    OnThread([&] {
        // The parser metadata-init entry, as the VLAN-mode code asks for it.
        void* section = nullptr;
        // Makes a buffer with one section and sets section to that section's data inside it. The
        // 28 bytes are 4 leading bytes and one 24-byte entry.
        qel_pkg_update_buffer* ub = qel_pkg_buffer_new(&Hw(), QEL_PKG_SECT_PARSER_MD_INIT, 28, &section);
        ASSERT_NE(ub, nullptr);
        qel_put_le16(section, 1);
        // The answer is written over the request in the same buffer, so section then points at the
        // uploaded entry.
        status = qel_aq_upload_section(&Hw(), &ub->buf, QEL_PKG_BUF_SIZE, nullptr);
        EXPECT_EQ(status, 0);
        // After the 4 leading bytes, byte 22 with mask 0x80 is bit 22 * 8 + 7 = 183.
        EXPECT_NE(static_cast<std::uint8_t*>(section)[4 + 22] & 0x80, 0);  // bit 183
        qel_pkg_buffer_free(&Hw(), ub);

        // A receive boost entry rewritten by an update.
        ub = qel_pkg_buffer_new(&Hw(), QEL_PKG_SECT_RX_BOOST_TCAM, 92, &section);
        ASSERT_NE(ub, nullptr);
        auto* s = static_cast<std::uint8_t*>(section);
        qel_put_le16(s, 1);
        // The entry starts at byte 4 with its address, 72, and its key follows 4 bytes later. Key
        // byte 15 is thus byte 4 + 15 of the entry, which is where the model's table is checked
        // below.
        qel_put_le16(s + 4, 72);
        s[4 + 4 + 15] = 0xAB;
        status = qel_send_package_update(&Hw(), &ub->buf, 1);
        qel_pkg_buffer_free(&Hw(), ub);
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(model->Updates().size(), 1u);
    EXPECT_EQ(model->Table(QEL_PKG_SECT_RX_BOOST_TCAM)->at(72)[4 + 15], 0xAB);
    EXPECT_FALSE(LockHeld(QEL_RES_CHANGE_LOCK));

    // A refused update traces the firmware's error details and gives the command's result.
    OnThread([&] {
        void* section = nullptr;
        qel_pkg_update_buffer* ub = qel_pkg_buffer_new(&Hw(), QEL_PKG_SECT_TUNNEL_LABELS, 8, &section);
        ASSERT_NE(ub, nullptr);
        status = qel_send_package_update(&Hw(), &ub->buf, 1);
        qel_pkg_buffer_free(&Hw(), ub);
    });
    // The caller gets the admin command's error, not one of the package result codes, and the
    // change lock is given back on this path too.
    EXPECT_EQ(status, QEL_ERR_AQ_ERROR);
    EXPECT_FALSE(TracesWith("package update buffer 0 refused").empty());
    EXPECT_FALSE(LockHeld(QEL_RES_CHANGE_LOCK));
    // The model lists only accepted updates, so the refused one adds nothing.
    EXPECT_EQ(model->Updates().size(), 1u);

    // Without the change lock nothing is sent.
    LoseNextLockRequest();
    // Counted from the command log because the model's list omits refused updates and would miss a
    // command sent without the lock.
    const std::size_t updates = CommandsOf(QEL_AQC_OPC_UPDATE_PKG);
    OnThread([&] {
        void* section = nullptr;
        qel_pkg_update_buffer* ub = qel_pkg_buffer_new(&Hw(), QEL_PKG_SECT_RX_BOOST_TCAM, 92, &section);
        ASSERT_NE(ub, nullptr);
        status = qel_send_package_update(&Hw(), &ub->buf, 1);
        qel_pkg_buffer_free(&Hw(), ub);
    });
    EXPECT_NE(status, 0);
    EXPECT_EQ(CommandsOf(QEL_AQC_OPC_UPDATE_PKG), updates);
}

}  // namespace
}  // namespace hwtest
