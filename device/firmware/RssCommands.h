// The firmware's RSS key (0x0B02) and lookup tables (0x0B03), stored per VSI
// number for the data path to use: a 52-byte key, and a table per type (0
// the VSI's, 1 the PF's, 2 a global one with its id) whose size the flags
// give (VSI tables: any size up to 2048 entries).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "device/firmware/Firmware.h"

namespace device::fw {

namespace op {
constexpr std::uint16_t kSetRssKey = 0x0B02;
constexpr std::uint16_t kSetRssLut = 0x0B03;
}  // namespace op

struct RssLookupTable {
    std::uint8_t type = 0;      // 0 VSI, 1 PF, 2 global
    std::uint8_t globalId = 0;  // type 2 only
    std::vector<std::uint8_t> entries;
};

struct VsiRss {
    std::optional<std::array<std::uint8_t, 52>> key;
    std::map<std::uint8_t, RssLookupTable> tables;  // by type
};

class RssModel {
public:
    // What a VSI number holds; null when nothing was set for it.
    const VsiRss* Vsi(std::uint16_t vsiNumber) const;

    void SetKey(Firmware& fw, Command& c);
    void SetLut(Firmware& fw, Command& c);

private:
    std::map<std::uint16_t, VsiRss> m_vsis;
};

// Installs the two commands (Firmware::Attach does it); a second call
// returns the same model.
RssModel& InstallRssCommands(Firmware& firmware);
RssModel* FindRssModel(Firmware& firmware);

}  // namespace device::fw
