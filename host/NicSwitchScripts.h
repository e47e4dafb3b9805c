// The virtual switch's NIC-switch requests over an OidClient, as the host's
// switch extension sends them: create the default switch, create a vPort,
// activate it (and change its queue pairs or processors), delete it and
// delete the switch. Each record is built from its parts and can be made
// hostile: another header revision or size, a buffer cut short or longer,
// a name length beyond the name's field, any ids and counts.
//
//   host::NicSwitchScripts nic(oids);
//   nic.CreateSwitch({});                         // NumVFs 0, 1 queue pair
//   host::NicSwitchScripts::VPort v;  v.id = 1;   // a PF vPort on processor 0
//   nic.CreateVPort(v);  nic.ActivateVPort(1);
//   nic.DeleteVPort(1);  nic.DeleteSwitch();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/OidClient.h"
#include "ndis/ndis_nic_switch.h"

namespace sim {
class Registry;
}

namespace host {

// The keywords an INF writes for an adapter that offers VM queues and SR-IOV,
// with "*NumVFs" of the first NIC switch.
void WriteSriovKeywords(sim::Registry& registry, const std::string& adapterPath, ULONG numVfs);

class NicSwitchScripts {
public:
    using Answer = OidClient::Answer;

    // How a record goes out: unset fields keep the well-formed value.
    struct Shape {
        std::optional<UCHAR> revision;     // header revision
        std::optional<USHORT> size;        // header size
        std::optional<ULONG> length;       // buffer length (cut or zero-extended)
        std::optional<USHORT> nameLength;  // the counted name's length field
    };
    struct Switch {
        ULONG numVfs = 0;
        ULONG defaultVPortQueuePairs = 1;
        ULONG switchId = NDIS_DEFAULT_SWITCH_ID;
        ULONG flags = 0;
        std::u16string name = u"Default Switch";
        Shape shape;
    };
    struct VPort {
        ULONG id = 1;
        ULONG switchId = NDIS_DEFAULT_SWITCH_ID;
        USHORT function = NDIS_PF_FUNCTION_ID;  // a VF index for a VF's vPort
        ULONG queuePairs = 1;
        ULONG flags = 0;
        NDIS_NIC_SWITCH_VPORT_STATE state = NdisNicSwitchVPortStateDeactivated;
        KAFFINITY processors = 1;  // of group 0
        USHORT group = 0;
        ULONG lookahead = 0;
        ULONG qosSqId = 0;
        std::u16string name = u"vPort";
        Shape shape;
    };

    explicit NicSwitchScripts(OidClient& oids, OidClient::Options options = {}) : m_oids(oids), m_options(options) {}

    // ---- the records
    static std::vector<UCHAR> SwitchRecord(const Switch& s);
    static std::vector<UCHAR> VPortRecord(const VPort& v);
    static std::vector<UCHAR> DeleteVPortRecord(ULONG vPortId, const Shape& shape = {});
    static std::vector<UCHAR> DeleteSwitchRecord(ULONG switchId = NDIS_DEFAULT_SWITCH_ID, const Shape& shape = {});

    // ---- the requests
    Answer CreateSwitch(const Switch& s);
    Answer SwitchParameters(const Switch& s);
    Answer CreateVPort(const VPort& v);
    Answer SetVPortParameters(const VPort& v);
    // The state-changed parameters request that activates the vPort.
    Answer ActivateVPort(ULONG vPortId);
    Answer SetVPortQueuePairs(ULONG vPortId, ULONG queuePairs);
    Answer DeleteVPort(ULONG vPortId, const Shape& shape = {});
    Answer DeleteSwitch(ULONG switchId = NDIS_DEFAULT_SWITCH_ID, const Shape& shape = {});

    // ---- the sequences
    // A PF vPort as the switch brings one up: created, then activated. The
    // answers in order; the sequence stops at the first failure.
    std::vector<Answer> BringUpPfVPort(const VPort& v);
    // The switch with one PF vPort, from nothing to activated.
    std::vector<Answer> BringUpSwitchWithPfVPort(const Switch& s, const VPort& v);
    // The vPorts deleted in the order given, then the switch.
    std::vector<Answer> TearDown(const std::vector<ULONG>& vPortIds);

private:
    OidClient& m_oids;
    OidClient::Options m_options;
};

}  // namespace host
