// NVM access: the read command and its 4 KB pieces, shadow-RAM words,
// modules of either bank, the flash-size search, the bank pointers, the
// versions of the NVM, option ROM and netlist, the PFA TLVs and the PBA
// text, all against the firmware's NVM image and under its NVM resource.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HardwareLayer/qel_nvm.h"
#include "HwFixture.h"
#include "device/firmware/NvmCommands.h"

namespace hwtest {
namespace {

using device::FaultAction;
using device::fw::FirmwareOptions;
using device::fw::NvmImageOptions;
using device::fw::NvmModel;
using device::fw::NvmReadRecord;

// An image edited from the default one, and what a read of it answers.
struct ImageCase {
    const char* name;
    std::function<void(NvmImageOptions&)> edit;
    int result;
};

// The tests compare three views of one device: what the driver stored in Hw().flash, what the
// firmware model recorded about each read command, and the raw bytes of the image. SetUp stops
// once the control queues are up, so a test that needs the module pointers, banks or shadow-RAM
// size has to call InitNvm or fill Hw().flash itself.
class NvmTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        BringUp();
    }
    // A device whose NVM is built from `nvm`, control queues up.
    void Rebuild(const NvmImageOptions& nvm)
    {
        FirmwareOptions o;
        o.nvm = nvm;
        Build(1, o);
        BringUp();
    }
    // Rebuilds the device with an edited image and reads its NVM state (the
    // result is what the case looks at, not this).
    void RebuildWith(const std::function<void(NvmImageOptions&)>& edit)
    {
        // Starts from the default options on each call, so an edit from one case does not carry
        // over into the next.
        NvmImageOptions o;
        edit(o);
        Rebuild(o);
        (void)Run([&] { return qel_init_nvm(&Hw()); });
    }
    // Looked up through Fw() on each call rather than kept, so that it follows the current device
    // after a Rebuild. For the same reason, edits made through Image() belong to the present
    // device and have to be made after the Rebuild.
    NvmModel& Nvm() { return *device::fw::FindNvmModel(Fw()); }
    int InitNvm() { return Run([&] { return qel_init_nvm(&Hw()); }); }
    const std::vector<NvmReadRecord>& Reads() { return Nvm().Reads(); }
    // Asks the firmware's own table of held resources, so a release the driver forgot shows up
    // even when the call itself reported success.
    bool NvmResourceHeld() { return Fw().Shared().resources.count(QEL_RES_NVM) != 0; }
    // Fetches the expected bytes straight from the image, without a read command, so it adds
    // nothing to Reads() and needs no NVM resource. The check inside does not stop the test: a
    // range the image refuses is recorded as a failure and the buffer is still returned.
    std::vector<std::uint8_t> Flash(std::uint32_t offset, std::size_t length)
    {
        std::vector<std::uint8_t> bytes(length);
        EXPECT_TRUE(Nvm().Image().ReadFlash(offset, length, bytes.data()));
        return bytes;
    }
};

TEST_F(NvmTest, InitReadsTheImage)
{
    // Turns on the init traces, which the check for the flash-size message at the end of this test
    // looks for.
    Hw().debug_mask = 1ull << QEL_DBG_INIT;
    ASSERT_EQ(InitNvm(), 0);
    const qel_flash_info& f = Hw().flash;
    // 512 words shifted by a size code of 6 gives 32768 words; ShadowRamWords goes through other
    // codes.
    EXPECT_EQ(f.sr_words, 512u << 6);
    EXPECT_EQ(f.blank_nvm_mode, 0);
    EXPECT_EQ(f.flash_size, 0x1000000u);
    EXPECT_EQ(f.nvm_bank, 1u);
    EXPECT_EQ(f.orom_bank, 1u);
    EXPECT_EQ(f.netlist_bank, 1u);
    EXPECT_EQ(f.nvm_module.ptr, 0x10000u);
    EXPECT_EQ(f.nvm_module.size, 0x20000u);
    EXPECT_EQ(f.orom_module.ptr, 0x50000u);
    EXPECT_EQ(f.orom_module.size, 0x10000u);
    EXPECT_EQ(f.netlist_module.ptr, 0x70000u);
    EXPECT_EQ(f.netlist_module.size, 0x8000u);
    EXPECT_EQ(f.nvm.major, 4);
    EXPECT_EQ(f.nvm.minor, 0x10);
    EXPECT_EQ(f.nvm.etrack, 0x8000ABCDu);
    EXPECT_EQ(f.nvm.srev, 3u);
    // Version 1.3096.2 comes out of the one packed word that OptionRomVersionRecord checks in its
    // raw form.
    EXPECT_EQ(f.orom.major, 1);
    EXPECT_EQ(f.orom.build, 3096);
    EXPECT_EQ(f.orom.patch, 2);
    EXPECT_EQ(f.orom.srev, 2u);
    EXPECT_EQ(f.netlist.major, 2u);
    EXPECT_EQ(f.netlist.minor, 40u);
    EXPECT_EQ(f.netlist.type, 1u);
    EXPECT_EQ(f.netlist.rev, 5u);
    EXPECT_EQ(f.netlist.hash, 0x5EED1234u);
    EXPECT_EQ(f.netlist.cust_ver, 7);
    EXPECT_FALSE(NvmResourceHeld());
    EXPECT_EQ(TracesWith("flash size 0x1000000 bytes").size(), 1u);
}

TEST_F(NvmTest, SecondBanksAreReadWhereTheControlWordPoints)
{
    NvmImageOptions o;
    // The second banks hold other versions than the first: NVM 5.02 instead of 4.10, option-ROM
    // build 3100 instead of 3096, netlist minor 41 instead of 40. Each value below therefore tells
    // which bank was really read.
    o.secondNvmBank = true;
    o.secondOromBank = true;
    o.secondNetlistBank = true;
    Rebuild(o);
    ASSERT_EQ(InitNvm(), 0);
    EXPECT_EQ(Hw().flash.nvm_bank, 2u);
    EXPECT_EQ(Hw().flash.nvm.major, 5);
    EXPECT_EQ(Hw().flash.nvm.minor, 0x02);
    EXPECT_EQ(Hw().flash.nvm.etrack, 0x80001234u);
    EXPECT_EQ(Hw().flash.orom.build, 3100);
    EXPECT_EQ(Hw().flash.netlist.minor, 41u);

    // Selector 0 reads the NVM module at pointer + size, selector 1 at the pointer.
    std::uint8_t bytes[8];
    // Drops the reads made by init, so that index 0 below is the module read itself.
    Nvm().ClearReads();
    ASSERT_EQ(Run([&] { return qel_read_flash_module(&Hw(), QEL_NVM_ACTIVE_BANK, QEL_NVM_MODULE_NVM, 4, bytes, 8); }),
              0);
    ASSERT_EQ(Reads().size(), 1u);
    // With bank 2 active the module begins one module size after the pointer: 0x10000 + 0x20000 +
    // 4 = 0x30004.
    EXPECT_EQ(Reads()[0].offset, 0x10000u + 0x20000u + 4u);
    // The eight bytes fit in one piece, so that single command already carries the last flag. The
    // flash-only flag is expected on module reads.
    EXPECT_EQ(Reads()[0].flags, QEL_NVM_CMD_LAST | QEL_NVM_CMD_FLASH_ONLY);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 8), Flash(0x30004, 8));
    ASSERT_EQ(
        Run([&] { return qel_read_flash_module(&Hw(), QEL_NVM_INACTIVE_BANK, QEL_NVM_MODULE_NVM, 4, bytes, 8); }), 0);
    // The log was not cleared in between, so this read is entry 1. The inactive bank is now the
    // first one, whose data starts at the pointer: 0x10000 + 4.
    EXPECT_EQ(Reads()[1].offset, 0x10004u);
    qel_nvm_info inactive{};
    ASSERT_EQ(Run([&] { return qel_read_nvm_version_info(&Hw(), QEL_NVM_INACTIVE_BANK, &inactive); }), 0);
    // This is the etrack that init reports when the first bank is active, so the version read
    // follows the selector and not the active bank alone.
    EXPECT_EQ(inactive.etrack, 0x8000ABCDu);
}

TEST_F(NvmTest, FlatReadsAreSplitAtFourKilobyteBoundaries)
{
    ASSERT_EQ(InitNvm(), 0);
    struct Case {
        std::uint32_t offset;
        std::uint32_t length;
        // Expected length of each read command, in order.
        std::vector<std::uint16_t> pieces;
    };
    // No piece may cross a multiple of 4096. From 0xFFF0, 16 bytes reach the boundary, two full
    // pieces follow, and 10000 - 16 - 8192 = 1792 remain. From 0x20001, 4095 bytes reach 0x21000
    // and one byte is left. A length of 0 still sends one command of length 0.
    const Case cases[] = {
        {0x10000 - 16, 10000, {16, 4096, 4096, 1792}},
        {0x20000, 4096, {4096}},
        {0x20001, 4096, {4095, 1}},
        {0x20010, 16, {16}},
        {0x20000, 0, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Nvm().ClearReads();
        // One byte more than asked for, filled with 0xEE: the check at the end of the loop finds a
        // read that writes past its length. It also keeps the buffer from being empty in the case
        // of length 0.
        std::vector<std::uint8_t> data(c.length + 1, 0xEE);
        std::uint32_t length = c.length;
        // The caller takes the NVM resource around a flat read. The result of the acquire is
        // dropped, since a failed one shows up as a read the firmware refuses.
        ASSERT_EQ(Run([&] {
                      (void)qel_acquire_nvm(&Hw(), QEL_RES_READ);
                      const int r = qel_read_flat_nvm(&Hw(), c.offset, &length, data.data(), false);
                      qel_release_nvm(&Hw());
                      return r;
                  }),
                  0);
        EXPECT_EQ(length, c.length);
        ASSERT_EQ(Reads().size(), c.pieces.size());
        // Running offset: each piece has to start exactly where the one before it ended, with no
        // gap or overlap.
        std::uint32_t at = c.offset;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(Reads()[i].length, c.pieces[i]);
            EXPECT_EQ(Reads()[i].offset, at);
            EXPECT_EQ(Reads()[i].flags & QEL_NVM_CMD_LAST, i + 1 == c.pieces.size() ? QEL_NVM_CMD_LAST : 0);
            EXPECT_EQ(Reads()[i].returnValue, 0);
            at += c.pieces[i];
        }
        EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + c.length), Flash(c.offset, c.length));
        EXPECT_EQ(data[c.length], 0xEE);
    }
    // A piece that fails ends the read: the bytes before it are reported.
    std::vector<std::uint8_t> data(10000);
    std::uint32_t length = 10000;
    // Same request as the first case, whose pieces are 16, 4096, 4096 and 1792 bytes. The third
    // command fails, so two pieces have arrived.
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_NVM_READ), 3, FaultAction::WithStatus(5));
    EXPECT_EQ(Run([&] {
                  (void)qel_acquire_nvm(&Hw(), QEL_RES_READ);
                  const int r = qel_read_flat_nvm(&Hw(), 0x10000 - 16, &length, data.data(), false);
                  qel_release_nvm(&Hw());
                  return r;
              }),
              QEL_ERR_AQ_ERROR);
    // The length is both input and output: 10000 goes in, and 16 + 4096 = 4112 comes back along
    // with the error.
    EXPECT_EQ(length, 16u + 4096u);
}

TEST_F(NvmTest, TheFlashSizeSearchHalvesUntilTheEnd)
{
    struct Case {
        std::uint32_t flashSize;
        std::size_t probes;
    };
    // Offsets have 24 bits, so halving the range from 0 to 0x1000000 down to a single byte takes
    // 24 probes whatever the size is. 0x180000 shows that the size need not be a power of two.
    // With 0x1000000 no probe fails, and the answer is the upper end of the range.
    const Case cases[] = {
        {0x1000000, 24},
        {0x200000, 24},
        {0x180000, 24},
        {0x1000, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flashSize);
        NvmImageOptions o;
        o.flashSize = c.flashSize;
        Rebuild(o);
        Nvm().ClearReads();
        EXPECT_EQ(Run([&] { return qel_discover_flash_size(&Hw()); }), 0);
        EXPECT_EQ(Hw().flash.flash_size, c.flashSize);
        ASSERT_EQ(Reads().size(), c.probes);
        // The first probe is the middle of the 16 MB range.
        EXPECT_EQ(Reads()[0].offset, 0x800000u);
        for (const NvmReadRecord& r : Reads()) {
            EXPECT_EQ(r.length, 1);
            // The model answers 14 for an offset at or past the end of the flash. The search has
            // to take that as "too far" and go on, unlike the status 5 further down, which stops
            // it.
            EXPECT_EQ(r.returnValue, r.offset >= c.flashSize ? 14 : 0);
        }
        EXPECT_FALSE(NvmResourceHeld());
    }
    // Any other failure ends the search with it and keeps the size.
    Build();
    BringUp();
    // A value no case above finds, so an overwritten size would be noticed.
    Hw().flash.flash_size = 77;
    Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_NVM_READ), 3, FaultAction::WithStatus(5));
    EXPECT_EQ(Run([&] { return qel_discover_flash_size(&Hw()); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Hw().flash.flash_size, 77u);
    EXPECT_FALSE(NvmResourceHeld());
}

TEST_F(NvmTest, BankPointersAndTheControlWord)
{
    struct Case {
        const char* name;
        // As the cases show, bits 7:6 must be 01 for the word to be valid. Bit 5 selects the
        // second NVM bank, bit 4 the second netlist bank and bit 3 the second option-ROM bank, so
        // 0x0078 selects all three.
        std::uint16_t control;
        // Bit 15 chooses the unit of the low 15 bits. 0x8010 is 0x10 units of 4 KB, or 65536
        // bytes; 0x0010 is 16 words, or 32 bytes. The size has no such bit and counts 4 KB units:
        // 0x0020 gives 0x20000.
        std::uint16_t nvmPointer;
        std::uint16_t nvmSize;
        int result;
        std::uint32_t ptr;
        std::uint32_t size;
        std::uint32_t nvmBank, oromBank, netlistBank;
    };
    const Case cases[] = {
        {"4 KB units", 0x0040, 0x8010, 0x0020, 0, 65536, 0x20000, 1, 1, 1},
        {"word offset", 0x0040, 0x0010, 0x0002, 0, 32, 0x2000, 1, 1, 1},
        {"bank bits", 0x0078, 0x8010, 0x0020, 0, 65536, 0x20000, 2, 2, 2},
        {"only the NVM bank", 0x0060, 0x8010, 0x0020, 0, 65536, 0x20000, 2, 1, 1},
        {"only the option-ROM bank", 0x0048, 0x8010, 0x0020, 0, 65536, 0x20000, 1, 2, 1},
        {"only the netlist bank", 0x0050, 0x8010, 0x0020, 0, 65536, 0x20000, 1, 1, 2},
        {"not valid: 00", 0x0000, 0x8010, 0x0020, QEL_ERR_CFG, 0, 0, 0, 0, 0},
        {"not valid: 11", 0x00C0, 0x8010, 0x0020, QEL_ERR_CFG, 0, 0, 0, 0, 0},
        {"not valid: 10", 0x0080, 0x8010, 0x0020, QEL_ERR_CFG, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case stored, so that the zeros expected for a control word that
        // is not valid prove nothing was written. The word count must be put back at once, because
        // with 0 words every shadow-RAM read is refused.
        Hw().flash = {};
        Hw().flash.sr_words = 512u << 6;
        Nvm().Image().SetShadowWord(QEL_SR_CTRL_WORD, c.control);
        Nvm().Image().SetShadowWord(QEL_SR_NVM_PTR, c.nvmPointer);
        Nvm().Image().SetShadowWord(QEL_SR_NVM_SIZE, c.nvmSize);
        EXPECT_EQ(Run([&] { return qel_read_bank_pointers(&Hw()); }), c.result);
        EXPECT_EQ(Hw().flash.nvm_module.ptr, c.ptr);
        EXPECT_EQ(Hw().flash.nvm_module.size, c.size);
        EXPECT_EQ(Hw().flash.nvm_bank, c.nvmBank);
        EXPECT_EQ(Hw().flash.orom_bank, c.oromBank);
        EXPECT_EQ(Hw().flash.netlist_bank, c.netlistBank);
        EXPECT_FALSE(NvmResourceHeld());
    }
}

TEST_F(NvmTest, InitFailures)
{
    struct Case {
        const char* name;
        std::function<void(NvmImageOptions&)> image;
        // Runs after Rebuild and directly before InitNvm, so the fault meets the commands of
        // qel_init_nvm and not those of the bring-up.
        std::function<void()> arrange;
        int result;
    };
    // The first four cases end init with an error. In the last two the option-ROM or netlist
    // version cannot be read, and init still returns 0. The offset 0x20000 puts the version record
    // outside the option ROM, which is 0x10000 bytes long.
    const Case cases[] = {
        {"blank flash", [](NvmImageOptions& o) { o.blank = true; }, [] {}, QEL_ERR_NVM_BLANK_MODE},
        {"control word not valid", [](NvmImageOptions& o) { o.controlValidBits = 2; }, [] {}, QEL_ERR_CFG},
        {"flash search fails",
         [](NvmImageOptions&) {},
         [this] { Faults().FailNth(device::faults::FirmwareOpcode(QEL_AQC_NVM_READ), 1, FaultAction::WithStatus(5)); },
         QEL_ERR_AQ_ERROR},
        {"NVM resource refused",
         [](NvmImageOptions&) {},
         [this] { Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_REQ_RES), 1, FaultAction::WithStatus(5)); },
         QEL_ERR_AQ_ERROR},
        {"option ROM without a version record is only traced",
         [](NvmImageOptions& o) { o.civdOffset = 0x20000; }, [] {}, 0},
        {"netlist of another id is only traced", [](NvmImageOptions& o) { o.netlistId = 0x011C; }, [] {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NvmImageOptions o;
        c.image(o);
        Rebuild(o);
        c.arrange();
        EXPECT_EQ(InitNvm(), c.result);
        EXPECT_FALSE(NvmResourceHeld());
        // Removes a fault that did not fire, which could otherwise hit the next case's bring-up.
        Faults().ClearAll();
    }
    // Blank mode: nothing is read and the resource is neither asked for nor
    // released from then on.
    NvmImageOptions blank;
    blank.blank = true;
    Rebuild(blank);
    // Forgets the commands of the bring-up, so the loop below looks at those sent by the two NVM
    // calls that follow.
    Fw().ClearLog();
    EXPECT_EQ(InitNvm(), QEL_ERR_NVM_BLANK_MODE);
    EXPECT_EQ(Hw().flash.blank_nvm_mode, 1);
    std::uint16_t word = 0;
    EXPECT_EQ(Run([&] { return qel_read_sr_word(&Hw(), QEL_SR_CTRL_WORD, &word); }), 0);
    for (const auto& r : Fw().Log()) {
        EXPECT_NE(r.opcode, QEL_AQC_REQ_RES);
        EXPECT_NE(r.opcode, QEL_AQC_RELEASE_RES);
    }
}

TEST_F(NvmTest, ShadowRamWords)
{
    struct Case {
        std::uint8_t code;
        std::uint16_t words;
    };
    // The word count is 512 << code. Code 6 gives 32768; code 7 would give 65536, which does not
    // fit in 16 bits and leaves 0.
    for (const Case& c : {Case{0, 512}, Case{6, 32768}, Case{7, 0}}) {
        SCOPED_TRACE(int(c.code));
        NvmImageOptions o;
        o.srSizeCode = c.code;
        Rebuild(o);
        // The result is not checked here because it differs between cases: with code 7 init fails,
        // as asserted after the loop.
        Run([&] { return qel_init_nvm(&Hw()); });
        EXPECT_EQ(Hw().flash.sr_words, c.words);
        std::uint16_t word = 0;
        // The last word is read; the one after it is refused without a command.
        if (c.words != 0) {
            // The guard above matters for code 7: with 0 words, the index words - 1 would wrap to
            // 65535.
            Nvm().Image().SetShadowWord(std::uint16_t(c.words - 1), 0xBEEF);
            EXPECT_EQ(Run([&] { return qel_read_sr_word(&Hw(), std::uint16_t(c.words - 1), &word); }), 0);
            EXPECT_EQ(word, 0xBEEF);
        }
        Nvm().ClearReads();
        EXPECT_EQ(Run([&] { return qel_read_sr_word(&Hw(), c.words, &word); }), QEL_ERR_PARAM);
        EXPECT_TRUE(Reads().empty());
        EXPECT_FALSE(NvmResourceHeld());
    }
    // Without the resource the firmware refuses the read.
    ASSERT_EQ(InitNvm(), QEL_ERR_PARAM);  // code 7: nothing in the shadow RAM can be read
    // The loop left a device with size code 7, so a default one is needed before any word can be
    // read.
    Build();
    BringUp();
    ASSERT_EQ(InitNvm(), 0);
    std::uint16_t word = 0;
    // The _aq variant sends the command without taking the resource, and the firmware turns it
    // down. qel_read_sr_word on the next line takes and releases it around the same read.
    EXPECT_EQ(Run([&] { return qel_read_sr_word_aq(&Hw(), QEL_SR_ETRACK_LO, &word); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Run([&] { return qel_read_sr_word(&Hw(), QEL_SR_ETRACK_LO, &word); }), 0);
    // The low half of the etrack 0x8000ABCD.
    EXPECT_EQ(word, 0xABCD);
    // The resource is held for 180000 ms; a holder past its time reads nothing.
    ASSERT_EQ(Run([&] { return qel_acquire_nvm(&Hw(), QEL_RES_READ); }), 0);
    // 179 s lies just inside the 180 s hold time; the 2 s added below bring it to 181 s, just
    // outside.
    sim.RunFor(179 * sim::kNsPerSec);
    EXPECT_EQ(Run([&] { return qel_read_sr_word_aq(&Hw(), QEL_SR_ETRACK_LO, &word); }), 0);
    sim.RunFor(2 * sim::kNsPerSec);
    EXPECT_EQ(Run([&] { return qel_read_sr_word_aq(&Hw(), QEL_SR_ETRACK_LO, &word); }), QEL_ERR_AQ_ERROR);
    // The status left in the admin queue shows that the firmware refused the read, and not a check
    // in the driver.
    EXPECT_EQ(Hw().adminq.sq_last_status, 1u);
    (void)Run([&] { return qel_release_res(&Hw(), QEL_RES_NVM); });
}

TEST_F(NvmTest, ReadArgumentsAndAnswers)
{
    ASSERT_EQ(InitNvm(), 0);
    std::uint8_t bytes[16] = {};
    Nvm().ClearReads();
    // A read of the NVM module placed at `ptr` for the call.
    auto readNvmModuleAt = [&](std::uint32_t ptr, std::uint32_t offset, std::uint32_t length) {
        // Module pointers are state shared by all the cases, so the original is saved and put
        // back. Bank 1 is active here, so selector 0 reads at `ptr` itself with no module size
        // added.
        const qel_flash_module keep = Hw().flash.nvm_module;
        Hw().flash.nvm_module.ptr = ptr;
        const int r = qel_read_flash_module(&Hw(), 0, QEL_NVM_MODULE_NVM, offset, bytes, length);
        Hw().flash.nvm_module = keep;
        return r;
    };
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
    };
    // Each call must be turned down before a command is sent. The read from 0xFFF000 + 4094 =
    // 0xFFFFFE with length 4 starts inside 16 MB and ends at 0x1000002. In the wrapping case
    // 0xFFF000 + 0xFFFFF000 cut to 32 bits is 0xFFE000, which would pass a plain range check.
    // 0x7FFF is the largest pointer in 4 KB units, about 128 MB.
    const Case cases[] = {
        {"offset 16 MB", [&] { return qel_aq_read_nvm(&Hw(), 0, 0x1000000, 2, bytes, true, false, NULL); },
         QEL_ERR_PARAM},
        {"module other than the banked ones",
         [&] { return qel_read_flash_module(&Hw(), 0, 0x48, 0, bytes, 2); }, QEL_ERR_PARAM},
        {"bank selector 2", [&] { return qel_read_flash_module(&Hw(), 2, QEL_NVM_MODULE_NVM, 0, bytes, 2); },
         QEL_ERR_PARAM},
        {"active bank unknown",
         [&] {
             // Bank 0 means that the bank was never determined, the state the struct has after
             // being cleared. It goes back to 1 for the cases that follow.
             Hw().flash.orom_bank = 0;
             const int r = qel_read_flash_module(&Hw(), 0, QEL_NVM_MODULE_OROM, 0, bytes, 2);
             Hw().flash.orom_bank = 1;
             return r;
         },
         QEL_ERR_PARAM},
        {"module start 0",
         [&] {
             const qel_flash_module keep = Hw().flash.netlist_module;
             Hw().flash.netlist_module.ptr = 0;
             const int r = qel_read_flash_module(&Hw(), 0, QEL_NVM_MODULE_NETLIST, 0, bytes, 2);
             Hw().flash.netlist_module = keep;
             return r;
         },
         QEL_ERR_PARAM},
        {"module read starting inside 16 MB and ending past it",
         [&] { return readNvmModuleAt(0x1000000 - 4096, 4094, 4); }, QEL_ERR_PARAM},
        {"module offset that wraps past 4 GB", [&] { return readNvmModuleAt(0x1000000 - 4096, 0xFFFFF000u, 2); },
         QEL_ERR_PARAM},
        {"module beyond 16 MB", [&] { return readNvmModuleAt(0x7FFF * 4096u, 0, 2); }, QEL_ERR_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.call), c.result);
        EXPECT_TRUE(Reads().empty());
    }

    // An answer shorter than the read is not taken as the read.
    struct Short {
        const char* name;
        std::uint16_t missing;  // bytes the answer lacks
        int result;
    } shortAnswers[] = {
        {"half the bytes", 8, QEL_ERR_AQ_ERROR},
        {"one byte short", 1, QEL_ERR_AQ_ERROR},
        {"every byte", 0, 0},
    };
    for (const Short& c : shortAnswers) {
        SCOPED_TRACE(c.name);
        // Replaces the firmware's read handler: the command succeeds, but its answer claims fewer
        // bytes than were asked for, 15 of 16 in the "one byte short" case. Success alone must not
        // be enough for the driver; it has to compare the returned length too.
        Fw().SetHandler(device::fw::QueueKind::Admin, QEL_AQC_NVM_READ,
                        [&c](device::fw::Firmware&, device::fw::Command& cmd) {
                            for (std::uint8_t& b : cmd.buffer) b = 0x5A;
                            cmd.dataLength = std::uint16_t(cmd.desc.Param16(6) - c.missing);
                        });
        std::memset(bytes, 0, sizeof bytes);
        std::uint16_t word = 0xEEEE;
        EXPECT_EQ(Run([&] { return qel_read_flash_module(&Hw(), 0, QEL_NVM_MODULE_NVM, 0, bytes, 16); }), c.result);
        EXPECT_EQ(Run([&] { return qel_read_sr_word(&Hw(), 0x18, &word); }), c.result);
        // Both bytes of a complete answer are 0x5A. After an error the caller's word must keep its
        // starting value.
        EXPECT_EQ(word, c.result == 0 ? 0x5A5A : 0xEEEE) << "a short word is not taken";
        EXPECT_FALSE(NvmResourceHeld());
    }
}

TEST_F(NvmTest, OptionRomVersionRecord)
{
    // The record is looked for in steps of 512 bytes. In an option ROM of 0x10000 bytes the last
    // place is 0xFE00, and 0x10000 is already outside. A record with a bad checksum is treated
    // like a missing one.
    const ImageCase cases[] = {
        {"at offset 0", [](NvmImageOptions& o) { o.civdOffset = 0; }, 0},
        {"in the last 512 bytes", [](NvmImageOptions& o) { o.civdOffset = 0x10000 - 512; }, 0},
        {"missing", [](NvmImageOptions& o) { o.civdOffset = 0x10000; }, QEL_ERR_NVM},
        {"bad checksum", [](NvmImageOptions& o) { o.civdBadChecksum = true; }, QEL_ERR_NVM},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        RebuildWith(c.edit);
        qel_orom_civd_info civd{};
        EXPECT_EQ(Run([&] { return qel_find_orom_civd(&Hw(), 0, &civd); }), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::memcmp(civd.signature, "$CIV", 4), 0);
            // Major in the top byte, build in the middle 16 bits, patch in the low byte: 1.3096.2
            // is 0x010C1802.
            EXPECT_EQ(civd.combo_ver, (1u << 24) | (3096u << 8) | 2u);
            EXPECT_EQ(civd.combo_name_len, 16);
            EXPECT_EQ(civd.combo_name[0], 'K');
        }
    }
    // An option ROM smaller than one step has no record, even one that holds
    // the record's 74 bytes; one smaller than the NVM header has no security
    // revision.
    RebuildWith([](NvmImageOptions& o) { o.civdOffset = 0; });
    struct Small {
        std::uint32_t size;
        int result;
    } small[] = {{74, QEL_ERR_NVM}, {256, QEL_ERR_NVM}, {511, QEL_ERR_NVM}, {512, 0}};
    for (const Small& c : small) {
        SCOPED_TRACE(testing::Message() << "option ROM of " << c.size << " bytes");
        // Changes the size in the driver's state alone. The image still has a good record at
        // offset 0, so the size by itself decides the result.
        Hw().flash.orom_module.size = c.size;
        Nvm().ClearReads();
        qel_orom_civd_info civd{};
        EXPECT_EQ(Run([&] { return qel_find_orom_civd(&Hw(), 0, &civd); }), c.result);
        EXPECT_EQ(Reads().empty(), c.result != 0) << "nothing is read of an option ROM too small";
    }
    // 0x40 * 2 + 8 = 136 words, or 272 bytes; taking off 2 leaves 270 bytes, one word too few.
    Hw().flash.orom_module.size = 2 * (0x40 * 2 + 8) - 2;
    std::uint32_t srev = 0;
    EXPECT_EQ(Run([&] { return qel_read_orom_security_rev(&Hw(), 0, &srev); }), QEL_ERR_CFG);
    // Back to the size init found, with which the same call succeeds.
    Hw().flash.orom_module.size = 0x10000;
    EXPECT_EQ(Run([&] { return qel_read_orom_security_rev(&Hw(), 0, &srev); }), 0);
    EXPECT_EQ(srev, 2u);
    EXPECT_FALSE(NvmResourceHeld());
}

TEST_F(NvmTest, NetlistIdBlock)
{
    // 0xFC05 has the six bits above the 10-bit count set, so it has to be taken as 5 nodes.
    // Lengths 47 and 48 sit on either side of the smallest block accepted.
    const ImageCase cases[] = {
        {"12 nodes", [](NvmImageOptions&) {}, 0},
        {"no nodes", [](NvmImageOptions& o) { o.netlistNodes = 0; }, 0},
        {"node count in 10 bits", [](NvmImageOptions& o) { o.netlistNodes = 0xFC05; }, 0},
        {"another module id", [](NvmImageOptions& o) { o.netlistId = 0x0001; }, QEL_ERR_NVM},
        {"length 47", [](NvmImageOptions& o) { o.netlistLength = 47; }, QEL_ERR_NVM},
        {"length 48", [](NvmImageOptions& o) { o.netlistLength = 48; }, 0},
    };
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        RebuildWith(c.edit);
        qel_netlist_info info{};
        EXPECT_EQ(Run([&] { return qel_read_netlist_info(&Hw(), 0, &info); }), c.result);
        // `info` starts zeroed, so the zeros expected on failure mean that no field is filled in
        // from a block that was rejected.
        EXPECT_EQ(info.major, c.result == 0 ? 2u : 0u);
        EXPECT_EQ(info.hash, c.result == 0 ? 0x5EED1234u : 0u);
        EXPECT_EQ(info.cust_ver, c.result == 0 ? 7 : 0);
    }
    // The last case left a readable netlist, so the failed allocation is the one reason for the
    // error. The resource check after it covers this early exit as well.
    machine.State<sim::FaultPlan>().FailNth(kPoolSite, 1);
    qel_netlist_info info{};
    EXPECT_EQ(Run([&] { return qel_read_netlist_info(&Hw(), 0, &info); }), QEL_ERR_NO_MEMORY);
    EXPECT_FALSE(NvmResourceHeld());
}

TEST_F(NvmTest, PfaTlvsAndThePbaText)
{
    ASSERT_EQ(InitNvm(), 0);
    std::uint8_t text[16];
    // The fill leaves no zero byte in the buffer, so the string comparison holds only if the call
    // writes the terminator.
    std::memset(text, 0xEE, sizeof(text));
    // The text has 10 characters and needs 11 bytes with its terminator; a buffer of 10 is
    // refused, not filled with a cut-off text.
    EXPECT_EQ(Run([&] { return qel_read_pba_string(&Hw(), text, 11); }), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(text), "K91234-010");
    EXPECT_EQ(Run([&] { return qel_read_pba_string(&Hw(), text, 10); }), QEL_ERR_PARAM);
    EXPECT_EQ(Run([&] { return qel_read_pba_string(&Hw(), NULL, 11); }), QEL_ERR_PARAM);

    struct Case {
        const char* name;
        std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> tlvs;
        std::string pba;
        std::uint16_t type;
        int result;
        std::uint16_t offset;
        std::uint16_t length;
    };
    // Word 0x100 holds the length of the area, and the first TLV follows with its type at 0x101,
    // length at 0x102 and value from 0x103. The PBA value is 6 words: its block size and 5 words
    // of text. The next TLV thus starts at 0x101 + 2 + 6 = 0x109. The offset returned is that of
    // the type word, and both outputs stay 0 on failure.
    const Case cases[] = {
        {"the first TLV", {}, "K91234-010", 0x16, 0, 0x101, 6},
        {"after the PBA", {{0x134, {1, 2, 3}}}, "K91234-010", 0x134, 0, 0x109, 3},
        {"not there", {{0x134, {1, 2, 3}}}, "K91234-010", 0x135, QEL_ERR_DOES_NOT_EXIST, 0, 0},
        {"empty", {{0x134, {}}}, "K91234-010", 0x134, QEL_ERR_BAD_SIZE, 0, 0},
        {"no PFA TLVs at all", {}, "", 0x16, QEL_ERR_DOES_NOT_EXIST, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NvmImageOptions o;
        o.pfaTlvs = c.tlvs;
        o.pba = c.pba;
        Rebuild(o);
        ASSERT_EQ(InitNvm(), 0);
        std::uint16_t offset = 0, length = 0;
        EXPECT_EQ(Run([&] { return qel_find_pfa_tlv(&Hw(), &offset, &length, c.type); }), c.result);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(length, c.length);
        EXPECT_FALSE(NvmResourceHeld());
    }
    // A PBA block larger than its TLV, and a block size of 0.
    for (std::uint16_t blockSize : {std::uint16_t(7), std::uint16_t(0)}) {
        SCOPED_TRACE(blockSize);
        // First word of the PBA value, the block size: 7 is one more than the 6 words of the TLV.
        Nvm().Image().SetShadowWord(0x103, blockSize);
        // The last case above built an image with no TLVs, so the type, the length and the length
        // of the area are written by hand. The walk then finds the PBA, and the error can come
        // from the block size.
        Nvm().Image().SetShadowWord(0x101, 0x16);
        Nvm().Image().SetShadowWord(0x102, 6);
        Nvm().Image().SetShadowWord(0x100, 20);
        EXPECT_EQ(Run([&] { return qel_read_pba_string(&Hw(), text, sizeof(text)); }), QEL_ERR_BAD_SIZE);
    }
    // A TLV walk that would run past the shadow RAM ends there.
    Nvm().Image().SetShadowWord(0x100, 0xFFFF);
    Nvm().Image().SetShadowWord(0x101, 0x0001);
    // The next TLV would start at 0x101 + 2 + 0xFFF0 = 0x100F3, far beyond the 32768 words. Cut to
    // 16 bits that is 0x00F3, in front of the area, so a walk that let it wrap would go on through
    // unrelated words.
    Nvm().Image().SetShadowWord(0x102, 0xFFF0);
    std::uint16_t offset = 0, length = 0;
    EXPECT_EQ(Run([&] { return qel_find_pfa_tlv(&Hw(), &offset, &length, 0x16); }), QEL_ERR_DOES_NOT_EXIST);
}

}  // namespace
}  // namespace hwtest
