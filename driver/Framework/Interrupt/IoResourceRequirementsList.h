// Operations on a device's resource requirements (IO_RESOURCE_REQUIREMENTS_LIST):
// counting the message-interrupt descriptors of an alternative, and
// rebuilding the list so that it asks for the planned number of messages.
//
// A list is walked only as far as its ListSize: an alternative whose header
// or descriptors would run past it is not there.
#pragma once

#include <ndis.h>
#include <ndis/ndis_pnp.h>

class DeviceResourceContext;

// Pool tag of the requirements lists the driver builds.
constexpr ULONG kRequirementsListTag = 0x7152764B;  // "KvRq"

class IoResourceRequirementsList {
public:
    // Message-interrupt descriptors (interrupt type with the message flag) of
    // alternative n; optionally the other descriptors and the index of the
    // first message descriptor (the descriptor count when there is none).
    static ULONG CountMessageInterrupts(const IO_RESOURCE_REQUIREMENTS_LIST* list, ULONG n, PULONG otherCount,
                                        PULONG firstMessageIndex);
    // Alternative n; n beyond the alternatives (or no list) is a failed check
    // and gives NULL, as does an alternative that runs past ListSize.
    static PIO_RESOURCE_LIST GetResourceList(PIO_RESOURCE_REQUIREMENTS_LIST list, ULONG n);
    static const IO_RESOURCE_LIST* GetResourceList(const IO_RESOURCE_REQUIREMENTS_LIST* list, ULONG n);

    // A new pool copy of the list in which every alternative with at least
    // two message descriptors asks for exactly `wanted` of them, followed by
    // one-message alternatives (AddSingleMessageLists) when that works; NULL
    // when no copy can be made. The old list stays the caller's.
    static PIO_RESOURCE_REQUIREMENTS_LIST SetMessageCount(const DeviceResourceContext& device,
                                                          const IO_RESOURCE_REQUIREMENTS_LIST* list, ULONG wanted);
    // A new list: alternative 0, then (RSS processors - 1) alternatives of
    // alternative 0's non-message descriptors and one message descriptor,
    // then alternative 1. Needs two alternatives (else a failed check and NULL).
    static PIO_RESOURCE_REQUIREMENTS_LIST AddSingleMessageLists(const DeviceResourceContext& device,
                                                                const IO_RESOURCE_REQUIREMENTS_LIST* list);

    // Bytes of an alternative of `count` descriptors.
    static ULONG64 AlternativeSize(ULONG count)
    {
        return FIELD_OFFSET(IO_RESOURCE_LIST, Descriptors) + static_cast<ULONG64>(count) * sizeof(IO_RESOURCE_DESCRIPTOR);
    }
    static BOOLEAN IsMessageInterrupt(const IO_RESOURCE_DESCRIPTOR& descriptor)
    {
        return descriptor.Type == CmResourceTypeInterrupt && (descriptor.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0;
    }
};
