// The etrack id the adapter reports: ten samples of the shadow RAM's two
// etrack words and the vote between them.
#include <functional>
#include <vector>

#include "HardwareLayer/qel_nvm.h"
#include "Products/ProductGeneralQel.h"
#include "device/firmware/NvmCommands.h"
#include "tests/unit/HardwareLayer/HwFixture.h"

namespace hwtest {
namespace {

// Feeds chosen etrack words to the sampling code through a hook on the NVM model's reads, then
// lets the vote pick one id. The hook changes the shadow RAM as a sample begins, so each of the
// ten samples can see different words.
class EtrackTest : public HwFixture {
protected:
    void SetUp() override
    {
        HwFixture::SetUp();
        BringUp();
        ASSERT_EQ(Run([&] { return qel_init_nvm(&Hw()); }), 0);
    }
    // The shadow RAM answers sample i with these low and high words.
    void Samples(std::vector<std::pair<std::uint16_t, std::uint16_t>> words)
    {
        auto* nvm = device::fw::FindNvmModel(Fw());
        // The hook outlives this call, so it shares ownership of the counter. Each call of Samples
        // starts a new count.
        auto reads = std::make_shared<std::size_t>(0);
        nvm->OnRead([words, reads](device::fw::NvmImage& image, const device::fw::NvmReadRecord& r) {
            if (r.offset != 2u * 0x2D || r.flags & 0x80) return;  // the low word opens a sample
            // Past the end of the list the last pair is repeated, so one pair is enough for any
            // number of samples.
            const auto& w = words[std::min(*reads, words.size() - 1)];
            image.SetShadowWord(0x2D, w.first);
            // Both words are set at the read of the low one, so the high word read next belongs to
            // the same sample.
            image.SetShadowWord(0x2E, w.second);
            ++*reads;
        });
    }
    ULONG Vote()
    {
        // SampleEtrack fills the array and the last valid sample, which VoteEtrack falls back on
        // when no value occurs twice.
        ULONG samples[ProductGeneralQel::kEtrackSamples];
        ULONG last = 0;
        OnThread([&] { ProductGeneralQel::SampleEtrack(&Hw(), samples, &last); });
        return ProductGeneralQel::VoteEtrack(samples, last);
    }
};

TEST_F(EtrackTest, TheMostCommonSampleWins)
{
    using W = std::pair<std::uint16_t, std::uint16_t>;
    // Each pair is low word, then high word: a reads as 0x8000ABCD. blank and same have equal
    // halves and count as no sample.
    const W a{0xABCD, 0x8000}, b{0x1234, 0x8000}, c{0x0001, 0x8001}, blank{0xFFFF, 0xFFFF}, same{0x8000, 0x8000};
    struct Case {
        const char* name;
        std::vector<W> words;
        ULONG expected;
    };
    // In the row without a repeat, a, b and c have one vote each and the answer is c, 0x80010001,
    // because the blanks after it are not valid samples.
    const Case cases[] = {
        {"ten alike", {a, a, a, a, a, a, a, a, a, a}, 0x8000ABCD},
        {"six of one, four of another", {b, b, b, b, a, a, a, a, a, a}, 0x8000ABCD},
        {"four of one first, six after", {a, a, a, a, b, b, b, b, b, b}, 0x80001234},
        {"a tie keeps the earlier", {b, b, b, b, b, a, a, a, a, a}, 0x80001234},
        {"no sample repeats: the last valid one", {a, b, c, blank, blank, blank, blank, blank, blank, same},
         0x80010001},
        {"equal halves are blank", {same, same, same, same, same, same, same, same, same, same}, 0},
        {"erased halves are blank", {blank, blank, blank, blank, blank, blank, blank, blank, blank, blank}, 0},
        {"blank samples do not vote", {same, same, same, a, a, blank, blank, blank, blank, b}, 0x8000ABCD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Samples(c.words);
        EXPECT_EQ(Vote(), c.expected);
    }
}

TEST_F(EtrackTest, AFailedReadIsACheckAndNoSample)
{
    ExpectFailedChecks();
    // Every read of the first four samples fails; the six after vote.
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_NVM_READ), 4, device::FaultAction::WithStatus(5));
    // The six samples left all see this one pair.
    Samples({{0xABCD, 0x8000}});
    EXPECT_EQ(Vote(), 0x8000ABCDu);
    // The NVM resource must be given back after failed reads too.
    EXPECT_EQ(Fw().Shared().resources.count(QEL_RES_NVM), 0u);
    // All failing: 0.
    Faults().FailNext(device::faults::FirmwareOpcode(QEL_AQC_NVM_READ), 20, device::FaultAction::WithStatus(5));
    // Twenty failures are enough for both words of all ten samples, so there is neither a vote nor
    // a last valid sample.
    EXPECT_EQ(Vote(), 0u);
}

}  // namespace
}  // namespace hwtest
