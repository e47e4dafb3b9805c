// The adapter reports the etrack id it voted for in the event log.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_nvm.h"
#include "Products/ProductGeneralQel.h"
#include "device/Device.h"
#include "device/firmware/Firmware.h"
#include "sim/Memory.h"
#include "sim/Sinks.h"
#include "tests/unit/Framework/AdapterTestSupport.h"

namespace {

// One test on a real adapter whose hardware layer is pointed by hand at a simulated device with
// firmware, so the logged id comes from the NVM read and not from a preset field.
class EtrackReportTest : public AdapterTest {};

TEST_F(EtrackReportTest, TheChosenIdIsLoggedInHex)
{
    AdapterContextQel* adapter = Create(AddPort());
    ASSERT_NE(adapter, nullptr);
    device::DeviceOptions options;
    options.maxVfs = 0;
    auto dev = std::make_unique<device::Device>(machine, options);
    device::fw::Firmware::Attach(*dev);
    device::PciFunction& fn = dev->Function(0);
    void* va = machine.State<sim::MmioMap>().MapIoSpace(fn.BarAddress(0), fn.BarSize(0));
    ASSERT_NE(va, nullptr);
    qel_hw& hw = adapter->m_hw;
    hw.reg_base = static_cast<volatile std::uint8_t*>(va);
    hw.vendor_id = fn.ReadConfig16(0x00);
    hw.device_id = fn.ReadConfig16(0x02);
    // The three control queues need their entry counts and buffer sizes before
    // qel_ctrlq_create_all sets them up.
    for (qel_ctrlq_info* cq : {&hw.adminq, &hw.mailboxq, &hw.sbq}) {
        cq->sq_entries = cq->rq_entries = 32;
        cq->sq_buf_size = cq->rq_buf_size = 4096;
    }
    // Counted before the run, so that the check for logged + 1 proves exactly one new entry.
    const std::size_t logged = machine.State<sim::Sinks>().EventLog().size();
    int ret = -999;
    // Each step runs only if the one before returned 0, but the queues are destroyed either way. A
    // ret still at -999 means the body did not run.
    OnThread([&] {
        (void)qel_set_mac_type(&hw);
        ret = qel_ctrlq_create_all(&hw);
        if (ret == 0) ret = qel_init_nvm(&hw);
        if (ret == 0) adapter->ProductGeneral->ReportEtrackId();
        qel_ctrlq_destroy_all(&hw);
    });
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(adapter->ProductGeneral->EtrackId(), 0x8000ABCDu);
    const auto& log = machine.State<sim::Sinks>().EventLog();
    ASSERT_EQ(log.size(), logged + 1);
    const std::vector<std::uint8_t>& packet = log.back().packet;
    ULONG id = 0;
    std::memcpy(&id, packet.data() + FIELD_OFFSET(IO_ERROR_LOG_PACKET, ErrorCode), sizeof id);
    EXPECT_EQ(id, 0x60040040u);
    // The text is UTF-16, so 8 characters become 16 bytes, searched for at any position in the
    // packet.
    const std::u16string text = u"8000ABCD";
    const std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    EXPECT_NE(std::string(packet.begin(), packet.end()).find(bytes), std::string::npos);

    // Clear the pointer before the unmap, so that Release does not find an address that is no
    // longer mapped.
    hw.reg_base = nullptr;
    machine.State<sim::MmioMap>().UnmapIoSpace(va, fn.BarSize(0));
    Release(adapter);
}

}  // namespace
