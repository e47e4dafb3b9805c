/*
 * The hardware context: MAC type, resets with their register polls, the
 * firmware mode, and the bring-up and teardown of the whole layer.
 */
#include "qel_hw.h"

#include "qel_caps.h"
#include "qel_common.h"
#include "qel_flex_tables.h"
#include "qel_fwlog.h"
#include "qel_nvm.h"
#include "qel_phy.h"
#include "qel_pkg.h"
#include "qel_sched.h"
#include "qel_sched_rl.h"
#include "qel_switch.h"
#include "qel_switch_rules.h"

/* Reset polls. */
#define QEL_RESET_POLL_MS 100u
/* The low six bits of the reset control register add 0 to 63 polls to the base of 10, so a device
   reset is given 10 to 73 polls of 100 ms, about 1 to 7.3 seconds. */
#define QEL_RESET_EXTRA_POLLS_MASK 0x3Fu
#define QEL_RESET_BASE_POLLS 10u
/* Covers two status bits; the reset counts as finished only when both read 0. */
#define QEL_DEV_RESET_RUNNING 0x3u
/* 300 polls of 10 ms give the firmware about 3 seconds to load. */
#define QEL_FW_LOADED_POLLS 300u
#define QEL_FW_LOADED_POLL_MS 10u
#define QEL_PF_RESET_BIT 0x1u
/* 3300 polls of 1 ms bound a PF reset to about 3.3 seconds. */
#define QEL_PF_RESET_POLLS 3300u
#define QEL_PF_RESET_POLL_MS 1u

/* Must match the two records qel_init_hw allocates for the MAC address read. */
#define QEL_MAC_READ_BUF_LEN (2u * QEL_MAC_READ_RECORD_LEN)

bool qel_is_mac_type_2(const struct qel_hw *hw)
{
    return hw->mac_type == QEL_MAC_TYPE_2;
}

bool qel_is_mac_type_3(const struct qel_hw *hw)
{
    return hw->mac_type == QEL_MAC_TYPE_3;
}

/* Goes by the device id rather than mac_type, so it can be called before qel_set_mac_type. */
bool qel_is_vf_device(const struct qel_hw *hw)
{
    return hw->device_id == QEL_DEV_ID_VF;
}

/* Only a foreign vendor id is an error, and it leaves mac_type untouched. An unlisted device id
   gives the unknown type and still returns success, so the bring-up continues with it. */
int qel_set_mac_type(struct qel_hw *hw)
{
    if (hw->vendor_id != QEL_VENDOR_ID) {
        return QEL_ERR_DEVICE_NOT_SUPPORTED;
    }
    switch (hw->device_id) {
    case QEL_DEV_ID_100G:
    case QEL_DEV_ID_25G:
    case QEL_DEV_ID_10G:
    case QEL_DEV_ID_1G:
    case QEL_DEV_ID_100G_BACKPLANE:
    case QEL_DEV_ID_25G_SFP:
        hw->mac_type = QEL_MAC_TYPE_2;
        break;
    default:
        hw->mac_type = QEL_MAC_UNKNOWN;
        break;
    }
    qel_debug(hw, QEL_DBG_INIT, "device 0x%04X: MAC type %u", hw->device_id, hw->mac_type);
    return QEL_SUCCESS;
}

/* The lowest set bit decides when several are set: a register value of 0x6 reports recovery, not
   rollback, and 0x7 reports debug. */
enum qel_fw_mode qel_get_fw_mode(struct qel_hw *hw)
{
    const uint32_t fwsm = qel_reg_read32(hw, QEL_FW_MODE_REG);
    if ((fwsm & 0x1u) != 0) {
        return QEL_FW_MODE_DEBUG;
    }
    if ((fwsm & 0x2u) != 0) {
        return QEL_FW_MODE_RECOVERY;
    }
    if ((fwsm & 0x4u) != 0) {
        return QEL_FW_MODE_ROLLBACK;
    }
    return QEL_FW_MODE_NORMAL;
}

/* Waits in two phases, first for the reset status bits to clear and then for the firmware to
   report itself loaded. It sleeps between polls, and each phase has its own limit. */
int qel_wait_reset_done(struct qel_hw *hw)
{
    /* Example: low bits of 0x14 give 20 + 10 = 30 polls, or 3 seconds. */
    const uint32_t budget = (qel_reg_read32(hw, QEL_DEV_RESET_CTRL_REG) & QEL_RESET_EXTRA_POLLS_MASK) + QEL_RESET_BASE_POLLS;
    uint32_t mask = QEL_FW_LOADED_MASK;
    uint32_t i;
    bool done = false;

    for (i = 0; i < budget; ++i) {
        /* The delay comes before the read, so a reset that was just triggered has 100 ms to show
           in the status register before a 0 there is taken as finished. */
        qel_delay_ms(QEL_RESET_POLL_MS, true);
        if ((qel_reg_read32(hw, QEL_DEV_RESET_STATUS_REG) & QEL_DEV_RESET_RUNNING) == 0) {
            done = true;
            break;
        }
    }
    if (!done) {
        qel_debug(hw, QEL_DBG_INIT, "device reset still running after %u polls", budget);
        return QEL_ERR_RESET_FAILED;
    }
    /* The RDMA bit is awaited only when the function has that capability; otherwise the loop below
       could wait for a bit that need not appear. The PF reset in qel_init_hw runs before that
       bring-up reads the capabilities, so there the flag is whatever the context already held. */
    if (hw->func_caps.common_cap.rdma) {
        mask |= QEL_FW_RDMA_LOADED;
    }
    for (i = 0; i < QEL_FW_LOADED_POLLS; ++i) {
        /* Every bit of the mask has to be set at once; a partly loaded firmware keeps the loop
           going. */
        if ((qel_reg_read32(hw, QEL_FW_STATUS_REG) & mask) == mask) {
            return QEL_SUCCESS;
        }
        qel_delay_ms(QEL_FW_LOADED_POLL_MS, true);
    }
    qel_debug(hw, QEL_DBG_INIT, "firmware not loaded after the device reset");
    return QEL_ERR_RESET_FAILED;
}

int qel_pf_reset(struct qel_hw *hw)
{
    uint32_t i;

    if ((qel_reg_read32(hw, QEL_DEV_RESET_STATUS_REG) & QEL_DEV_RESET_RUNNING) != 0 ||
        (qel_reg_read32(hw, QEL_FW_STATUS_REG) & QEL_FW_LOADED_MASK) != QEL_FW_LOADED_MASK) {
        /* A device reset is running or the firmware is still loading: the PF
         * is reset by that; wait for it instead. */
        qel_debug(hw, QEL_DBG_INIT, "PF reset deferred to the running device reset");
        return qel_wait_reset_done(hw) == QEL_SUCCESS ? QEL_SUCCESS : QEL_ERR_RESET_FAILED;
    }
    /* The other bits of the register are written back unchanged. The device clears the request bit
       when the reset is complete, which is what the loop polls for. */
    qel_reg_write32(hw, QEL_PF_RESET_REG, qel_reg_read32(hw, QEL_PF_RESET_REG) | QEL_PF_RESET_BIT);
    for (i = 0; i < QEL_PF_RESET_POLLS; ++i) {
        qel_delay_ms(QEL_PF_RESET_POLL_MS, true);
        if ((qel_reg_read32(hw, QEL_PF_RESET_REG) & QEL_PF_RESET_BIT) == 0) {
            return QEL_SUCCESS;
        }
    }
    qel_debug(hw, QEL_DBG_INIT, "PF reset did not complete");
    return QEL_ERR_RESET_FAILED;
}

/* A PF reset has its own register and wait, while core and global resets share the trigger
   register and differ only in the bit. Each kind blocks until the reset is over or its polls run
   out; an unknown kind touches no register. */
int qel_reset_hw(struct qel_hw *hw, enum qel_reset_kind kind)
{
    uint32_t trigger;

    switch (kind) {
    case QEL_RESET_PF:
        return qel_pf_reset(hw);
    case QEL_RESET_CORE:
        trigger = 0x1u;
        break;
    case QEL_RESET_GLOBAL:
        trigger = 0x2u;
        break;
    default:
        return QEL_ERR_PARAM;
    }
    qel_debug(hw, QEL_DBG_INIT, "%s reset", kind == QEL_RESET_CORE ? "core" : "global");
    /* The register read after this write makes a posted write reach the device before the polling
       starts. */
    qel_reg_write32(hw, QEL_DEV_RESET_TRIGGER_REG, qel_reg_read32(hw, QEL_DEV_RESET_TRIGGER_REG) | trigger);
    (void)qel_reg_read32(hw, QEL_DEV_STATUS_REG);
    return qel_wait_reset_done(hw);
}

void qel_print_fw_version(struct qel_hw *hw)
{
    char text[32];
    qel_memset(text, 0, sizeof(text));
    /* The NVM version is printed in hexadecimal, with the minor part padded to two digits: major 4
       and minor 0x0A give 4.0a. The three trailing numbers are decimal. */
    qel_format_text(text, sizeof(text), "%x.%02x 0x%x %d.%d.%d", hw->flash.nvm.major, hw->flash.nvm.minor,
                    hw->flash.nvm.etrack, hw->flash.orom.major, hw->flash.orom.build, hw->flash.orom.patch);
    qel_debug(hw, QEL_DBG_INIT, "firmware %u.%u, NVM %s", hw->fw_version.major, hw->fw_version.minor, text);
}

/* Takes a null record, so teardown can run when the switch record was never set up. The table goes
   first because it is reached through the record. The caller's pointer is not cleared; both
   callers set hw->switch_info to NULL themselves. */
void qel_free_switch_info(struct qel_hw *hw, struct qel_switch_info *sw)
{
    if (sw == NULL) {
        return;
    }
    qel_free_recipe_table(hw, sw);
    qel_mem_free(hw, sw);
}

/*
 * The bring-up, in this order; a failure from step 5 on unwinds what was set
 * up (control queues; from step 12 the port record; from step 22 the switch
 * record) and returns the step's code.
 *
 * Run here: 1 MAC type, 2 PF number, 3 PF reset, 4 interrupt rate-limit
 * granularity, 5 control queues, 6 firmware logging, 7 NVM, 8 version trace
 * in rollback mode, 9 clear PF configuration, 10 clear PXE mode, 11
 * capabilities, 12 port record, 13 switch configuration, 14 VEB mode, 15
 * scheduler resources, 16 scheduler clock and tree (from here the unwind
 * clears the scheduler), 17 PHY capabilities, 18 link status, 19 scheduler
 * entry layer, 20 VSI groups (the list is emptied), 21 burst size, 22 switch
 * record with its recipe table, 23 MAC addresses, 24 MAC configuration, 25
 * pipeline block tables, 26 tunnel lock.
 */
int qel_init_hw(struct qel_hw *hw)
{
    uint8_t *phy_caps;
    uint8_t *mac_buf;
    int ret;

    qel_debug(hw, QEL_DBG_TRACE, "qel_init_hw");
    ret = qel_set_mac_type(hw); /* 1 */
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* Three bits, so the PF number is 0 to 7. */
    hw->pf_id = (uint8_t)(qel_reg_read32(hw, QEL_PF_FUNCTION_REG) & 0x7u); /* 2 */
    ret = qel_reset_hw(hw, QEL_RESET_PF); /* 3 */
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* The top two bits select the granularity: 3 gives 8, while 0, 1 and 2 give 4. */
    hw->intr_rl_granularity = (uint8_t)((qel_reg_read32(hw, QEL_INTR_CTRL_REG) >> 30) == 3u ? 8u : 4u); /* 4 */

    /* A failure here also goes through qel_ctrlq_destroy_all, which therefore has to cope with
       queues that were only partly created. */
    ret = qel_ctrlq_create_all(hw); /* 5 */
    if (ret != QEL_SUCCESS) {
        goto err_ctrlq;
    }
    (void)qel_fwlog_start(hw); /* 6: traced, the bring-up goes on without it */
    ret = qel_init_nvm(hw); /* 7 */
    if (ret != QEL_SUCCESS) {
        goto err_ctrlq;
    }
    if (qel_get_fw_mode(hw) == QEL_FW_MODE_ROLLBACK) { /* 8 */
        qel_print_fw_version(hw);
    }
    ret = qel_aq_clear_pf_cfg(hw); /* 9 */
    if (ret != QEL_SUCCESS) {
        goto err_ctrlq;
    }
    qel_aq_clear_pxe_mode(hw); /* 10 */
    ret = qel_get_caps(hw); /* 11 */
    if (ret != QEL_SUCCESS) {
        goto err_ctrlq;
    }

    hw->port_info = (struct qel_port_info *)qel_mem_alloc(hw, sizeof(*hw->port_info)); /* 12 */
    if (hw->port_info == NULL) {
        ret = QEL_ERR_NO_MEMORY;
        goto err_ctrlq;
    }
    /* Set before the record is handed on by itself: the scheduler, PHY and link calls below
       receive port_info and no hw. */
    hw->port_info->hw = hw;
    ret = qel_get_initial_sw_cfg(hw); /* 13 */
    if (ret != QEL_SUCCESS) {
        goto err_port;
    }
    hw->veb_mode = 1; /* 14 */

    /* A failure is only traced, and ret is overwritten by the tree setup, whose result does
       decide. */
    ret = qel_aq_query_sched_res(hw); /* 15 */
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_SCHED, "scheduler resources not read: %d", ret);
    }
    qel_sched_read_clock(hw); /* 16 */
    /* From here on errors leave through err_sched, this call's own failure included, so that a
       partly built tree is cleaned up too. */
    ret = qel_sched_init_port(hw->port_info);
    if (ret != QEL_SUCCESS) {
        goto err_sched;
    }

    phy_caps = (uint8_t *)qel_mem_alloc(hw, QEL_PHY_CAPS_LEN); /* 17 */
    if (phy_caps == NULL) {
        ret = QEL_ERR_NO_MEMORY;
        goto err_sched;
    }
    /* The buffer only receives the answer and is freed before ret is looked at, so no path leaks
       it. A failure is tolerated here, unlike that of the link status query that follows. */
    ret = qel_aq_query_phy_abilities(hw->port_info, false, QEL_PHY_REPORT_MEDIA, phy_caps, NULL);
    qel_mem_free(hw, phy_caps);
    if (ret != QEL_SUCCESS) {
        qel_debug(hw, QEL_DBG_INIT, "PHY capabilities not read: %d; the bring-up goes on", ret);
    }
    ret = qel_aq_query_link_status(hw->port_info, false, NULL, NULL); /* 18 */
    if (ret != QEL_SUCCESS) {
        goto err_sched;
    }
    if (hw->sw_entry_layer == 0) { /* 19 */
        qel_debug(hw, QEL_DBG_SCHED, "the scheduler tree has no entry layer");
        ret = QEL_ERR_CFG;
        goto err_sched;
    }
    qel_list_init(&hw->vsi_group_list); /* 20 */
    /* A burst size already in the context is kept; the default is programmed only when none is
       set. */
    if (hw->max_burst_size == 0) { /* 21 */
        ret = qel_sched_set_burst_size(hw, QEL_SCHED_DFLT_BURST);
        if (ret != QEL_SUCCESS) {
            goto err_sched;
        }
    }

    hw->switch_info = (struct qel_switch_info *)qel_mem_alloc(hw, sizeof(*hw->switch_info)); /* 22 */
    if (hw->switch_info == NULL) {
        ret = QEL_ERR_NO_MEMORY;
        goto err_sched;
    }
    qel_list_init(&hw->switch_info->vsi_list_map_head);
    ret = qel_alloc_recipe_table(hw, &hw->switch_info->recp_list);
    if (ret != QEL_SUCCESS) {
        /* The recipe table does not exist at this point, so the record is freed by hand and the
           jump skips err_switch, which would try to free the table as well. */
        qel_mem_free(hw, hw->switch_info);
        hw->switch_info = NULL;
        goto err_sched;
    }

    mac_buf = (uint8_t *)qel_mem_calloc(hw, 2, QEL_MAC_READ_RECORD_LEN); /* 23 */
    if (mac_buf == NULL) {
        ret = QEL_ERR_NO_MEMORY;
        goto err_switch;
    }
    ret = qel_aq_read_mac_addresses(hw, mac_buf, QEL_MAC_READ_BUF_LEN, NULL);
    qel_mem_free(hw, mac_buf);
    if (ret != QEL_SUCCESS) {
        goto err_switch;
    }
    ret = qel_aq_apply_mac_config(hw, QEL_MAC_CFG_MAX_FRAME, false, NULL); /* 24 */
    if (ret != QEL_SUCCESS) {
        goto err_switch;
    }

    /* The unwind has no label for the block tables, so on failure it relies on this call to
       release what it allocated itself. */
    ret = qel_alloc_block_tables(hw); /* 25 */
    if (ret != QEL_SUCCESS) {
        goto err_switch;
    }

    qel_lock_init(&hw->tunnel_lock); /* 26 */
    return QEL_SUCCESS;

/* The labels fall through in the reverse order of the setup, so a jump releases its own stage and
   those set up before it. The scheduler is cleaned up while the port record it was built on still
   exists. Pointers are set to NULL after the free so that a later qel_deinit_hw does not free them
   again, and ret keeps the code of the step that failed. */
err_switch:
    qel_free_switch_info(hw, hw->switch_info);
    hw->switch_info = NULL;
err_sched:
    qel_sched_cleanup(hw);
err_port:
    qel_mem_free(hw, hw->port_info);
    hw->port_info = NULL;
err_ctrlq:
    qel_ctrlq_destroy_all(hw);
    qel_debug(hw, QEL_DBG_INIT, "qel_init_hw failed: %d", ret);
    return ret;
}

/* Mirrors the bring-up in reverse for the main parts: switch record, scheduler, port record, then
   control queues. It also drops what is built up later, such as scheduler groups, package
   references and VSI contexts. */
void qel_deinit_hw(struct qel_hw *hw)
{
    qel_debug(hw, QEL_DBG_TRACE, "qel_deinit_hw");
    qel_free_switch_info(hw, hw->switch_info);
    hw->switch_info = NULL;
    qel_sched_cleanup(hw);
    qel_sched_free_groups(hw);
    qel_release_pkg_refs(hw);
    qel_free_block_tables(hw);
    qel_memset(&hw->tnl, 0, sizeof(hw->tnl)); /* its entries point into the package */
    qel_lock_init(&hw->tunnel_lock);
    /* The port record may be missing after a failed bring-up. It is freed only now because
       qel_sched_cleanup above still works on the tree that was set up on it. */
    if (hw->port_info != NULL) {
        qel_mem_free(hw, hw->port_info);
        hw->port_info = NULL;
    }
    qel_ctrlq_destroy_all(hw);
    qel_clear_all_vsi_ctx(hw);
}
