// Fuzz target: a captured ETW event as outside input, decoded by the driver's
// instrumentation manifest as the host's trace consumer decodes it. The input
// gives the descriptor and the payload, split into data descriptors; every
// field must be read within the captured bytes (each piece is copied into an
// allocation of exactly its size, so a read past it is caught by the address
// sanitizer), and what is decoded must agree with the manifest and the
// payload's size.
//
// Input: id (2 bytes), version, level, opcode, channel, task (2), keyword (8),
// a byte choosing the provider (even: the driver's), then pieces, each a
// length byte and that many payload bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/EtwEventDecoder.h"
#include "host/EtwManifest.h"
#include "sim/Sinks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHeader = 17;
    if (size < kHeader) return 0;
    const host::EtwManifest& manifest = host::EtwManifest::Installed();
    sim::EtwRecord record{};
    record.id = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    record.version = data[2];
    record.level = data[3];
    record.opcode = data[4];
    record.channel = data[5];
    record.task = static_cast<std::uint16_t>(data[6] | data[7] << 8);
    for (int i = 0; i < 8; ++i) record.keyword |= static_cast<std::uint64_t>(data[8 + i]) << (8 * i);
    record.provider = (data[16] & 1) == 0 ? manifest.ProviderGuid() : "{00000000-0000-0000-0000-000000000000}";
    std::size_t payload = 0;
    for (std::size_t at = kHeader; at < size;) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        record.data.emplace_back(data + at + 1, data + at + 1 + n);
        record.data.back().shrink_to_fit();
        payload += n;
        at += 1 + n;
    }

    const host::EtwEventDecoder decoder(manifest);
    const host::EtwDecodedEvent e = decoder.Decode(record);
    if (e.payloadSize != payload) __builtin_trap();
    const host::EtwManifestEvent* declared = manifest.FindEvent(record.id, record.version);
    const bool ours = (data[16] & 1) == 0;
    if (e.known != (ours && declared != nullptr)) __builtin_trap();
    if (e.known) {
        const host::EtwManifestTemplate* tpl = manifest.FindTemplate(declared->templateId);
        const std::size_t fields = tpl != nullptr ? tpl->fields.size() : 0;
        // All fields of the driver's templates are 8 bytes.
        const std::size_t whole = std::min(fields, payload / 8);
        if (e.fields.size() != whole) __builtin_trap();
        if (((e.faults & host::kEtwPayloadShort) != 0) != (payload < 8 * fields)) __builtin_trap();
        if (((e.faults & host::kEtwPayloadLong) != 0) != (payload > 8 * fields)) __builtin_trap();
    } else if (!e.fields.empty()) {
        __builtin_trap();
    }
    if (host::EtwEventDecoder::Render(e).empty()) __builtin_trap();
    return 0;
}
