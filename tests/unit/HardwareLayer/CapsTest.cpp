// Device and function capabilities: the two lists as the firmware answers
// them from the device profile, what each element limits, the count bound
// of an answer, and the failures of the list command.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HardwareLayer/qel_caps.h"
#include "HardwareLayer/qel_nvm.h"
#include "HwFixture.h"
#include "device/firmware/CapabilityCommands.h"

namespace hwtest {
namespace {

using device::fw::CapabilityElement;
using device::fw::Command;
using device::fw::Firmware;
using device::fw::QueueKind;

class CapsTest : public HwFixture {
protected:
    // Runs the whole read, device list first and function list second, for the function at index
    // i.
    int GetCaps(std::size_t i = 0)
    {
        return Run([&] { return qel_get_caps(&Hw(i)); });
    }
    // The firmware answers a list with these elements and this count.
    void Answer(std::uint16_t opcode, std::vector<CapabilityElement> elements, std::uint32_t count)
    {
        // The handler runs after Answer has returned, so it captures the elements and the count by
        // value.
        Fw().SetHandler(QueueKind::Admin, opcode, [=](Firmware&, Command& c) {
            const std::vector<std::uint8_t> bytes = device::fw::EncodeCapabilities(elements);
            // Copies no more than the command's buffer takes; dataLength then reports the bytes
            // really delivered.
            const std::size_t n = std::min(bytes.size(), c.buffer.size());
            std::copy(bytes.begin(), bytes.begin() + n, c.buffer.begin());
            c.dataLength = static_cast<std::uint16_t>(n);
            // The count is set apart from the data, so a test can make the firmware claim more or
            // fewer elements than it sent.
            c.desc.SetParam32(4, count);
        });
    }
    // Counts over the whole log, so a test that wants the commands of one call must clear the log
    // just before it.
    std::size_t Sent(std::uint16_t opcode)
    {
        std::size_t n = 0;
        for (const auto& r : Fw().Log()) {
            n += r.opcode == opcode ? 1 : 0;
        }
        return n;
    }
};

TEST_F(CapsTest, DefaultProfileIsAFourPort100GDevice)
{
    Build(2);
    // Function 1 is used because its first VF, queue and vector are not zero, which function 0
    // could not tell from a field never filled.
    BringUp(1);
    ASSERT_EQ(GetCaps(1), 0);
    const qel_hw& hw = Hw(1);
    EXPECT_EQ(hw.dev_caps.common_cap.valid_functions, 0x0Fu);
    EXPECT_EQ(hw.dev_caps.num_functions, 4u);
    EXPECT_EQ(hw.dev_caps.num_vfs, 256u);
    EXPECT_EQ(hw.dev_caps.num_vsi, 768u);
    EXPECT_EQ(hw.dev_caps.common_cap.num_rxq, 1024u);
    EXPECT_EQ(hw.dev_caps.ptp.ena, 1);
    EXPECT_EQ(hw.dev_caps.ptp.tmr0_owned, 1);
    EXPECT_EQ(hw.dev_caps.ptp.tmr0_owner, 0);

    const qel_hw_func_caps& f = hw.func_caps;
    EXPECT_EQ(f.common_cap.valid_functions, 0x0Fu);
    EXPECT_TRUE(f.common_cap.sriov);
    // The 256 VFs of the device are split evenly over four functions, 64 each.
    EXPECT_EQ(f.num_vfs, 64u);
    EXPECT_EQ(f.vf_base_id, 64u);   // function 1's first VF, device-wide
    EXPECT_EQ(f.guaranteed_vsi, 192u);  // 768 over four functions
    EXPECT_TRUE(f.common_cap.dcb);
    EXPECT_EQ(f.common_cap.max_tc, 8u);
    EXPECT_EQ(f.common_cap.enabled_tc_map, 0x01);
    // 1024 device queues over four functions give 256 each, so function 1 starts at queue 256.
    EXPECT_EQ(f.common_cap.num_rxq, 256u);
    EXPECT_EQ(f.common_cap.rxq_first, 256u);
    EXPECT_EQ(f.common_cap.num_txq, 256u);
    EXPECT_EQ(f.common_cap.txq_first, 256u);
    EXPECT_EQ(f.common_cap.num_msix, 1024u);
    EXPECT_EQ(f.common_cap.msix_first, 1024u);
    EXPECT_EQ(f.common_cap.rss_table_size, 512u);
    EXPECT_EQ(f.common_cap.max_mtu, 9728u);
    EXPECT_TRUE(f.common_cap.rdma);
    EXPECT_TRUE(f.common_cap.ieee_1588);
    EXPECT_EQ(f.ptp.src_tmr_owned, 0);  // function 0 owns the timer
    EXPECT_EQ(f.ptp.tmr_ena, 1);
    EXPECT_EQ(f.ptp.time_ref, 1);
    EXPECT_EQ(f.common_cap.led_pin_num, 4);
    EXPECT_EQ(f.common_cap.sdp_pin_num, 2);
}

TEST_F(CapsTest, MoreThanFourFunctionsLimitTrafficClassesAndRdma)
{
    struct Case {
        std::uint8_t ports;
        std::uint32_t maxTc;
        bool rdma;
        std::uint32_t guaranteedVsi;
    };
    // The guaranteed VSIs are 768 divided by the number of functions, rounded down: 768 / 5 is
    // 153.6 and gives 153. Four functions is the last count that keeps eight classes and RDMA.
    const Case cases[] = {
        {8, 4, false, 96},
        {5, 4, false, 153},
        {4, 8, true, 192},
        {2, 8, true, 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.ports));
        Build();
        dev->Profile().ports = c.ports;
        dev->Profile().rdma = true;  // the firmware reports RDMA either way
        BringUp();
        ASSERT_EQ(GetCaps(), 0);
        EXPECT_EQ(Hw().dev_caps.num_functions, c.ports);
        EXPECT_EQ(Hw().dev_caps.common_cap.max_tc, c.maxTc);
        EXPECT_EQ(Hw().func_caps.common_cap.max_tc, c.maxTc);
        EXPECT_EQ(Hw().dev_caps.common_cap.rdma != 0, c.rdma);
        EXPECT_EQ(Hw().func_caps.common_cap.rdma != 0, c.rdma);
        EXPECT_EQ(Hw().func_caps.guaranteed_vsi, c.guaranteedVsi);
    }
}

TEST_F(CapsTest, ElementsThatLimitNothing)
{
    // Parsed straight from a buffer: each row one element after a device
    // record with the given valid functions.
    struct Case {
        const char* name;
        std::uint32_t deviceValidFunctions;
        CapabilityElement element;
        std::function<void(const qel_hw_func_caps&)> check;
    };
    // The VSI rows give 768 divided by the functions counted in the device record, not the
    // element's own 100. No functions must yield 0 instead of a division by zero, and 0x300 counts
    // as none because its low eight bits are clear.
    const Case cases[] = {
        {"VSIs with 2 functions", 0x3, {QEL_CAP_VSI, 1, 0, 100, 0, 0},
         [](const qel_hw_func_caps& f) { EXPECT_EQ(f.guaranteed_vsi, 384u); }},
        {"VSIs with no functions", 0x0, {QEL_CAP_VSI, 1, 0, 100, 0, 0},
         [](const qel_hw_func_caps& f) { EXPECT_EQ(f.guaranteed_vsi, 0u); }},
        {"VSIs count only the low 8 function bits", 0x300, {QEL_CAP_VSI, 1, 0, 100, 0, 0},
         [](const qel_hw_func_caps& f) { EXPECT_EQ(f.guaranteed_vsi, 0u); }},
        {"LED pin 12", 0x1, {QEL_CAP_LED_PIN, 1, 0, 1, 0, 12},
         [](const qel_hw_func_caps& f) {
             // Pin numbers index the led array, whose last accepted index is 11, so pin 12 must be
             // dropped without a write past it.
             EXPECT_EQ(f.common_cap.led_pin_num, 0);
             for (std::uint8_t v : f.common_cap.led) EXPECT_EQ(v, 0);
         }},
        {"LED pin 11", 0x1, {QEL_CAP_LED_PIN, 1, 0, 1, 0, 11},
         [](const qel_hw_func_caps& f) {
             EXPECT_EQ(f.common_cap.led_pin_num, 1);
             EXPECT_EQ(f.common_cap.led[11], 1);
         }},
        {"SDP pin 8", 0x1, {QEL_CAP_SDP_PIN, 1, 0, 1, 0, 8},
         [](const qel_hw_func_caps& f) { EXPECT_EQ(f.common_cap.sdp_pin_num, 0); }},
        {"time reference 6", 0x1, {QEL_CAP_1588, 1, 0, 0x00060007, 0, 0},
         [](const qel_hw_func_caps& f) {
             // The 6 in the upper half of 0x00060007 is one above the highest accepted time
             // reference and reads as 0. The other fields of the same element are still taken.
             EXPECT_EQ(f.ptp.time_ref, 0);
             EXPECT_EQ(f.ptp.ena, 1);
             EXPECT_EQ(f.ptp.src_tmr_owned, 1);
             EXPECT_EQ(f.common_cap.ieee_1588, 1);
         }},
        {"time reference 5, second timer, clock source", 0x1, {QEL_CAP_1588, 1, 0, 0x01150011, 0, 0},
         [](const qel_hw_func_caps& f) {
             // Here the time reference is the 5 in 0x0115; the bits around it must not spill into
             // the value.
             EXPECT_EQ(f.ptp.time_ref, 5);
             EXPECT_EQ(f.ptp.tmr_index_owned, 1);
             EXPECT_EQ(f.ptp.tmr_index_assoc, 1);
             EXPECT_EQ(f.ptp.clk_src, 1);
         }},
        {"SR-IOV 2 is not 1", 0x1, {QEL_CAP_SRIOV, 1, 0, 2, 0, 0},
         [](const qel_hw_func_caps& f) { EXPECT_EQ(f.common_cap.sriov, 0); }},
        {"unknown id", 0x1, {0x0999, 1, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
         [](const qel_hw_func_caps& f) {
             // The record was filled with 0xEE, so all zeros means that the parser cleared it and
             // the unknown element then wrote nothing.
             qel_hw_func_caps zero{};
             EXPECT_EQ(std::memcmp(&f, &zero, sizeof(zero)), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel_hw& hw = Hw();
        hw.dev_caps = {};
        // Must be set before parsing, because the VSI share is worked out from the device record
        // and not from the function list.
        hw.dev_caps.common_cap.valid_functions = c.deviceValidFunctions;
        std::vector<std::uint8_t> buf = device::fw::EncodeCapabilities({c.element});
        qel_hw_func_caps f;
        std::memset(&f, 0xEE, sizeof(f));  // the parser zeroes the record first
        qel_parse_func_caps(&hw, &f, buf.data(), 1);
        c.check(f);
    }
}

TEST_F(CapsTest, DevicePtpElement)
{
    // In 0xD5 the low digit 5 names timer 0's owner, with the owned bit clear. The high digit D is
    // 0b1101: owner 5 again, with the owned bit set. 0x06000000 sets bits 25 and 26, the two timer
    // enables, and leaves bit 24 clear.
    std::vector<std::uint8_t> buf =
        device::fw::EncodeCapabilities({{QEL_CAP_1588, 1, 0, 0x06000000u | 0xD5u, 0x0F, 0x21}});
    qel_hw_dev_caps d{};
    qel_parse_dev_caps(&Hw(), &d, buf.data(), 1);
    EXPECT_EQ(d.ptp.ena, 0);  // bit 24 clear
    EXPECT_EQ(d.common_cap.ieee_1588, 0);
    EXPECT_EQ(d.ptp.tmr0_owner, 5);
    EXPECT_EQ(d.ptp.tmr0_owned, 0);
    EXPECT_EQ(d.ptp.tmr0_ena, 1);
    EXPECT_EQ(d.ptp.tmr1_owner, 5);
    EXPECT_EQ(d.ptp.tmr1_owned, 1);
    EXPECT_EQ(d.ptp.tmr1_ena, 1);
    // The last two numbers of the element are taken whole: 0x0F as the port map and 0x21 as the
    // ownership map.
    EXPECT_EQ(d.ptp.ena_ports, 0x0Fu);
    EXPECT_EQ(d.ptp.tmr_own_map, 0x21u);
}

TEST_F(CapsTest, TheAnsweredCountIsBoundedByTheAnswerAndTheBuffer)
{
    BringUp();
    // 128 receive-queue elements fill the 4096-byte buffer; the count claims more.
    std::vector<CapabilityElement> full(128, CapabilityElement{QEL_CAP_RXQ, 1, 0, 7, 0, 0});
    // Only the last element says 99, so reading 99 at the end proves that element 128 was reached.
    full.back().number = 99;
    struct Case {
        const char* name;
        std::size_t elements;
        std::uint32_t answered;
        std::uint32_t expected;
    };
    // The result is the smallest of three numbers: the count claimed, the elements in the answer
    // and the elements the buffer holds. An element takes 32 bytes, so 64 answered bytes with a
    // claim of 100 give 2.
    const Case cases[] = {
        {"count above what the buffer holds", 128, 200, 128},
        {"count far above", 128, 0xFFFFFFFF, 128},
        {"count above the answer's length", 2, 100, 2},
        {"count below the answer's length", 128, 3, 3},
        {"count 0", 128, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes elements from the end of the full list, so each answer includes the one that says
        // 99.
        Answer(QEL_AQC_LIST_DEV_CAPS,
               std::vector<CapabilityElement>(full.end() - std::ptrdiff_t(c.elements), full.end()), c.answered);
        std::vector<std::uint8_t> buf(QEL_CAPS_BUF_LEN);
        // A start value that no case expects shows that the count is really written, also in the
        // row where it becomes 0.
        std::uint32_t count = 12345;
        EXPECT_EQ(Run([&] {
                      return qel_aq_list_caps(&Hw(), buf.data(), std::uint16_t(buf.size()), &count,
                                              QEL_AQC_LIST_DEV_CAPS, NULL);
                  }),
                  0);
        EXPECT_EQ(count, c.expected);
    }
    // Through the whole read: the last element of a full buffer is parsed.
    Answer(QEL_AQC_LIST_DEV_CAPS, full, 200);
    ASSERT_EQ(GetCaps(), 0);
    // Elements of the same kind overwrite one another, so the last one parsed decides the number.
    EXPECT_EQ(Hw().dev_caps.common_cap.num_rxq, 99u);
}

TEST_F(CapsTest, TheParserNeverReadsPastTheListBuffer)
{
    // A list buffer of 4096 bytes followed by one more element: a count
    // above 128 must not reach it.
    std::vector<std::uint8_t> bytes(QEL_CAPS_BUF_LEN + 32, 0);
    const std::vector<std::uint8_t> past = device::fw::EncodeCapabilities({{QEL_CAP_RXQ, 1, 0, 77, 0, 0}});
    std::copy(past.begin(), past.end(), bytes.begin() + QEL_CAPS_BUF_LEN);
    qel_hw_dev_caps d{};
    // 129 is the smallest count that passes the limit. The 128 elements within the list are all
    // zero and set no queue count.
    qel_parse_dev_caps(&Hw(), &d, bytes.data(), 129);
    EXPECT_EQ(d.common_cap.num_rxq, 0u);
    qel_hw_func_caps f{};
    qel_parse_func_caps(&Hw(), &f, bytes.data(), 1000);
    EXPECT_EQ(f.common_cap.num_rxq, 0u);
}

TEST_F(CapsTest, FailuresLeaveTheRecordsAndSkipTheFunctionList)
{
    BringUp();
    ASSERT_EQ(GetCaps(), 0);
    // Good records from a four-port device serve as the baseline that each row restores and
    // compares with.
    const qel_hw_dev_caps dev0 = Hw().dev_caps;
    const qel_hw_func_caps func0 = Hw().func_caps;

    // Returns a function instead of arming the fault at once: the table is built before the loop,
    // and each row builds a new device and brings it up first.
    auto firmwareFails = [this](std::uint16_t opcode, device::FaultAction action) {
        return [=, this] { Faults().FailNext(device::faults::FirmwareOpcode(opcode), 1, action); };
    };
    // k counts pool allocations made after arming. The read allocates the device list first and
    // the function list second, so 1 and 2 select them.
    auto allocationFails = [this](std::uint64_t k) {
        return [=, this] { machine.State<sim::FaultPlan>().FailNth(kPoolSite, k); };
    };
    // deviceRecordKept is false where the device list had already been parsed when the function
    // list failed: the new device record stays, there is no rollback. functionLists is 0 when
    // memory runs out, because the command is not sent without a buffer.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int result;
        std::size_t functionLists;
        bool deviceRecordKept;
    };
    const Case cases[] = {
        {"device list refused", firmwareFails(QEL_AQC_LIST_DEV_CAPS, device::FaultAction::WithStatus(5)),
         QEL_ERR_AQ_ERROR, 0, true},
        {"device list times out", firmwareFails(QEL_AQC_LIST_DEV_CAPS, device::FaultAction::Timeout()),
         QEL_ERR_AQ_TIMEOUT, 0, true},
        {"function list refused", firmwareFails(QEL_AQC_LIST_FUNC_CAPS, device::FaultAction::WithStatus(9)),
         QEL_ERR_AQ_ERROR, 1, false},
        {"no memory for the device list", allocationFails(1), QEL_ERR_NO_MEMORY, 0, true},
        {"no memory for the function list", allocationFails(2), QEL_ERR_NO_MEMORY, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build();
        BringUp();
        dev->Profile().ports = 8;  // an answer would change both records
        Hw().dev_caps = dev0;
        Hw().func_caps = func0;
        // Bring-up sends commands of its own, so the log is cleared to count only those of the
        // read under test.
        Fw().ClearLog();
        // Taken before the call and compared after it, so that a list buffer left behind on a
        // failure path is noticed.
        const std::uint64_t blocks = LiveQelBlocks();
        c.arrange();
        EXPECT_EQ(GetCaps(), c.result);
        // Removes an allocation fault before the checks and the next Build allocate again.
        machine.State<sim::FaultPlan>().Clear(kPoolSite);
        EXPECT_EQ(Sent(QEL_AQC_LIST_FUNC_CAPS), c.functionLists);
        EXPECT_EQ(std::memcmp(&Hw().func_caps, &func0, sizeof(func0)), 0);
        EXPECT_EQ(std::memcmp(&Hw().dev_caps, &dev0, sizeof(dev0)) == 0, c.deviceRecordKept);
        EXPECT_EQ(LiveQelBlocks(), blocks);  // the list buffers are freed
        Faults().ClearAll();
    }
}

TEST_F(CapsTest, PerPortNvmFields)
{
    BringUp();
    // The NVM must be initialised before the two reads below can find their data.
    ASSERT_EQ(Run([&] { return qel_init_nvm(&Hw()); }), 0);
    // Module 0x129 holds 0x87654321 at byte 2, the shadow-RAM record 0x12345678.
    struct Case {
        std::uint8_t port;
        int result;
        std::uint8_t module;
        std::uint8_t record;
    };
    // The function number selects one hex digit, counted from the lowest. Port 3 gets 4 from
    // 0x87654321 and 5 from 0x12345678. A 32-bit value has eight digits, so port 8 is refused and
    // both outputs keep 0xEE.
    const Case cases[] = {
        {0, 0, 0x1, 0x8}, {3, 0, 0x4, 0x5}, {7, 0, 0x8, 0x1}, {8, QEL_ERR_OUT_OF_RANGE, 0xEE, 0xEE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.port));
        Hw().pf_id = c.port;
        std::uint8_t module = 0xEE, record = 0xEE;
        EXPECT_EQ(Run([&] { return qel_read_port_nvm_nibble(&Hw(), &module); }), c.result);
        EXPECT_EQ(Run([&] { return qel_read_port_sr_nibble(&Hw(), &record); }), c.result);
        EXPECT_EQ(module, c.module);
        EXPECT_EQ(record, c.record);
        // The NVM resource is shared, so it must be given back after each read, also when the port
        // is refused.
        EXPECT_EQ(Fw().Shared().resources.count(QEL_RES_NVM), 0u);
    }
    EXPECT_EQ(Run([&] { return qel_read_port_nvm_nibble(&Hw(), NULL); }), QEL_ERR_MISSING);
    EXPECT_EQ(Run([&] { return qel_read_port_sr_nibble(&Hw(), NULL); }), QEL_ERR_MISSING);
    std::uint8_t v = 0;
    Faults().FailNext(device::faults::FirmwareOpcode(0x0701), 1, device::FaultAction::WithStatus(5));
    EXPECT_EQ(Run([&] { return qel_read_port_nvm_nibble(&Hw(), &v); }), QEL_ERR_AQ_ERROR);
    // The shadow-RAM read sends command 0x0701 more than once. Failing the second one stops it
    // midway, where the resource still has to be released.
    Faults().FailNth(device::faults::FirmwareOpcode(0x0701), 2, device::FaultAction::WithStatus(5));
    EXPECT_EQ(Run([&] { return qel_read_port_sr_nibble(&Hw(), &v); }), QEL_ERR_AQ_ERROR);
    EXPECT_EQ(Fw().Shared().resources.count(QEL_RES_NVM), 0u);
}

TEST_F(CapsTest, ListCommandRefusesOtherOpcodesAndReportsTheCountOfAFailedAnswer)
{
    BringUp();
    std::vector<std::uint8_t> buf(QEL_CAPS_BUF_LEN);
    std::uint32_t count = 5;
    // An opcode that is neither of the two list commands is refused, and the caller's count stays
    // at 5.
    EXPECT_EQ(Run([&] { return qel_aq_list_caps(&Hw(), buf.data(), 4096, &count, 0x000C, NULL); }), QEL_ERR_PARAM);
    EXPECT_EQ(count, 5u);
    Fw().ClearLog();
    // A buffer too small for the list: the firmware answers "no memory" and
    // the count it needs.
    EXPECT_EQ(Run([&] { return qel_aq_list_caps(&Hw(), buf.data(), 64, &count, QEL_AQC_LIST_FUNC_CAPS, NULL); }),
              QEL_ERR_AQ_ERROR);
    // 64 bytes hold two 32-byte elements, fewer than the list has, so the firmware refuses with
    // status 9.
    EXPECT_EQ(Hw().adminq.sq_last_status, 9u);
    // The count is stored even though the call fails, which lets a caller learn how large a buffer
    // the list needs.
    EXPECT_EQ(count, device::fw::FunctionCapabilities(dev->Profile(), 0).size());
    // The count pointer is optional: with NULL the failure is still reported and nothing is
    // stored.
    EXPECT_EQ(Run([&] { return qel_aq_list_caps(&Hw(), buf.data(), 64, NULL, QEL_AQC_LIST_DEV_CAPS, NULL); }),
              QEL_ERR_AQ_ERROR);
}

}  // namespace
}  // namespace hwtest
