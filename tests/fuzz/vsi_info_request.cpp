// Fuzz target: the VSI-information diagnostic request, whose buffer comes
// from user mode, over a table with a random set of slots in use. The
// request is its own heap allocation of exactly the header and the data
// area the caller gives, so a write past it is caught by the address
// sanitizer; the reply may report no byte it did not write.
//
// Input: [command code u32] [command version u32] [data area size u16]
//        [slot states...: byte i is the state of slot i (low 2 bits)]
#include "FuzzMachine.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceFilters.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceQueues.h"
#include "VsiTrafficClassMap.h"

namespace {

struct Slot {
    explicit Slot(ULONG index) : filters(nullptr), queues(nullptr), map(nullptr), vsi(nullptr, &filters, &queues, &map)
    {
        vsi.Initialize(index);
    }
    VirtualStationInterfaceFilters filters;
    VirtualStationInterfaceQueues queues;
    VsiTrafficClassMap map;
    VirtualStationInterfaceData vsi;
};

class FuzzTable : public VirtualStationInterfaceManagement {
public:
    FuzzTable() : VirtualStationInterfaceManagement(nullptr) {}
    NTSTATUS AllocateVsis() override
    {
        for (ULONG i = 0; i < m_maxVsis; ++i) slots.push_back(std::make_unique<Slot>(i));
        return STATUS_SUCCESS;
    }
    void FreeVsis() override {}
    VirtualStationInterfaceData* GetVsi(ULONG index) override
    {
        return index < slots.size() ? &slots[index]->vsi : nullptr;
    }
    std::vector<std::unique_ptr<Slot>> slots;
};

FuzzTable* g_table = nullptr;

std::uint32_t Read32(const std::uint8_t* p)
{
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::StartMachine();
    g_table = new FuzzTable();
    g_table->Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 24;
    if (size < 10) {
        return 0;
    }
    const std::uint32_t command = Read32(data);
    const std::uint32_t version = Read32(data + 4);
    const std::uint16_t bufferSize = static_cast<std::uint16_t>(data[8] | data[9] << 8);
    data += 10;
    size -= 10;
    for (ULONG i = 0; i < VirtualStationInterfaceManagement::kMaxVsis; ++i) {
        const ULONG state = i < size ? (data[i] & 3u) : 0;
        g_table->SetVsiState(i, static_cast<VsiState>(state));
    }

    std::vector<std::uint8_t> request(kHeader + bufferSize, 0xA5);
    std::memcpy(request.data() + 4, &command, 4);
    std::memcpy(request.data() + 8, &version, 4);
    const NDIS_STATUS status = g_table->DumpVsiTable(request.data(), bufferSize);
    if (status != NDIS_STATUS_SUCCESS || command != VirtualStationInterfaceManagement::kVsiInfoCommand) {
        return 0;
    }
    const std::uint32_t dataSize = Read32(request.data() + 12);
    const std::uint32_t count = Read32(request.data() + kHeader);
    if (dataSize > bufferSize || dataSize != 20u * count) {
        std::abort();
    }
    // Past the records every reported byte is zero.
    for (std::size_t i = kHeader + 4 + 16u * count; i < kHeader + dataSize; ++i) {
        if (request[i] != 0) {
            std::abort();
        }
    }
    return 0;
}
