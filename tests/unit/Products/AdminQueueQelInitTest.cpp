// The admin-queue owner's keywords, the queue sizes it programs, its
// initialisation failures and its teardown.
#include <gtest/gtest.h>

#include "AdminQueueFixture.h"
#include "HardwareLayer/qel_caps.h"
#include "sim/FaultPlan.h"

namespace {

class AdminQueueInitTest : public AdminQueueFixture {};

struct SizeCase {
    const char* keyword;
    std::uint32_t value;      // 0: keyword absent
    std::uint16_t sqEntries;  // what the queues are given
    std::uint16_t sqBuffer;
    std::uint16_t rqEntries;
    std::uint16_t rqBuffer;
};

// The firmware-log defaults deliver log data on the admin queue, so the
// receive ring gets 128 more entries while below 896.
const SizeCase kSizeCases[] = {
    {"NumArqDescriptors", 0, 64, 4096, 1023, 4096},
    {"NumArqDescriptors", 800, 64, 4096, 928, 4096},
    {"NumArqDescriptors", 895, 64, 4096, 1023, 4096},
    {"NumArqDescriptors", 900, 64, 4096, 900, 4096},
    {"NumArqDescriptors", 2000, 64, 4096, 1023, 4096},  // clamped to 1023
    {"NumArqDescriptors", 10, 64, 4096, 192, 4096},     // clamped to 64, raised
    // The length register keeps the size in bits 0-9: 1024 is programmed as 1023.
    {"NumAsqDescriptors", 1024, 1023, 4096, 1023, 4096},
    {"NumAsqDescriptors", 1023, 1023, 4096, 1023, 4096},
    {"NumAsqDescriptors", 5000, 1023, 4096, 1023, 4096},
    {"NumAsqDescriptors", 200, 200, 4096, 1023, 4096},
    // A send buffer below what the commands need is not used.
    {"AsqBufferSize", 64, 64, 4096, 1023, 4096},
    {"AsqBufferSize", 2048, 64, 4096, 1023, 4096},
    {"ArqBufferSize", 512, 64, 4096, 1023, 512},
    {"ArqBufferSize", 8000, 64, 4096, 1023, 4096},
};

TEST_F(AdminQueueInitTest, KeywordsGiveEveryQueueTheSameBoundedSizes)
{
    Build();
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(std::string(c.keyword) + " " + std::to_string(c.value));
        SetKeyword("NumAsqDescriptors", 64);
        SetKeyword("AsqBufferSize", 4096);
        SetKeyword("NumArqDescriptors", 1023);
        SetKeyword("ArqBufferSize", 4096);
        if (c.value != 0) SetKeyword(c.keyword, c.value);
        ASSERT_EQ(Init(TRUE), STATUS_SUCCESS);
        for (qel_ctrlq_info* cq : {&Hw().adminq, &Hw().sbq, &Hw().mailboxq}) {
            EXPECT_EQ(cq->sq_entries, c.sqEntries);
            EXPECT_EQ(cq->sq_buf_size, c.sqBuffer);
            EXPECT_EQ(cq->rq_entries, c.rqEntries);
            EXPECT_EQ(cq->rq_buf_size, c.rqBuffer);
        }
        // The rings come alive with those sizes.
        EXPECT_EQ(Peek(QEL_ADMIN_SQ_LEN), QEL_CTRLQ_LEN_ENABLE | c.sqEntries);
        EXPECT_EQ(Peek(QEL_ADMIN_RQ_LEN), QEL_CTRLQ_LEN_ENABLE | c.rqEntries);
        EXPECT_EQ(Peek(QEL_MBX_SQ_LEN), QEL_CTRLQ_LEN_ENABLE | c.sqEntries);
        OnThread([&] { Aq().Shutdown(); });
    }
}

TEST_F(AdminQueueInitTest, A4096ByteCommandWorksWithTheSmallestSendBufferSetting)
{
    SetKeyword("AsqBufferSize", 64);
    SetKeyword("NumAsqDescriptors", 1024);
    Build();
    ASSERT_EQ(Init(TRUE), STATUS_SUCCESS);
    int ret = -999;
    OnThread([&] { ret = qel_get_caps(&Hw()); });  // a 4096-byte answer buffer
    EXPECT_EQ(ret, 0);
}

TEST_F(AdminQueueInitTest, KeywordsAreReadWithTheirRanges)
{
    SetKeyword("MbxWatermarkValue", 10);      // below 63: clamped
    SetKeyword("RxCongestionResponse", 7);    // above 2: the default
    Build();
    ASSERT_EQ(Init(FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Aq().MbxWatermarkValue().currentValue, 63);
    EXPECT_EQ(Aq().RxCongestionResponse().currentValue, 1u);
    EXPECT_EQ(Aq().GetState(), AdminQueueQel::kStateInitialised);
    EXPECT_NE(Aq().GetWorkItem(), nullptr);
    // Without bring-up the queues are left alone.
    EXPECT_EQ(Peek(QEL_ADMIN_SQ_LEN), 0u);
}

TEST_F(AdminQueueInitTest, ShutdownTearsDownAndFreesWhateverStateItFinds)
{
    Build();
    Aq().SetPollTimerWanted(TRUE);
    ASSERT_EQ(Init(TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(Aq().IsPollTimerArmed());
    // Torn down before any start cancelled the timer.
    OnThread([&] { Aq().Shutdown(); });
    EXPECT_EQ(Aq().GetState(), AdminQueueQel::kStateShutDown);
    EXPECT_EQ(Aq().GetWorkItem(), nullptr);
    EXPECT_FALSE(Aq().IsPollTimerArmed());
    EXPECT_EQ(Peek(QEL_ADMIN_SQ_LEN), 0u);
    EXPECT_EQ(LiveSharedMemory(), 0u);
    // A second shutdown finds nothing to do.
    OnThread([&] { Aq().Shutdown(); });
}

TEST_F(AdminQueueInitTest, AFailedQueueSetUpLeavesNothingBehindAndTheNextInitSucceeds)
{
    Build();
    // The firmware does not answer the version read of the admin queue's check.
    Faults().FailNext(device::faults::FirmwareOpcode(0x0001), 1);
    EXPECT_EQ(Init(TRUE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Aq().GetWorkItem(), nullptr);
    EXPECT_FALSE(Aq().IsPollTimerArmed());
    EXPECT_EQ(Peek(QEL_ADMIN_SQ_LEN), 0u);
    EXPECT_EQ(Peek(QEL_MBX_SQ_LEN), 0u);
    EXPECT_EQ(LiveSharedMemory(), 0u);
    EXPECT_EQ(Init(TRUE), STATUS_SUCCESS);
}

TEST_F(AdminQueueInitTest, AnApiVersionTooNewIsLeftToTheVersionCheck)
{
    device::fw::FirmwareOptions options;
    options.api.major = 2;
    options.api.minor = 0;
    Build(options);
    EXPECT_EQ(Init(TRUE), STATUS_SUCCESS);
    // The engine tore the admin queue down and went no further.
    EXPECT_EQ(Peek(QEL_ADMIN_SQ_LEN), 0u);
    EXPECT_EQ(Peek(QEL_MBX_SQ_LEN), 0u);
}

TEST_F(AdminQueueInitTest, EveryAllocationOfInitFailedInTurnLeavesNothingBehind)
{
    Build();
    struct Site {
        const char* site;
        std::uint64_t k;
    };
    // The work item, each event buffer, and the rings' allocations.
    const Site sites[] = {
        {"call:NdisAllocateIoWorkItem", 1}, {"pool:KvAq", 1}, {"pool:KvAq", 2},
        {"pool:QEL.", 1},                   {"pool:QEL.", 3}, {"pool:QEL.", 6},
    };
    for (const Site& s : sites) {
        SCOPED_TRACE(std::string(s.site) + " #" + std::to_string(s.k));
        machine.State<sim::FaultPlan>().ClearAll();
        machine.State<sim::FaultPlan>().FailNth(s.site, s.k);
        EXPECT_NE(Init(TRUE), STATUS_SUCCESS);
        EXPECT_EQ(Aq().GetWorkItem(), nullptr);
        EXPECT_FALSE(Aq().IsPollTimerArmed());
        EXPECT_EQ(LiveSharedMemory(), 0u);
        machine.State<sim::FaultPlan>().ClearAll();
        ASSERT_EQ(Init(TRUE), STATUS_SUCCESS);
        OnThread([&] { Aq().Shutdown(); });
    }
}

TEST_F(AdminQueueInitTest, ANullAdapterIsAFailedCheck)
{
    ExpectFailedChecks();
    Build();
    NTSTATUS status = STATUS_SUCCESS;
    OnThread([&] { status = Aq().Init(nullptr, TRUE); });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(FailedChecks("AdapterContext").size(), 1u);
}

}  // namespace
