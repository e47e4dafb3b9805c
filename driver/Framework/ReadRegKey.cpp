#include "ReadRegKey.h"

#include <ndis/ndis_config.h>

#include "Trace.h"

// Every trace line of the reader goes through this one macro: the adapter's
// tag (the driver tag without an adapter), general flag bit.
#define REGKEY_TRACE(traceName, level, format, ...) \
    KORVU_TRACE_TAGGED((traceName), (level), KORVU_TRACE_FLAG_GENERAL, format __VA_OPT__(, ) __VA_ARGS__)

NTSTATUS ReadRegKey(const char* traceName, NDIS_HANDLE configHandle, const char* keyword, ULONG minimum,
                    ULONG maximum, ULONG defaultValue, BOOLEAN clamp, BOOLEAN log, RegKeyOutcome* outcome,
                    ULONG* value)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        REGKEY_TRACE(traceName, TRACE_LEVEL_ERROR, "ReadRegKey: \"%s\" not read at IRQL %u",
                     keyword != NULL ? keyword : "", static_cast<unsigned>(KeGetCurrentIrql()));
        return STATUS_UNSUCCESSFUL;
    }
    if (!QEL_CHECK(outcome != NULL && value != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }

    NDIS_STRING name = {0, 0, NULL};
    if (keyword != NULL) {
        NdisInitializeString(&name, reinterpret_cast<PUCHAR>(const_cast<char*>(keyword)));
    }
    if (name.Buffer == NULL || name.Length == 0) {
        if (name.Buffer != NULL) {
            NdisFreeString(name);
        }
        REGKEY_TRACE(traceName, TRACE_LEVEL_ERROR, "ReadRegKey: empty keyword");
        return STATUS_UNSUCCESSFUL;
    }

    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    if (configHandle != NULL) {
        NdisReadConfiguration(&status, &parameter, configHandle, &name, NdisParameterInteger);
    }

    // Only an integer answer carries a value; anything else counts as absent.
    if (status != NDIS_STATUS_SUCCESS || parameter == NULL ||
        (parameter->ParameterType != NdisParameterInteger && parameter->ParameterType != NdisParameterHexInteger)) {
        *value = defaultValue;
        *outcome = RegKeyOutcome::Absent;
        if (log) {
            REGKEY_TRACE(traceName, TRACE_LEVEL_INFORMATION, "\"%s\" not found, default %lu", keyword,
                         static_cast<unsigned long>(defaultValue));
        }
    } else {
        const ULONG read = parameter->ParameterData.IntegerData;
        if (read >= minimum && read <= maximum) {
            *value = read;
            *outcome = RegKeyOutcome::Read;
            if (log || read != defaultValue) {
                REGKEY_TRACE(traceName, TRACE_LEVEL_INFORMATION, "\"%s\" = %lu", keyword,
                             static_cast<unsigned long>(read));
            }
        } else {
            if (clamp) {
                *value = read < minimum ? minimum : maximum;
            } else {
                *value = defaultValue;
            }
            *outcome = RegKeyOutcome::OutOfRange;
            REGKEY_TRACE(traceName, TRACE_LEVEL_WARNING, "\"%s\" = %lu outside %lu..%lu, using %lu", keyword,
                         static_cast<unsigned long>(read), static_cast<unsigned long>(minimum),
                         static_cast<unsigned long>(maximum), static_cast<unsigned long>(*value));
        }
    }

    NdisFreeString(name);
    return STATUS_SUCCESS;
}

namespace {

template <typename T>
NTSTATUS ReadIntoHolder(RegKeyValue<T>* holder, const ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle,
                        const char* keyword, ULONG minimum, ULONG maximum, ULONG defaultValue, BOOLEAN clamp,
                        BOOLEAN log)
{
    if (!QEL_CHECK(holder != NULL)) {
        return STATUS_UNSUCCESSFUL;
    }
    RegKeyOutcome outcome = RegKeyOutcome::NotRead;
    ULONG value = 0;
    const NTSTATUS status = ReadRegKey(ConfigurationTraceName(adapter), configHandle, keyword, minimum, maximum,
                                       defaultValue, clamp, log, &outcome, &value);
    if (NT_SUCCESS(status)) {
        holder->outcome = outcome;
        holder->configuredValue = static_cast<T>(value);
    }
    holder->currentValue = holder->configuredValue;
    return status;
}

}  // namespace

NTSTATUS ReadRegKeyU8(RegKeyValueU8* holder, const ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle,
                      const char* keyword, ULONG minimum, ULONG maximum, ULONG defaultValue, BOOLEAN clamp,
                      BOOLEAN log)
{
    return ReadIntoHolder(holder, adapter, configHandle, keyword, minimum, maximum, defaultValue, clamp, log);
}

NTSTATUS ReadRegKeyU16(RegKeyValueU16* holder, const ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle,
                       const char* keyword, ULONG minimum, ULONG maximum, ULONG defaultValue, BOOLEAN clamp,
                       BOOLEAN log)
{
    return ReadIntoHolder(holder, adapter, configHandle, keyword, minimum, maximum, defaultValue, clamp, log);
}

NTSTATUS ReadRegKeyU32(RegKeyValueU32* holder, const ConfigurationEnvironment* adapter, NDIS_HANDLE configHandle,
                       const char* keyword, ULONG minimum, ULONG maximum, ULONG defaultValue, BOOLEAN clamp,
                       BOOLEAN log)
{
    return ReadIntoHolder(holder, adapter, configHandle, keyword, minimum, maximum, defaultValue, clamp, log);
}

NDIS_HANDLE OpenAdapterConfiguration(NDIS_HANDLE miniportHandle)
{
    NDIS_CONFIGURATION_OBJECT object;
    RtlZeroMemory(&object, sizeof(object));
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = miniportHandle;
    object.Flags = 0;
    NDIS_HANDLE configuration = NULL;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, &configuration);
    if (status != NDIS_STATUS_SUCCESS) {
        REGKEY_TRACE(NULL, TRACE_LEVEL_ERROR, "configuration not opened: 0x%08X", status);
        return NULL;
    }
    return configuration;
}
