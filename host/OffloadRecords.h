// The task-offload records a protocol driver exchanges with the miniport:
// NDIS_OFFLOAD_PARAMETERS of each revision at its exact size, the 28-byte
// NDIS_OFFLOAD_ENCAPSULATION, and NDIS_OFFLOAD as answered or indicated.
//
//   NDIS_OFFLOAD_PARAMETERS p{};
//   p.TCPIPv4Checksum = NDIS_OFFLOAD_PARAMETERS_TX_AND_RX_ENABLED;
//   oids.Set(OID_TCP_OFFLOAD_PARAMETERS, host::OffloadParametersBytes(p, 3));
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "ndis/ndis_attributes.h"

namespace host {

// The size of each NDIS_OFFLOAD_PARAMETERS revision (1-5); 0 for others.
inline USHORT OffloadParametersSize(UCHAR revision) {
    switch (revision) {
    case NDIS_OFFLOAD_PARAMETERS_REVISION_1: return NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_1;
    case NDIS_OFFLOAD_PARAMETERS_REVISION_2: return NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_2;
    case NDIS_OFFLOAD_PARAMETERS_REVISION_3: return NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_3;
    case NDIS_OFFLOAD_PARAMETERS_REVISION_4: return NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_4;
    case NDIS_OFFLOAD_PARAMETERS_REVISION_5: return NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_5;
    default: return 0;
    }
}

// `p` as revision `revision` (header type default), `size` bytes long
// (the revision's own size when 0).
inline std::vector<UCHAR> OffloadParametersBytes(NDIS_OFFLOAD_PARAMETERS p, UCHAR revision, USHORT size = 0) {
    if (size == 0) size = OffloadParametersSize(revision);
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = revision;
    p.Header.Size = size;
    std::vector<UCHAR> bytes(size);
    std::memcpy(bytes.data(), &p, std::min<std::size_t>(size, sizeof p));
    return bytes;
}

inline std::vector<UCHAR> OffloadEncapsulationBytes(NDIS_OFFLOAD_ENCAPSULATION e) {
    e.Header.Type = NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION;
    e.Header.Revision = NDIS_OFFLOAD_ENCAPSULATION_REVISION_1;
    e.Header.Size = NDIS_SIZEOF_OFFLOAD_ENCAPSULATION_REVISION_1;
    std::vector<UCHAR> bytes(NDIS_SIZEOF_OFFLOAD_ENCAPSULATION_REVISION_1);
    std::memcpy(bytes.data(), &e, bytes.size());
    return bytes;
}

// A record of the bytes given (the rest zero).
template <class Record>
Record RecordFromBytes(const std::vector<UCHAR>& bytes) {
    Record record{};
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
    return record;
}

}  // namespace host
