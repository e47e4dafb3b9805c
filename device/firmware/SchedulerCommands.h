// The firmware's transmit scheduler: one tree of scheduling elements per
// port (the port of a function is its number), each element named by a
// node id (TEID) the firmware gives it, the resources the tree has per
// layer, and the rate-limit profiles per layer.
//
// Elements (24 bytes): u32 parent id, u32 node id, type (1 root, 2 TC, 3
// generic, 4 entry point, 5 leaf), valid sections (bit 0 generic byte, bit
// 1 committed rate, bit 2 excess rate, bit 3 shared limit), generic byte,
// flags, u16 committed profile and weight, u16 excess profile and weight,
// u16 shared profile, u16 reserved. A node of layer l has at most the
// sibling-group size of layer l + 1 children.
//
// Commands: 0x0400 default topology (one branch of `logicalLayers`
// elements per traffic class, root first, the entry point at `entryLayer`,
// a leaf last), 0x0401 add elements under a parent, 0x0403 configure,
// 0x0404 query in place, 0x0408 move, 0x0409 suspend, 0x040A resume,
// 0x040F delete (only elements without children), 0x040E the port's ETS
// view (the TC node ids), 0x0410 add and 0x0415 remove rate-limit profiles
// (12 bytes: level = layer + 1, flags bits 1:0 type, u16 id given by the
// firmware, burst, multiplier, wake-up, encode; a profile a node refers to
// is not removed; a node's shared limit may be a profile of its own layer
// or of the layer above or below), 0x0412 the resources (320 bytes). Descriptor byte 16
// holds the number of groups or elements, byte 18 the number processed.
// A command is applied whole or not at all. A reset of a function gives its
// port the default tree again and forgets its profiles.
//
// The transmit-queue commands hang their leaves under a queue-group node
// with AddLeaf and take them away with RemoveLeaf.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "device/firmware/Firmware.h"

namespace device::fw {

namespace op {
constexpr std::uint16_t kGetDefaultTopology = 0x0400;
constexpr std::uint16_t kAddSchedElements = 0x0401;
constexpr std::uint16_t kConfigureSchedElements = 0x0403;
constexpr std::uint16_t kQuerySchedElements = 0x0404;
constexpr std::uint16_t kMoveSchedElements = 0x0408;
constexpr std::uint16_t kSuspendSchedElements = 0x0409;
constexpr std::uint16_t kResumeSchedElements = 0x040A;
constexpr std::uint16_t kQueryPortEts = 0x040E;
constexpr std::uint16_t kDeleteSchedElements = 0x040F;
constexpr std::uint16_t kAddRlProfiles = 0x0410;
constexpr std::uint16_t kQuerySchedResources = 0x0412;
constexpr std::uint16_t kRemoveRlProfiles = 0x0415;
}  // namespace op

namespace sched {
constexpr std::uint8_t kRoot = 1;
constexpr std::uint8_t kTc = 2;
constexpr std::uint8_t kGeneric = 3;
constexpr std::uint8_t kEntryPoint = 4;
constexpr std::uint8_t kLeaf = 5;
constexpr std::size_t kElementSize = 24;
constexpr std::size_t kMaxLayers = 9;
constexpr std::uint32_t kNoTeid = 0xFFFFFFFF;
constexpr std::uint16_t kNoProfile = 0xFFFF;
constexpr std::uint32_t kClockRegister = 0x000B826C;  // bits 5:4 clock selection
}  // namespace sched

struct SchedLayer {
    std::uint16_t maxSiblings = 8;  // children a node of the layer above may have
    std::uint16_t cirProfiles = 64;
    std::uint16_t eirProfiles = 64;
    std::uint16_t srlProfiles = 64;
};

struct SchedulerOptions {
    std::uint8_t logicalLayers = 9;
    std::uint8_t physicalLayers = 9;
    std::uint8_t flattenedLayers = 0;  // bitmap
    std::uint8_t coalescingGroups = 4;
    std::uint8_t entryLayer = 2;       // layer of the default topology's entry point
    std::uint8_t trafficClasses = 1;   // branches of the default topology
    std::array<SchedLayer, sched::kMaxLayers> layers = DefaultLayers();
    std::uint8_t clockSelect = 0;  // bits 5:4 of the clock register
    // Opcodes whose answer ends after so many bytes (a firmware answering
    // short); the bytes after them are not written.
    std::map<std::uint16_t, std::uint16_t> answerLength;

    static std::array<SchedLayer, sched::kMaxLayers> DefaultLayers() {
        std::array<SchedLayer, sched::kMaxLayers> l{};
        l[0] = SchedLayer{1, 0, 0, 0};  // the root
        l[8].srlProfiles = 0;           // leaves take no shared limit
        return l;
    }
};

struct SchedNode {
    std::uint32_t teid = 0;
    std::uint32_t parent = sched::kNoTeid;
    std::uint8_t layer = 0;
    std::uint8_t type = 0;
    std::uint8_t valid = 0;
    std::uint8_t generic = 0;
    std::uint8_t flags = 0;
    std::uint16_t cirProfile = 0, cirWeight = 4;
    std::uint16_t eirProfile = 0, eirWeight = 4;
    std::uint16_t srlProfile = 0;
    std::vector<std::uint32_t> children;
    bool suspended = false;
};

struct RlProfile {
    std::uint8_t level = 0;  // layer + 1
    std::uint8_t type = 0;   // 0 committed, 1 excess, 2 shared
    std::uint16_t id = 0;
    std::uint16_t burst = 0;
    std::uint16_t multiplier = 0;
    std::uint16_t wakeUp = 0;
    std::uint16_t encode = 0;
};

struct SchedPort {
    std::map<std::uint32_t, SchedNode> nodes;
    std::uint32_t root = sched::kNoTeid;
    std::vector<std::uint32_t> tcNodes;  // by traffic class
    std::map<std::uint32_t, RlProfile> profiles;  // by (level << 24 | type << 16 | id)
};

class SchedulerModel {
public:
    explicit SchedulerModel(SchedulerOptions options) : m_options(options) {}

    SchedulerOptions& Options() { return m_options; }

    // ---- what the firmware holds (the tree is built on first use)
    SchedPort& Port(std::uint8_t port);
    const SchedNode* Node(std::uint8_t port, std::uint32_t teid);
    std::uint32_t Root(std::uint8_t port) { return Port(port).root; }
    std::size_t NodeCount(std::uint8_t port) { return Port(port).nodes.size(); }
    // Nodes of a port at a layer, in node-id order.
    std::vector<const SchedNode*> AtLayer(std::uint8_t port, std::uint8_t layer);
    const RlProfile* Profile(std::uint8_t port, std::uint8_t level, std::uint8_t type, std::uint16_t id);
    // Nodes of a port whose element refers to the profile.
    std::size_t ProfileUsers(std::uint8_t port, const RlProfile& profile);

    // ---- for the transmit-queue commands: a leaf under a node of the
    // queue-group layer with the element data of bytes 8-23 of an element
    // (its type, sections, profiles and weights); the return value of the
    // answer (0, "unknown index" for an unknown parent, "invalid" for a
    // parent not on the queue-group layer or bad profiles, "no space" when
    // the parent is full).
    std::uint16_t AddLeaf(std::uint8_t port, std::uint32_t parent, const std::uint8_t* elementData,
                          std::uint32_t& teid);
    // Removes a leaf; "unknown index" when the port has none of that id,
    // "invalid" when the node is not a leaf.
    std::uint16_t RemoveLeaf(std::uint8_t port, std::uint32_t teid);

    // A function was reset: its port gets the default tree again.
    void PortReset(std::uint8_t port);

    // ---- command handlers
    void GetDefaultTopology(Firmware& fw, Command& c);
    void AddElements(Firmware& fw, Command& c);
    void ConfigureElements(Firmware& fw, Command& c);
    void QueryElements(Firmware& fw, Command& c);
    void MoveElements(Firmware& fw, Command& c);
    void SuspendElements(Firmware& fw, Command& c);
    void ResumeElements(Firmware& fw, Command& c);
    void DeleteElements(Firmware& fw, Command& c);
    void QueryPortEts(Firmware& fw, Command& c);
    void AddProfiles(Firmware& fw, Command& c);
    void RemoveProfiles(Firmware& fw, Command& c);
    void QueryResources(Firmware& fw, Command& c);

private:
    void Build(SchedPort& p);
    std::uint32_t NewTeid() { return m_nextTeid++; }
    void WriteElement(const SchedNode& n, std::uint8_t* out) const;
    // The profile a section names is one of the node's layer and type.
    bool ProfileValid(SchedPort& p, std::uint8_t layer, std::uint8_t type, std::uint16_t id) const;
    std::uint16_t Suspend(Command& c, bool suspended);

    SchedulerOptions m_options;
    std::map<std::uint8_t, SchedPort> m_ports;
    std::uint32_t m_nextTeid = 0x1000;
};

// Installs the scheduler commands and the clock register (Firmware::Attach
// does it); a second call returns the same model.
SchedulerModel& InstallSchedulerCommands(Firmware& firmware, SchedulerOptions options = {});
SchedulerModel* FindSchedulerModel(Firmware& firmware);

}  // namespace device::fw
