// Firmware logging of the admin-queue owner.
//
// Stand-in until the firmware-log family of the hardware layer exists: the
// defaults are set (log data delivered on the admin queue, registered for
// log events, resolution 10, every module off), no keyword is read, and
// log data events are traced by their length only.
#include "AdminQueueQel.h"

#include "HardwareLayer/qel_hw.h"
#include "Products/AdapterContextQel.h"
#include "Trace.h"

NTSTATUS AdminQueueQel::InitFwLogDefaults()
{
    qel_fwlog_cfg& cfg = m_adapter->m_hw.fwlog_cfg;
    for (USHORT i = 0; i < QEL_FWLOG_MODULES; ++i) {
        cfg.module_entries[i].module_id = i;
        cfg.module_entries[i].log_level = 0;
        cfg.module_entries[i].reserved = 0;
    }
    cfg.options = 0x5;
    cfg.log_resolution = 10;
    return STATUS_SUCCESS;
}

void AdminQueueQel::ReadFwLoggingConfig()
{
    QEL_TRACE(TRACE_LEVEL_VERBOSE, "firmware logging not built: its keywords are not read");
}

void AdminQueueQel::DumpFwLogData(const qel_ctrlq_event* event)
{
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "firmware logging not built: %u bytes of log data not written out",
              event->msg_len);
}
