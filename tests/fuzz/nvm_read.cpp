// Fuzz target: the NVM as the firmware hands it out through its read command
// (0x0701): the shadow RAM, the flash and the port module are the fuzzed
// bytes, and each read's answer may be refused, short or "beyond flash" as
// the input says. One simulated controller with its firmware (and its NVM
// resource) is built per process, its control queues once; every input runs
// the NVM bring-up, the PBA text into a buffer of exactly the size the input
// gives, a PFA lookup and the per-port fields, on a thread of the simulation
// with a bound of virtual time. Every loop over NVM data must end, no read
// may write past its buffer (the address sanitizer watches), the results
// must be codes of the layer, the NVM resource must be released, the flash
// size and module pointers must stay within 16 MB, and nothing may leak.
//
// Input: [answer control, 16 bytes] [PBA buffer size] [TLV type lo] [TLV
//        type hi] [NVM bytes...]
//   control byte k (of the k-th read, cycling) bits 0-1: 0 or 1 answer, 2
//     refuse (5), 3 short answer (half the bytes); bit 7 set on a flash read
//     below the data's end answers "beyond flash" all the same.
//   The NVM bytes serve as the shadow RAM and the flash, both starting at
//   offset 0; reads past them answer "beyond flash".
#include "FirmwareFuzzWorld.h"
#include "FuzzReturnCodes.h"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "HardwareLayer/qel_caps.h"
#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_nvm.h"

namespace {

using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;

constexpr std::uint32_t kPolls = 50;
constexpr sim::VTime kBound = 600 * sim::kNsPerSec;

#define CHECK(cond) FUZZ_CHECK("nvm_read", cond, #cond)

fuzzsupport::FirmwareWorld* g = nullptr;

struct Input {
    std::uint8_t control[16] = {};
    const std::uint8_t* nvm = nullptr;
    std::size_t nvmSize = 0;
    std::size_t reads = 0;
} g_in;

void Answer(Command& c)
{
    const std::uint32_t offset = std::uint32_t(c.desc.Param16(0)) | (std::uint32_t(c.desc.params[2]) << 16);
    const std::uint16_t length = c.desc.Param16(6);
    const bool flash = (c.desc.params[3] & 0x80) != 0;
    const std::uint8_t control = g_in.control[g_in.reads++ % sizeof(g_in.control)];
    c.dataLength = 0;
    if (length > c.buffer.size()) {
        c.returnValue = 14;
        return;
    }
    if ((control & 3u) == 2u) {
        c.returnValue = 5;
        return;
    }
    if (std::uint64_t(offset) + length > g_in.nvmSize || (flash && (control & 0x80u) != 0)) {
        c.returnValue = 14;
        return;
    }
    if (length != 0) {
        std::memcpy(c.buffer.data(), g_in.nvm + offset, length);
    }
    c.dataLength = (control & 3u) == 3u ? std::uint16_t(length / 2) : length;
}

// The codes its functions return besides the admin queue's own.
constexpr int kOwnCodes[] = {QEL_ERR_PARAM, QEL_ERR_MISSING, QEL_ERR_BAD_SIZE, QEL_ERR_NO_MEMORY, QEL_ERR_CFG,
                              QEL_ERR_OUT_OF_RANGE, QEL_ERR_DOES_NOT_EXIST, QEL_ERR_IN_USE, QEL_ERR_NVM,
                              QEL_ERR_NVM_BLANK_MODE};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::NewWorld<fuzzsupport::FirmwareWorld>(argc, argv, "nvm_read");
    // Firmware time is no part of what is fuzzed: answer at once.
    g->fw->Options().commandLatency = sim::kNsPerUs;
    CHECK(g->StartControlQueues(4, 4096, kPolls) == QEL_SUCCESS);
    g->fw->SetHandler(QueueKind::Admin, QEL_AQC_NVM_READ, [](Firmware&, Command& c) { Answer(c); });
    g->MarkLive();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzzsupport::SplitInput<16 + 3> input(data, size);
    const std::uint8_t* header = input.header;
    g_in = Input{};
    std::memcpy(g_in.control, header, 16);
    g_in.nvm = input.rest;
    g_in.nvmSize = input.restSize;
    const std::size_t pbaSize = header[16];
    const std::uint16_t tlvType = std::uint16_t(header[17] | (header[18] << 8));
    qel_hw& hw = g->hw;
    hw.flash = {};
    hw.pf_id = 0;

    int init = -999, pba = -999, tlv = -999, mod = -999, rec = -999;
    std::vector<std::uint8_t> text(pbaSize);
    text.shrink_to_fit();
    std::uint16_t tlvOffset = 0, tlvLength = 0;
    std::uint8_t nibbleA = 0, nibbleB = 0;
    g->Run(
        [&] {
            init = qel_init_nvm(&hw);
            pba = qel_read_pba_string(&hw, text.empty() ? nullptr : text.data(), std::uint32_t(text.size()));
            tlv = qel_find_pfa_tlv(&hw, &tlvOffset, &tlvLength, tlvType);
            mod = qel_read_port_nvm_nibble(&hw, &nibbleA);
            rec = qel_read_port_sr_nibble(&hw, &nibbleB);
        },
        kBound);
    for (const int code : {init, pba, tlv, mod, rec}) {
        CHECK(fuzzsupport::KnownCode(code, kOwnCodes));
    }
    CHECK(init != QEL_ERR_NVM_BLANK_MODE);  // the flash register says programmed
    CHECK(hw.flash.flash_size <= QEL_NVM_MAX_OFFSET);
    if (init == QEL_SUCCESS) {
        CHECK(hw.flash.nvm_bank == 1 || hw.flash.nvm_bank == 2);
        CHECK(hw.flash.nvm_module.ptr <= 0x7FFFu * 4096u && hw.flash.nvm_module.size <= 0xFFFFu * 4096u);
    }
    if (pba == QEL_SUCCESS) {
        CHECK(!text.empty() && std::find(text.begin(), text.end(), 0) != text.end());
    }
    if (tlv == QEL_SUCCESS) {
        CHECK(tlvLength != 0);
    }
    CHECK(nibbleA <= 0xF && nibbleB <= 0xF);
    CHECK(g->fw->Shared().resources.count(QEL_RES_NVM) == 0);
    CHECK(!g->Leaked());
    return 0;
}
