// The adapter's offload settings: the task-offload keywords, their
// cross-check and the current offload structure. The keywords are not read
// by the driver yet: every holder stays unread and no offload is reported.
#pragma once

#include <ndis.h>

#include "RegKeyValue.h"

class AdapterContext;
class ProductCapabilitiesQel;

class OffloadConfiguration {
public:
    // The maximum encapsulated header size both operations of the table
    // answer.
    static constexpr ULONG kMaxEncapsulatedHeaderSize = 256;

    OffloadConfiguration(AdapterContext* adapter, ProductCapabilitiesQel* capabilities)
        : m_adapter(adapter), m_capabilities(capabilities)
    {
    }
    virtual ~OffloadConfiguration() = default;

    OffloadConfiguration(const OffloadConfiguration&) = delete;
    OffloadConfiguration& operator=(const OffloadConfiguration&) = delete;

    virtual ULONG GetMaxEncapsulatedHeaderSize() { return kMaxEncapsulatedHeaderSize; }
    virtual ULONG GetMaxEncapsulatedHeaderSizeV2() { return kMaxEncapsulatedHeaderSize; }

    void ReadRegistry() {}
    void Validate() {}
    void FillCurrentOffload(PVOID offload) {}

    // The receive checksum offloads and "*EncapsulatedPacketTaskOffload";
    // the keywords are not read yet: all off.
    BOOLEAN IsRxIpv4ChecksumEnabled() const { return FALSE; }
    BOOLEAN IsRxTcpIpv4ChecksumEnabled() const { return FALSE; }
    BOOLEAN IsRxTcpIpv6ChecksumEnabled() const { return FALSE; }
    BOOLEAN IsRxUdpIpv4ChecksumEnabled() const { return FALSE; }
    BOOLEAN IsRxUdpIpv6ChecksumEnabled() const { return FALSE; }
    BOOLEAN IsEncapsulatedPacketTaskOffloadEnabled() const { return FALSE; }

    // "*UsoIPv4" and "*UsoIPv6" as read (from NDIS 6.83).
    const RegKeyValueU8& GetUsoIpv4() const { return m_usoIpv4; }
    const RegKeyValueU8& GetUsoIpv6() const { return m_usoIpv6; }

protected:
    AdapterContext* m_adapter;
    ProductCapabilitiesQel* m_capabilities;
    RegKeyValueU8 m_usoIpv4;
    RegKeyValueU8 m_usoIpv6;
};
