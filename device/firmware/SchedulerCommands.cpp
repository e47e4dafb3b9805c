// The firmware's transmit scheduler: the tree of each port, its element
// commands and the rate-limit profiles.
#include "device/firmware/SchedulerCommands.h"

#include <algorithm>
#include <memory>
#include <set>

#include "device/Device.h"
#include "device/firmware/FirmwareModels.h"
#include "device/firmware/LittleEndian.h"
#include "device/pci/PciFunction.h"

namespace device::fw {

namespace {

constexpr std::size_t kBranchSize = 224;
constexpr std::size_t kBranchHeader = 8;
constexpr std::size_t kGroupHeader = 8;
constexpr std::size_t kMoveHeader = 12;
constexpr std::size_t kProfileSize = 12;
constexpr std::size_t kResourcesSize = 320;
constexpr std::size_t kEtsSize = 64;
constexpr std::uint8_t kValidGeneric = 0x01, kValidCir = 0x02, kValidEir = 0x04, kValidSrl = 0x08;

std::uint32_t ProfileKey(std::uint8_t level, std::uint8_t type, std::uint16_t id) {
    return (std::uint32_t(level) << 24) | (std::uint32_t(type) << 16) | id;
}

void Processed(Command& c, std::uint16_t n) { c.desc.SetParam16(2, n); }

void Refuse(Command& c, std::uint16_t rc) {
    c.returnValue = rc;
    c.dataLength = 0;
}

}  // namespace

// ---------------------------------------------------------------- the tree

void SchedulerModel::Build(SchedPort& p) {
    p = SchedPort{};
    const std::uint8_t layers = std::min<std::uint8_t>(m_options.logicalLayers, sched::kMaxLayers);
    SchedNode root;
    root.teid = NewTeid();
    root.type = sched::kRoot;
    root.valid = 0;
    p.root = root.teid;
    p.nodes[root.teid] = root;
    for (std::uint8_t tc = 0; tc < m_options.trafficClasses && tc < 8; ++tc) {
        std::uint32_t parent = p.root;
        for (std::uint8_t layer = 1; layer < layers; ++layer) {
            SchedNode n;
            n.teid = NewTeid();
            n.parent = parent;
            n.layer = layer;
            n.type = layer == 1                  ? sched::kTc
                     : layer + 1 == layers       ? sched::kLeaf
                     : layer == m_options.entryLayer ? sched::kEntryPoint
                                                 : sched::kGeneric;
            n.valid = 0x07;
            p.nodes[parent].children.push_back(n.teid);
            if (layer == 1) p.tcNodes.push_back(n.teid);
            p.nodes[n.teid] = n;
            parent = n.teid;
        }
    }
}

SchedPort& SchedulerModel::Port(std::uint8_t port) {
    auto it = m_ports.find(port);
    if (it == m_ports.end()) {
        it = m_ports.emplace(port, SchedPort{}).first;
        Build(it->second);
    }
    return it->second;
}

const SchedNode* SchedulerModel::Node(std::uint8_t port, std::uint32_t teid) {
    SchedPort& p = Port(port);
    auto it = p.nodes.find(teid);
    return it == p.nodes.end() ? nullptr : &it->second;
}

std::vector<const SchedNode*> SchedulerModel::AtLayer(std::uint8_t port, std::uint8_t layer) {
    std::vector<const SchedNode*> out;
    for (const auto& [teid, n] : Port(port).nodes)
        if (n.layer == layer) out.push_back(&n);
    return out;
}

const RlProfile* SchedulerModel::Profile(std::uint8_t port, std::uint8_t level, std::uint8_t type, std::uint16_t id) {
    SchedPort& p = Port(port);
    auto it = p.profiles.find(ProfileKey(level, type, id));
    return it == p.profiles.end() ? nullptr : &it->second;
}

std::size_t SchedulerModel::ProfileUsers(std::uint8_t port, const RlProfile& profile) {
    std::size_t users = 0;
    for (const auto& [teid, n] : Port(port).nodes) {
        const bool near = profile.type == 2 && n.layer + 2 >= profile.level && n.layer <= profile.level;
        if (n.layer + 1 != profile.level && !near) continue;
        const bool uses = (profile.type == 0 && (n.valid & kValidCir) && n.cirProfile == profile.id) ||
                          (profile.type == 1 && (n.valid & kValidEir) && n.eirProfile == profile.id) ||
                          (profile.type == 2 && (n.valid & kValidSrl) && n.srlProfile == profile.id);
        users += uses ? 1 : 0;
    }
    return users;
}

void SchedulerModel::PortReset(std::uint8_t port) {
    auto it = m_ports.find(port);
    if (it != m_ports.end()) Build(it->second);
}

void SchedulerModel::WriteElement(const SchedNode& n, std::uint8_t* out) const {
    PutLe32(out + 0, n.parent);
    PutLe32(out + 4, n.teid);
    out[8] = n.type;
    out[9] = n.valid;
    out[10] = n.generic;
    out[11] = n.flags;
    PutLe16(out + 12, n.cirProfile);
    PutLe16(out + 14, n.cirWeight);
    PutLe16(out + 16, n.eirProfile);
    PutLe16(out + 18, n.eirWeight);
    PutLe16(out + 20, n.srlProfile);
    PutLe16(out + 22, 0);
}

bool SchedulerModel::ProfileValid(SchedPort& p, std::uint8_t layer, std::uint8_t type, std::uint16_t id) const {
    if (type != 2 && id == 0) return true;               // the default committed and excess profile
    if (type == 2 && id == sched::kNoProfile) return true;  // no shared limit
    if (p.profiles.count(ProfileKey(std::uint8_t(layer + 1), type, id)) != 0) return true;
    // A shared limit may come from a profile of the layer above or below.
    return type == 2 && (p.profiles.count(ProfileKey(std::uint8_t(layer), type, id)) != 0 ||
                         p.profiles.count(ProfileKey(std::uint8_t(layer + 2), type, id)) != 0);
}

std::uint16_t SchedulerModel::AddLeaf(std::uint8_t port, std::uint32_t parent, const std::uint8_t* data,
                                      std::uint32_t& teid) {
    SchedPort& p = Port(port);
    auto it = p.nodes.find(parent);
    if (it == p.nodes.end()) return rc::kNoEntry;
    SchedNode& par = it->second;
    const std::uint8_t layers = std::min<std::uint8_t>(m_options.logicalLayers, sched::kMaxLayers);
    const std::uint8_t layer = std::uint8_t(par.layer + 1);
    if (layer + 1 != layers) return rc::kInvalid;
    if (par.children.size() >= m_options.layers[layer].maxSiblings) return rc::kNoSpace;
    SchedNode n;
    n.parent = parent;
    n.layer = layer;
    n.type = sched::kLeaf;
    if (data != nullptr) {
        n.valid = data[1];
        n.generic = data[2];
        n.flags = data[3];
        n.cirProfile = Le16(data + 4);
        n.cirWeight = Le16(data + 6);
        n.eirProfile = Le16(data + 8);
        n.eirWeight = Le16(data + 10);
        n.srlProfile = Le16(data + 12);
        if (((n.valid & kValidCir) && !ProfileValid(p, layer, 0, n.cirProfile)) ||
            ((n.valid & kValidEir) && !ProfileValid(p, layer, 1, n.eirProfile)) ||
            ((n.valid & kValidSrl) && !ProfileValid(p, layer, 2, n.srlProfile)))
            return rc::kInvalid;
    }
    n.teid = NewTeid();
    teid = n.teid;
    par.children.push_back(n.teid);
    p.nodes[n.teid] = n;
    return rc::kOk;
}

std::uint16_t SchedulerModel::RemoveLeaf(std::uint8_t port, std::uint32_t teid) {
    SchedPort& p = Port(port);
    auto it = p.nodes.find(teid);
    if (it == p.nodes.end()) return rc::kNoEntry;
    if (it->second.type != sched::kLeaf || !it->second.children.empty()) return rc::kInvalid;
    auto& siblings = p.nodes[it->second.parent].children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), teid), siblings.end());
    p.nodes.erase(it);
    return rc::kOk;
}

// ---------------------------------------------------------------- commands

void SchedulerModel::GetDefaultTopology(Firmware& fw, Command& c) {
    const std::uint8_t port = c.desc.params[0];
    if (port >= fw.FunctionCount() || !c.hasBuffer) {
        Refuse(c, rc::kInvalid);
        return;
    }
    SchedPort& p = Port(port);
    const std::size_t branches = p.tcNodes.size();
    if (c.buffer.size() < branches * kBranchSize) {
        Refuse(c, rc::kNoMemory);
        return;
    }
    std::fill(c.buffer.begin(), c.buffer.end(), 0);
    for (std::size_t b = 0; b < branches; ++b) {
        std::uint8_t* branch = c.buffer.data() + b * kBranchSize;
        // The branch from the root down its TC's first children.
        std::vector<const SchedNode*> chain{&p.nodes[p.root]};
        const SchedNode* n = &p.nodes[p.tcNodes[b]];
        while (n != nullptr && chain.size() < sched::kMaxLayers) {
            chain.push_back(n);
            n = n->children.empty() ? nullptr : &p.nodes[n->children.front()];
        }
        PutLe32(branch, sched::kNoTeid);
        PutLe16(branch + 4, std::uint16_t(chain.size()));
        for (std::size_t i = 0; i < chain.size(); ++i)
            WriteElement(*chain[i], branch + kBranchHeader + i * sched::kElementSize);
    }
    c.desc.params[1] = std::uint8_t(branches);
    c.dataLength = std::uint16_t(c.buffer.size());
}

void SchedulerModel::AddElements(Firmware&, Command& c) {
    SchedPort& p = Port(c.function);
    const std::uint16_t groups = c.desc.Param16(0);
    const std::uint8_t layers = std::min<std::uint8_t>(m_options.logicalLayers, sched::kMaxLayers);
    if (!c.readsBuffer) {
        Refuse(c, rc::kInvalid);
        return;
    }
    // First the whole command is checked, then applied.
    struct Group {
        std::uint32_t parent;
        std::size_t offset;
        std::uint16_t n;
    };
    std::vector<Group> parsed;
    std::map<std::uint32_t, std::size_t> adding;
    std::size_t at = 0;
    for (std::uint16_t g = 0; g < groups; ++g) {
        if (at + kGroupHeader > c.buffer.size()) {
            Refuse(c, rc::kInvalid);
            return;
        }
        const Group grp{Le32(&c.buffer[at]), at + kGroupHeader, Le16(&c.buffer[at + 4])};
        at = grp.offset + grp.n * sched::kElementSize;
        auto it = p.nodes.find(grp.parent);
        if (grp.n == 0 || at > c.buffer.size() || it == p.nodes.end()) {
            Refuse(c, it == p.nodes.end() ? rc::kNoEntry : rc::kInvalid);
            return;
        }
        const std::uint8_t layer = std::uint8_t(it->second.layer + 1);
        adding[grp.parent] += grp.n;
        if (layer >= layers || it->second.children.size() + adding[grp.parent] > m_options.layers[layer].maxSiblings) {
            Refuse(c, layer >= layers ? rc::kInvalid : rc::kNoSpace);
            return;
        }
        for (std::uint16_t i = 0; i < grp.n; ++i) {
            const std::uint8_t type = c.buffer[grp.offset + i * sched::kElementSize + 8];
            if (type != sched::kGeneric && type != sched::kLeaf && type != sched::kEntryPoint) {
                Refuse(c, rc::kInvalid);
                return;
            }
        }
        parsed.push_back(grp);
    }
    for (const Group& grp : parsed) {
        SchedNode& parent = p.nodes[grp.parent];
        for (std::uint16_t i = 0; i < grp.n; ++i) {
            std::uint8_t* e = &c.buffer[grp.offset + i * sched::kElementSize];
            SchedNode n;
            n.teid = NewTeid();
            n.parent = grp.parent;
            n.layer = std::uint8_t(parent.layer + 1);
            n.type = e[8];
            n.valid = e[9];
            n.generic = e[10];
            n.flags = e[11];
            n.cirProfile = (n.valid & kValidCir) ? Le16(e + 12) : 0;
            n.cirWeight = Le16(e + 14);
            n.eirProfile = (n.valid & kValidEir) ? Le16(e + 16) : 0;
            n.eirWeight = Le16(e + 18);
            n.srlProfile = (n.valid & kValidSrl) ? Le16(e + 20) : sched::kNoProfile;
            parent.children.push_back(n.teid);
            p.nodes[n.teid] = n;
            WriteElement(n, e);
        }
    }
    Processed(c, groups);
}

void SchedulerModel::ConfigureElements(Firmware&, Command& c) {
    SchedPort& p = Port(c.function);
    const std::uint16_t count = c.desc.Param16(0);
    if (!c.readsBuffer || std::size_t(count) * sched::kElementSize > c.buffer.size()) {
        Refuse(c, rc::kInvalid);
        return;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* e = &c.buffer[i * sched::kElementSize];
        auto it = p.nodes.find(Le32(e + 4));
        if (it == p.nodes.end()) {
            Refuse(c, rc::kNoEntry);
            return;
        }
        const SchedNode& n = it->second;
        const std::uint8_t valid = e[9];
        if (((valid & kValidCir) && (n.type == sched::kTc || !ProfileValid(p, n.layer, 0, Le16(e + 12)))) ||
            ((valid & kValidEir) && !ProfileValid(p, n.layer, 1, Le16(e + 16))) ||
            ((valid & kValidSrl) && !ProfileValid(p, n.layer, 2, Le16(e + 20)))) {
            Refuse(c, rc::kInvalid);
            return;
        }
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* e = &c.buffer[i * sched::kElementSize];
        SchedNode& n = p.nodes[Le32(e + 4)];
        const std::uint8_t valid = e[9];
        if (valid & kValidGeneric) n.generic = e[10];
        if (valid & kValidCir) {
            n.cirProfile = Le16(e + 12);
            n.cirWeight = Le16(e + 14);
        }
        if (valid & kValidEir) {
            n.eirProfile = Le16(e + 16);
            n.eirWeight = Le16(e + 18);
        }
        if (valid & kValidSrl) n.srlProfile = Le16(e + 20);
        n.valid |= valid;
    }
    Processed(c, count);
    c.dataLength = 0;
}

void SchedulerModel::QueryElements(Firmware&, Command& c) {
    SchedPort& p = Port(c.function);
    const std::uint16_t count = c.desc.Param16(0);
    if (!c.hasBuffer || std::size_t(count) * sched::kElementSize > c.buffer.size()) {
        Refuse(c, rc::kInvalid);
        return;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t* e = &c.buffer[i * sched::kElementSize];
        auto it = p.nodes.find(Le32(e + 4));
        if (it == p.nodes.end()) {
            Processed(c, i);
            Refuse(c, rc::kNoEntry);
            return;
        }
        WriteElement(it->second, e);
    }
    Processed(c, count);
}

void SchedulerModel::MoveElements(Firmware&, Command& c) {
    SchedPort& p = Port(c.function);
    if (!c.readsBuffer || c.desc.Param16(0) != 1 || c.buffer.size() < kMoveHeader) {
        Refuse(c, rc::kInvalid);
        return;
    }
    const std::uint32_t from = Le32(&c.buffer[0]);
    const std::uint32_t to = Le32(&c.buffer[4]);
    const std::uint16_t n = Le16(&c.buffer[8]);
    auto src = p.nodes.find(from);
    auto dst = p.nodes.find(to);
    if (n == 0 || kMoveHeader + 4u * n > c.buffer.size() || src == p.nodes.end() || dst == p.nodes.end()) {
        Refuse(c, n == 0 || kMoveHeader + 4u * n > c.buffer.size() ? rc::kInvalid : rc::kNoEntry);
        return;
    }
    const std::uint8_t layer = std::uint8_t(dst->second.layer + 1);
    if (layer >= sched::kMaxLayers || dst->second.children.size() + n > m_options.layers[layer].maxSiblings) {
        Refuse(c, rc::kNoSpace);
        return;
    }
    std::vector<std::uint32_t> ids;
    for (std::uint16_t i = 0; i < n; ++i) {
        const std::uint32_t id = Le32(&c.buffer[kMoveHeader + 4u * i]);
        auto it = p.nodes.find(id);
        if (it == p.nodes.end() || it->second.parent != from || it->second.layer != layer) {
            Refuse(c, it == p.nodes.end() ? rc::kNoEntry : rc::kInvalid);
            return;
        }
        // The destination may not lie below the node moved.
        for (std::uint32_t up = to; up != sched::kNoTeid; up = p.nodes[up].parent) {
            if (up == id) {
                Refuse(c, rc::kInvalid);
                return;
            }
        }
        ids.push_back(id);
    }
    for (std::uint32_t id : ids) {
        auto& siblings = src->second.children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
        dst->second.children.push_back(id);
        p.nodes[id].parent = to;
    }
    Processed(c, 1);
    c.dataLength = 0;
}

std::uint16_t SchedulerModel::Suspend(Command& c, bool suspended) {
    SchedPort& p = Port(c.function);
    const std::uint16_t count = c.desc.Param16(0);
    if (!c.readsBuffer || count == 0 || std::size_t(count) * 4 > c.buffer.size()) return rc::kInvalid;
    for (std::uint16_t i = 0; i < count; ++i)
        if (p.nodes.count(Le32(&c.buffer[4u * i])) == 0) return rc::kNoEntry;
    for (std::uint16_t i = 0; i < count; ++i) p.nodes[Le32(&c.buffer[4u * i])].suspended = suspended;
    Processed(c, count);
    return rc::kOk;
}

void SchedulerModel::SuspendElements(Firmware&, Command& c) {
    const std::uint16_t r = Suspend(c, true);
    if (r != rc::kOk) Refuse(c, r);
    c.dataLength = 0;
}

void SchedulerModel::ResumeElements(Firmware&, Command& c) {
    const std::uint16_t r = Suspend(c, false);
    if (r != rc::kOk) Refuse(c, r);
    c.dataLength = 0;
}

void SchedulerModel::DeleteElements(Firmware&, Command& c) {
    SchedPort& p = Port(c.function);
    const std::uint16_t groups = c.desc.Param16(0);
    if (!c.readsBuffer) {
        Refuse(c, rc::kInvalid);
        return;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> removals;  // parent, node
    std::set<std::uint32_t> seen;
    std::size_t at = 0;
    for (std::uint16_t g = 0; g < groups; ++g) {
        if (at + kGroupHeader > c.buffer.size()) {
            Refuse(c, rc::kInvalid);
            return;
        }
        const std::uint32_t parent = Le32(&c.buffer[at]);
        const std::uint16_t n = Le16(&c.buffer[at + 4]);
        at += kGroupHeader;
        if (n == 0 || at + 4u * n > c.buffer.size()) {
            Refuse(c, rc::kInvalid);
            return;
        }
        for (std::uint16_t i = 0; i < n; ++i, at += 4) {
            const std::uint32_t id = Le32(&c.buffer[at]);
            auto it = p.nodes.find(id);
            if (it == p.nodes.end() || it->second.parent != parent || !seen.insert(id).second) {
                Refuse(c, rc::kNoEntry);
                return;
            }
            if (it->second.type == sched::kRoot || it->second.type == sched::kTc || !it->second.children.empty()) {
                Refuse(c, rc::kInvalid);
                return;
            }
            removals.emplace_back(parent, id);
        }
    }
    for (const auto& [parent, id] : removals) {
        auto& siblings = p.nodes[parent].children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
        p.nodes.erase(id);
    }
    Processed(c, groups);
    c.dataLength = 0;
}

void SchedulerModel::QueryPortEts(Firmware&, Command& c) {
    SchedPort& p = Port(c.function);
    if (!c.hasBuffer || c.buffer.size() < kEtsSize || c.desc.Param32(0) != p.root) {
        Refuse(c, c.hasBuffer && c.buffer.size() >= kEtsSize ? rc::kNoEntry : rc::kInvalid);
        return;
    }
    std::fill(c.buffer.begin(), c.buffer.end(), 0);
    for (std::size_t tc = 0; tc < 8; ++tc)
        PutLe32(&c.buffer[32 + 4 * tc], tc < p.tcNodes.size() ? p.tcNodes[tc] : sched::kNoTeid);
    c.dataLength = std::uint16_t(kEtsSize);
}

void SchedulerModel::AddProfiles(Firmware&, Command& c) {
    SchedPort& p = Port(c.function);
    const std::uint16_t count = c.desc.Param16(0);
    const std::uint8_t layers = std::min<std::uint8_t>(m_options.logicalLayers, sched::kMaxLayers);
    if (!c.readsBuffer || count == 0 || std::size_t(count) * kProfileSize > c.buffer.size()) {
        Refuse(c, rc::kInvalid);
        return;
    }
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::size_t> adding;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* e = &c.buffer[i * kProfileSize];
        const std::uint8_t level = e[0], type = e[1] & 0x3;
        if (level == 0 || level > layers || type > 2) {
            Refuse(c, rc::kInvalid);
            return;
        }
        const SchedLayer& l = m_options.layers[level - 1];
        const std::size_t limit = type == 0 ? l.cirProfiles : type == 1 ? l.eirProfiles : l.srlProfiles;
        std::size_t have = ++adding[{level, type}];
        for (const auto& [key, prof] : p.profiles) have += prof.level == level && prof.type == type ? 1 : 0;
        if (have > limit) {
            Refuse(c, rc::kNoSpace);
            return;
        }
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t* e = &c.buffer[i * kProfileSize];
        RlProfile prof;
        prof.level = e[0];
        prof.type = e[1] & 0x3;
        prof.burst = Le16(e + 4);
        prof.multiplier = Le16(e + 6);
        prof.wakeUp = Le16(e + 8);
        prof.encode = Le16(e + 10);
        prof.id = 1;
        while (p.profiles.count(ProfileKey(prof.level, prof.type, prof.id)) != 0) ++prof.id;
        p.profiles[ProfileKey(prof.level, prof.type, prof.id)] = prof;
        PutLe16(e + 2, prof.id);
    }
    Processed(c, count);
}

void SchedulerModel::RemoveProfiles(Firmware&, Command& c) {
    SchedPort& p = Port(c.function);
    const std::uint16_t count = c.desc.Param16(0);
    if (!c.readsBuffer || count == 0 || std::size_t(count) * kProfileSize > c.buffer.size()) {
        Refuse(c, rc::kInvalid);
        return;
    }
    std::vector<std::uint32_t> keys;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* e = &c.buffer[i * kProfileSize];
        auto it = p.profiles.find(ProfileKey(e[0], e[1] & 0x3, Le16(e + 2)));
        if (it == p.profiles.end()) {
            Refuse(c, rc::kNoEntry);
            return;
        }
        if (ProfileUsers(c.function, it->second) != 0) {
            Refuse(c, rc::kBusy);  // a node still refers to it
            return;
        }
        keys.push_back(it->first);
    }
    for (std::uint32_t key : keys) p.profiles.erase(key);
    Processed(c, count);
    c.dataLength = 0;
}

void SchedulerModel::QueryResources(Firmware&, Command& c) {
    if (!c.hasBuffer || c.buffer.size() < kResourcesSize) {
        Refuse(c, rc::kInvalid);
        return;
    }
    std::fill(c.buffer.begin(), c.buffer.end(), 0);
    PutLe16(&c.buffer[0], m_options.physicalLayers);
    PutLe16(&c.buffer[2], m_options.logicalLayers);
    c.buffer[4] = m_options.flattenedLayers;
    c.buffer[6] = m_options.coalescingGroups;
    for (std::size_t i = 0; i < sched::kMaxLayers; ++i) {
        std::uint8_t* rec = &c.buffer[32 + 32 * i];
        const SchedLayer& l = m_options.layers[i];
        rec[0] = std::uint8_t(i);
        PutLe16(rec + 10, l.maxSiblings);
        PutLe16(rec + 12, l.cirProfiles);
        PutLe16(rec + 14, l.eirProfiles);
        PutLe16(rec + 16, l.srlProfiles);
    }
    c.dataLength = std::uint16_t(kResourcesSize);
}

// ---------------------------------------------------------------- installation

SchedulerModel& InstallSchedulerCommands(Firmware& firmware, SchedulerOptions options) {
    if (SchedulerModel* existing = FindSchedulerModel(firmware)) return *existing;
    auto model = std::make_shared<SchedulerModel>(options);
    auto bind = [&](std::uint16_t opcode, void (SchedulerModel::*fn)(Firmware&, Command&)) {
        firmware.SetHandler(QueueKind::Admin, opcode, [model, fn, opcode](Firmware& fw, Command& c) {
            ((*model).*fn)(fw, c);
            const auto& cut = model->Options().answerLength;
            if (auto it = cut.find(opcode); it != cut.end() && c.dataLength > it->second) c.dataLength = it->second;
        });
    };
    bind(op::kGetDefaultTopology, &SchedulerModel::GetDefaultTopology);
    bind(op::kAddSchedElements, &SchedulerModel::AddElements);
    bind(op::kConfigureSchedElements, &SchedulerModel::ConfigureElements);
    bind(op::kQuerySchedElements, &SchedulerModel::QueryElements);
    bind(op::kMoveSchedElements, &SchedulerModel::MoveElements);
    bind(op::kSuspendSchedElements, &SchedulerModel::SuspendElements);
    bind(op::kResumeSchedElements, &SchedulerModel::ResumeElements);
    bind(op::kDeleteSchedElements, &SchedulerModel::DeleteElements);
    bind(op::kQueryPortEts, &SchedulerModel::QueryPortEts);
    bind(op::kAddRlProfiles, &SchedulerModel::AddProfiles);
    bind(op::kRemoveRlProfiles, &SchedulerModel::RemoveProfiles);
    bind(op::kQuerySchedResources, &SchedulerModel::QueryResources);
    std::weak_ptr<SchedulerModel> weak = model;
    for (std::size_t i = 0; i < firmware.FunctionCount(); ++i) {
        PciFunction& fn = firmware.Owner().Function(i);
        registers::RegisterDef clock = registers::ReadWrite("scheduler.clock", sched::kClockRegister);
        clock.writable = 0;
        clock.onRead = [weak](std::uint64_t, std::uint32_t, std::uint32_t) {
            auto m = weak.lock();
            return m ? std::uint32_t(m->Options().clockSelect & 0x3) << 4 : 0u;
        };
        fn.Registers().Define(clock);
        fn.OnReset([weak, i] {
            if (auto m = weak.lock()) m->PortReset(std::uint8_t(i));
        });
    }
    FirmwareModels<SchedulerModel>::Register(firmware, model);
    return *model;
}

SchedulerModel* FindSchedulerModel(Firmware& firmware) { return FirmwareModels<SchedulerModel>::Find(firmware); }

}  // namespace device::fw
