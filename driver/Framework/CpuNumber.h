// A processor {group, number} with a defined flag, packed as
// group << 16 | number.
//
// Built from a system-wide processor index. Reading the group or number of
// an undefined one reports a failed check and yields 9 (group) or 99
// (number), values no caller mistakes for a real processor of the tables it
// indexes.
#pragma once

#include <ndis.h>

#include "Trace.h"

class CpuNumber {
public:
    static constexpr USHORT kUndefinedGroup = 9;
    static constexpr UCHAR kUndefinedNumber = 99;

    CpuNumber() : m_packed(0), m_defined(FALSE) {}

    CpuNumber(USHORT group, UCHAR number) : m_packed(Pack(group, number)), m_defined(TRUE) {}

    // The processor of a system-wide index; undefined when the index is not
    // a processor of the system.
    explicit CpuNumber(ULONG processorIndex) : m_packed(0), m_defined(FALSE)
    {
        PROCESSOR_NUMBER processor = {};
        const NTSTATUS Status = KeGetProcessorNumberFromIndex(processorIndex, &processor);
        if (!QEL_CHECK(Status == STATUS_SUCCESS)) {
            return;
        }
        m_packed = Pack(processor.Group, processor.Number);
        m_defined = TRUE;
    }

    BOOLEAN Defined() const { return m_defined; }

    USHORT Group() const
    {
        if (!m_defined) {
            QEL_CHECK(FALSE);
            return kUndefinedGroup;
        }
        return static_cast<USHORT>(m_packed >> 16);
    }

    UCHAR Number() const
    {
        if (!m_defined) {
            QEL_CHECK(FALSE);
            return kUndefinedNumber;
        }
        return static_cast<UCHAR>(m_packed & 0xFF);
    }

    // group << 16 | number (0 when undefined).
    ULONG Packed() const { return m_packed; }

    // Writes {Group, Number, Reserved 0}; an undefined processor reports a
    // failed check and writes the undefined group and number.
    void ToProcessorNumber(PROCESSOR_NUMBER* processor) const
    {
        if (processor == NULL) {
            return;
        }
        if (!m_defined) {
            QEL_CHECK(FALSE);
            processor->Group = kUndefinedGroup;
            processor->Number = kUndefinedNumber;
            processor->Reserved = 0;
            return;
        }
        processor->Group = static_cast<USHORT>(m_packed >> 16);
        processor->Number = static_cast<UCHAR>(m_packed & 0xFF);
        processor->Reserved = 0;
    }

    operator PROCESSOR_NUMBER() const
    {
        PROCESSOR_NUMBER processor;
        ToProcessorNumber(&processor);
        return processor;
    }

    bool operator==(const CpuNumber& other) const
    {
        return m_defined == other.m_defined && m_packed == other.m_packed;
    }

private:
    static ULONG Pack(USHORT group, UCHAR number) { return (static_cast<ULONG>(group) << 16) | number; }

    ULONG m_packed;
    BOOLEAN m_defined;
};
