// NDIS configuration calls over the machine's registry (sim::Registry), and
// the NDIS string and memory helpers.
#include "ndis/ndis_config.h"

#include <cstring>
#include <string>

#include "memory/PoolState.h"
#include "ndis/MiniportHandle.h"
#include "registry/ConfigurationHandles.h"
#include "registry/Registry.h"
#include "sim/FaultPlan.h"
#include "sim/Sim.h"

namespace {

using OpenConfiguration = sim::ConfigurationHandle;
using sim::Registry;
using sim::RegistryValue;
using sim::RegistryValueType;

// Tag of the string memory NdisInitializeString hands out ("NDst").
constexpr ULONG kStringTag = 'N' | ('D' << 8) | ('s' << 16) | (ULONG('t') << 24);

// Both accessors look up the current machine's state at each call and keep no reference, so they
// follow whichever machine is current.
sim::ConfigurationHandles& Handles() { return sim::CurrentMachine().State<sim::ConfigurationHandles>(); }
Registry& MachineRegistry() { return sim::CurrentMachine().State<Registry>(); }

// Asks the fault plan under the key "call:" plus the function's name, for example
// "call:NdisReadConfiguration". Callers turn a true answer into their ordinary failure result.
bool Fails(const char* call) { return sim::ShouldFail(std::string("call:") + call); }

// Runs before the callers check their pointers, so a call rejected for another null argument still
// leaves a failure in a usable status.
void SetStatus(PNDIS_STATUS status, NDIS_STATUS value) {
    if (status != nullptr) *status = value;
}

// The open handle, or nullptr (reported) when `handle` is none.
OpenConfiguration* OpenHandle(NDIS_HANDLE handle, const char* call) {
    OpenConfiguration* open = Handles().Find(handle);
    if (open == nullptr) {
        sim::Report(sim::Rule::Other, call, "not an open configuration handle");
    }
    return open;
}

// The UTF-8 text of a counted string; false when the string is unusable.
bool NameOf(PCUNICODE_STRING s, std::string* out) {
    // Length counts bytes, so an odd value cannot be a whole number of WCHARs and is refused along
    // with null and empty strings.
    if (s == nullptr || s->Buffer == nullptr || s->Length == 0 || (s->Length % sizeof(WCHAR)) != 0 ||
        s->Length > s->MaximumLength) {
        return false;
    }
    std::u16string text;
    // NULs at the end are dropped because a caller may have counted the terminator: "Mtu" plus one
    // NUL must find the same registry name as "Mtu".
    for (USHORT i = 0; i < s->Length / sizeof(WCHAR); ++i) text.push_back(static_cast<char16_t>(s->Buffer[i]));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    // A string made only of NULs passes the length check above and ends up empty here.
    if (text.empty()) return false;
    *out = Registry::Narrow(text);
    return true;
}

// The integer in a string value as NDIS converts it: leading blanks, an
// optional sign, for base 16 an optional "0x", then digits up to the first
// character that is none; the value wraps modulo 2^32 and a minus sign
// negates it. False when there is no digit.
bool ParseInteger(const std::u16string& text, unsigned base, ULONG* value) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Without base 16 the prefix stays in place, so "0x1F" read as decimal stops at the x and
    // yields 0. Convert therefore selects base 16 itself when it sees the prefix.
    if (base == 16 && i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        i += 2;
    }
    ULONG result = 0;
    // Counted apart from the result so that "0", a valid zero, differs from text without digits
    // such as "0x" in base 16.
    std::size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
        const char16_t c = text[i];
        unsigned d;
        if (c >= u'0' && c <= u'9') {
            d = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            d = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            d = c - u'A' + 10;
        } else {
            break;
        }
        // Letters are decoded for either base and refused here: "12ab" in base 10 stops at the a,
        // whose digit is 10, and gives 12, while base 16 takes all four characters.
        if (d >= base) break;
        // Unsigned arithmetic makes the wrap well defined: "4294967297" gives 1.
        result = result * base + d;
    }
    // On failure *value stays unwritten. On success the subtraction from zero turns "-1" into
    // 0xFFFFFFFF.
    if (digits == 0) return false;
    *value = negative ? ULONG(0) - result : result;
    return true;
}

// A counted string in memory owned by the handle. `units` may hold NULs
// (multi-strings); Length covers them all, MaximumLength one more unit.
bool MakeString(OpenConfiguration& handle, const std::u16string& units, NDIS_STRING* out) {
    const std::size_t bytes = units.size() * sizeof(WCHAR);
    // Both lengths must fit a USHORT, terminator included. With two-byte units the longest text is
    // 32766 units: 65532 bytes, plus 2 for the terminator.
    if (bytes + sizeof(WCHAR) > 0xFFFF) return false;
    auto* buffer = static_cast<WCHAR*>(handle.Allocate(bytes + sizeof(WCHAR)));
    for (std::size_t i = 0; i < units.size(); ++i) buffer[i] = units[i];
    // The output is written only once the size is accepted, so a refused string leaves it as it
    // was. "ab" gives Length 4 and MaximumLength 6.
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(bytes);
    out->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    return true;
}

// Text written as a hexadecimal number ("0x1F", after blanks and a sign).
bool HasHexPrefix(const std::u16string& text) {
    // Skips the same blanks and sign as ParseInteger, and the two must stay in step. It does not
    // look past the x: "0xZ" counts as hexadecimal here and then fails in ParseInteger for want of
    // a digit.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    return i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X');
}

// Fills a parameter from a registry value, as NDIS would for the requested
// type; false when the value cannot be given in that form. Text written as
// a hexadecimal number is answered as a hexadecimal integer whichever
// integer type was asked for.
bool Convert(OpenConfiguration& handle, const RegistryValue& value, NDIS_PARAMETER_TYPE requested,
             NDIS_CONFIGURATION_PARAMETER* parameter) {
    const bool wantInteger = requested == NdisParameterInteger || requested == NdisParameterHexInteger;
    switch (value.type) {
    case RegistryValueType::Dword:
        // A number is answered as an integer even when a string was asked for, so the caller has
        // to read ParameterType before using the union.
        parameter->ParameterType = wantInteger ? requested : NdisParameterInteger;
        parameter->ParameterData.IntegerData = value.dword;
        return true;
    case RegistryValueType::String:
        if (wantInteger) {
            // The prefix overrides a decimal request: "0x1F" asked for as NdisParameterInteger
            // comes back as NdisParameterHexInteger with 31. Without a prefix the request decides
            // the base, so "10" is 10 or 16.
            const bool hex = requested == NdisParameterHexInteger || HasHexPrefix(value.text);
            parameter->ParameterType = hex ? NdisParameterHexInteger : NdisParameterInteger;
            // The type is already set if parsing fails, but NdisReadConfiguration does not hand
            // out the parameter in that case.
            return ParseInteger(value.text, hex ? 16 : 10, &parameter->ParameterData.IntegerData);
        }
        parameter->ParameterType = NdisParameterString;
        return MakeString(handle, value.text, &parameter->ParameterData.StringData);
    case RegistryValueType::MultiString: {
        if (wantInteger) return false;
        std::u16string units;
        // Each string brings its own NUL: "a" and "bc" become five units, so Length is 10 and
        // MaximumLength 12. An empty list gives Length 0.
        for (const auto& s : value.list) {
            units += s;
            units.push_back(u'\0');
        }
        parameter->ParameterType = NdisParameterMultiString;
        return MakeString(handle, units, &parameter->ParameterData.StringData);
    }
    case RegistryValueType::Binary: {
        // BinaryData.Length is a USHORT, so a longer value is refused rather than cut short.
        if (wantInteger || value.bytes.size() > 0xFFFF) return false;
        void* buffer = handle.Allocate(value.bytes.size());
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!value.bytes.empty()) std::memcpy(buffer, value.bytes.data(), value.bytes.size());
        parameter->ParameterType = NdisParameterBinary;
        parameter->ParameterData.BinaryData.Length = static_cast<USHORT>(value.bytes.size());
        parameter->ParameterData.BinaryData.Buffer = buffer;
        return true;
    }
    }
    // Reached only for a registry type that has no case above.
    return false;
}

// Gives 0 to 15, or -1 for any other character, which lets NdisReadNetworkAddress refuse text with
// separators.
int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

}  // namespace

extern "C" {

PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag, EX_POOL_PRIORITY Priority) {
    static const char* const kCall = "NdisAllocateMemoryWithTagPriority";
    sim::RequireIrqlAtMost(sim::kDispatchLevel, kCall);
    sim::PoolRequest request;
    request.kind = sim::PoolKind::NonPaged;
    request.size = Length;
    request.tag = Tag;
    // The memory is not asked to be zeroed, so the driver has to initialise it before reading.
    request.zero = false;
    request.call = kCall;
    // Must be taken in this function itself: here it is the address of the driver's call, whereas
    // in a shared helper it would point back into this code.
    request.caller = __builtin_return_address(0);
    return sim::CurrentMachine().State<sim::PoolState>().Allocate(request);
}

VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags) {
    sim::RequireIrqlAtMost(sim::kDispatchLevel, "NdisFreeMemory");
    if (VirtualAddress == nullptr) {
        sim::Report(sim::Rule::Other, "NdisFreeMemory", "NULL address");
        return;
    }
    // Only the address goes to the pool; Length and MemoryFlags are not compared with the
    // allocation.
    sim::CurrentMachine().State<sim::PoolState>().Free(VirtualAddress, 0, "NdisFreeMemory");
}

VOID NdisInitializeString(PNDIS_STRING Destination, PUCHAR Source) {
    static const char* const kCall = "NdisInitializeString";
    sim::RequireIrqlAtMost(sim::kDispatchLevel, kCall);
    if (Destination == nullptr) {
        sim::Report(sim::Rule::Other, kCall, "NULL destination");
        return;
    }
    // The function returns no status, so a null Buffer is the caller's one sign of failure.
    // Clearing the fields first makes each early return below give that sign.
    Destination->Buffer = nullptr;
    Destination->Length = 0;
    Destination->MaximumLength = 0;
    // A null source counts as empty text. It still gets a buffer for the terminator, giving Length
    // 0 and MaximumLength 2.
    const std::size_t length = Source != nullptr ? std::strlen(reinterpret_cast<const char*>(Source)) : 0;
    const std::size_t bytes = (length + 1) * sizeof(WCHAR);
    // The size including the terminator must fit MaximumLength, which limits the text to 32766
    // characters.
    if (bytes > 0xFFFF || Fails(kCall)) return;
    sim::PoolRequest request;
    request.kind = sim::PoolKind::NonPaged;
    request.size = bytes;
    request.tag = kStringTag;
    request.zero = false;
    request.call = kCall;
    request.caller = __builtin_return_address(0);
    // This buffer comes from the pool and belongs to the caller, unlike the strings of MakeString,
    // which belong to a configuration handle.
    auto* buffer = static_cast<WCHAR*>(sim::CurrentMachine().State<sim::PoolState>().Allocate(request));
    if (buffer == nullptr) return;
    // Each byte is widened on its own, with no UTF-8 decoding: the byte 0xE9 becomes the unit
    // 0x00E9.
    for (std::size_t i = 0; i < length; ++i) buffer[i] = Source[i];
    buffer[length] = 0;
    Destination->Buffer = buffer;
    Destination->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    Destination->MaximumLength = static_cast<USHORT>(bytes);
}

NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle) {
    static const char* const kCall = "NdisOpenConfigurationEx";
    if (!sim::RequireIrqlAtMost(sim::kPassiveLevel, kCall)) return NDIS_STATUS_FAILURE;
    if (ConfigObject == nullptr || ConfigurationHandle == nullptr) {
        sim::Report(sim::Rule::Other, kCall, "NULL configuration object or handle pointer");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    *ConfigurationHandle = nullptr;
    // Newer revisions and larger structures pass, since only the revision 1 minimum is required.
    // Flags has to be zero.
    if (ConfigObject->Header.Type != NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT ||
        ConfigObject->Header.Revision < NDIS_CONFIGURATION_OBJECT_REVISION_1 ||
        ConfigObject->Header.Size < NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 || ConfigObject->Flags != 0) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    sim::MiniportHandle* miniport = sim::MiniportHandle::From(ConfigObject->NdisHandle);
    if (miniport == nullptr) {
        sim::Report(sim::Rule::Other, kCall, "NdisHandle is not a miniport handle");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (Fails(kCall)) return NDIS_STATUS_RESOURCES;
    // The key is created before it is opened, so a miniport without stored settings still gets a
    // handle. The state comes from the miniport's own machine, while the other calls search the
    // current one; the two have to be the same for the handle to be found.
    miniport->machine->State<Registry>().CreateKey(miniport->registryPath);
    *ConfigurationHandle =
        miniport->machine->State<sim::ConfigurationHandles>().Open(miniport->registryPath, kCall, ConfigObject->NdisHandle);
    return NDIS_STATUS_SUCCESS;
}

VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword, NDIS_PARAMETER_TYPE ParameterType) {
    static const char* const kCall = "NdisReadConfiguration";
    // Failure is the preset answer, so the early returns below need not set a status; success is
    // written last, together with the parameter.
    SetStatus(Status, NDIS_STATUS_FAILURE);
    if (Status == nullptr || ParameterValue == nullptr) {
        sim::Report(sim::Rule::Other, kCall, "NULL status or parameter pointer");
        return;
    }
    *ParameterValue = nullptr;
    if (!sim::RequireIrqlAtMost(sim::kPassiveLevel, kCall)) return;
    OpenConfiguration* handle = OpenHandle(ConfigurationHandle, kCall);
    std::string name;
    // The order matters: the fault plan is asked only once the handle and keyword have proved
    // usable.
    if (handle == nullptr || !NameOf(Keyword, &name) || Fails(kCall)) return;
    const RegistryValue* value = MachineRegistry().FindValue(handle->keyPath, name);
    if (value == nullptr) return;
    // The parameter belongs to the handle, as do the strings and binary data Convert adds. Nothing
    // is freed here when the conversion fails, and the caller must not free the result itself.
    auto* parameter =
        static_cast<NDIS_CONFIGURATION_PARAMETER*>(handle->Allocate(sizeof(NDIS_CONFIGURATION_PARAMETER)));
    if (!Convert(*handle, *value, ParameterType, parameter)) return;
    *ParameterValue = parameter;
    *Status = NDIS_STATUS_SUCCESS;
}

VOID NdisOpenConfigurationKeyByName(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, PNDIS_STRING SubKeyName,
                                    PNDIS_HANDLE SubKeyHandle) {
    static const char* const kCall = "NdisOpenConfigurationKeyByName";
    SetStatus(Status, NDIS_STATUS_FAILURE);
    if (Status == nullptr || SubKeyHandle == nullptr) {
        sim::Report(sim::Rule::Other, kCall, "NULL status or handle pointer");
        return;
    }
    *SubKeyHandle = nullptr;
    if (!sim::RequireIrqlAtMost(sim::kPassiveLevel, kCall)) return;
    OpenConfiguration* handle = OpenHandle(ConfigurationHandle, kCall);
    std::string name;
    if (handle == nullptr || !NameOf(SubKeyName, &name) || Fails(kCall)) return;
    const std::string path = Registry::Join(handle->keyPath, name);
    // A missing subkey is an ordinary failure without a report, and unlike NdisOpenConfigurationEx
    // this call does not create it. The handle opened below takes over the parent's owner and is
    // closed separately.
    if (!MachineRegistry().KeyExists(path)) return;
    *SubKeyHandle = Handles().Open(path, kCall, handle->owner);
    *Status = NDIS_STATUS_SUCCESS;
}

VOID NdisOpenConfigurationKeyByIndex(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, ULONG Index,
                                     PNDIS_STRING KeyName, PNDIS_HANDLE KeyHandle) {
    static const char* const kCall = "NdisOpenConfigurationKeyByIndex";
    SetStatus(Status, NDIS_STATUS_FAILURE);
    if (Status == nullptr || KeyName == nullptr || KeyHandle == nullptr) {
        sim::Report(sim::Rule::Other, kCall, "NULL status, name or handle pointer");
        return;
    }
    *KeyHandle = nullptr;
    if (!sim::RequireIrqlAtMost(sim::kPassiveLevel, kCall)) return;
    OpenConfiguration* handle = OpenHandle(ConfigurationHandle, kCall);
    if (handle == nullptr || Fails(kCall)) return;
    const auto names = MachineRegistry().SubKeys(handle->keyPath);
    // Index counts from zero, so with two subkeys 0 and 1 succeed and 2 fails. A driver can
    // enumerate by counting up until the call fails.
    if (Index >= names.size()) return;
    // The name is built before the subkey is opened, so a name that is too long leaves no open
    // handle behind. Its memory belongs to the parent handle, not to the new one.
    if (!MakeString(*handle, Registry::Widen(names[Index]), KeyName)) return;
    *KeyHandle = Handles().Open(Registry::Join(handle->keyPath, names[Index]), kCall, handle->owner);
    *Status = NDIS_STATUS_SUCCESS;
}

VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle) {
    static const char* const kCall = "NdisReadNetworkAddress";
    SetStatus(Status, NDIS_STATUS_FAILURE);
    if (Status == nullptr || NetworkAddress == nullptr || NetworkAddressLength == nullptr) {
        sim::Report(sim::Rule::Other, kCall, "NULL status, address or length pointer");
        return;
    }
    *NetworkAddress = nullptr;
    *NetworkAddressLength = 0;
    if (!sim::RequireIrqlAtMost(sim::kPassiveLevel, kCall)) return;
    OpenConfiguration* handle = OpenHandle(ConfigurationHandle, kCall);
    if (handle == nullptr || Fails(kCall)) return;
    const RegistryValue* value = MachineRegistry().FindValue(handle->keyPath, "NetworkAddress");
    if (value == nullptr || value->type != RegistryValueType::String) return;
    const std::u16string& text = value->text;
    // Two digits make one byte, so an odd count is refused. The number of bytes is not tied to an
    // Ethernet address; the caller must check NetworkAddressLength.
    if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > 0xFFFF) return;
    auto* bytes = static_cast<UCHAR*>(handle->Allocate(text.size() / 2));
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        // Leaves the outputs at null and 0, because they are set only after the whole text has
        // been decoded.
        if (hi < 0 || lo < 0) return;
        // The first digit is the high half: "A3" gives 10 << 4 | 3, which is 0xA3.
        bytes[i / 2] = static_cast<UCHAR>(hi << 4 | lo);
    }
    *NetworkAddress = bytes;
    *NetworkAddressLength = static_cast<UINT>(text.size() / 2);
    *Status = NDIS_STATUS_SUCCESS;
}

VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle) {
    static const char* const kCall = "NdisCloseConfiguration";
    // The result is not used, so the close goes ahead even when the IRQL check fails.
    sim::RequireIrqlAtMost(sim::kPassiveLevel, kCall);
    if (!Handles().Close(ConfigurationHandle)) {
        sim::Report(sim::Rule::Other, kCall, "not an open configuration handle");
    }
}

}  // extern "C"
