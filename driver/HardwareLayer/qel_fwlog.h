/*
 * Firmware logging: the module levels and delivery the firmware logs with,
 * its configure, register and query commands, and the log data events it
 * sends on the admin receive queue.
 */
#ifndef QEL_FWLOG_H
#define QEL_FWLOG_H

#include "Products/qel_osdep.h"
#include "qel_ctrlq.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;
struct qel_fwlog_cfg;
struct qel_fwlog_module_entry;

/* Admin command opcodes of this family (0xFF33 is the firmware's event). */
#define QEL_AQC_FW_LOG_CONFIG 0xFF30u
#define QEL_AQC_FW_LOG_REGISTER 0xFF31u
#define QEL_AQC_FW_LOG_QUERY 0xFF32u
#define QEL_AQC_FW_LOG_DATA 0xFF33u

/* qel_fwlog_cfg.options. */
#define QEL_FWLOG_OPT_ARQ 0x1u           /* deliver log events on the admin receive queue */
#define QEL_FWLOG_OPT_UART 0x2u          /* deliver on the UART */
#define QEL_FWLOG_OPT_REG_ON_START 0x4u  /* register for log events when logging starts */
#define QEL_FWLOG_OPT_REGISTERED 0x8u    /* registered (state) */

/* Configure command, descriptor byte 16. */
#define QEL_FWLOG_CFG_FLAG_SET 0x08u
#define QEL_FWLOG_CFG_FLAG_ARQ 0x02u
#define QEL_FWLOG_CFG_FLAG_UART 0x01u
/* Register command, descriptor byte 16. */
#define QEL_FWLOG_REG_FLAG_REGISTER 0x01u
/* Query command, descriptor byte 16, and the flags of its answer. */
#define QEL_FWLOG_QUERY_FLAG 0x04u
#define QEL_FWLOG_ANS_FLAG_ARQ 0x02u
#define QEL_FWLOG_ANS_FLAG_UART 0x01u
#define QEL_FWLOG_ANS_FLAG_REGISTERED 0x04u
#define QEL_FWLOG_QUERY_BUF_LEN 4096u

/* A module entry on the wire: module id u16, level, reserved. */
#define QEL_FWLOG_ENTRY_LEN 4u

/* Bounds of a configuration: levels 0 (off) to 4, resolution 1 to 128. */
#define QEL_FWLOG_LEVEL_LIMIT 5u
#define QEL_FWLOG_RESOLUTION_MIN 1u
#define QEL_FWLOG_RESOLUTION_MAX 128u

/* Copies a valid configuration into the hardware context (-1 when invalid). */
int qel_fwlog_init(struct qel_hw *hw, const struct qel_fwlog_cfg *cfg);
/* Queries the firmware once; logging is supported when the query works. */
void qel_fwlog_detect_support(struct qel_hw *hw);
bool qel_fwlog_is_supported(const struct qel_hw *hw);
/* Command 0xFF30 with count entries (1 to 32), the delivery of options and
 * the resolution. */
int qel_fwlog_config(struct qel_hw *hw, const struct qel_fwlog_module_entry *entries, uint16_t count,
                     uint16_t options, uint8_t resolution);
/* Sends a valid configuration with all 32 entries; on success it becomes the
 * hardware context's. -4 when not supported, -1 when invalid. */
int qel_fwlog_set_cfg(struct qel_hw *hw, const struct qel_fwlog_cfg *cfg);
/* Command 0xFF31: register (or unregister) for log events. */
int qel_fwlog_register(struct qel_hw *hw, bool enable);
int qel_fwlog_enable_events(struct qel_hw *hw);
int qel_fwlog_disable_events(struct qel_hw *hw);
/* Command 0xFF32 into cfg (cleared first). */
int qel_fwlog_query(struct qel_hw *hw, struct qel_fwlog_cfg *cfg);
/* Queries the firmware into cfg and makes the answer the hardware
 * context's configuration; an answer that is not a valid configuration is
 * not taken over (-12). -4 when not supported, -1 for a null cfg. */
int qel_fwlog_get_cfg(struct qel_hw *hw, struct qel_fwlog_cfg *cfg);
/* Writes a log data event's bytes (data, as the receive copied them) into
 * the trace when logging is supported and debug-mask bit 3 is set: the
 * descriptor's data length, never more than the receive copied. */
void qel_fwlog_event_dump(struct qel_hw *hw, const struct qel_ctrlq_event *event, const uint8_t *data);
/* Support detection, the configuration of the hardware context sent, and
 * registration for log events (option bit 2) or unregistration; the first
 * failure is traced and returned. */
int qel_fwlog_start(struct qel_hw *hw);
bool qel_fwlog_valid_cfg(const struct qel_hw *hw, const struct qel_fwlog_cfg *cfg);
bool qel_fwlog_valid_modules(const struct qel_hw *hw, const struct qel_fwlog_module_entry *entries, uint16_t count);

#ifdef __cplusplus
}
#endif

#endif /* QEL_FWLOG_H */
