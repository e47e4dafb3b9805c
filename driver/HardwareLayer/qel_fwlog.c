/*
 * Firmware logging: validation, the configure, register and query commands
 * and the trace of the firmware's log data events.
 */
#include "qel_fwlog.h"

#include "qel_common.h"
#include "qel_hw.h"

/* Checks, sends and reads back the firmware's logging configuration through admin commands, and
   keeps the driver's own copy in hw->fwlog_cfg. qel_fwlog_start ties the steps together: detection
   queries the firmware and sets hw->fwlog_supported, then the stored configuration is sent, then
   events are registered or unregistered. The set, get, enable, disable and dump paths test that
   flag first, so they do nothing useful until detection has succeeded. The stored copy changes
   only after validation or an accepted command, so a failure leaves the previous one in place. */
bool qel_fwlog_valid_modules(const struct qel_hw *hw, const struct qel_fwlog_module_entry *entries, uint16_t count)
{
    uint16_t i;

    if (entries == NULL || count == 0) {
        qel_debug(hw, QEL_DBG_FW_LOG, "firmware log: no module entries");
        return false;
    }
    for (i = 0; i < count; ++i) {
        if (entries[i].module_id >= QEL_FWLOG_MODULES) {
            qel_debug(hw, QEL_DBG_FW_LOG, "firmware log: entry %u names module %u, the modules end below %u", i,
                      entries[i].module_id, QEL_FWLOG_MODULES);
            return false;
        }
        if (entries[i].log_level >= QEL_FWLOG_LEVEL_LIMIT) {
            qel_debug(hw, QEL_DBG_FW_LOG, "firmware log: module %u at level %u, the levels end below %u",
                      entries[i].module_id, entries[i].log_level, QEL_FWLOG_LEVEL_LIMIT);
            return false;
        }
    }
    return true;
}

/* Both resolution bounds are inclusive: 1 and 128 pass, 0 and 129 are refused. The whole entry
   array is checked, not just the entries in use; an entry left at zero reads as module 0 at level
   0 and passes. */
bool qel_fwlog_valid_cfg(const struct qel_hw *hw, const struct qel_fwlog_cfg *cfg)
{
    if (cfg == NULL) {
        qel_debug(hw, QEL_DBG_FW_LOG, "firmware log: no configuration");
        return false;
    }
    if (cfg->log_resolution < QEL_FWLOG_RESOLUTION_MIN || cfg->log_resolution > QEL_FWLOG_RESOLUTION_MAX) {
        qel_debug(hw, QEL_DBG_FW_LOG, "firmware log: resolution %u outside %u to %u", cfg->log_resolution,
                  QEL_FWLOG_RESOLUTION_MIN, QEL_FWLOG_RESOLUTION_MAX);
        return false;
    }
    return qel_fwlog_valid_modules(hw, cfg->module_entries, (uint16_t)QEL_FWLOG_MODULES);
}

/* Only stores the configuration; nothing is sent and support is not needed yet. qel_fwlog_start
   later sends this copy and takes the register-on-start option from it. */
int qel_fwlog_init(struct qel_hw *hw, const struct qel_fwlog_cfg *cfg)
{
    if (!qel_fwlog_valid_cfg(hw, cfg)) {
        return QEL_ERR_PARAM;
    }
    hw->fwlog_cfg = *cfg;
    return QEL_SUCCESS;
}

bool qel_fwlog_is_supported(const struct qel_hw *hw)
{
    return hw->fwlog_supported != 0;
}

void qel_fwlog_detect_support(struct qel_hw *hw)
{
    struct qel_fwlog_cfg scratch;
    int ret;

    /* Cleared before the query so that a failure of any kind, lack of memory included, leaves
       logging unsupported. The query is called directly because qel_fwlog_get_cfg would refuse
       while this flag is 0, and its answer goes to a scratch record so that the stored
       configuration survives. */
    hw->fwlog_supported = 0;
    ret = qel_fwlog_query(hw, &scratch);
    if (ret != QEL_SUCCESS) {
        qel_trace_warning(hw, "firmware log: not supported, the query 0x%04X answered %d", QEL_AQC_FW_LOG_QUERY, ret);
        return;
    }
    hw->fwlog_supported = 1;
}

/* Encodes and sends, nothing more: it tests neither support nor the module ids and levels, and
   does not touch hw->fwlog_cfg. Callers validate first, as qel_fwlog_set_cfg does. */
int qel_fwlog_config(struct qel_hw *hw, const struct qel_fwlog_module_entry *entries, uint16_t count,
                     uint16_t options, uint8_t resolution)
{
    struct qel_ctrlq_desc desc;
    uint8_t *buf;
    uint8_t flags = QEL_FWLOG_CFG_FLAG_SET;
    uint16_t i;
    int ret;

    /* The upper limit also keeps the buffer length small: 32 entries of 4 bytes are 128 bytes, so
       the 16-bit length passed to the send cannot truncate. */
    if (entries == NULL || count == 0 || count > QEL_FWLOG_MODULES) {
        return QEL_ERR_PARAM;
    }
    buf = (uint8_t *)qel_mem_calloc(hw, count, QEL_FWLOG_ENTRY_LEN);
    if (buf == NULL) {
        qel_trace_warning(hw, "firmware log: no memory for the configuration 0x%04X of %u modules",
                          QEL_AQC_FW_LOG_CONFIG, count);
        return QEL_ERR_NO_MEMORY;
    }
    /* Entry i starts at byte 4 * i. Entry 2 for module 5 at level 3 puts 05 00 03 into bytes 8 to
       10; byte 11 is the reserved one, which this loop does not write. */
    for (i = 0; i < count; ++i) {
        uint8_t *e = &buf[(size_t)i * QEL_FWLOG_ENTRY_LEN];
        qel_put_le16(e, entries[i].module_id);
        e[2] = entries[i].log_level;
    }
    /* The option bits cannot be copied as they are, because the two delivery bits trade places on
       the wire: ARQ is 0x1 in the options and 0x02 here, UART is 0x2 and 0x01. With both
       requested, flags ends as 0x0B. */
    if ((options & QEL_FWLOG_OPT_ARQ) != 0) {
        flags |= QEL_FWLOG_CFG_FLAG_ARQ;
    }
    if ((options & QEL_FWLOG_OPT_UART) != 0) {
        flags |= QEL_FWLOG_CFG_FLAG_UART;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_FW_LOG_CONFIG);
    /* The buffer carries data to the firmware here. The query, whose buffer the firmware fills,
       leaves this flag out. */
    desc.flags |= QEL_DESC_FLAG_RD;
    desc.params[0] = flags;
    qel_put_le16(&desc.params[4], resolution);
    qel_put_le16(&desc.params[6], count);
    ret = qel_aq_send_with_retry(hw, &desc, buf, (uint16_t)(count * QEL_FWLOG_ENTRY_LEN), NULL);
    qel_mem_free(hw, buf);
    if (ret != QEL_SUCCESS) {
        qel_trace_warning(hw, "firmware log: configuration 0x%04X of %u modules refused: %d", QEL_AQC_FW_LOG_CONFIG, count,
                          ret);
    }
    return ret;
}

/* Support is tested before the contents, so an invalid configuration on unsupported firmware gives
   the not-supported code. */
int qel_fwlog_set_cfg(struct qel_hw *hw, const struct qel_fwlog_cfg *cfg)
{
    int ret;

    if (!qel_fwlog_is_supported(hw)) {
        return QEL_ERR_NOT_SUPPORTED;
    }
    if (!qel_fwlog_valid_cfg(hw, cfg)) {
        return QEL_ERR_PARAM;
    }
    ret = qel_fwlog_config(hw, cfg->module_entries, (uint16_t)QEL_FWLOG_MODULES, cfg->options, cfg->log_resolution);
    /* qel_fwlog_start passes hw->fwlog_cfg itself, and that needs no copy onto itself. For another
       cfg the copy waits for the firmware's acceptance, so a refused configuration never replaces
       the stored one. */
    if (ret == QEL_SUCCESS && cfg != &hw->fwlog_cfg) {
        hw->fwlog_cfg = *cfg;
    }
    return ret;
}

/* Sends the command without testing support or recording the result; qel_fwlog_set_events adds
   both. */
int qel_fwlog_register(struct qel_hw *hw, bool enable)
{
    struct qel_ctrlq_desc desc;

    qel_prepare_direct_desc(&desc, QEL_AQC_FW_LOG_REGISTER);
    desc.params[0] = enable ? QEL_FWLOG_REG_FLAG_REGISTER : 0u;
    return qel_aq_send_with_retry(hw, &desc, NULL, 0, NULL);
}

/* Registers or unregisters; the registered bit follows a success only. */
static int qel_fwlog_set_events(struct qel_hw *hw, bool enable)
{
    int ret;

    if (!qel_fwlog_is_supported(hw)) {
        return QEL_ERR_NOT_SUPPORTED;
    }
    ret = qel_fwlog_register(hw, enable);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_FW_LOG, "firmware log: %s log events failed: %d",
                  enable ? "registration for" : "unregistering from", ret);
        return ret;
    }
    if (enable) {
        hw->fwlog_cfg.options |= QEL_FWLOG_OPT_REGISTERED;
    } else {
        /* Clears the one state bit and keeps the delivery and start options: 0xD becomes 0x5. */
        hw->fwlog_cfg.options = (uint16_t)(hw->fwlog_cfg.options & ~QEL_FWLOG_OPT_REGISTERED);
    }
    return QEL_SUCCESS;
}

int qel_fwlog_enable_events(struct qel_hw *hw)
{
    return qel_fwlog_set_events(hw, true);
}

int qel_fwlog_disable_events(struct qel_hw *hw)
{
    return qel_fwlog_set_events(hw, false);
}

/* Does not test support, since detection relies on it to find that out. cfg is cleared before
   anything can fail, so after an error a non-null cfg holds zeros. */
int qel_fwlog_query(struct qel_hw *hw, struct qel_fwlog_cfg *cfg)
{
    struct qel_ctrlq_desc desc;
    uint8_t *buf;
    uint16_t count;
    uint16_t returned;
    uint8_t flags;
    uint16_t i;
    int ret;

    if (cfg == NULL) {
        return QEL_ERR_PARAM;
    }
    qel_memset(cfg, 0, sizeof(*cfg));
    buf = (uint8_t *)qel_mem_alloc(hw, QEL_FWLOG_QUERY_BUF_LEN);
    if (buf == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    qel_prepare_direct_desc(&desc, QEL_AQC_FW_LOG_QUERY);
    desc.params[0] = QEL_FWLOG_QUERY_FLAG;
    ret = qel_aq_send_with_retry(hw, &desc, buf, (uint16_t)QEL_FWLOG_QUERY_BUF_LEN, NULL);
    if (ret == QEL_SUCCESS) {
        count = qel_get_le16(&desc.params[6]);
        /* The count comes from the firmware, and the loop below writes that many elements of
           module_entries, so it is cut to the array's size first. */
        if (count > QEL_FWLOG_MODULES) {
            qel_debug(hw, QEL_DBG_FW_LOG, "firmware log: the query answered %u entries, %u are kept", count,
                      QEL_FWLOG_MODULES);
            count = (uint16_t)QEL_FWLOG_MODULES;
        }
        /* Only the entries the firmware wrote are read. */
        returned = (uint16_t)(desc.datalen / QEL_FWLOG_ENTRY_LEN);
        /* Example: a count of 32 with a data length of 100 bytes covers 100 / 4 = 25 entries, so
           25 are read and the rest of cfg stays zero. */
        if (count > returned) {
            qel_debug(hw, QEL_DBG_FW_LOG, "firmware log: the query answered %u entries in %u bytes", count,
                      desc.datalen);
            count = returned;
        }
        cfg->log_resolution = desc.params[4];
        flags = desc.params[0];
        /* The answer's bits are numbered differently from the options, so each is translated: an
           answer of 0x06 (ARQ and registered) becomes options 0x9. */
        if ((flags & QEL_FWLOG_ANS_FLAG_ARQ) != 0) {
            cfg->options |= QEL_FWLOG_OPT_ARQ;
        }
        if ((flags & QEL_FWLOG_ANS_FLAG_UART) != 0) {
            cfg->options |= QEL_FWLOG_OPT_UART;
        }
        if ((flags & QEL_FWLOG_ANS_FLAG_REGISTERED) != 0) {
            cfg->options |= QEL_FWLOG_OPT_REGISTERED;
        }
        /* Entries are stored in the order of the answer, not indexed by their module id. */
        for (i = 0; i < count; ++i) {
            const uint8_t *e = &buf[(size_t)i * QEL_FWLOG_ENTRY_LEN];
            cfg->module_entries[i].module_id = qel_get_le16(e);
            cfg->module_entries[i].log_level = e[2];
        }
    }
    qel_mem_free(hw, buf);
    return ret;
}

/* Success means the firmware answered, not that the answer was taken over: an invalid one is still
   handed to the caller while hw->fwlog_cfg stays as it was. */
int qel_fwlog_get_cfg(struct qel_hw *hw, struct qel_fwlog_cfg *cfg)
{
    int ret;

    if (!qel_fwlog_is_supported(hw)) {
        return QEL_ERR_NOT_SUPPORTED;
    }
    if (cfg == NULL) {
        return QEL_ERR_PARAM;
    }
    ret = qel_fwlog_query(hw, cfg);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* The caller sees what the firmware holds. Only a valid answer becomes
     * the configuration every later set starts from: a module or level out
     * of bounds would refuse them all. */
    if (!qel_fwlog_valid_cfg(hw, cfg)) {
        qel_debug(hw, QEL_DBG_FW_LOG, "firmware log: the query answered a configuration that is not valid, "
                                      "the driver keeps its own");
        return QEL_SUCCESS;
    }
    hw->fwlog_cfg = *cfg;
    return QEL_SUCCESS;
}

void qel_fwlog_event_dump(struct qel_hw *hw, const struct qel_ctrlq_event *event, const uint8_t *data)
{
    uint16_t length;

    if (event == NULL || data == NULL || !qel_fwlog_is_supported(hw) || !qel_debug_enabled(hw, QEL_DBG_FW_LOG)) {
        return;
    }
    /* The smaller of the two lengths is used, so the dump stays within what was received: 512
       bytes announced with 256 received traces 256. */
    length = event->desc.datalen;
    if (length > event->msg_len) {
        length = event->msg_len;
    }
    qel_debug_fwlog_bytes(hw, QEL_DBG_FW_LOG, data, length);
}

int qel_fwlog_start(struct qel_hw *hw)
{
    const bool reg = (hw->fwlog_cfg.options & QEL_FWLOG_OPT_REG_ON_START) != 0;
    int ret;

    /* Has to come first, because both later steps refuse while support is not detected. On
       unsupported firmware the set below returns the not-supported code and no registration is
       attempted. */
    qel_fwlog_detect_support(hw);
    ret = qel_fwlog_set_cfg(hw, &hw->fwlog_cfg);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_FW_LOG, "firmware logging not configured: %d", ret);
        return ret;
    }
    /* Without the start option this actively unregisters, so a registration left from earlier does
       not carry on. A failure here does not take back the configuration already sent. */
    ret = reg ? qel_fwlog_enable_events(hw) : qel_fwlog_disable_events(hw);
    if (ret != QEL_SUCCESS) {
        qel_trace_warning(hw, "firmware log events not %s (0x%04X): %d", reg ? "registered" : "unregistered",
                          QEL_AQC_FW_LOG_REGISTER, ret);
    }
    return ret;
}
