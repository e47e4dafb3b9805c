// The firmware's embedded switch: VSIs, switch configuration and the
// resource-allocation table.
#include "device/firmware/SwitchCommands.h"

#include <algorithm>
#include <memory>

#include "device/Device.h"
#include "device/firmware/FirmwareModels.h"
#include "device/pci/PciFunction.h"

namespace device::fw {

namespace {

// Answers the admin queue's switch commands from one in-memory model shared by all functions. A
// handler checks the command, reads or changes the model's maps, and leaves its result in the
// descriptor, the buffer and the return value. VSIs come first: rules, VSI lists and LLDP filters
// refer to their numbers, and a rule also needs a known recipe. List and recipe ids must already
// be allocated in the firmware's shared resource table, which this code consults but does not
// fill. Rule commands are tried on copies of the maps before anything is committed, and function
// resets clear what the function owned.
constexpr std::uint16_t kNumberValid = 0x8000;
constexpr std::uint16_t kNumberMask = 0x03FF;
constexpr std::uint16_t kKeepAllocation = 0x0001;
constexpr std::size_t kPropertiesSize = 128;
constexpr std::size_t kElementSize = 6;
constexpr std::size_t kResourceEntrySize = 10;

// The range is half open: end is the first byte after the section.
struct Section {
    std::uint16_t bit;
    std::size_t first, end;
};
// Bytes 24-27 are in no entry and lie below kFreeBytesFrom, so ApplySections does not copy them
// and they keep their stored value.
constexpr Section kSections[] = {
    {0x0001, 2, 6}, {0x0002, 6, 8}, {0x0004, 8, 16}, {0x0010, 16, 20},
    {0x0020, 20, 24}, {0x0040, 28, 78}, {0x0080, 78, 84},
};
constexpr std::size_t kFreeBytesFrom = 84;

// Stores the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void PutWord(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

// The switch resource types the allocation table reports.
constexpr std::uint16_t kReportedTypes[] = {0, 3, 4, 5, 7};
// The resource type of the VSI numbers in the resource-allocation table.
constexpr std::uint16_t kVsiResourceType = 8;

// Replication lists (pool 3) and pruning lists (pool 4) are numbered apart.
std::uint32_t ListKey(std::uint16_t id, bool pruning) { return std::uint32_t(id) | (pruning ? 0x10000u : 0u); }

}  // namespace

const SwitchVsi* SwitchModel::Vsi(std::uint16_t number) const {
    auto it = m_vsis.find(number);
    return it == m_vsis.end() ? nullptr : &it->second;
}

// The pointer points into m_rules, which a successful rule command replaces as a whole, so it must
// not be kept across one. The same holds for the lists.
const SwitchRule* SwitchModel::Rule(std::uint16_t index) const {
    auto it = m_rules.find(index);
    return it == m_rules.end() ? nullptr : &it->second;
}

const SwitchVsiList* SwitchModel::List(Firmware& fw, std::uint16_t id) {
    const SwitchVsiList* list = List(fw, id, false);
    return list != nullptr ? list : List(fw, id, true);
}

// Releasing a list id does not notify this model, so the lookup compares the list with the shared
// allocation table and drops it if its id is gone. That is why a lookup is not const and needs the
// firmware.
const SwitchVsiList* SwitchModel::List(Firmware& fw, std::uint16_t id, bool pruning) {
    auto it = m_lists.find(ListKey(id, pruning));
    if (it == m_lists.end()) return nullptr;
    const std::uint16_t type = pruning ? 4 : 3;
    if (fw.Shared().allocated[type].count(id) == 0) {  // the id was released
        m_lists.erase(it);
        return nullptr;
    }
    return &it->second;
}

// Clears the function's filters, rules, VSIs and kept numbers. VSI lists and profile maps carry no
// owner and stay, so a list can still hold the number of a VSI that is gone.
void SwitchModel::FunctionReset(std::uint8_t function) {
    for (auto it = m_lldpFilters.begin(); it != m_lldpFilters.end();) {
        if (it->first == function)
            it = m_lldpFilters.erase(it);
        else
            ++it;
    }
    for (auto it = m_rules.begin(); it != m_rules.end();) {
        if (it->second.function == function)
            it = m_rules.erase(it);
        else
            ++it;
    }
    for (auto it = m_vsis.begin(); it != m_vsis.end();) {
        if (it->second.function == function)
            it = m_vsis.erase(it);
        else
            ++it;
    }
    for (auto it = m_kept.begin(); it != m_kept.end();) {
        if (it->second == function)
            it = m_kept.erase(it);
        else
            ++it;
    }
}

// Needs at least 128 bytes in the source, which both callers check first. A valid word of 0x0041
// copies bytes 2-5 and 28-77, then 84-127 regardless; other sections keep what they had.
void SwitchModel::ApplySections(std::array<std::uint8_t, 128>& to, const std::vector<std::uint8_t>& from) {
    const std::uint16_t valid = std::uint16_t(from[0] | (from[1] << 8));
    for (const Section& s : kSections)
        if (valid & s.bit) std::copy(from.begin() + long(s.first), from.begin() + long(s.end), to.begin() + long(s.first));
    std::copy(from.begin() + long(kFreeBytesFrom), from.begin() + long(kPropertiesSize), to.begin() + long(kFreeBytesFrom));
    // The stored word is the latest command's, not the union of all sections applied so far.
    to[0] = from[0];
    to[1] = from[1];
}

// Kept numbers count as used because they cannot be handed out freely: with capacity 768, 10 live
// VSIs and 2 kept numbers, it reports 12 used and 756 free. The free count stops at 0, since
// Options() lets the capacity be lowered below what is in use.
void SwitchModel::Counts(Command& c) const {
    const std::uint16_t used = std::uint16_t(m_vsis.size() + m_kept.size());
    c.desc.SetParam16(4, used);
    c.desc.SetParam16(6, std::uint16_t(m_options.vsiCapacity > used ? m_options.vsiCapacity - used : 0));
}

// A VSI of another function gives the same null as a number that does not exist. The number is
// written even when the result is null, so callers use it only after checking the pointer.
SwitchVsi* SwitchModel::Named(const Command& c, std::uint16_t& number) {
    const std::uint16_t word = c.desc.Param16(0);
    number = word & kNumberMask;
    if (!(word & kNumberValid)) return nullptr;
    auto it = m_vsis.find(number);
    if (it == m_vsis.end() || it->second.function != c.function) return nullptr;
    return &it->second;
}

void SwitchModel::AddVsi(Firmware&, Command& c) {
    if (!c.readsBuffer || c.buffer.size() < kPropertiesSize) {
        c.returnValue = rc::kInvalid;
        return;
    }
    const std::uint16_t word = c.desc.Param16(0);
    // The mask allows numbers 0-1023, so a larger configured capacity is cut to 1024.
    const std::uint16_t capacity = std::min<std::uint16_t>(m_options.vsiCapacity, kNumberMask + 1);
    // A number kept by another function is taken; one kept by the calling function is not, so its
    // owner can claim it back by naming it.
    auto taken = [&](std::uint16_t n) {
        auto kept = m_kept.find(n);
        return m_vsis.count(n) != 0 || (kept != m_kept.end() && kept->second != c.function);
    };
    std::optional<std::uint16_t> number;
    // With the valid bit the caller picks the number: 0x8005 asks for VSI 5 and gets that one or
    // an error, with no fallback to another.
    if (word & kNumberValid) {
        const std::uint16_t n = word & kNumberMask;
        if (n >= capacity) {
            c.returnValue = rc::kInvalid;
            return;
        }
        if (taken(n)) {
            c.returnValue = rc::kExists;
            return;
        }
        number = n;
    } else {
        // The automatic choice takes the lowest number that is neither live nor kept, passing over
        // even the caller's own kept numbers so that a reservation is not used up by accident.
        for (std::uint16_t n = 0; n < capacity && !number; ++n)
            if (!taken(n) && m_kept.count(n) == 0) number = n;
        if (!number) {
            c.returnValue = rc::kNoSpace;
            return;
        }
    }
    SwitchVsi vsi;
    vsi.function = c.function;
    vsi.type = c.desc.Param16(6) & 0x3;
    vsi.vfNumber = c.desc.params[4];
    ApplySections(vsi.properties, c.buffer);
    // The reservation must go before Counts runs, or a reclaimed number would be counted twice, as
    // live and as kept.
    m_kept.erase(*number);
    m_vsis[*number] = vsi;
    c.desc.SetParam16(0, *number);
    Counts(c);
    c.dataLength = 0;
}

// Only the properties change; the type and VF number given at the add stay as they were.
void SwitchModel::UpdateVsi(Firmware&, Command& c) {
    std::uint16_t number = 0;
    SwitchVsi* vsi = Named(c, number);
    if (vsi == nullptr) {
        c.returnValue = rc::kNoEntry;  // unknown index
        return;
    }
    if (!c.readsBuffer || c.buffer.size() < kPropertiesSize) {
        c.returnValue = rc::kInvalid;
        return;
    }
    ApplySections(vsi->properties, c.buffer);
    Counts(c);
    c.dataLength = 0;
}

void SwitchModel::GetVsi(Firmware&, Command& c) {
    std::uint16_t number = 0;
    SwitchVsi* vsi = Named(c, number);
    if (vsi == nullptr) {
        c.returnValue = rc::kNoEntry;
        c.dataLength = 0;
        return;
    }
    // This command writes to the buffer, so it asks for hasBuffer, where add and update ask for
    // readsBuffer.
    if (!c.hasBuffer || c.buffer.size() < kPropertiesSize) {
        c.returnValue = rc::kInvalid;
        c.dataLength = 0;
        return;
    }
    std::copy(vsi->properties.begin(), vsi->properties.end(), c.buffer.begin());
    // The number goes back without the valid bit the request carried.
    c.desc.SetParam16(0, number);
    c.desc.params[2] = vsi->vfNumber;
    Counts(c);
    c.dataLength = std::uint16_t(kPropertiesSize);
}

void SwitchModel::FreeVsi(Firmware&, Command& c) {
    std::uint16_t number = 0;
    if (Named(c, number) == nullptr) {
        c.returnValue = rc::kNoEntry;
        return;
    }
    m_vsis.erase(number);
    // The filter set is keyed by function and number, so a filter left behind would pass to the
    // next VSI this function adds under the same number.
    m_lldpFilters.erase({c.function, number});
    // A kept number still counts as used. It becomes free again when its owner adds a VSI under it
    // and frees that without the flag, or when the function is reset.
    if (c.desc.Param16(2) & kKeepAllocation) m_kept[number] = c.function;
    Counts(c);
}

void SwitchModel::GetSwitchConfig(Firmware&, Command& c) {
    if (!c.hasBuffer) {
        c.returnValue = rc::kInvalid;
        return;
    }
    // The whole list is rebuilt for each page. The order is fixed (port, VSIs by ascending number,
    // extras), so a start index keeps its meaning between pages while the VSIs do not change.
    std::vector<std::array<std::uint16_t, 3>> elements;
    elements.push_back({std::uint16_t(c.function), m_options.switchId, std::uint16_t(c.function)});
    for (const auto& [number, vsi] : m_vsis)
        if (vsi.function == c.function)
            elements.push_back({std::uint16_t(number | (2u << 14)), m_options.switchId, std::uint16_t(c.function)});
    for (const auto& e : m_options.extraElements) elements.push_back(e);

    const std::size_t first = c.desc.Param16(2);
    // A start equal to the element count is accepted and gives an empty answer; only a start
    // beyond it is refused.
    if (first > elements.size()) {
        c.returnValue = rc::kInvalid;
        c.dataLength = 0;
        return;
    }
    const std::size_t room = std::min<std::size_t>(c.buffer.size() / kElementSize, m_options.elementsPerAnswer);
    const std::size_t n = std::min(room, elements.size() - first);
    std::fill(c.buffer.begin(), c.buffer.end(), 0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t w = 0; w < 3; ++w) PutWord(&c.buffer[i * kElementSize + 2 * w], elements[first + i][w]);
    // The next start index, or 0 when the list is finished. With 20 elements and room for 16, the
    // first answer returns 16, and a request from 16 returns the last 4 and 0.
    c.desc.SetParam16(2, first + n < elements.size() ? std::uint16_t(first + n) : 0);
    c.desc.SetParam16(4, std::uint16_t(n));
    c.dataLength = std::uint16_t(n * kElementSize);
}

void SwitchModel::GetResourceAllocation(Firmware& fw, Command& c) {
    if (!c.hasBuffer) {
        c.returnValue = rc::kInvalid;
        return;
    }
    std::fill(c.buffer.begin(), c.buffer.end(), 0);
    // Only whole entries are written: a 25-byte buffer takes two, and the rest of the table is
    // left out without an error.
    const std::size_t room = c.buffer.size() / kResourceEntrySize;
    std::size_t n = 0;
    for (std::uint16_t type : kReportedTypes) {
        if (n >= room) break;
        auto cap = fw.Options().resourceCapacity.find(type);
        const std::uint16_t total =
            cap != fw.Options().resourceCapacity.end() ? cap->second : fw.Options().defaultResourceCapacity;
        // Uses find so that a query does not create an entry for a type nobody has allocated.
        auto used = fw.Shared().allocated.find(type);
        const std::size_t taken = used == fw.Shared().allocated.end() ? 0 : used->second.size();
        std::uint8_t* e = &c.buffer[n * kResourceEntrySize];
        PutWord(e, type);
        PutWord(e + 2, total);
        PutWord(e + 4, 0);
        PutWord(e + 6, total);
        PutWord(e + 8, std::uint16_t(total > taken ? total - taken : 0));
        ++n;
    }
    // The VSI numbers: each function is guaranteed its share of the device's,
    // the rest is shared; the free count is what no function holds.
    if (n < room) {
        const std::uint16_t total = m_options.vsiCapacity;
        // At least one function is assumed, which keeps the division below defined. With 768
        // numbers and 4 functions, each is guaranteed 192 and 576 are shared.
        const std::size_t functions = std::max<std::size_t>(fw.FunctionCount(), 1);
        const std::uint16_t guaranteed = std::uint16_t(total / functions);
        const std::uint16_t used = std::uint16_t(m_vsis.size() + m_kept.size());
        std::uint8_t* e = &c.buffer[n * kResourceEntrySize];
        PutWord(e, kVsiResourceType);
        PutWord(e + 2, total);
        PutWord(e + 4, guaranteed);
        PutWord(e + 6, std::uint16_t(total - guaranteed));
        PutWord(e + 8, std::uint16_t(total > used ? total - used : 0));
        ++n;
    }
    c.desc.SetParam16(0, std::uint16_t(n));
    c.dataLength = std::uint16_t(n * kResourceEntrySize);
}

// ---- rules

std::uint16_t SwitchModel::RuleElements(Firmware& fw, Command& c, std::uint16_t opcode, bool apply) {
    const std::uint16_t count = c.desc.Param16(0);
    if (!c.readsBuffer || count == 0) return rc::kInvalid;
    // All changes go to these copies, so an early return drops them together. Later elements are
    // checked against the effect of earlier ones in the same command.
    std::map<std::uint16_t, SwitchRule> rules = m_rules;
    std::map<std::uint32_t, SwitchVsiList> lists = m_lists;
    std::vector<std::uint8_t>& b = c.buffer;
    auto word = [&](std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); };
    std::size_t at = 0;
    for (std::uint16_t e = 0; e < count; ++e) {
        if (at + 8 > b.size()) return rc::kInvalid;
        const std::uint16_t type = word(at);
        if (type == 0 || type == 1) {
            const std::size_t fixed = opcode == op::kRemoveSwitchRules ? 16 : 16 + std::size_t(word(at + 14));
            if (at + fixed > b.size() || (opcode == op::kAddSwitchRules && word(at + 14) == 0)) return rc::kInvalid;
            const std::uint16_t index = word(at + 12);
            if (opcode == op::kAddSwitchRules) {
                SwitchRule r;
                r.function = c.function;
                r.type = type;
                r.recipe = word(at + 4);
                r.source = word(at + 6);
                r.action = std::uint32_t(word(at + 8)) | (std::uint32_t(word(at + 10)) << 16);
                r.header.assign(b.begin() + long(at + 16), b.begin() + long(at + fixed));
                if (!KnownRecipe(r.recipe)) return rc::kNoEntry;  // unknown index
                // Searching the working copy also catches two equal rules within one command. The
                // action and the owning function are not compared, so equal rules from two
                // functions collide.
                for (const auto& [i, other] : rules)
                    if (other.type == r.type && other.recipe == r.recipe && other.source == r.source &&
                        other.header == r.header)
                        return rc::kExists;
                // The lowest free index is used, so the index of a removed rule is soon given out
                // again.
                std::uint16_t free = 0;
                while (free < m_options.ruleCapacity && rules.count(free)) ++free;
                if (free >= m_options.ruleCapacity) return rc::kNoSpace;
                rules[free] = std::move(r);
                // The index is put in the caller's buffer only on the applying pass, so a refused
                // command gets its buffer back unmarked.
                if (apply) PutWord(&b[at + 12], free);
            } else {
                auto it = rules.find(index);
                // A removal goes by index alone, while an update must also name the rule's own
                // type.
                if (it == rules.end() || (it->second.type != type && opcode == op::kUpdateSwitchRules))
                    return rc::kNoEntry;  // unknown index
                // An update changes just the action, which is not part of the duplicate check, so
                // it cannot make two rules equal.
                if (opcode == op::kUpdateSwitchRules)
                    it->second.action = std::uint32_t(word(at + 8)) | (std::uint32_t(word(at + 10)) << 16);
                else
                    rules.erase(it);
            }
            // Elements follow each other without padding: a rule with a 14-byte header takes 30
            // bytes, and a removal always takes 16.
            at += fixed;
        } else if (type >= 3 && type <= 6) {
            const std::uint16_t id = word(at + 4);
            const std::uint16_t n = word(at + 6);
            // List elements are accepted by add and update but refused by remove; members are
            // taken out with the clear types 4 and 6.
            if (at + 8 + 2 * std::size_t(n) > b.size() || opcode == op::kRemoveSwitchRules) return rc::kInvalid;
            const bool pruning = type >= 5;
            const bool clear = type == 4 || type == 6;
            if (fw.Shared().allocated[pruning ? 4 : 3].count(id) == 0) return rc::kNoEntry;
            // The list is created when first named, even by an element with no members. One id can
            // have both a replication and a pruning list because the key includes the kind.
            SwitchVsiList& list = lists[ListKey(id, pruning)];
            list.pruning = pruning;
            for (std::uint16_t k = 0; k < n; ++k) {
                const std::uint16_t vsi = word(at + 8 + 2 * std::size_t(k));
                if (clear) {
                    // Clearing does not ask whether the VSI still exists, so the number of a freed
                    // VSI can be taken out. Naming a member twice in one clear fails the second
                    // time.
                    if (list.vsis.erase(vsi) == 0) return rc::kNoEntry;
                } else {
                    // Setting needs a live VSI; a number already in the list is accepted again
                    // without effect.
                    if (m_vsis.count(vsi) == 0) return rc::kInvalid;
                    list.vsis.insert(vsi);
                }
            }
            at += 8 + 2 * std::size_t(n);
        } else {
            return rc::kInvalid;
        }
    }
    if (apply) {
        m_rules = std::move(rules);
        m_lists = std::move(lists);
    }
    return rc::kOk;
}

// The first pass only checks. The second repeats the same steps on unchanged state, so it reaches
// the same result, and its return value can be ignored.
void SwitchModel::Rules(Firmware& fw, Command& c, std::uint16_t opcode) {
    const std::uint16_t result = RuleElements(fw, c, opcode, false);
    if (result != rc::kOk) {
        c.returnValue = result;
        return;
    }
    (void)RuleElements(fw, c, opcode, true);
}

void SwitchModel::AddRules(Firmware& fw, Command& c) { Rules(fw, c, op::kAddSwitchRules); }
void SwitchModel::UpdateRules(Firmware& fw, Command& c) { Rules(fw, c, op::kUpdateSwitchRules); }
void SwitchModel::RemoveRules(Firmware& fw, Command& c) { Rules(fw, c, op::kRemoveSwitchRules); }

// ---- recipes

namespace {
constexpr std::size_t kRecipeElement = 64;
constexpr std::uint16_t kMaxChain = 5;
constexpr std::uint16_t kRecipeResource = 5;
bool Predefined(std::uint16_t id) { return id <= 5 || id == 8 || id == 9; }
// Builds the single element on demand. For id 9, byte 0 is 9, byte 5 is 0x02 (bit 9 of the bitmap
// starting at byte 4) and byte 16 is 0x89, the id with the root bit.
std::vector<std::uint8_t> PredefinedRecipe(std::uint16_t id) {
    std::vector<std::uint8_t> e(kRecipeElement, 0);
    e[0] = std::uint8_t(id);
    e[4 + id / 8] = std::uint8_t(1u << (id % 8));
    e[16] = std::uint8_t(id | 0x80);
    for (std::size_t k = 17; k < 22; ++k) e[k] = 0x80;
    e[32] = 0;
    return e;
}
}  // namespace

// Every element is checked before the first one is stored, so a refused chain changes nothing.
void SwitchModel::AddRecipe(Firmware& fw, Command& c) {
    const std::uint16_t count = c.desc.Param16(0);
    if (!c.readsBuffer || count == 0 || std::size_t(count) * kRecipeElement > c.buffer.size()) {
        c.returnValue = rc::kInvalid;
        return;
    }
    // The chain is kept under its root's id (the element whose id byte has
    // bit 7); each member answers with its own element.
    // A chain holds at most five recipes, each an id allocated as a recipe
    // resource (the predefined ones cannot be replaced), and one root.
    if (count > kMaxChain) {
        c.returnValue = rc::kInvalid;
        return;
    }
    // Copies only the counted elements; anything after them in the buffer is ignored.
    std::vector<std::uint8_t> chain(c.buffer.begin(), c.buffer.begin() + long(count * kRecipeElement));
    const std::set<std::uint16_t>& ids = fw.Shared().allocated[kRecipeResource];
    std::size_t roots = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* e = &chain[i * kRecipeElement];
        // Ids stop at 63, which matches the 64 bits of a profile's recipe bitmap.
        if (e[0] >= 64 || Predefined(e[0]) || ids.count(e[0]) == 0) {
            c.returnValue = rc::kInvalid;
            return;
        }
        roots += (e[16] & 0x80) != 0 ? 1 : 0;
    }
    if (roots != 1) {
        c.returnValue = rc::kInvalid;
        return;
    }
    // Each member id gets its own copy of the whole chain: ids 10, 11 and 12 give three entries of
    // 192 bytes. An id added again replaces only its own entry, and other members of its former
    // chain keep the old copy.
    for (std::uint16_t i = 0; i < count; ++i) m_recipes[chain[i * kRecipeElement]] = chain;
}

// Members that are not roots count as known too, because AddRecipe stores the chain under every
// member's id. Nothing in the model removes a recipe, so an id stays known after its resource is
// released.
bool SwitchModel::KnownRecipe(std::uint16_t id) const { return Predefined(id) || m_recipes.count(id) != 0; }

void SwitchModel::GetRecipe(Firmware&, Command& c) {
    const std::uint16_t id = c.desc.Param16(2);
    auto it = m_recipes.find(id);
    std::vector<std::uint8_t> chain;
    if (it != m_recipes.end())
        chain = it->second;
    else if (Predefined(id))
        chain = PredefinedRecipe(id);
    // A stored chain has at least one element, so an empty one means the id is neither held nor
    // predefined.
    if (chain.empty()) {
        c.returnValue = rc::kNoEntry;  // unknown index
        c.dataLength = 0;
        return;
    }
    // The chain is returned whole or not at all; five elements need 320 bytes.
    if (!c.hasBuffer || c.buffer.size() < chain.size()) {
        c.returnValue = rc::kInvalid;
        c.dataLength = 0;
        return;
    }
    std::fill(c.buffer.begin(), c.buffer.end(), 0);
    std::copy(chain.begin(), chain.end(), c.buffer.begin());
    c.desc.SetParam16(0, std::uint16_t(chain.size() / kRecipeElement));
    c.dataLength = std::uint16_t(chain.size());
}

void SwitchModel::MapRecipeToProfile(Firmware&, Command& c) {
    const std::uint16_t profile = c.desc.Param16(0);
    if (profile >= 256) {
        c.returnValue = rc::kInvalid;
        return;
    }
    std::uint64_t bm = 0;
    // Byte 8 holds recipes 0-7, so 0x04 in byte 9 sets bit 10 and names recipe 10. The new bitmap
    // replaces the old one and is not checked against the recipes held.
    for (std::size_t i = 0; i < 8; ++i) bm |= std::uint64_t(c.desc.params[8 + i]) << (8 * i);
    m_profileRecipes[profile] = bm;
}

void SwitchModel::GetProfileRecipes(Firmware&, Command& c) {
    const std::uint16_t profile = c.desc.Param16(0);
    if (profile >= 256) {
        c.returnValue = rc::kNoEntry;
        return;
    }
    auto it = m_profileRecipes.find(profile);
    // A valid profile that was never mapped reads as an empty bitmap, not as an error.
    const std::uint64_t bm = it == m_profileRecipes.end() ? 0 : it->second;
    for (std::size_t i = 0; i < 8; ++i) c.desc.params[8 + i] = std::uint8_t(bm >> (8 * i));
}

void SwitchModel::LldpFilterControl(Firmware&, Command& c) {
    c.dataLength = 0;
    const std::uint8_t action = c.desc.params[0];
    // The number is taken without a valid bit, so Named is not used and ownership is checked here.
    const std::uint16_t number = c.desc.Param16(2) & 0x3FF;
    const SwitchVsi* vsi = Vsi(number);
    if (action > 1 || vsi == nullptr || vsi->function != c.function) {
        c.returnValue = rc::kInvalid;
        return;
    }
    const auto key = std::make_pair(c.function, number);
    if (action == 0) {
        // The insert and erase results do the checking: insert reports false for a filter already
        // there, erase returns 0 for one that is missing.
        if (!m_lldpFilters.insert(key).second) c.returnValue = rc::kExists;
    } else if (m_lldpFilters.erase(key) == 0) {
        c.returnValue = rc::kNoEntry;
    }
}

SwitchModel& InstallSwitchCommands(Firmware& firmware, SwitchOptions options) {
    // On a second call the options passed in are ignored and the first model keeps its own.
    if (SwitchModel* existing = FindSwitchModel(firmware)) return *existing;
    auto model = std::make_shared<SwitchModel>(std::move(options));
    const QueueKind admin = QueueKind::Admin;
    auto bind = [&](std::uint16_t opcode, void (SwitchModel::*fn)(Firmware&, Command&)) {
        // Each handler holds a share of the model, so it lives as long as any handler does.
        firmware.SetHandler(admin, opcode, [model, fn](Firmware& fw, Command& c) { ((*model).*fn)(fw, c); });
    };
    bind(op::kAddVsi, &SwitchModel::AddVsi);
    bind(op::kUpdateVsi, &SwitchModel::UpdateVsi);
    bind(op::kGetVsi, &SwitchModel::GetVsi);
    bind(op::kFreeVsi, &SwitchModel::FreeVsi);
    bind(op::kGetSwitchConfig, &SwitchModel::GetSwitchConfig);
    bind(op::kGetResourceAllocation, &SwitchModel::GetResourceAllocation);
    bind(op::kAddSwitchRules, &SwitchModel::AddRules);
    bind(op::kUpdateSwitchRules, &SwitchModel::UpdateRules);
    bind(op::kRemoveSwitchRules, &SwitchModel::RemoveRules);
    bind(op::kAddRecipe, &SwitchModel::AddRecipe);
    bind(op::kGetRecipe, &SwitchModel::GetRecipe);
    bind(op::kMapRecipeToProfile, &SwitchModel::MapRecipeToProfile);
    bind(op::kGetProfileRecipes, &SwitchModel::GetProfileRecipes);
    bind(op::kLldpFilterControl, &SwitchModel::LldpFilterControl);
    // The reset callbacks hold the model weakly, so a reset that comes after the model is gone
    // does nothing.
    std::weak_ptr<SwitchModel> weak = model;
    for (std::size_t i = 0; i < firmware.FunctionCount(); ++i) {
        firmware.Owner().Function(i).OnReset([weak, i] {
            if (auto m = weak.lock()) m->FunctionReset(std::uint8_t(i));
        });
    }
    FirmwareModels<SwitchModel>::Register(firmware, model);
    return *model;
}

SwitchModel* FindSwitchModel(Firmware& firmware) { return FirmwareModels<SwitchModel>::Find(firmware); }

}  // namespace device::fw
