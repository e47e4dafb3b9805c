// The firmware's answers to the RSS key and lookup-table commands.
#include "device/firmware/RssCommands.h"

#include <algorithm>
#include <memory>

#include "device/firmware/FirmwareModels.h"

namespace device::fw {

namespace {

// Both handlers check the VSI word and the buffer before they touch the stored state, then file
// the key or table under the VSI number without its valid bit. A refused command therefore leaves
// the earlier settings in place.
constexpr std::uint16_t kVsiValid = 0x8000;
constexpr std::uint16_t kVsiMask = 0x03FF;
constexpr std::size_t kKeyLength = 52;
constexpr std::size_t kMaxEntries = 2048;

// The table size the flags of a PF or global table name; 0 for none.
std::size_t SizeOf(std::uint16_t flags) {
    const std::uint8_t type = flags & 0x3;
    const bool large = (flags & 0x04) != 0, largest = (flags & 0x08) != 0;
    if (large && largest) return 0;
    if (largest) return type == 1 ? 2048 : 0;
    return large ? 512 : 128;
}

}  // namespace

const VsiRss* RssModel::Vsi(std::uint16_t vsiNumber) const {
    auto it = m_vsis.find(vsiNumber);
    return it == m_vsis.end() ? nullptr : &it->second;
}

void RssModel::SetKey(Firmware&, Command& c) {
    c.dataLength = 0;
    const std::uint16_t vsi = c.desc.Param16(0);
    if (!(vsi & kVsiValid) || !c.readsBuffer || c.buffer.size() != kKeyLength) {
        c.returnValue = rc::kInvalid;
        return;
    }
    // The length check above guarantees that the copy fills the array exactly.
    std::array<std::uint8_t, 52> key{};
    std::copy(c.buffer.begin(), c.buffer.end(), key.begin());
    // Creates the VSI's record on first use; its lookup tables are untouched. A VSI word of 0x8005
    // addresses VSI 5.
    m_vsis[vsi & kVsiMask].key = key;
}

void RssModel::SetLut(Firmware&, Command& c) {
    c.dataLength = 0;
    const std::uint16_t vsi = c.desc.Param16(0);
    const std::uint16_t flags = c.desc.Param16(2);
    const std::uint8_t type = flags & 0x3;
    if (!(vsi & kVsiValid) || !c.readsBuffer || type > 2 || c.buffer.empty() || c.buffer.size() > kMaxEntries ||
        (type != 0 && c.buffer.size() != SizeOf(flags))) {
        c.returnValue = rc::kInvalid;
        return;
    }
    RssLookupTable table;
    table.type = type;
    // Flags 0x32 mean type 2 with global id 3, and a table of 128 entries.
    table.globalId = type == 2 ? std::uint8_t((flags >> 4) & 0xF) : 0;
    table.entries = c.buffer;
    // Replaces the VSI's table of this type; its key and the other types stay.
    m_vsis[vsi & kVsiMask].tables[type] = std::move(table);
}

RssModel& InstallRssCommands(Firmware& firmware) {
    if (RssModel* existing = FindRssModel(firmware)) return *existing;
    auto model = std::make_shared<RssModel>();
    firmware.SetHandler(QueueKind::Admin, op::kSetRssKey, [model](Firmware& fw, Command& c) { model->SetKey(fw, c); });
    firmware.SetHandler(QueueKind::Admin, op::kSetRssLut, [model](Firmware& fw, Command& c) { model->SetLut(fw, c); });
    FirmwareModels<RssModel>::Register(firmware, model);
    return *model;
}

RssModel* FindRssModel(Firmware& firmware) { return FirmwareModels<RssModel>::Find(firmware); }

}  // namespace device::fw
