// The adapter's timestamp component: the timestamp keywords and what they
// enable. Packet timestamping is not part of the driver yet: the keywords
// are not read and every question answers "off".
#pragma once

#include <ndis.h>

class AdapterContext;
struct RxPacket;

class Timestamp {
public:
    explicit Timestamp(AdapterContext* adapter) : m_adapter(adapter), m_featureAvailable(FALSE) {}
    virtual ~Timestamp() = default;

    Timestamp(const Timestamp&) = delete;
    Timestamp& operator=(const Timestamp&) = delete;

    // ---- operations of the product timestamp object
    // Capabilities, current configuration, indications and the PTP clock.
    virtual NTSTATUS Initialize() { return STATUS_SUCCESS; }
    // Stops the PTP clock timer.
    virtual void Cleanup() {}
    // The timestamp of a received packet for its list; packets carry no
    // timestamp while timestamping is off.
    virtual void OnReceivePacket(RxPacket* packet) {}

    // The timestamp keywords.
    void ReadRegistry() {}
    // "AdvertiseTimestamp" and "*PtpHardwareTimestamp" are both 1.
    BOOLEAN IsHardwareTimestampEnabled() const { return FALSE; }
    // "AdvertiseTimestamp" is 1 and hardware or software timestamps are on.
    BOOLEAN IsTimestampingEnabled() const { return FALSE; }
    // Timestamp support was detected at start.
    BOOLEAN IsTimestampFeatureAvailable() const { return m_featureAvailable; }

protected:
    AdapterContext* m_adapter;
    BOOLEAN m_featureAvailable;
};
