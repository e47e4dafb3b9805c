// Fuzz target: an instrumentation manifest as outside input to the host's
// trace consumer. Arbitrary text is read as a manifest; the reader must stay
// within the text (copied into an allocation of exactly its size), refuse
// what is not well-formed with a reason, and what it reads must be
// self-consistent enough for the decoder to use.
//
// Input: the manifest text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/EtwEventDecoder.h"
#include "host/EtwManifest.h"
#include "sim/Sinks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<host::EtwManifest> manifest = host::EtwManifest::Parse(text, &error);
    if (!manifest) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    // Decode one event of every declaration with a short payload.
    const host::EtwEventDecoder decoder(*manifest);
    for (const host::EtwManifestEvent& declared : manifest->Events()) {
        sim::EtwRecord record{};
        record.provider = manifest->ProviderGuid();
        record.id = declared.value;
        record.version = declared.version;
        record.data = {std::vector<std::uint8_t>(5, 0xAB)};
        const host::EtwDecodedEvent e = decoder.Decode(record);
        if (e.payloadSize != 5) __builtin_trap();
        if (host::EtwEventDecoder::Render(e).empty()) __builtin_trap();
    }
    return 0;
}
