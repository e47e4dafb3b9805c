// Decodes captured ETW events as a trace consumer does: the event is looked
// up by provider, id and version in the provider's instrumentation manifest,
// which gives its task (the event's name), level and opcode names, message
// and template; the payload is read field by field as the template lays it
// out. A captured payload is outside input: every field is read within the
// captured bytes, whatever the template asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/EtwManifest.h"
#include "sim/Sinks.h"

namespace host {

// What does not fit between a captured event and the manifest (bits of
// EtwDecodedEvent::faults).
enum EtwEventFault : std::uint32_t {
    kEtwUnknownProvider = 1u << 0,     // not the manifest's provider: nothing decoded
    kEtwUnknownEvent = 1u << 1,        // the manifest has no such id and version: nothing decoded
    kEtwPayloadShort = 1u << 2,        // the payload ends before the template's last field
    kEtwPayloadLong = 1u << 3,         // bytes follow the template's last field
    kEtwDescriptorMismatch = 1u << 4,  // level, opcode, task, channel or keyword differ from the manifest
    kEtwUnknownFieldType = 1u << 5,    // a field's type the decoder cannot read: the rest is left out
};

struct EtwDecodedField {
    std::string name;
    std::string value;  // as the field's output type shows it ("0xFFFFFFFFFFFFFFFF", "12" ...)
};

struct EtwDecodedEvent {
    sim::VTime when = 0;
    std::uint16_t id = 0;
    std::uint8_t version = 0;
    bool known = false;     // the manifest declares the event
    std::string name;       // the event's task name
    std::string symbol;     // the event's symbol
    std::string level;      // the level's message, else its name
    std::string opcode;     // the opcode's message, else its name
    std::string channel;    // the channel's full name
    std::string message;    // the event's message text
    std::vector<EtwDecodedField> fields;
    std::size_t payloadSize = 0;
    std::uint32_t faults = 0;  // EtwEventFault bits
};

class EtwEventDecoder {
public:
    explicit EtwEventDecoder(const EtwManifest& manifest) : m_manifest(manifest) {}

    EtwDecodedEvent Decode(const sim::EtwRecord& record) const;

    // "Trace_ETWInitialized (event 100, level Information, opcode Start): ETW Initialized;
    // AdapterIndex=0xFFFFFFFFFFFFFFFF"; for an event the manifest does not know,
    // its id and the payload size.
    static std::string Render(const EtwDecodedEvent& event);

private:
    const EtwManifest& m_manifest;
};

}  // namespace host
