// The firmware's embedded switch: the VSIs of every function with their
// 10-bit numbers and properties (0x0210 add, 0x0211 update, 0x0212 get,
// 0x0213 free), the switch configuration of a function (0x0200, paged) and
// the resource-allocation table (0x0204). One model per device, shared by
// its functions; a reset of a function (PF or device reset) forgets the
// VSIs of that function.
//
// VSI properties (128 bytes): the valid-section word at bytes 0-1 names the
// sections the firmware applies - bit 0 switch (bytes 2-5), bit 1 security
// (6-7), bit 2 VLAN (8-15), bit 4 ingress user priorities (16-19), bit 5
// egress user priorities (20-23), bit 6 receive queue map (28-77), bit 7
// queue options (78-83); bytes outside every section (84-127) are taken as
// sent. An add starts from zeroed properties.
//
// Switch configuration element (6 bytes): u16 number and type (bits 15:14:
// 0 physical port, 1 virtual port, 2 VSI), u16 switch id, u16 function
// number (bit 15 for a VF). A function's configuration is its physical
// port (logical port = function number) followed by its VSIs.
//
// Rules (0x02A0 add, 0x02A1 update, 0x02A2 remove): a buffer of elements,
// taken all or none. A lookup element (type 0 receive, 1 transmit) carries
// recipe id, source, action word, rule index and header length, then the
// header; the firmware gives each added rule an index and refuses a second
// rule of the same recipe, type, source and header. A VSI-list element (3/4
// replication list set/clear, 5/6 pruning list set/clear) names a list id
// allocated as resource 3 (replication) or 4 (pruning) and its VSI numbers.
// Updating or removing an index or list member the firmware does not have
// answers "unknown index" (return value 2).
//
// Recipes (0x0290 add, 0x0292 get, 0x0291 map to a profile, 0x0293 a
// profile's recipes): the predefined recipes 0-5, 8 and 9 are there from
// the start, one root element each; a recipe id the firmware does not
// have answers "unknown index". An added chain holds one to five elements
// of recipe ids allocated as resource 5, exactly one of them its root (bit
// 7 of the content's id byte); each member reads back the whole chain. A
// rule names a predefined recipe or a recipe the firmware holds, else
// "unknown index"; recipes survive resets.
//
// LLDP filter control (0x0A0A, direct: byte 16 0 add, 1 remove; bytes
// 18-19 the VSI number, bits 9:0): the firmware's own receive filter that
// hands LLDP frames (EtherType 0x88CC) from the function's wire to the VSI.
// Adding one the VSI has answers "exists" (13), removing one it lacks "no
// entry" (2), a VSI the function does not have "invalid" (14). A reset of
// the function forgets its filters.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "device/firmware/Firmware.h"

namespace device::fw {

namespace op {
constexpr std::uint16_t kGetSwitchConfig = 0x0200;
constexpr std::uint16_t kGetResourceAllocation = 0x0204;
constexpr std::uint16_t kAddVsi = 0x0210;
constexpr std::uint16_t kUpdateVsi = 0x0211;
constexpr std::uint16_t kGetVsi = 0x0212;
constexpr std::uint16_t kFreeVsi = 0x0213;
constexpr std::uint16_t kAddRecipe = 0x0290;
constexpr std::uint16_t kMapRecipeToProfile = 0x0291;
constexpr std::uint16_t kGetRecipe = 0x0292;
constexpr std::uint16_t kGetProfileRecipes = 0x0293;
constexpr std::uint16_t kAddSwitchRules = 0x02A0;
constexpr std::uint16_t kUpdateSwitchRules = 0x02A1;
constexpr std::uint16_t kRemoveSwitchRules = 0x02A2;
constexpr std::uint16_t kLldpFilterControl = 0x0A0A;
}  // namespace op

struct SwitchOptions {
    // VSI numbers the device has (10 bits: at most 1024).
    std::uint16_t vsiCapacity = 768;
    // Elements of the switch configuration per 0x0200 answer (also bounded
    // by the buffer): a smaller value pages the configuration.
    std::uint16_t elementsPerAnswer = 0xFFFF;
    // The switch id every port reports.
    std::uint16_t switchId = 0;
    // Elements added after a function's own (a second port, a virtual port).
    std::vector<std::array<std::uint16_t, 3>> extraElements;
    // Rule indexes the switch has.
    std::uint16_t ruleCapacity = 4096;
};

struct SwitchRule {
    std::uint8_t function = 0;
    std::uint16_t type = 0;  // 0 receive, 1 transmit
    std::uint16_t recipe = 0;
    std::uint16_t source = 0;
    std::uint32_t action = 0;
    std::vector<std::uint8_t> header;
};

struct SwitchVsiList {
    bool pruning = false;
    std::set<std::uint16_t> vsis;  // VSI numbers
};

struct SwitchVsi {
    std::uint8_t function = 0;
    std::uint16_t type = 0;
    std::uint8_t vfNumber = 0;
    std::array<std::uint8_t, 128> properties{};
};

class SwitchModel {
public:
    explicit SwitchModel(SwitchOptions options) : m_options(std::move(options)) {}

    SwitchOptions& Options() { return m_options; }

    // ---- what the firmware holds
    const std::map<std::uint16_t, SwitchVsi>& Vsis() const { return m_vsis; }
    const SwitchVsi* Vsi(std::uint16_t number) const;
    // VSI numbers freed with "keep the number allocated", by owner.
    const std::map<std::uint16_t, std::uint8_t>& KeptNumbers() const { return m_kept; }

    const std::map<std::uint16_t, SwitchRule>& Rules() const { return m_rules; }
    const SwitchRule* Rule(std::uint16_t index) const;
    // A VSI list the firmware holds (its id still allocated), or null.
    // Replication and pruning lists have ids of their own pools, so one id
    // can name one of each; without the kind the replication list is found
    // first.
    const SwitchVsiList* List(Firmware& fw, std::uint16_t id);
    const SwitchVsiList* List(Firmware& fw, std::uint16_t id, bool pruning);
    // Recipe id -> the elements of its chain (0x0290).
    const std::map<std::uint16_t, std::vector<std::uint8_t>>& Recipes() const { return m_recipes; }
    // Profile -> recipe bitmap (0x0291).
    const std::map<std::uint16_t, std::uint64_t>& ProfileRecipes() const { return m_profileRecipes; }
    // The VSIs the firmware's LLDP receive filter serves (0x0A0A), by function.
    const std::set<std::pair<std::uint8_t, std::uint16_t>>& LldpFilters() const { return m_lldpFilters; }

    // A function was reset: its VSIs and rules are gone.
    void FunctionReset(std::uint8_t function);

    // ---- command handlers
    void AddVsi(Firmware& fw, Command& c);
    void UpdateVsi(Firmware& fw, Command& c);
    void GetVsi(Firmware& fw, Command& c);
    void FreeVsi(Firmware& fw, Command& c);
    void GetSwitchConfig(Firmware& fw, Command& c);
    void GetResourceAllocation(Firmware& fw, Command& c);
    void AddRules(Firmware& fw, Command& c);
    void UpdateRules(Firmware& fw, Command& c);
    void RemoveRules(Firmware& fw, Command& c);
    void AddRecipe(Firmware& fw, Command& c);
    void GetRecipe(Firmware& fw, Command& c);
    void MapRecipeToProfile(Firmware& fw, Command& c);
    void GetProfileRecipes(Firmware& fw, Command& c);
    void LldpFilterControl(Firmware& fw, Command& c);

private:
    // One pass over the elements of a rule command; returns 0 or the
    // return value, applies only when apply is set.
    std::uint16_t RuleElements(Firmware& fw, Command& c, std::uint16_t opcode, bool apply);
    void Rules(Firmware& fw, Command& c, std::uint16_t opcode);
    // A rule may name a predefined recipe or the root of an added chain.
    bool KnownRecipe(std::uint16_t id) const;
    // The VSI a command names (number with the valid bit) for its function,
    // or null ("unknown index").
    SwitchVsi* Named(const Command& c, std::uint16_t& number);
    void Counts(Command& c) const;
    static void ApplySections(std::array<std::uint8_t, 128>& to, const std::vector<std::uint8_t>& from);

    SwitchOptions m_options;
    std::map<std::uint16_t, SwitchVsi> m_vsis;
    std::map<std::uint16_t, std::uint8_t> m_kept;
    std::map<std::uint16_t, SwitchRule> m_rules;
    // Keyed by the list's id and, above it, its kind (ListKey).
    std::map<std::uint32_t, SwitchVsiList> m_lists;
    std::map<std::uint16_t, std::vector<std::uint8_t>> m_recipes;  // recipe id -> its chain's elements
    std::map<std::uint16_t, std::uint64_t> m_profileRecipes;
    std::set<std::pair<std::uint8_t, std::uint16_t>> m_lldpFilters;  // {function, VSI number}
};

// Installs the switch commands in the firmware's command table (Firmware::
// Attach does it); a second call returns the same model.
SwitchModel& InstallSwitchCommands(Firmware& firmware, SwitchOptions options = {});
SwitchModel* FindSwitchModel(Firmware& firmware);

}  // namespace device::fw
