// The SR-IOV requests as the virtual switch and the virtualisation stack
// send them through the host's OID client: a VF allocated and freed, reset,
// its identity, BARs and configuration space read and written. Each record
// is built well formed; the raw forms take any bytes for the hostile cases.
//   host::SriovScripts vfs(oids);
//   auto vf = vfs.AllocateVf();          // VF index and requester id in vf.data
//   vfs.ReadConfig(0, 0, 4);             // the bytes after the record
//   vfs.ResetVf(0);  vfs.FreeVf(0);
#pragma once

#include <cstdint>
#include <vector>

#include "host/OidClient.h"

namespace host {

class SriovScripts {
public:
    using Answer = OidClient::Answer;

    explicit SriovScripts(OidClient& oids, OidClient::Options options = {}) : m_oids(oids), m_options(options) {}

    // A VF with this current MAC address.
    Answer AllocateVf(const std::vector<UCHAR>& mac = {0x02, 0x4B, 0x56, 0x00, 0x00, 0x01});
    Answer FreeVf(USHORT vf);
    Answer ResetVf(USHORT vf);
    Answer VendorDeviceId(USHORT vf);
    // The six BAR values after the 8-byte record (offset 8), in a buffer of
    // `length` bytes; `offset` names another place.
    Answer ProbedBars(ULONG length = 32, ULONG offset = 8);
    // The descriptor after the 12-byte record.
    Answer BarResources(USHORT vf, USHORT bar, ULONG length = 32, ULONG offset = 12);
    // `length` bytes at `offset`, placed after the 20-byte record.
    Answer ReadConfig(USHORT vf, ULONG offset, ULONG length);
    Answer WriteConfig(USHORT vf, ULONG offset, const std::vector<UCHAR>& bytes);
    // A configuration-space request with every field chosen.
    Answer ReadConfigRaw(USHORT vf, ULONG offset, ULONG length, ULONG bufferOffset, ULONG bufferLength);

    // Fields of answers.
    static USHORT AllocatedVf(const Answer& a);
    static ULONG RequesterId(const Answer& a);
    static std::vector<UCHAR> ConfigBytes(const Answer& a, ULONG length);
    static ULONG ProbedBar(const Answer& a, unsigned index, ULONG offset = 8);
    static std::uint64_t ResourceStart(const Answer& a, ULONG offset = 12);

private:
    OidClient& m_oids;
    OidClient::Options m_options;
};

}  // namespace host
