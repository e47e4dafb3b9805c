/*
 * Rewrites a device's resource requirements list so that it asks for a chosen number of message
 * interrupts. The alternatives have variable sizes and lie end to end in one block, so one is
 * found by walking from the start, and a new descriptor count needs a new block. SetMessageCount
 * measures the result in one pass, writes it through ListWriter in a second and passes it to
 * AddSingleMessageLists for the one-message alternatives. Both return a list only when the bytes
 * written equal the bytes measured.
 */
#include "IoResourceRequirementsList.h"

#include "DeviceResourceContext.h"
#include "OsalMemory.h"
#include "Trace.h"

namespace {

// Both structures end in an array declared with one element, so sizeof would count a first entry
// as header.
constexpr ULONG kListHeaderSize = FIELD_OFFSET(IO_RESOURCE_REQUIREMENTS_LIST, List);
constexpr ULONG kAlternativeHeaderSize = FIELD_OFFSET(IO_RESOURCE_LIST, Descriptors);
// ListSize is a ULONG, so a bigger list could not state its own length.
constexpr ULONG64 kMaxListSize = 0xFFFFFFFFull;

// Offset of alternative n within the list, or 0 when the list does not hold
// it within its ListSize.
ULONG64 OffsetOfAlternative(const IO_RESOURCE_REQUIREMENTS_LIST* list, ULONG n)
{
    const ULONG64 size = list->ListSize;
    ULONG64 offset = kListHeaderSize;
    for (ULONG k = 0;; ++k) {
        // Count lies in this header, so the header has to fit before Count is read.
        if (offset + kAlternativeHeaderSize > size) {
            return 0;
        }
        const auto* alternative =
            reinterpret_cast<const IO_RESOURCE_LIST*>(reinterpret_cast<const UCHAR*>(list) + offset);
        const ULONG64 bytes = IoResourceRequirementsList::AlternativeSize(alternative->Count);
        // The check above keeps offset within size, so the subtraction cannot wrap. With a 32-byte
        // list header, 8-byte alternative headers and 32-byte descriptors, an alternative 0 of two
        // descriptors takes 72 bytes and alternative 1 starts at 104.
        if (bytes > size - offset) {
            return 0;
        }
        if (k == n) {
            return offset;
        }
        offset += bytes;
    }
}

// A copy that never writes past `room` bytes at `to`; a copy that would is a
// failed check and copies nothing.
BOOLEAN CopyBounded(PUCHAR to, ULONG64 room, const void* from, ULONG64 bytes)
{
    if (!QEL_CHECK(bytes <= room)) {
        return FALSE;
    }
    RtlCopyMemory(to, from, static_cast<SIZE_T>(bytes));
    return TRUE;
}

// The message token in both vector fields asks for a message instead of a line interrupt, and the
// policy flag is what makes the affinity and priority fields count.
void FillMessageDescriptor(IO_RESOURCE_DESCRIPTOR* d)
{
    RtlZeroMemory(d, sizeof(*d));
    d->Option = 0;
    d->Type = CmResourceTypeInterrupt;
    d->ShareDisposition = CmResourceShareDeviceExclusive;
    d->Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE | CM_RESOURCE_INTERRUPT_POLICY_INCLUDED;
    d->u.Interrupt.MinimumVector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
    d->u.Interrupt.MaximumVector = CM_RESOURCE_INTERRUPT_MESSAGE_TOKEN;
    d->u.Interrupt.AffinityPolicy = IrqPolicyMachineDefault;
    d->u.Interrupt.Group = 0;
    d->u.Interrupt.PriorityPolicy = IrqPriorityUndefined;
    d->u.Interrupt.TargetedProcessors = 0;
}

PIO_RESOURCE_REQUIREMENTS_LIST AllocateList(ULONG64 size)
{
    if (!QEL_CHECK(size <= kMaxListSize)) {
        return NULL;
    }
    return static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(
        OsalAllocatePool(static_cast<SIZE_T>(size), kRequirementsListTag, NormalPoolPriority, NonPagedPoolNx));
}

// A writer of a new list that keeps to the room it was given.
class ListWriter {
public:
    ListWriter(PIO_RESOURCE_REQUIREMENTS_LIST list, ULONG64 size)
        : m_base(reinterpret_cast<PUCHAR>(list)), m_size(size), m_offset(0), m_ok(TRUE)
    {
    }

    // One failed copy makes the writer refuse all later ones, so a caller can write the whole list
    // and ask Complete once. m_offset moves only after a copy that fit, so m_size - m_offset
    // cannot wrap.
    void Copy(const void* from, ULONG64 bytes)
    {
        if (m_ok && CopyBounded(m_base + m_offset, m_size - m_offset, from, bytes)) {
            m_offset += bytes;
        } else {
            m_ok = FALSE;
        }
    }
    // Starts an alternative of `count` descriptors with the header of `from`.
    void BeginAlternative(const IO_RESOURCE_LIST* from, ULONG count)
    {
        IO_RESOURCE_LIST header;
        RtlZeroMemory(&header, sizeof(header));
        header.Version = from->Version;
        header.Revision = from->Revision;
        header.Count = count;
        // Leaves out the descriptor embedded in the local struct. The caller must follow with
        // exactly `count` descriptors.
        Copy(&header, kAlternativeHeaderSize);
    }
    void NewMessageDescriptor()
    {
        IO_RESOURCE_DESCRIPTOR d;
        FillMessageDescriptor(&d);
        Copy(&d, sizeof(d));
    }
    // A short list fails as well as an overrun, since its tail would hold bytes that were not
    // written.
    BOOLEAN Complete() const { return m_ok && m_offset == m_size; }

private:
    PUCHAR m_base;
    ULONG64 m_size;
    ULONG64 m_offset;
    BOOLEAN m_ok;
};

}  // namespace

const IO_RESOURCE_LIST* IoResourceRequirementsList::GetResourceList(const IO_RESOURCE_REQUIREMENTS_LIST* list, ULONG n)
{
    if (!QEL_CHECK(list != NULL && n < list->AlternativeLists)) {
        return NULL;
    }
    const ULONG64 offset = OffsetOfAlternative(list, n);
    if (offset == 0) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "alternative %u runs past the list's %u bytes", n, list->ListSize);
        return NULL;
    }
    return reinterpret_cast<const IO_RESOURCE_LIST*>(reinterpret_cast<const UCHAR*>(list) + offset);
}

PIO_RESOURCE_LIST IoResourceRequirementsList::GetResourceList(PIO_RESOURCE_REQUIREMENTS_LIST list, ULONG n)
{
    return const_cast<PIO_RESOURCE_LIST>(GetResourceList(static_cast<const IO_RESOURCE_REQUIREMENTS_LIST*>(list), n));
}

// The outputs are set to 0 even when the alternative cannot be reached, so a result of 0 does not
// tell a bad list from one without messages. Two other descriptors followed by eight messages give
// 8, with 2 others and first index 2.
ULONG IoResourceRequirementsList::CountMessageInterrupts(const IO_RESOURCE_REQUIREMENTS_LIST* list, ULONG n,
                                                         PULONG otherCount, PULONG firstMessageIndex)
{
    ULONG messages = 0;
    ULONG others = 0;
    ULONG first = 0;
    const IO_RESOURCE_LIST* alternative = GetResourceList(list, n);
    if (alternative != NULL) {
        first = alternative->Count;
        for (ULONG i = 0; i < alternative->Count; ++i) {
            if (IsMessageInterrupt(alternative->Descriptors[i])) {
                if (messages == 0) {
                    first = i;
                }
                ++messages;
            } else {
                ++others;
            }
        }
    }
    if (otherCount != NULL) {
        *otherCount = others;
    }
    if (firstMessageIndex != NULL) {
        *firstMessageIndex = first;
    }
    return messages;
}

PIO_RESOURCE_REQUIREMENTS_LIST IoResourceRequirementsList::SetMessageCount(const DeviceResourceContext& device,
                                                                           const IO_RESOURCE_REQUIREMENTS_LIST* list,
                                                                           ULONG wanted)
{
    if (!QEL_CHECK(list != NULL)) {
        return NULL;
    }
    // The size of the new list.
    ULONG64 size = kListHeaderSize;
    for (ULONG k = 0; k < list->AlternativeLists; ++k) {
        const IO_RESOURCE_LIST* alternative = GetResourceList(list, k);
        if (alternative == NULL) {
            return NULL;
        }
        ULONG others = 0;
        const ULONG messages = CountMessageInterrupts(list, k, &others, NULL);
        // Must match what the second pass writes, or Complete fails. Two others and eight messages
        // with wanted = 4 give 6 descriptors; an alternative with one message keeps its Count.
        size += AlternativeSize(messages >= 2 ? others + wanted : alternative->Count);
    }
    PIO_RESOURCE_REQUIREMENTS_LIST result = AllocateList(size);
    if (result == NULL) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "no memory for a %llu-byte requirements list",
                  static_cast<unsigned long long>(size));
        return NULL;
    }

    ListWriter out(result, size);
    out.Copy(list, kListHeaderSize);
    for (ULONG k = 0; k < list->AlternativeLists; ++k) {
        // Not NULL here, because the first pass already reached each alternative of this same
        // list.
        const IO_RESOURCE_LIST* alternative = GetResourceList(list, k);
        ULONG others = 0;
        ULONG first = 0;
        const ULONG messages = CountMessageInterrupts(list, k, &others, &first);
        if (messages < 2) {
            out.Copy(alternative, AlternativeSize(alternative->Count));
            continue;
        }
        out.BeginAlternative(alternative, others + wanted);
        out.Copy(alternative->Descriptors, static_cast<ULONG64>(first) * sizeof(IO_RESOURCE_DESCRIPTOR));
        for (ULONG i = 0; i < wanted; ++i) {
            out.NewMessageDescriptor();
        }
        // Drops the old messages and keeps the others behind them in order: other, message,
        // message, other with wanted = 3 becomes other, three new messages, other.
        for (ULONG i = first; i < alternative->Count; ++i) {
            if (!IsMessageInterrupt(alternative->Descriptors[i])) {
                out.Copy(&alternative->Descriptors[i], sizeof(IO_RESOURCE_DESCRIPTOR));
            }
        }
    }
    if (!out.Complete()) {
        ExFreePoolWithTag(result, kRequirementsListTag);
        return NULL;
    }
    // Has to be set before AddSingleMessageLists, whose lookups stop at ListSize; until now the
    // field holds the old list's length.
    result->ListSize = static_cast<ULONG>(size);

    PIO_RESOURCE_REQUIREMENTS_LIST withSingles = AddSingleMessageLists(device, result);
    // The one-message alternatives are optional: without them the list with the wanted count is
    // still good to return.
    if (withSingles == NULL) {
        return result;
    }
    ExFreePoolWithTag(result, kRequirementsListTag);
    return withSingles;
}

PIO_RESOURCE_REQUIREMENTS_LIST IoResourceRequirementsList::AddSingleMessageLists(
    const DeviceResourceContext& device, const IO_RESOURCE_REQUIREMENTS_LIST* list)
{
    if (!QEL_CHECK(list != NULL && list->AlternativeLists >= 2)) {
        return NULL;
    }
    const IO_RESOURCE_LIST* first = GetResourceList(list, 0);
    const IO_RESOURCE_LIST* second = GetResourceList(list, 1);
    if (first == NULL || second == NULL) {
        return NULL;
    }
    ULONG others = 0;
    CountMessageInterrupts(list, 0, &others, NULL);
    // With two others ahead of eight messages this is 3, and the first three descriptors are the
    // others and one message; the prefix copy below relies on that order. Without a message,
    // others + 1 would exceed Count, so the cap keeps the copy inside the alternative.
    const ULONG singleCount = others + 1 < first->Count ? others + 1 : first->Count;
    const ULONG rssProcessors = device.GetSystemProcessorInfo().GetRssProcessorCount();
    // Keeps the unsigned subtraction from wrapping when the processor count is 0.
    const ULONG singles = rssProcessors > 0 ? rssProcessors - 1 : 0;

    const ULONG64 size = kListHeaderSize + AlternativeSize(first->Count) +
                         static_cast<ULONG64>(singles) * AlternativeSize(singleCount) + AlternativeSize(second->Count);
    PIO_RESOURCE_REQUIREMENTS_LIST result = AllocateList(size);
    if (result == NULL) {
        return NULL;
    }
    ListWriter out(result, size);
    out.Copy(list, kListHeaderSize);
    out.Copy(first, AlternativeSize(first->Count));
    for (ULONG t = 0; t < singles; ++t) {
        out.BeginAlternative(first, singleCount);
        out.Copy(first->Descriptors, static_cast<ULONG64>(singleCount) * sizeof(IO_RESOURCE_DESCRIPTOR));
    }
    // Alternatives are listed in order of preference, so this one comes after the one-message
    // alternatives.
    out.Copy(second, AlternativeSize(second->Count));
    if (!out.Complete()) {
        ExFreePoolWithTag(result, kRequirementsListTag);
        return NULL;
    }
    result->ListSize = static_cast<ULONG>(size);
    // The copied header still holds the source's count. Four RSS processors give three singles and
    // a total of 5.
    result->AlternativeLists = singles + 2;
    return result;
}
