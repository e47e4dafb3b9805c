// Rebuilding a device's resource requirements for the planned message count:
// which alternatives are rewritten, what the new message descriptors say,
// that every other descriptor keeps its place and bytes, the one-message
// alternatives added behind the first, and lists that lie about their size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DeviceResourceContext.h"
#include "Interrupt/IoResourceRequirementsList.h"
#include "host/PnpManager.h"
#include "tests/unit/Framework/Interrupt/ProcessorFixture.h"

namespace {

// A requirements list from one string per alternative: 'M' a memory
// descriptor (numbered through its length, so that each is recognisable),
// 'I' a message interrupt, 'L' a line interrupt.
std::vector<std::uint8_t> BuildList(const std::vector<std::string>& alternatives)
{
    // The list is built as raw bytes because both structures end in a one-element array.
    // FIELD_OFFSET leaves that placeholder element out, so the first alternative starts directly
    // behind the fixed header, which stays zero until the totals are known.
    std::vector<std::uint8_t> bytes(FIELD_OFFSET(IO_RESOURCE_REQUIREMENTS_LIST, List), 0);
    // Runs on across the alternatives, so that no two memory descriptors of a list share a length:
    // {"MM", "MI"} gives 0x1000, 0x2000 and 0x3000.
    ULONG memory = 0;
    for (const std::string& shape : alternatives) {
        IO_RESOURCE_LIST header{};
        header.Version = 1;
        header.Revision = 1;
        // An empty string makes an alternative that has a header and no descriptors.
        header.Count = static_cast<ULONG>(shape.size());
        const auto* h = reinterpret_cast<const std::uint8_t*>(&header);
        bytes.insert(bytes.end(), h, h + FIELD_OFFSET(IO_RESOURCE_LIST, Descriptors));
        for (char c : shape) {
            IO_RESOURCE_DESCRIPTOR d{};
            d.ShareDisposition = CmResourceShareShared;
            if (c == 'M') {
                d.Type = CmResourceTypeMemory;
                d.u.Memory.Length = 0x1000 * ++memory;
            } else {
                d.Type = CmResourceTypeInterrupt;
                d.Flags = c == 'I' ? CM_RESOURCE_INTERRUPT_MESSAGE : CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
                d.u.Interrupt.MinimumVector = c == 'I' ? CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN : 9;
            }
            const auto* p = reinterpret_cast<const std::uint8_t*>(&d);
            bytes.insert(bytes.end(), p, p + sizeof d);
        }
    }
    // Size and count are known only now. ListSize covers the fixed header plus, for each
    // alternative, its header and descriptors.
    IO_RESOURCE_REQUIREMENTS_LIST header{};
    header.ListSize = static_cast<ULONG>(bytes.size());
    header.InterfaceType = PCIBus;
    header.BusNumber = 3;
    header.AlternativeLists = static_cast<ULONG>(alternatives.size());
    // Copies the fixed part only; copying sizeof(header) would overwrite the start of the first
    // alternative.
    std::memcpy(bytes.data(), &header, FIELD_OFFSET(IO_RESOURCE_REQUIREMENTS_LIST, List));
    return bytes;
}

// Copies as many bytes as the list itself claims, so ListSize has to be right. The result owns its
// copy and does not depend on the pool block afterwards.
host::FilterResult Parse(const IO_RESOURCE_REQUIREMENTS_LIST* list)
{
    host::FilterResult r;
    const auto* p = reinterpret_cast<const std::uint8_t*>(list);
    r.list.assign(p, p + list->ListSize);
    return r;
}

// The shape of every alternative of a list, in BuildList's letters.
std::vector<std::string> Shape(const host::FilterResult& r)
{
    std::vector<std::string> shapes;
    for (std::uint32_t t = 0; t < r.Alternatives(); ++t) {
        std::string shape;
        // The line interrupt is what remains after the other two tests:
        // CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE is zero and cannot be tested as a bit.
        for (const IO_RESOURCE_DESCRIPTOR& d : r.Descriptors(t))
            shape += d.Type == CmResourceTypeMemory ? 'M'
                     : (d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0 ? 'I'
                                                                       : 'L';
        shapes.push_back(shape);
    }
    return shapes;
}

std::string Messages(std::size_t n)
{
    return std::string(n, 'I');
}

// Gives each test body a fresh device record on a simulated thread. The record lives only for the
// callback, so nothing may keep a reference to it.
class IoResourceRequirementsListTest : public ProcessorFixture {
protected:
    // A device record whose processor table knows the machine's four RSS processors.
    void WithDevice(const std::function<void(DeviceResourceContext&)>& fn)
    {
        OnThread([&] {
            DeviceResourceContext device(nullptr, nullptr, nullptr, nullptr, nullptr);
            // A failing ASSERT leaves only this lambda: fn is then skipped, while the test goes on
            // behind WithDevice.
            ASSERT_EQ(device.GetSystemProcessorInfo().Initialize(nullptr, 0), STATUS_SUCCESS);
            ASSERT_EQ(device.GetSystemProcessorInfo().GetRssProcessorCount(), 4u);
            fn(device);
        });
    }
};

// Compares the shape of the whole result with the expected one, then looks at the descriptors of
// alternative 0 one by one.
TEST_F(IoResourceRequirementsListTest, AsksEveryMultiMessageAlternativeForThePlannedMessages)
{
    ExpectFailedChecks();
    // In the 64-message case the first alternative shrinks to 5 messages, three one-message
    // alternatives follow it, and the original "MI" comes last. In the 129-message case both runs
    // (100 and 29) count as one group: the 5 new messages stand where the first run began and the
    // other descriptors close up behind them. Three descriptors there are not messages (M, M, L),
    // so each added alternative holds 3 + 1 = 4: "MIII".
    const struct {
        const char* name;
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {"no descriptors", {""}, {""}},
        {"one message", {"MI"}, {"MI"}},
        {"two messages", {"MMII"}, {"MM" + Messages(5)}},
        {"64 messages and a one-message fallback",
         {"MM" + Messages(64), "MI"},
         {"MM" + Messages(5), "MMI", "MMI", "MMI", "MI"}},
        {"129 messages among others, then two alternatives",
         {"M" + Messages(100) + "M" + Messages(29) + "L", "MMII", "L"},
         // The one-message alternatives take the first (others + 1) descriptors.
         {"M" + Messages(5) + "ML", "MIII", "MIII", "MIII", "MM" + Messages(5)}},
    };
    WithDevice([&](DeviceResourceContext& device) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::vector<std::uint8_t> in = BuildList(c.in);
            const auto* list = reinterpret_cast<const IO_RESOURCE_REQUIREMENTS_LIST*>(in.data());
            // The result is a separate pool block that the caller owns and frees with
            // kRequirementsListTag; the input is passed as const.
            PIO_RESOURCE_REQUIREMENTS_LIST out = IoResourceRequirementsList::SetMessageCount(device, list, 5);
            ASSERT_NE(out, nullptr);
            const host::FilterResult r = Parse(out);
            EXPECT_EQ(Shape(r), c.out);
            EXPECT_EQ(out->InterfaceType, PCIBus);
            EXPECT_EQ(out->BusNumber, 3u);

            // New messages ask for the message token with the policy flag;
            // memory descriptors keep their order and bytes.
            ULONG memory = 0;
            // Only alternative 0 can be checked by counting from 1, because BuildList goes on
            // numbering in the later ones.
            for (const IO_RESOURCE_DESCRIPTOR& d : r.Descriptors(0)) {
                if (d.Type == CmResourceTypeMemory) {
                    // EXPECT_EQ evaluates its arguments once, so the counter moves by one for each
                    // memory descriptor. A lost or swapped descriptor shows up as a wrong length.
                    EXPECT_EQ(d.u.Memory.Length, 0x1000 * ++memory);
                    EXPECT_EQ(d.ShareDisposition, CmResourceShareShared);
                } else if ((d.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0 && c.out[0] != c.in[0]) {
                    // Checked only when alternative 0 changed. An untouched "MI" still has
                    // BuildList's descriptor, which is shared and carries the message flag alone.
                    // The value 7 is latched (1), message (2) and policy included (4).
                    EXPECT_EQ(d.Flags, 7u);
                    EXPECT_EQ(d.ShareDisposition, CmResourceShareDeviceExclusive);
                    EXPECT_EQ(d.u.Interrupt.MinimumVector, CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN);
                    EXPECT_EQ(d.u.Interrupt.MaximumVector, CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN);
                    EXPECT_EQ(d.u.Interrupt.AffinityPolicy, IrqPolicyMachineDefault);
                    EXPECT_EQ(d.u.Interrupt.TargetedProcessors, 0u);
                }
            }
            ExFreePoolWithTag(out, kRequirementsListTag);
        }
    });
}

// The rebuild allocates twice under one tag: first the rewritten list, then the longer one with
// the one-message alternatives. Failing each in turn shows which result is left.
TEST_F(IoResourceRequirementsListTest, PoolExhaustionGivesNoListOrTheListWithoutSingles)
{
    const std::vector<std::uint8_t> in = BuildList({"MM" + Messages(8), "MI"});
    const auto* list = reinterpret_cast<const IO_RESOURCE_REQUIREMENTS_LIST*>(in.data());
    const std::string site = sim::PoolState::FaultSite(kRequirementsListTag);
    WithDevice([&](DeviceResourceContext& device) {
        // The first allocation fails, so there is nothing to hand out.
        faults().FailNth(site, 1);
        EXPECT_EQ(IoResourceRequirementsList::SetMessageCount(device, list, 5), nullptr);

        // The count starts again with this call: the first allocation succeeds and the second
        // fails. The caller still gets the list with 5 messages, without the added alternatives
        // between "MM..." and "MI".
        faults().FailNth(site, 2);
        PIO_RESOURCE_REQUIREMENTS_LIST out = IoResourceRequirementsList::SetMessageCount(device, list, 5);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Shape(Parse(out)), (std::vector<std::string>{"MM" + Messages(5), "MI"}));
        ExFreePoolWithTag(out, kRequirementsListTag);
    });
}

// Only the size and count fields are falsified; the bytes behind them stay allocated, so the test
// itself never reads outside its buffer.
TEST_F(IoResourceRequirementsListTest, AlternativesBeyondTheListSizeAreNotThere)
{
    std::vector<std::uint8_t> in = BuildList({"MIII", "MI"});
    auto* list = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(in.data());
    list->ListSize -= sizeof(IO_RESOURCE_DESCRIPTOR);  // the second alternative's last descriptor is missing
    WithDevice([&](DeviceResourceContext& device) {
        // Alternative 0 lies wholly inside the shortened size and is still counted.
        EXPECT_EQ(IoResourceRequirementsList::CountMessageInterrupts(list, 0, nullptr, nullptr), 3u);
        EXPECT_EQ(IoResourceRequirementsList::GetResourceList(list, 1), nullptr);
        EXPECT_EQ(IoResourceRequirementsList::CountMessageInterrupts(list, 1, nullptr, nullptr), 0u);
        // One cut-off alternative makes the whole rebuild fail, although alternative 0 alone would
        // be usable.
        EXPECT_EQ(IoResourceRequirementsList::SetMessageCount(device, list, 5), nullptr);

        // Four bytes cover just the ListSize field, so AlternativeLists already lies outside the
        // list.
        list->ListSize = 4;  // not even the header
        EXPECT_EQ(IoResourceRequirementsList::GetResourceList(list, 0), nullptr);
        list->ListSize = static_cast<ULONG>(in.size());
        list->AlternativeLists = 5;  // more than it holds
        // Index 2 is below the claimed count of 5, but the two real alternatives end exactly at
        // ListSize, so the size has to stop it.
        EXPECT_EQ(IoResourceRequirementsList::GetResourceList(list, 2), nullptr);
        EXPECT_EQ(IoResourceRequirementsList::SetMessageCount(device, list, 5), nullptr);
    });
}

}  // namespace
