// The machine's registry and the NDIS configuration calls over it.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <ndis.h>
#include <ndis/ndis_config.h>

#include "SimFixture.h"
#include "km/ke.h"
#include "memory/PoolState.h"
#include "ndis/MiniportHandle.h"
#include "registry/ConfigurationHandles.h"
#include "registry/Registry.h"
#include "sim/FaultPlan.h"

namespace {

// Fills the simulated registry under one miniport key and reads it back through the NDIS
// configuration calls, checking conversions, refusals and handle bookkeeping. A typical test
// writes values through sim::Registry, opens a configuration handle with Open inside OnThread,
// reads, and closes the handle again. ConfigurationHandles counts what is open, and TearDown
// requires that count to be zero after each test. FaultPlan makes single calls fail, and the
// verifier counts wrong handles and calls made at too high an IRQL.
constexpr const char* kKey = "\\Registry\\Machine\\Class\\Net\\0002";

// Length is in bytes, so it is halved to get UTF-16 units. The loop goes by that count and not by
// a terminator, which keeps the zeros inside a multi-string.
std::u16string Units(const NDIS_STRING& s) {
    std::u16string out;
    for (USHORT i = 0; i < s.Length / sizeof(WCHAR); ++i) out.push_back(static_cast<char16_t>(s.Buffer[i]));
    return out;
}

// A counted string over a UTF-16 literal.
NDIS_STRING Name(const char16_t* text) {
    NDIS_STRING s;
    const std::size_t n = std::char_traits<char16_t>::length(text);
    // Points straight at the literal without copying it. The cast removes const only to fit the
    // type, so the result is for calls that do not write to the name.
    s.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(text));
    // The terminator is left out of Length and included in MaximumLength: u"Blob" gives 8 and 10.
    s.Length = static_cast<USHORT>(n * sizeof(WCHAR));
    s.MaximumLength = static_cast<USHORT>((n + 1) * sizeof(WCHAR));
    return s;
}

class NdisConfigTest : public SimFixture {
protected:
    NdisConfigTest() : miniport(machine, kKey) {}

    // A handle left open fails the test here even if its other checks passed.
    void TearDown() override { EXPECT_EQ(handles().OpenCount(), 0u); }

    sim::Registry& registry() { return machine.State<sim::Registry>(); }
    sim::ConfigurationHandles& handles() { return machine.State<sim::ConfigurationHandles>(); }
    sim::FaultPlan& faults() { return machine.State<sim::FaultPlan>(); }

    // A valid object for the given handle; the open test changes one field of it at a time.
    NDIS_CONFIGURATION_OBJECT Object(NDIS_HANDLE ndisHandle) {
        NDIS_CONFIGURATION_OBJECT object{};
        object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
        object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
        object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
        object.NdisHandle = ndisHandle;
        return object;
    }

    // Hands the caller a handle that it must close with NdisCloseConfiguration. A failed open is
    // recorded but does not stop the test, and null is returned.
    NDIS_HANDLE Open() {
        NDIS_CONFIGURATION_OBJECT object = Object(miniport.AsNdisHandle());
        NDIS_HANDLE config = nullptr;
        EXPECT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_SUCCESS);
        return config;
    }

    sim::MiniportHandle miniport;
};

TEST_F(NdisConfigTest, RegistryNamesIgnoreCaseAndSubkeysKeepTheirOrder) {
    sim::Registry& r = registry();
    // The two writes differ in case and in a trailing backslash and still reach one value, so the
    // later 2 replaces the 1.
    r.SetDword("\\A\\B", "Value", 1);
    r.SetDword("\\a\\b\\", "VALUE", 2);  // same key, same value
    r.CreateKey("A\\B\\Second");
    r.CreateKey("A\\B\\First");
    ASSERT_NE(r.FindValue("a\\B", "value"), nullptr);
    EXPECT_EQ(r.FindValue("a\\B", "value")->dword, 2u);
    // Subkeys come back in the order they were created, not sorted: Second was created before
    // First.
    EXPECT_EQ(r.SubKeys("A\\B"), (std::vector<std::string>{"Second", "First"}));
    // Deleting a key takes its subkeys with it but leaves the parent.
    EXPECT_TRUE(r.DeleteKey("A\\b"));
    EXPECT_FALSE(r.KeyExists("A\\B\\First"));
    EXPECT_TRUE(r.KeyExists("A"));
    // The round trip covers a two-byte and a four-byte UTF-8 sequence; the latter needs a
    // surrogate pair in UTF-16.
    EXPECT_EQ(sim::Registry::Narrow(sim::Registry::Widen("caf\xc3\xa9 \xf0\x9f\x98\x80")), "caf\xc3\xa9 \xf0\x9f\x98\x80");
}

TEST_F(NdisConfigTest, OpenChecksTheObjectAndTheHandle) {
    OnThread([&] {
        // Non-null at first, so the null check shows that a refused open clears the output.
        NDIS_HANDLE config = reinterpret_cast<NDIS_HANDLE>(1);
        NDIS_CONFIGURATION_OBJECT object = Object(miniport.AsNdisHandle());
        object.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        EXPECT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(config, nullptr);
        // Built anew before each variation, so that exactly one field is wrong at a time.
        object = Object(miniport.AsNdisHandle());
        object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 - 1;
        EXPECT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_INVALID_PARAMETER);
        object = Object(miniport.AsNdisHandle());
        object.Flags = NDIS_CONFIG_FLAG_FILTER_INSTANCE_CONFIGURATION;
        EXPECT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_INVALID_PARAMETER);

        // The object is valid this time. The injected failure therefore has its own status,
        // NDIS_STATUS_RESOURCES, instead of the one for a bad parameter.
        faults().FailNext("call:NdisOpenConfigurationEx");
        object = Object(miniport.AsNdisHandle());
        EXPECT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_RESOURCES);
        EXPECT_EQ(config, nullptr);

        // Anything but a miniport handle is a driver fault.
        verifier().Expect(sim::Rule::Other);
        // The address of a local variable is a readable pointer that is not a miniport handle.
        int notAHandle = 0;
        object = Object(&notAHandle);
        EXPECT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(verifier().Count(sim::Rule::Other), 1u);
    });
    // Counts the successful opens over the whole test, so it shows that no refused call created a
    // handle, even briefly.
    EXPECT_EQ(handles().OpenedTotal(), 0u);
}

// One row: what is stored, the type asked for, and the expected answer. dword matters for Dword
// rows and text for String rows; the contents for MultiString and Binary are fixed in the test.
// When found is false, the expected type and values are not looked at.
struct ReadCase {
    const char* name;
    sim::RegistryValueType stored;
    std::uint32_t dword;
    const char* text;
    NDIS_PARAMETER_TYPE requested;
    bool found;
    NDIS_PARAMETER_TYPE returned;
    ULONG integer;        // for integer answers
    std::u16string units;  // for string answers
};

// The returned type can differ from the requested one: a DWORD asked for as a string comes back as
// an integer, and "0x1F" asked for as a decimal integer comes back as hex 31. Decimal parsing
// skips leading blanks and stops at the first other character, so "  12abc" gives 12 and "1f"
// gives 1. "-1" wraps to 0xFFFFFFFF, while text without digits is a failure.
const ReadCase kReadCases[] = {
    {"dword as integer", sim::RegistryValueType::Dword, 42, nullptr, NdisParameterInteger, true, NdisParameterInteger, 42, u""},
    {"dword as hex", sim::RegistryValueType::Dword, 42, nullptr, NdisParameterHexInteger, true, NdisParameterHexInteger, 42, u""},
    {"dword asked as string", sim::RegistryValueType::Dword, 7, nullptr, NdisParameterString, true, NdisParameterInteger, 7, u""},
    {"decimal text", sim::RegistryValueType::String, 0, "1514", NdisParameterInteger, true, NdisParameterInteger, 1514, u""},
    {"decimal text, blanks and tail", sim::RegistryValueType::String, 0, "  12abc", NdisParameterInteger, true, NdisParameterInteger, 12, u""},
    {"negative text", sim::RegistryValueType::String, 0, "-1", NdisParameterInteger, true, NdisParameterInteger, 0xFFFFFFFF, u""},
    {"hex text", sim::RegistryValueType::String, 0, "ff", NdisParameterHexInteger, true, NdisParameterHexInteger, 0xFF, u""},
    {"hex text with prefix", sim::RegistryValueType::String, 0, "0x1F", NdisParameterHexInteger, true, NdisParameterHexInteger, 0x1F, u""},
    {"prefixed hex text asked as integer", sim::RegistryValueType::String, 0, "0x1F", NdisParameterInteger, true, NdisParameterHexInteger, 0x1F, u""},
    {"hex digits read as decimal", sim::RegistryValueType::String, 0, "1f", NdisParameterInteger, true, NdisParameterInteger, 1, u""},
    {"no digits", sim::RegistryValueType::String, 0, "on", NdisParameterInteger, false, NdisParameterInteger, 0, u""},
    {"text as string", sim::RegistryValueType::String, 0, "Korvu", NdisParameterString, true, NdisParameterString, 0, u"Korvu"},
    {"multi-string", sim::RegistryValueType::MultiString, 0, nullptr, NdisParameterMultiString, true, NdisParameterMultiString, 0, std::u16string(u"a\0bc\0", 5)},
    {"multi-string as integer", sim::RegistryValueType::MultiString, 0, nullptr, NdisParameterInteger, false, NdisParameterInteger, 0, u""},
    {"binary as integer", sim::RegistryValueType::Binary, 0, nullptr, NdisParameterInteger, false, NdisParameterInteger, 0, u""},
};

TEST_F(NdisConfigTest, ReadConvertsAsNdisDoes) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.name);
        // Each row stores under the same name and so replaces the value, and its type, left by the
        // row before.
        switch (c.stored) {
        case sim::RegistryValueType::Dword: registry().SetDword(kKey, "Value", c.dword); break;
        case sim::RegistryValueType::String: registry().SetString(kKey, "Value", c.text); break;
        // Matches the expected units in the table: a, zero, b, c, zero. The table gives the length
        // 5 explicitly, because a plain literal would end at the first zero.
        case sim::RegistryValueType::MultiString: registry().SetMultiString(kKey, "Value", {"a", "bc"}); break;
        case sim::RegistryValueType::Binary: registry().SetBinary(kKey, "Value", {1, 2, 3}); break;
        }
        OnThread([&] {
            NDIS_HANDLE config = Open();
            // Neither of the two expected statuses, so the call has to write one itself.
            NDIS_STATUS status = 0x1234;
            PNDIS_CONFIGURATION_PARAMETER parameter = nullptr;
            // Spelled in a different case from the stored "Value", so every row also depends on
            // the lookup ignoring case.
            NDIS_STRING keyword = Name(u"vALUE");
            NdisReadConfiguration(&status, &parameter, config, &keyword, c.requested);
            if (!c.found) {
                EXPECT_EQ(status, NDIS_STATUS_FAILURE);
                EXPECT_EQ(parameter, nullptr);
            } else {
                // A failed ASSERT leaves only the lambda, which skips the close below; TearDown
                // then reports the open handle as well.
                ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
                ASSERT_NE(parameter, nullptr);
                EXPECT_EQ(parameter->ParameterType, c.returned);
                // ParameterData is a union, so the returned type decides which member may be read.
                if (c.returned == NdisParameterInteger || c.returned == NdisParameterHexInteger) {
                    EXPECT_EQ(parameter->ParameterData.IntegerData, c.integer);
                } else {
                    EXPECT_EQ(Units(parameter->ParameterData.StringData), c.units);
                }
            }
            NdisCloseConfiguration(config);
        });
    }
}

TEST_F(NdisConfigTest, ReadOfBinaryAndAbsentValues) {
    registry().SetBinary(kKey, "Blob", {9, 8, 7});
    OnThread([&] {
        NDIS_HANDLE config = Open();
        NDIS_STATUS status;
        PNDIS_CONFIGURATION_PARAMETER blob = nullptr;
        NDIS_STRING name = Name(u"Blob");
        NdisReadConfiguration(&status, &blob, config, &name, NdisParameterBinary);
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(blob->ParameterType, NdisParameterBinary);
        // Binary data is counted in bytes. The length is asserted first so that the comparison
        // below stays within the data.
        ASSERT_EQ(blob->ParameterData.BinaryData.Length, 3);
        EXPECT_EQ(std::memcmp(blob->ParameterData.BinaryData.Buffer, "\x09\x08\x07", 3), 0);

        // Starts as the valid blob pointer, so the null check proves that a failed read clears it.
        PNDIS_CONFIGURATION_PARAMETER absent = blob;
        NDIS_STRING missing = Name(u"Missing");
        NdisReadConfiguration(&status, &absent, config, &missing, NdisParameterInteger);
        EXPECT_EQ(status, NDIS_STATUS_FAILURE);
        EXPECT_EQ(absent, nullptr);

        // Every parameter stays valid until the handle is closed.
        EXPECT_EQ(blob->ParameterData.BinaryData.Length, 3);
        // The value "Blob" exists and was read above, so this failure can only come from the fault
        // plan.
        faults().FailNext("call:NdisReadConfiguration");
        NdisReadConfiguration(&status, &absent, config, &name, NdisParameterBinary);
        EXPECT_EQ(status, NDIS_STATUS_FAILURE);
        NdisCloseConfiguration(config);
    });
}

TEST_F(NdisConfigTest, ReadAbovePassiveLevelIsAVerifierViolation) {
    registry().SetDword(kKey, "*RSS", 1);
    verifier().Expect(sim::Rule::IrqlTooHigh);
    OnThread([&] {
        // Opened before the IRQL is raised, so the read is the only call made at DISPATCH_LEVEL.
        NDIS_HANDLE config = Open();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;
        PNDIS_CONFIGURATION_PARAMETER parameter = nullptr;
        NDIS_STRING keyword = Name(u"*RSS");
        NdisReadConfiguration(&status, &parameter, config, &keyword, NdisParameterInteger);
        // Lowered again before the checks and the close, which keeps the number of violations at
        // exactly one.
        KeLowerIrql(old);
        EXPECT_EQ(status, NDIS_STATUS_FAILURE);
        EXPECT_EQ(parameter, nullptr);
        NdisCloseConfiguration(config);
    });
    ASSERT_EQ(verifier().Count(sim::Rule::IrqlTooHigh), 1u);
    // The violation names the call that caused it.
    EXPECT_EQ(verifier().Violations().back().call, "NdisReadConfiguration");
}

TEST_F(NdisConfigTest, CloseFreesTheHandleAndLeftOrStaleHandlesAreReported) {
    verifier().Expect(sim::Rule::Other);
    OnThread([&] {
        NDIS_HANDLE config = Open();
        // The check reports the open handle but does not close it, so the normal close below still
        // works.
        EXPECT_EQ(handles().CheckLeaks("at unload"), 1u);
        NdisCloseConfiguration(config);
        EXPECT_EQ(handles().OpenCount(), 0u);
        EXPECT_EQ(handles().CheckLeaks("at unload"), 0u);

        // The handle is stale from here on: this second close and the read after it are each
        // reported.
        NdisCloseConfiguration(config);
        NDIS_STATUS status;
        PNDIS_CONFIGURATION_PARAMETER parameter;
        NDIS_STRING keyword = Name(u"*RSS");
        NdisReadConfiguration(&status, &parameter, config, &keyword, NdisParameterInteger);
        EXPECT_EQ(status, NDIS_STATUS_FAILURE);
        // The three reports are the leak check made while the handle was open, the second close,
        // and the read through the closed handle. The leak check after the close added nothing.
        EXPECT_EQ(verifier().Count(sim::Rule::Other), 3u);
    });
}

TEST_F(NdisConfigTest, SubkeysOpenByNameAndByIndex) {
    // Writing the value creates the missing keys on the way, so NicSwitches exists before Ndi. The
    // enumeration below relies on that order.
    registry().SetDword(sim::Registry::Join(kKey, "NicSwitches\\0"), "*NumVFs", 8);
    registry().CreateKey(sim::Registry::Join(kKey, "Ndi"));
    OnThread([&] {
        NDIS_HANDLE config = Open();
        NDIS_STATUS status;
        NDIS_HANDLE sub = nullptr;
        // One call can go down two levels, and the path ignores case just as value names do.
        NDIS_STRING path = Name(u"nicswitches\\0");
        NdisOpenConfigurationKeyByName(&status, config, &path, &sub);
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
        PNDIS_CONFIGURATION_PARAMETER parameter = nullptr;
        NDIS_STRING keyword = Name(u"*NumVFs");
        NdisReadConfiguration(&status, &parameter, sub, &keyword, NdisParameterInteger);
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(parameter->ParameterData.IntegerData, 8u);
        // A subkey has its own handle and is closed separately from the one it was opened through.
        NdisCloseConfiguration(sub);

        NDIS_STRING missing = Name(u"NicSwitches\\1");
        // sub still holds the closed handle at this point, so the null check below shows that a
        // failed open overwrites it.
        NdisOpenConfigurationKeyByName(&status, config, &missing, &sub);
        EXPECT_EQ(status, NDIS_STATUS_FAILURE);
        EXPECT_EQ(sub, nullptr);

        std::vector<std::u16string> names;
        // Index 0 and 1 succeed and index 2 fails, which ends the loop. Only direct subkeys are
        // listed, so the key 0 inside NicSwitches does not appear.
        for (ULONG index = 0;; ++index) {
            NDIS_STRING name{};
            NdisOpenConfigurationKeyByIndex(&status, config, index, &name, &sub);
            if (status != NDIS_STATUS_SUCCESS) break;
            // Copied into an own string before the subkey is closed, so names does not depend on
            // memory behind the handle.
            names.push_back(Units(name));
            NdisCloseConfiguration(sub);
        }
        EXPECT_EQ(names, (std::vector<std::u16string>{u"NicSwitches", u"Ndi"}));
        NdisCloseConfiguration(config);
    });
}

TEST_F(NdisConfigTest, NetworkAddressIsPairsOfHexDigits) {
    // A null text means that the value is absent, and missing bytes mean that the read must fail.
    // Two digits make one byte: 12 digits give 6 bytes and 16 give 8. Eleven digits leave half a
    // byte and are refused, and so are separators.
    struct Case {
        const char* text;
        std::optional<std::vector<UCHAR>> bytes;
    } cases[] = {
        {"02AAbbCCDDEE", std::vector<UCHAR>{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
        {"0011223344556677", std::vector<UCHAR>{0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
        {"02AABBCCDDE", std::nullopt},
        {"02-AA-BB-CC", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(absent)");
        // Removed first, or the row for an absent value would find the text of the row before it.
        registry().DeleteValue(kKey, "NetworkAddress");
        if (c.text != nullptr) registry().SetString(kKey, "NetworkAddress", c.text);
        OnThread([&] {
            NDIS_HANDLE config = Open();
            NDIS_STATUS status;
            PVOID address = nullptr;
            // Starts at a value no row expects, so the check for 0 shows that a failed read resets
            // the length.
            UINT length = 99;
            NdisReadNetworkAddress(&status, &address, &length, config);
            if (c.bytes) {
                ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
                // Asserted before the bytes are compared, because length also bounds that
                // comparison.
                ASSERT_EQ(length, c.bytes->size());
                EXPECT_EQ(std::memcmp(address, c.bytes->data(), length), 0);
            } else {
                EXPECT_EQ(status, NDIS_STATUS_FAILURE);
                EXPECT_EQ(length, 0u);
            }
            NdisCloseConfiguration(config);
        });
    }
}

TEST_F(NdisConfigTest, InitializeStringWidensIntoPoolMemoryTheCallerFrees) {
    // The tag under which the string's memory is counted, with its first character in the lowest
    // byte.
    constexpr std::uint32_t kTag = 'N' | ('D' << 8) | ('s' << 16) | (std::uint32_t('t') << 24);
    auto& pool = machine.State<sim::PoolState>();
    OnThread([&] {
        NDIS_STRING s;
        NdisInitializeString(&s, reinterpret_cast<PUCHAR>(const_cast<char*>("*JumboPacket")));
        ASSERT_NE(s.Buffer, nullptr);
        EXPECT_EQ(Units(s), u"*JumboPacket");
        // There is room for a terminator beyond the counted text: the 12 characters give a Length
        // of 24 and a MaximumLength of 26.
        EXPECT_EQ(s.MaximumLength, s.Length + sizeof(WCHAR));
        // The string owns one allocation, and NdisFreeString has to bring the count back to zero.
        EXPECT_EQ(pool.Usage(kTag).liveCount, 1u);
        NdisFreeString(s);
        EXPECT_EQ(pool.Usage(kTag).liveCount, 0u);

        // This routine returns no status, so the caller can tell a failure only from the null
        // buffer and the zero length.
        faults().FailNext("call:NdisInitializeString");
        NdisInitializeString(&s, reinterpret_cast<PUCHAR>(const_cast<char*>("x")));
        EXPECT_EQ(s.Buffer, nullptr);
        EXPECT_EQ(s.Length, 0);
    });
}

TEST_F(NdisConfigTest, FaultSitesFailEachCall) {
    // The subkey and a well-formed address exist, so without the injected faults the calls below
    // would succeed.
    registry().CreateKey(sim::Registry::Join(kKey, "Sub"));
    registry().SetString(kKey, "NetworkAddress", "02AABBCCDDEE");
    OnThread([&] {
        NDIS_HANDLE config = Open();
        NDIS_STATUS status;
        NDIS_HANDLE sub = nullptr;
        NDIS_STRING name = Name(u"Sub");
        // Each fault is armed right before its call and hits only the next use of that site.
        faults().FailNext("call:NdisOpenConfigurationKeyByName");
        NdisOpenConfigurationKeyByName(&status, config, &name, &sub);
        EXPECT_EQ(status, NDIS_STATUS_FAILURE);
        NDIS_STRING keyName{};
        faults().FailNext("call:NdisOpenConfigurationKeyByIndex");
        // Index 0 is the subkey Sub, so the index itself is valid.
        NdisOpenConfigurationKeyByIndex(&status, config, 0, &keyName, &sub);
        EXPECT_EQ(status, NDIS_STATUS_FAILURE);
        PVOID address;
        UINT length;
        faults().FailNext("call:NdisReadNetworkAddress");
        NdisReadNetworkAddress(&status, &address, &length, config);
        EXPECT_EQ(status, NDIS_STATUS_FAILURE);
        // The same call without a new fault succeeds, which shows that the failure was used up and
        // left nothing behind.
        NdisReadNetworkAddress(&status, &address, &length, config);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        // Neither subkey open succeeded, so this is the only handle to close.
        NdisCloseConfiguration(config);
    });
}

}  // namespace
