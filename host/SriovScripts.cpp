/*
 * Builds the NDIS records for SR-IOV OID requests, sends them and picks values out of the answers.
 * A request method fills a zeroed record, stamps it with Header, flattens it with Bytes and passes
 * it to m_oids together with m_options. The readers at the end work on the returned bytes alone
 * and use the same record layouts, so an answer has to go to the reader that matches its request.
 */
#include "host/SriovScripts.h"

#include <algorithm>
#include <cstring>

#include "ndis.h"

namespace host {

namespace {

// `size` is the size of the stated revision, passed in rather than taken from sizeof, because a
// structure can be larger than its first revision.
template <class Record>
void Header(Record& r, UCHAR revision, USHORT size) {
    r.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    r.Header.Revision = revision;
    r.Header.Size = size;
}

// Gives exactly `length` bytes: a shorter length cuts the record, a longer one pads it with zeros.
// The buffer first gets room for the whole record, so the copy stays in bounds even when `length`
// is smaller.
template <class Record>
std::vector<UCHAR> Bytes(const Record& record, std::size_t length) {
    std::vector<UCHAR> bytes(std::max(length, sizeof(Record)), 0);
    std::memcpy(bytes.data(), &record, sizeof(Record));
    bytes.resize(length);
    return bytes;
}

// Copies instead of casting, as the offset may not be aligned for T. Data that ends too early
// gives 0: a 4-byte value at offset 6 needs 10 bytes.
template <class T>
T At(const std::vector<UCHAR>& data, std::size_t offset) {
    T value{};
    if (offset + sizeof(T) <= data.size()) std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
}

}  // namespace

SriovScripts::Answer SriovScripts::AllocateVf(const std::vector<UCHAR>& mac) {
    NDIS_NIC_SWITCH_VF_PARAMETERS p{};
    Header(p, NDIS_NIC_SWITCH_VF_PARAMETERS_REVISION_1, NDIS_SIZEOF_NIC_SWITCH_VF_PARAMETERS_REVISION_1);
    p.SwitchId = NDIS_DEFAULT_SWITCH_ID;
    p.MacAddressLength = static_cast<USHORT>(std::min<std::size_t>(mac.size(), sizeof(p.CurrentMacAddress)));
    std::memcpy(p.CurrentMacAddress, mac.data(), p.MacAddressLength);
    std::memcpy(p.PermanentMacAddress, mac.data(), p.MacAddressLength);
    // Neither id starts as 0, so an answer that leaves them untouched cannot pass for VF 0.
    p.VFId = NDIS_INVALID_VF_FUNCTION_ID;
    p.RequestorId = 0xFFFFFFFF;
    const std::vector<UCHAR> record = Bytes(p, sizeof(p));
    return m_oids.Method(OID_NIC_SWITCH_ALLOCATE_VF, record, static_cast<ULONG>(record.size()), m_options);
}

SriovScripts::Answer SriovScripts::FreeVf(USHORT vf) {
    NDIS_NIC_SWITCH_FREE_VF_PARAMETERS p{};
    Header(p, NDIS_NIC_SWITCH_FREE_VF_PARAMETERS_REVISION_1, NDIS_SIZEOF_NIC_SWITCH_FREE_VF_PARAMETERS_REVISION_1);
    p.VFId = vf;
    return m_oids.Set(OID_NIC_SWITCH_FREE_VF, Bytes(p, sizeof(p)), m_options);
}

SriovScripts::Answer SriovScripts::ResetVf(USHORT vf) {
    NDIS_SRIOV_RESET_VF_PARAMETERS p{};
    Header(p, NDIS_SRIOV_RESET_VF_PARAMETERS_REVISION_1, NDIS_SIZEOF_SRIOV_RESET_VF_PARAMETERS_REVISION_1);
    p.VFId = vf;
    return m_oids.Set(OID_SRIOV_RESET_VF, Bytes(p, sizeof(p)), m_options);
}

SriovScripts::Answer SriovScripts::VendorDeviceId(USHORT vf) {
    NDIS_SRIOV_VF_VENDOR_DEVICE_ID_INFO p{};
    Header(p, NDIS_SRIOV_VF_VENDOR_DEVICE_ID_INFO_REVISION_1, NDIS_SIZEOF_SRIOV_VF_VENDOR_DEVICE_ID_INFO_REVISION_1);
    p.VFId = vf;
    const std::vector<UCHAR> record = Bytes(p, NDIS_SIZEOF_SRIOV_VF_VENDOR_DEVICE_ID_INFO_REVISION_1);
    return m_oids.Method(OID_SRIOV_VF_VENDOR_DEVICE_ID, record, static_cast<ULONG>(record.size()), m_options);
}

SriovScripts::Answer SriovScripts::ProbedBars(ULONG length, ULONG offset) {
    // A query: the buffer NDIS hands in holds the record's offset.
    NDIS_SRIOV_PROBED_BARS_INFO p{};
    Header(p, NDIS_SRIOV_PROBED_BARS_INFO_REVISION_1, NDIS_SIZEOF_SRIOV_PROBED_BARS_INFO_REVISION_1);
    p.BaseRegisterValuesOffset = offset;
    // The record is cut to a small `length` but not padded to a large one, so a caller can also
    // try buffers too short for the header.
    return m_oids.QueryWith(OID_SRIOV_PROBED_BARS, Bytes(p, std::min<std::size_t>(length, sizeof(p))), length,
                            m_options);
}

SriovScripts::Answer SriovScripts::BarResources(USHORT vf, USHORT bar, ULONG length, ULONG offset) {
    NDIS_SRIOV_BAR_RESOURCES_INFO p{};
    Header(p, NDIS_SRIOV_BAR_RESOURCES_INFO_REVISION_1, NDIS_SIZEOF_SRIOV_BAR_RESOURCES_INFO_REVISION_1);
    p.VFId = vf;
    p.BarIndex = bar;
    p.BarResourcesOffset = offset;
    const std::vector<UCHAR> record = Bytes(p, length);
    return m_oids.Method(OID_SRIOV_BAR_RESOURCES, record, length, m_options);
}

// Sends the lengths and offsets just as given, without checking that they agree, so inconsistent
// requests can be tried too.
SriovScripts::Answer SriovScripts::ReadConfigRaw(USHORT vf, ULONG offset, ULONG length, ULONG bufferOffset,
                                                 ULONG bufferLength) {
    NDIS_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS p{};
    Header(p, NDIS_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS_REVISION_1,
           NDIS_SIZEOF_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS_REVISION_1);
    p.VFId = vf;
    p.Offset = offset;
    p.Length = length;
    p.BufferOffset = bufferOffset;
    const std::vector<UCHAR> record = Bytes(p, bufferLength);
    return m_oids.Method(OID_SRIOV_READ_VF_CONFIG_SPACE, record, bufferLength, m_options);
}

SriovScripts::Answer SriovScripts::ReadConfig(USHORT vf, ULONG offset, ULONG length) {
    // Places the data right behind the record, where ConfigBytes looks for it: 4 bytes to read
    // need a buffer of the record's size plus 4.
    const ULONG record = NDIS_SIZEOF_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS_REVISION_1;
    return ReadConfigRaw(vf, offset, length, record, record + length);
}

SriovScripts::Answer SriovScripts::WriteConfig(USHORT vf, ULONG offset, const std::vector<UCHAR>& bytes) {
    NDIS_SRIOV_WRITE_VF_CONFIG_SPACE_PARAMETERS p{};
    Header(p, NDIS_SRIOV_WRITE_VF_CONFIG_SPACE_PARAMETERS_REVISION_1,
           NDIS_SIZEOF_SRIOV_WRITE_VF_CONFIG_SPACE_PARAMETERS_REVISION_1);
    const ULONG record = NDIS_SIZEOF_SRIOV_WRITE_VF_CONFIG_SPACE_PARAMETERS_REVISION_1;
    p.VFId = vf;
    p.Offset = offset;
    p.Length = static_cast<ULONG>(bytes.size());
    p.BufferOffset = record;
    // Cut to the same size that BufferOffset names, so the appended bytes start exactly there.
    // With no bytes, the record goes out alone with Length 0.
    std::vector<UCHAR> buffer = Bytes(p, record);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    return m_oids.Set(OID_SRIOV_WRITE_VF_CONFIG_SPACE, buffer, m_options);
}

// An answer too short to hold the id reads as 0, the same as VF 0, so the status has to be checked
// as well.
USHORT SriovScripts::AllocatedVf(const Answer& a) {
    return At<USHORT>(a.data, FIELD_OFFSET(NDIS_NIC_SWITCH_VF_PARAMETERS, VFId));
}

ULONG SriovScripts::RequesterId(const Answer& a) {
    return At<ULONG>(a.data, FIELD_OFFSET(NDIS_NIC_SWITCH_VF_PARAMETERS, RequestorId));
}

std::vector<UCHAR> SriovScripts::ConfigBytes(const Answer& a, ULONG length) {
    const std::size_t from = NDIS_SIZEOF_SRIOV_READ_VF_CONFIG_SPACE_PARAMETERS_REVISION_1;
    if (a.data.size() < from + length) return {};
    return std::vector<UCHAR>(a.data.begin() + from, a.data.begin() + from + length);
}

ULONG SriovScripts::ProbedBar(const Answer& a, unsigned index, ULONG offset) {
    return At<ULONG>(a.data, offset + 4ull * index);
}

// The start address is the first member of the memory and port variants in the union `u`, so its
// offset is the address's offset.
std::uint64_t SriovScripts::ResourceStart(const Answer& a, ULONG offset) {
    return At<std::uint64_t>(a.data, offset + FIELD_OFFSET(CM_PARTIAL_RESOURCE_DESCRIPTOR, u));
}

}  // namespace host
