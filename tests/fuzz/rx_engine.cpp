// Fuzz target: frames from the network into the model's receive engine. One
// simulated controller is built per process with a receive queue of 64
// descriptors of 1024-byte buffers (maximum frame 5120) in mapped memory,
// enabled with its context. Every input is one frame, copied into an
// allocation of exactly its length, handed to the queue with the tag
// handling the first byte chooses; before it the driver's part is played
// again: every descriptor posted, the tail one behind the head. The engine
// must write the frame (never touch memory outside the ring and buffers, the
// DMA map reports that), over exactly the descriptors its bytes need, with
// lengths that add up to the bytes written, end of packet on the last, done
// on all, a packet type of its own rows, and the receive error exactly for
// a frame above the maximum.
//
// Input: [tag handling % 3: strip and report, strip silently, keep] [frame bytes...]
#include "FirmwareFuzzWorld.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/lan/ReceiveEngine.h"
#include "device/registers/QueueContextRegisters.h"
#include "device/registers/RxQueueRegisters.h"

namespace {

using device::lan::RxOutcome;
using device::lan::RxTagHandling;
using device::lan::RxWriteBack;
namespace rxwb = device::lan::rxwb;

#define CHECK(cond) FUZZ_CHECK("rx_engine", cond, #cond)

constexpr std::uint32_t kQueue = 9;
constexpr std::uint32_t kLength = 64;
constexpr std::uint32_t kBuffer = 1024;

fuzzsupport::FirmwareWorld* g = nullptr;
std::uint8_t* g_ring = nullptr;
std::uint8_t* g_buffers = nullptr;
std::uint64_t g_ringPa = 0;
std::uint64_t g_buffersPa = 0;

std::uint8_t* Mapped(std::size_t size, std::uint64_t& pa)
{
    auto* va = static_cast<std::uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096));
    std::memset(va, 0, size);
    pa = g->machine.State<sim::DmaMap>().Map(va, size, "rx_engine");
    return va;
}

void Program()
{
    g_ring = Mapped(32 * kLength, g_ringPa);
    g_buffers = Mapped(std::size_t(kBuffer) * kLength, g_buffersPa);
    device::registers::RxQueueContext c;
    c.base = g_ringPa >> 7;
    c.length = kLength;
    c.dataBuffer = kBuffer >> 7;
    c.descSize = 1;
    c.maxFrame = 5 * kBuffer;
    const auto words = device::registers::EncodeRxQueueContext(c);
    auto& file = g->Fn().Registers();
    for (std::uint32_t i = 0; i < 8; ++i) file.Poke(device::registers::qctx::RxWord(i, kQueue), words[i]);
    file.Poke(device::registers::rxq::kProfile + 4 * kQueue, 0x302);
    // Enabled as the hardware reports it once the enable completed.
    file.Poke(device::registers::rxq::kControl + 4 * kQueue,
              device::registers::rxq::kEnableRequest | device::registers::rxq::kEnabled);
    CHECK(g->dev->RxEngine(0).Ready(kQueue));
}

void PostAll()
{
    for (std::uint32_t i = 0; i < kLength; ++i) {
        std::uint8_t* d = g_ring + 32 * i;
        std::memset(d, 0, 32);
        const std::uint64_t pa = g_buffersPa + std::uint64_t(kBuffer) * i;
        std::memcpy(d, &pa, 8);
    }
    const std::uint32_t head = g->dev->RxEngine(0).Head(kQueue);
    g->Fn().Registers().Poke(device::registers::rxq::kTail + 4 * kQueue, (head + kLength - 1) % kLength);
}

bool KnownType(std::uint16_t t)
{
    switch (t) {
    case rxwb::kPtypeUnknown:
    case rxwb::kPtypeL2:
    case rxwb::kPtypeIpv4:
    case rxwb::kPtypeIpv4Udp:
    case rxwb::kPtypeIpv4Tcp:
    case rxwb::kPtypeIpv4Icmp:
    case rxwb::kPtypeIpv6:
    case rxwb::kPtypeIpv6Udp:
    case rxwb::kPtypeIpv6Tcp:
    case rxwb::kPtypeIpv6Icmp: return true;
    default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g = fuzzsupport::NewWorld<fuzzsupport::FirmwareWorld>(argc, argv, "rx_engine");
    Program();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const auto tags = static_cast<RxTagHandling>((data[0] % 3) == 0 ? 0 : (data[0] % 3) == 1 ? 2 : 3);
    const std::size_t length = size - 1;
    std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(frame.get(), data + 1, length);
    PostAll();
    device::lan::ReceiveEngine& engine = g->dev->RxEngine(0);
    const std::uint32_t head = engine.Head(kQueue);
    const std::uint64_t faults = g->machine.Verify().Violations().size();
    const RxOutcome outcome = engine.Receive(kQueue, length == 0 ? nullptr : frame.get(), length, tags);
    CHECK(g->machine.Verify().Violations().size() == faults);
    if (length < 14) {
        CHECK(outcome == RxOutcome::NotReady);
        return 0;
    }
    CHECK(outcome == RxOutcome::Written);
    const bool oversize = length > 5 * kBuffer;
    const bool tagged = length >= 18 && frame[12] == 0x81 && frame[13] == 0x00;
    const std::size_t bytes =
        oversize ? kBuffer : length - (tagged && tags != RxTagHandling::Keep ? 4 : 0);
    const std::uint32_t used = (engine.Head(kQueue) + kLength - head) % kLength;
    CHECK(used == (bytes + kBuffer - 1) / kBuffer);
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < used; ++i) {
        const RxWriteBack wb = RxWriteBack::Decode(g_ring + 32 * ((head + i) % kLength));
        total += wb.packetLength;
        CHECK(wb.packetLength <= kBuffer);
        CHECK((wb.status & rxwb::kDone) != 0);
        CHECK(((wb.status & rxwb::kEndOfPacket) != 0) == (i + 1 == used));
        CHECK(((wb.status & rxwb::kReceiveError) != 0) == oversize);
        CHECK(KnownType(wb.packetType));
        CHECK(wb.headerWord == 0);
    }
    CHECK(total == bytes);
    return 0;
}
