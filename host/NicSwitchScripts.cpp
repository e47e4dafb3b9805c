/*
 * Turns plain descriptions of switches and vPorts into NDIS records and sends them as OID
 * requests. Each record starts as a zeroed structure; its header and name take the overrides in
 * Shape, and Bytes then cuts or extends the copy to the length that goes out. The two create
 * requests are method requests, the others are sets. The sequences chain single requests and keep
 * each answer, so a caller can see how far one got.
 */
#include "host/NicSwitchScripts.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "registry/Registry.h"

namespace host {

void WriteSriovKeywords(sim::Registry& registry, const std::string& adapterPath, ULONG numVfs) {
    for (const char* name : {"VMQSupported", "*VMQ", "*RssOrVmqPreference", "*Sriov", "*SriovPreferred"})
        registry.SetDword(adapterPath, name, 1);
    // The keywords above sit in the adapter's own key, while the VF count belongs to the subkey of
    // NIC switch 0.
    registry.SetDword(sim::Registry::Join(adapterPath, "NicSwitches\\0"), "*NumVFs", numVfs);
}

namespace {

// Copies the whole structure, then fixes the buffer's length: a shape.length of 8 keeps the first
// 8 bytes, one beyond sizeof(Record) adds zeros. Header.Size is not touched, so the length sent
// and the size claimed can be made to disagree.
template <class Record>
std::vector<UCHAR> Bytes(const Record& record, std::size_t wellFormedLength, const NicSwitchScripts::Shape& shape) {
    std::vector<UCHAR> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    bytes.resize(shape.length.value_or(static_cast<ULONG>(wellFormedLength)), 0);
    return bytes;
}

void Header(NDIS_OBJECT_HEADER& header, UCHAR revision, USHORT size, const NicSwitchScripts::Shape& shape) {
    header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    header.Revision = shape.revision.value_or(revision);
    header.Size = shape.size.value_or(size);
}

// Copies at most NDIS_IF_MAX_STRING_SIZE characters, so a long name cannot overrun the field.
// Length counts bytes: "vPort" gives 10 with a two-byte WCHAR. An override changes Length alone,
// not the characters copied.
void Name(NDIS_IF_COUNTED_STRING& field, const std::u16string& name, const NicSwitchScripts::Shape& shape) {
    const std::size_t characters = std::min<std::size_t>(name.size(), NDIS_IF_MAX_STRING_SIZE);
    for (std::size_t i = 0; i < characters; ++i) field.String[i] = static_cast<WCHAR>(name[i]);
    field.Length = shape.nameLength.value_or(static_cast<USHORT>(characters * sizeof(WCHAR)));
}

bool Failed(const OidClient::Answer& answer) { return answer.status != NDIS_STATUS_SUCCESS; }

}  // namespace

std::vector<UCHAR> NicSwitchScripts::SwitchRecord(const Switch& s) {
    NDIS_NIC_SWITCH_PARAMETERS p{};
    Header(p.Header, NDIS_NIC_SWITCH_PARAMETERS_REVISION_2, NDIS_SIZEOF_NIC_SWITCH_PARAMETERS_REVISION_2, s.shape);
    p.Flags = s.flags;
    p.SwitchType = NdisNicSwitchTypeExternal;
    p.SwitchId = s.switchId;
    Name(p.SwitchFriendlyName, s.name, s.shape);
    p.NumVFs = s.numVfs;
    p.NumQueuePairsForDefaultVPort = s.defaultVPortQueuePairs;
    return Bytes(p, NDIS_SIZEOF_NIC_SWITCH_PARAMETERS_REVISION_2, s.shape);
}

std::vector<UCHAR> NicSwitchScripts::VPortRecord(const VPort& v) {
    NDIS_NIC_SWITCH_VPORT_PARAMETERS p{};
    Header(p.Header, NDIS_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2, NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2,
           v.shape);
    p.Flags = v.flags;
    p.SwitchId = v.switchId;
    p.VPortId = v.id;
    Name(p.VPortName, v.name, v.shape);
    p.AttachedFunctionId = v.function;
    p.NumQueuePairs = v.queuePairs;
    // Fixed for every record, as VPort has no field for it.
    p.InterruptModeration = NdisNicSwitchVPortInterruptModerationAdaptive;
    p.VPortState = v.state;
    p.ProcessorAffinity.Mask = v.processors;
    p.ProcessorAffinity.Group = v.group;
    p.LookaheadSize = v.lookahead;
    p.QosSqId = v.qosSqId;
    return Bytes(p, NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2, v.shape);
}

std::vector<UCHAR> NicSwitchScripts::DeleteVPortRecord(ULONG vPortId, const Shape& shape) {
    NDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS p{};
    Header(p.Header, NDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS_REVISION_1,
           NDIS_SIZEOF_NIC_SWITCH_DELETE_VPORT_PARAMETERS_REVISION_1, shape);
    p.VPortId = vPortId;
    return Bytes(p, NDIS_SIZEOF_NIC_SWITCH_DELETE_VPORT_PARAMETERS_REVISION_1, shape);
}

std::vector<UCHAR> NicSwitchScripts::DeleteSwitchRecord(ULONG switchId, const Shape& shape) {
    NDIS_NIC_SWITCH_DELETE_SWITCH_PARAMETERS p{};
    Header(p.Header, NDIS_NIC_SWITCH_DELETE_SWITCH_PARAMETERS_REVISION_1,
           NDIS_SIZEOF_NIC_SWITCH_DELETE_SWITCH_PARAMETERS_REVISION_1, shape);
    p.SwitchId = switchId;
    return Bytes(p, NDIS_SIZEOF_NIC_SWITCH_DELETE_SWITCH_PARAMETERS_REVISION_1, shape);
}

NicSwitchScripts::Answer NicSwitchScripts::CreateSwitch(const Switch& s) {
    const std::vector<UCHAR> record = SwitchRecord(s);
    // The length argument follows the shaped record, so a shortened record shortens it too.
    return m_oids.Method(OID_NIC_SWITCH_CREATE_SWITCH, record, static_cast<ULONG>(record.size()), m_options);
}

NicSwitchScripts::Answer NicSwitchScripts::SwitchParameters(const Switch& s) {
    return m_oids.Set(OID_NIC_SWITCH_PARAMETERS, SwitchRecord(s), m_options);
}

NicSwitchScripts::Answer NicSwitchScripts::CreateVPort(const VPort& v) {
    const std::vector<UCHAR> record = VPortRecord(v);
    return m_oids.Method(OID_NIC_SWITCH_CREATE_VPORT, record, static_cast<ULONG>(record.size()), m_options);
}

NicSwitchScripts::Answer NicSwitchScripts::SetVPortParameters(const VPort& v) {
    return m_oids.Set(OID_NIC_SWITCH_VPORT_PARAMETERS, VPortRecord(v), m_options);
}

// Everything but the id, flags and state goes out with VPort's defaults, among them the default
// switch id. The flag names the state as the part that changed.
NicSwitchScripts::Answer NicSwitchScripts::ActivateVPort(ULONG vPortId) {
    VPort v;
    v.id = vPortId;
    v.flags = NDIS_NIC_SWITCH_VPORT_PARAMS_STATE_CHANGED;
    v.state = NdisNicSwitchVPortStateActivated;
    return SetVPortParameters(v);
}

// The record also carries the default Deactivated state, even for an active vPort; the flags mark
// only the queue pairs as changed.
NicSwitchScripts::Answer NicSwitchScripts::SetVPortQueuePairs(ULONG vPortId, ULONG queuePairs) {
    VPort v;
    v.id = vPortId;
    v.flags = NDIS_NIC_SWITCH_VPORT_PARAMS_NUM_QUEUE_PAIRS_CHANGED;
    v.queuePairs = queuePairs;
    return SetVPortParameters(v);
}

NicSwitchScripts::Answer NicSwitchScripts::DeleteVPort(ULONG vPortId, const Shape& shape) {
    return m_oids.Set(OID_NIC_SWITCH_DELETE_VPORT, DeleteVPortRecord(vPortId, shape), m_options);
}

NicSwitchScripts::Answer NicSwitchScripts::DeleteSwitch(ULONG switchId, const Shape& shape) {
    return m_oids.Set(OID_NIC_SWITCH_DELETE_SWITCH, DeleteSwitchRecord(switchId, shape), m_options);
}

std::vector<NicSwitchScripts::Answer> NicSwitchScripts::BringUpPfVPort(const VPort& v) {
    std::vector<Answer> answers{CreateVPort(v)};
    // One answer means the creation failed, two that the activation was tried. ActivateVPort takes
    // just the id, so v's own flags and shape do not apply to it.
    if (!Failed(answers.back())) answers.push_back(ActivateVPort(v.id));
    return answers;
}

std::vector<NicSwitchScripts::Answer> NicSwitchScripts::BringUpSwitchWithPfVPort(const Switch& s, const VPort& v) {
    std::vector<Answer> answers{CreateSwitch(s)};
    if (Failed(answers.back())) return answers;
    // If the vPort fails, the switch stays created; nothing is rolled back, and the caller has to
    // tear it down.
    for (Answer& a : BringUpPfVPort(v)) answers.push_back(std::move(a));
    return answers;
}

std::vector<NicSwitchScripts::Answer> NicSwitchScripts::TearDown(const std::vector<ULONG>& vPortIds) {
    std::vector<Answer> answers;
    // A failed deletion does not end the loop, so the switch's deletion is tried in any case and
    // there is one answer more than there are ids.
    for (ULONG id : vPortIds) answers.push_back(DeleteVPort(id));
    answers.push_back(DeleteSwitch());
    return answers;
}

}  // namespace host
