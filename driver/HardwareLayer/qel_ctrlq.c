/*
 * Control-queue engine: ring set-up and teardown, the synchronous send with
 * its head poll, the polled receive, the reclaim of completed send slots and
 * the descriptor dump.
 */
#include "qel_ctrlq.h"

#include "qel_common.h"
#include "qel_hw.h"

/* Brings up and runs the admin, mailbox and sideband queues, each a pair of a send and a receive
   ring of descriptors in DMA memory, with one buffer per slot. Create initialises the locks, fills
   in the register offsets, builds the rings and checks the firmware API version over the admin
   queue; shutdown takes the registers back before it frees memory. A send copies the command into
   the next slot, moves the tail and polls the head until the device has passed it, while a receive
   copies out one event and gives its slot back. A ring's count is its live flag: it is set last in
   set-up, cleared in teardown, and tested before a ring is used. */
QEL_STATIC_ASSERT(sizeof(struct qel_ctrlq_desc) == 32, "control-queue descriptor is 32 bytes");

/* Why a queue operation was refused when its lock could not be had. */
#define QEL_CTRLQ_LOCK_FAILED QEL_ERR_IN_USE

/* Maps a queue type to its state inside hw. NULL for an unknown type is what lets qel_init_ctrlq
   and qel_shutdown_ctrlq turn down a bad type before they touch a register. */
static struct qel_ctrlq_info *qel_ctrlq_by_type(struct qel_hw *hw, uint32_t type)
{
    switch (type) {
    case QEL_CTRLQ_ADMIN:
        return &hw->adminq;
    case QEL_CTRLQ_MAILBOX:
        return &hw->mailboxq;
    case QEL_CTRLQ_SIDEBAND:
        return &hw->sbq;
    default:
        return NULL;
    }
}

static void qel_ctrlq_set_masks(struct qel_ctrlq_ring *ring, uint32_t crit_mask)
{
    ring->len_mask = QEL_CTRLQ_LEN_MASK;
    ring->enable_mask = QEL_CTRLQ_LEN_ENABLE;
    ring->crit_mask = crit_mask;
    ring->head_mask = QEL_CTRLQ_HEAD_MASK;
}

/* Only records offsets and masks in the queue's state; the device is not touched until
   qel_init_ring writes through them. Both rings of a queue share one critical-error mask. */
static void qel_ctrlq_set_regs(struct qel_ctrlq_info *cq, const uint32_t sq[5], const uint32_t rq[5],
                               uint32_t crit_mask)
{
    /* order of both arrays: base low, base high, length, head, tail */
    cq->sq.base_lo_reg = sq[0];
    cq->sq.base_hi_reg = sq[1];
    cq->sq.len_reg = sq[2];
    cq->sq.head_reg = sq[3];
    cq->sq.tail_reg = sq[4];
    cq->rq.base_lo_reg = rq[0];
    cq->rq.base_hi_reg = rq[1];
    cq->rq.len_reg = rq[2];
    cq->rq.head_reg = rq[3];
    cq->rq.tail_reg = rq[4];
    qel_ctrlq_set_masks(&cq->sq, crit_mask);
    qel_ctrlq_set_masks(&cq->rq, crit_mask);
}

void qel_adminq_init_regs(struct qel_hw *hw)
{
    static const uint32_t sq[5] = {QEL_ADMIN_SQ_BASE_LO, QEL_ADMIN_SQ_BASE_HI, QEL_ADMIN_SQ_LEN, QEL_ADMIN_SQ_HEAD, QEL_ADMIN_SQ_TAIL};
    static const uint32_t rq[5] = {QEL_ADMIN_RQ_BASE_LO, QEL_ADMIN_RQ_BASE_HI, QEL_ADMIN_RQ_LEN, QEL_ADMIN_RQ_HEAD, QEL_ADMIN_RQ_TAIL};
    qel_ctrlq_set_regs(&hw->adminq, sq, rq, QEL_CTRLQ_LEN_CRIT);
}

void qel_mbx_init_regs(struct qel_hw *hw)
{
    static const uint32_t pf_sq[5] = {QEL_MBX_SQ_BASE_LO, QEL_MBX_SQ_BASE_HI, QEL_MBX_SQ_LEN, QEL_MBX_SQ_HEAD, QEL_MBX_SQ_TAIL};
    static const uint32_t pf_rq[5] = {QEL_MBX_RQ_BASE_LO, QEL_MBX_RQ_BASE_HI, QEL_MBX_RQ_LEN, QEL_MBX_RQ_HEAD, QEL_MBX_RQ_TAIL};
    static const uint32_t vf_sq[5] = {QEL_VF_MBX_SQ_BASE_LO, QEL_VF_MBX_SQ_BASE_HI, QEL_VF_MBX_SQ_LEN, QEL_VF_MBX_SQ_HEAD, QEL_VF_MBX_SQ_TAIL};
    static const uint32_t vf_rq[5] = {QEL_VF_MBX_RQ_BASE_LO, QEL_VF_MBX_RQ_BASE_HI, QEL_VF_MBX_RQ_LEN, QEL_VF_MBX_RQ_HEAD, QEL_VF_MBX_RQ_TAIL};
    if (qel_is_vf_device(hw)) {
        /* A VF mailbox gets a critical-error mask of 0, so the check after a missed completion in
           qel_ctrlq_send can never match there and reports a time-out instead. */
        qel_ctrlq_set_regs(&hw->mailboxq, vf_sq, vf_rq, 0);
    } else {
        qel_ctrlq_set_regs(&hw->mailboxq, pf_sq, pf_rq, QEL_CTRLQ_LEN_CRIT);
    }
}

void qel_sb_init_regs(struct qel_hw *hw)
{
    static const uint32_t sq[5] = {QEL_SB_SQ_BASE_LO, QEL_SB_SQ_BASE_HI, QEL_SB_SQ_LEN, QEL_SB_SQ_HEAD, QEL_SB_SQ_TAIL};
    static const uint32_t rq[5] = {QEL_SB_RQ_BASE_LO, QEL_SB_RQ_BASE_HI, QEL_SB_RQ_LEN, QEL_SB_RQ_HEAD, QEL_SB_RQ_TAIL};
    qel_ctrlq_set_regs(&hw->sbq, sq, rq, QEL_CTRLQ_LEN_CRIT);
}

/* Clears the whole descriptor first, so parameters the caller does not set go out as zero. The
   buffer flags are not set here: qel_ctrlq_send adds them when a buffer is passed. */
void qel_prepare_direct_desc(struct qel_ctrlq_desc *desc, uint16_t opcode)
{
    qel_memset(desc, 0, sizeof(*desc));
    desc->flags = QEL_DESC_FLAG_DRIVER;
    desc->opcode = opcode;
}

/* Splits the address into two little-endian halves inside the parameter bytes, so 0x123456780 is
   stored as high 0x1 and low 0x23456780. A command that carries a buffer cannot use those
   parameter bytes for anything else, because they are overwritten here. */
static void qel_desc_set_addr(struct qel_ctrlq_desc *desc, uint64_t pa)
{
    qel_put_le32(&desc->params[QEL_DESC_ADDR_HIGH], (uint32_t)(pa >> 32));
    qel_put_le32(&desc->params[QEL_DESC_ADDR_LOW], (uint32_t)pa);
}

static struct qel_ctrlq_desc *qel_ring_desc(struct qel_ctrlq_ring *ring, uint16_t index)
{
    /* The index is not checked, so callers must keep it below the ring's entry count. Steps are
       whole 32-byte descriptors: index 3 lies 96 bytes into the ring. */
    return (struct qel_ctrlq_desc *)ring->desc_mem.va + index;
}

/* Arms a receive slot: the firmware may fill its buffer. */
static void qel_arm_rq_slot(struct qel_ctrlq_info *cq, uint16_t index)
{
    struct qel_ctrlq_desc *desc = qel_ring_desc(&cq->rq, index);
    const struct qel_dma_mem *bi = &cq->rq.slot_bufs[index];
    qel_memset(desc, 0, sizeof(*desc));
    desc->flags = QEL_DESC_FLAG_BUF;
    /* The comparison is strict: a buffer of exactly QEL_CTRLQ_LARGE_BUF bytes does not get the
       flag. qel_ctrlq_send applies the same limit to its buffers. */
    if (cq->rq_buf_size > QEL_CTRLQ_LARGE_BUF) {
        desc->flags |= QEL_DESC_FLAG_LARGE_BUF;
    }
    /* While the slot waits, datalen holds the buffer's capacity. After an event,
       qel_ctrlq_receive_event reads the same field as the length of the message, which is why the
       slot has to be armed afresh for each use. */
    desc->datalen = (uint16_t)bi->size;
    qel_desc_set_addr(desc, bi->pa);
}

/* Releases whatever a ring obtained; entries is the size it was built for. */
static void qel_free_ring(struct qel_hw *hw, struct qel_ctrlq_ring *ring, uint16_t entries)
{
    if (ring->slot_bufs != NULL) {
        uint16_t i;
        for (i = entries; i > 0; --i) {
            /* A zero address marks a slot that never got its buffer, as happens when qel_init_ring
               runs out of memory half way through its allocation loop. */
            if (ring->slot_bufs[i - 1].pa != 0) {
                qel_dma_free(hw, &ring->slot_bufs[i - 1]);
            }
        }
        qel_mem_free(hw, ring->slot_bufs);
    }
    /* The pointers are cleared so that a later set-up, or a second call after a failed one, does
       not find freed memory. buf_table is only an alias of slot_bufs and is not freed by itself. */
    ring->slot_bufs = NULL;
    ring->buf_table = NULL;
    qel_mem_free(hw, ring->cmd_details);
    ring->cmd_details = NULL;
    qel_dma_free(hw, &ring->desc_mem);
}

/* Takes a ring away from the device, in the order the device expects. */
static void qel_ring_clear_regs(struct qel_hw *hw, const struct qel_ctrlq_ring *ring)
{
    qel_reg_write32(hw, ring->head_reg, 0);
    qel_reg_write32(hw, ring->tail_reg, 0);
    /* Writing 0 drops the enable bit together with the length, so the ring is off before its base
       address is taken away in the next two writes. */
    qel_reg_write32(hw, ring->len_reg, 0);
    qel_reg_write32(hw, ring->base_lo_reg, 0);
    qel_reg_write32(hw, ring->base_hi_reg, 0);
}

/* Builds one ring in three stages: allocate the descriptors and buffers, program the registers,
   then publish the ring by setting count. Each failure on the way undoes what was obtained so far
   and leaves count at 0. No lock is taken here, so nothing else may use the ring during set-up. */
static int qel_init_ring(struct qel_hw *hw, struct qel_ctrlq_info *cq, bool send)
{
    struct qel_ctrlq_ring *ring = send ? &cq->sq : &cq->rq;
    const uint16_t entries = send ? cq->sq_entries : cq->rq_entries;
    const uint16_t buf_size = send ? cq->sq_buf_size : cq->rq_buf_size;
    uint16_t i;

    qel_debug(hw, QEL_DBG_TRACE, "%s", send ? "qel_init_sq" : "qel_init_rq");
    /* A non-zero count means the ring is live. Going on would overwrite the pointers to memory the
       device is still using. */
    if (ring->count != 0) {
        return QEL_ERR_NOT_READY;
    }
    if (entries == 0 || buf_size == 0) {
        return QEL_ERR_CFG;
    }
    ring->next_to_fill = 0;
    ring->next_to_clean = 0;
    ring->head_fault = 0;

    /* Room for all descriptors in one block: 64 entries, for example, take 64 * 32 = 2048 bytes. */
    if (qel_dma_alloc(hw, &ring->desc_mem, (uint32_t)entries * sizeof(struct qel_ctrlq_desc)) == NULL) {
        return QEL_ERR_NO_MEMORY;
    }
    /* Only the send ring keeps per-command details; the receive paths do not use cmd_details. */
    if (send) {
        ring->cmd_details = (struct qel_ctrlq_cmd_details *)qel_mem_calloc(hw, entries, sizeof(*ring->cmd_details));
        if (ring->cmd_details == NULL) {
            qel_free_ring(hw, ring, entries);
            return QEL_ERR_NO_MEMORY;
        }
    }
    ring->slot_bufs = (struct qel_dma_mem *)qel_mem_calloc(hw, entries, sizeof(struct qel_dma_mem));
    ring->buf_table = ring->slot_bufs;
    if (ring->slot_bufs == NULL) {
        qel_free_ring(hw, ring, entries);
        return QEL_ERR_NO_MEMORY;
    }
    for (i = 0; i < entries; ++i) {
        if (qel_dma_alloc(hw, &ring->slot_bufs[i], buf_size) == NULL) {
            qel_free_ring(hw, ring, entries);
            return QEL_ERR_NO_MEMORY;
        }
    }
    /* Receive slots have to be armed before the tail write further down offers them to the
       firmware. Send slots stay empty until a command is copied in. */
    if (!send) {
        for (i = 0; i < entries; ++i) {
            qel_arm_rq_slot(cq, i);
        }
    }

    qel_reg_write32(hw, ring->head_reg, 0);
    qel_reg_write32(hw, ring->tail_reg, 0);
    qel_reg_write32(hw, ring->len_reg, (uint32_t)entries | ring->enable_mask);
    qel_reg_write32(hw, ring->base_lo_reg, (uint32_t)ring->desc_mem.pa);
    qel_reg_write32(hw, ring->base_hi_reg, (uint32_t)(ring->desc_mem.pa >> 32));
    /* Reading the base address back shows whether the device took the register writes at all. Only
       the low half is compared. */
    if (qel_reg_read32(hw, ring->base_lo_reg) != (uint32_t)ring->desc_mem.pa) {
        /* The ring is enabled by now: the device must not keep it on memory
         * that is about to be freed. */
        qel_debug(hw, QEL_DBG_AQ_MSG, "control queue %u: %s ring base address does not read back", cq->type,
                  send ? "send" : "receive");
        qel_ring_clear_regs(hw, ring);
        qel_free_ring(hw, ring, entries);
        return QEL_ERR_AQ_ERROR;
    }
    if (!send) {
        /* The tail stops one short of the full ring, so 64 entries give tail 63. With one slot
           held back, a head equal to next_to_clean can only mean an empty ring and never a
           completely filled one. */
        qel_reg_write32(hw, ring->tail_reg, (uint32_t)entries - 1);
    }
    /* Set only after everything above has worked, because send, receive and shutdown take a
       non-zero count as proof that memory and registers are in place. */
    ring->count = entries;
    return QEL_SUCCESS;
}

int qel_init_sq(struct qel_hw *hw, struct qel_ctrlq_info *cq)
{
    return qel_init_ring(hw, cq, true);
}

int qel_init_rq(struct qel_hw *hw, struct qel_ctrlq_info *cq)
{
    return qel_init_ring(hw, cq, false);
}

/* Takes the ring's own lock, so a teardown waits for a locked send or a receive in progress. A
   ring that is already down gives QEL_ERR_NOT_READY, which makes a repeated shutdown harmless. */
static int qel_shutdown_ring(struct qel_hw *hw, struct qel_ctrlq_info *cq, bool send)
{
    struct qel_ctrlq_ring *ring = send ? &cq->sq : &cq->rq;
    struct qel_lock *lock = send ? &cq->sq_lock : &cq->rq_lock;
    uint16_t entries;

    qel_debug(hw, QEL_DBG_TRACE, "%s", send ? "qel_shutdown_sq" : "qel_shutdown_rq");
    if (!qel_lock_acquire(lock)) {
        qel_trace_error(hw, "control queue %u: %s ring not torn down, its lock was not obtained", cq->type,
                        send ? "send" : "receive");
        return QEL_CTRLQ_LOCK_FAILED;
    }
    if (ring->count == 0) {
        qel_lock_release(lock);
        return QEL_ERR_NOT_READY;
    }
    /* The device has to let go of the ring before its memory is freed, or it could still write
       into pages that have gone back to the system. */
    qel_ring_clear_regs(hw, ring);
    /* The size is saved first because count must drop to 0 while qel_free_ring still needs to know
       how many slot buffers to walk. */
    entries = ring->count;
    ring->count = 0;
    qel_free_ring(hw, ring, entries);
    qel_lock_release(lock);
    return QEL_SUCCESS;
}

int qel_shutdown_sq(struct qel_hw *hw, struct qel_ctrlq_info *cq)
{
    return qel_shutdown_ring(hw, cq, true);
}

int qel_shutdown_rq(struct qel_hw *hw, struct qel_ctrlq_info *cq)
{
    return qel_shutdown_ring(hw, cq, false);
}

/* Sets up both rings of one queue. The entry counts and buffer sizes must already be filled in by
   the caller; a zero in any of them gives QEL_ERR_CFG before memory is allocated. */
int qel_init_ctrlq(struct qel_hw *hw, uint32_t type)
{
    struct qel_ctrlq_info *cq = qel_ctrlq_by_type(hw, type);
    int ret;

    if (cq == NULL) {
        return QEL_ERR_PARAM;
    }
    switch (type) {
    case QEL_CTRLQ_ADMIN:
        qel_adminq_init_regs(hw);
        break;
    case QEL_CTRLQ_MAILBOX:
        qel_mbx_init_regs(hw);
        break;
    /* Only the sideband type can arrive here, since qel_ctrlq_by_type has already turned unknown
       types into NULL. */
    default:
        qel_sb_init_regs(hw);
        break;
    }
    cq->type = type;
    if (cq->rq_entries == 0 || cq->sq_entries == 0 || cq->rq_buf_size == 0 || cq->sq_buf_size == 0) {
        return QEL_ERR_CFG;
    }
    /* This is a number of polls, not a time: qel_ctrlq_send waits QEL_CTRLQ_POLL_US between two of
       them, so the longest wait is about the product of both. */
    cq->cmd_timeout = QEL_CTRLQ_CMD_TIMEOUT;
    ret = qel_init_sq(hw, cq);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    ret = qel_init_rq(hw, cq);
    if (ret != QEL_SUCCESS) {
        /* Takes the send ring down again so the queue is never left half set up. The shutdown's
           own result is dropped, and the caller sees why the receive ring failed. */
        qel_shutdown_sq(hw, cq);
    }
    return ret;
}

/* Reads the firmware and API versions and checks the API version. */
static int qel_init_check_adminq(struct qel_hw *hw)
{
    int ret = qel_aq_read_fw_version(hw, NULL);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    /* Only a newer major version stops the driver. An older major, or a minor outside the expected
       range, is merely logged below and start-up goes on. */
    if (hw->api_version.major > QEL_FW_API_VER_MAJOR) {
        qel_trace_error(hw, "firmware API version %u.%u is newer than this driver supports", hw->api_version.major,
                        hw->api_version.minor);
        return QEL_ERR_FW_API_VER;
    }
    if (hw->api_version.major < QEL_FW_API_VER_MAJOR || hw->api_version.minor < QEL_FW_API_VER_MINOR_MIN ||
        hw->api_version.minor > QEL_FW_API_VER_MINOR_MAX) {
        qel_debug(hw, QEL_DBG_INIT, "firmware API version %u.%u differs from the expected %u.%u to %u.%u",
                  hw->api_version.major, hw->api_version.minor, QEL_FW_API_VER_MAJOR, QEL_FW_API_VER_MINOR_MIN,
                  QEL_FW_API_VER_MAJOR, QEL_FW_API_VER_MINOR_MAX);
    }
    return QEL_SUCCESS;
}

/* A PF starts the admin queue first, because the version check needs it, then the sideband queue
   on MAC type 3, then the mailbox. A VF has only the mailbox. */
int qel_init_all_ctrlq(struct qel_hw *hw)
{
    int ret;

    qel_debug(hw, QEL_DBG_TRACE, "qel_init_all_ctrlq");
    if (!qel_is_vf_device(hw)) {
        uint32_t repeats = 0;
        for (;;) {
            ret = qel_init_ctrlq(hw, QEL_CTRLQ_ADMIN);
            if (ret != QEL_SUCCESS) {
                return ret;
            }
            ret = qel_init_check_adminq(hw);
            if (ret == QEL_SUCCESS) {
                break;
            }
            /* Both rings go down before the error is looked at, so neither a retry nor a return to
               the caller leaves the admin queue running after a failed check. */
            qel_shutdown_rq(hw, &hw->adminq);
            qel_shutdown_sq(hw, &hw->adminq);
            /* Only a critical firmware error is worth another try. The first attempt is not
               counted, so a limit of N retries allows N + 1 attempts in all. */
            if (ret != QEL_ERR_AQ_FW_CRITICAL || repeats >= QEL_CTRLQ_CRIT_RETRIES) {
                return ret;
            }
            qel_debug(hw, QEL_DBG_AQ_MSG, "admin queue: firmware critical error, retrying");
            qel_shutdown_ctrlq(hw, QEL_CTRLQ_ADMIN);
            qel_delay_ms(QEL_CTRLQ_CRIT_RETRY_MS, true);
            ++repeats;
        }
        if (qel_is_mac_type_3(hw)) {
            ret = qel_init_ctrlq(hw, QEL_CTRLQ_SIDEBAND);
            if (ret != QEL_SUCCESS) {
                return ret;
            }
        }
    }
    return qel_init_ctrlq(hw, QEL_CTRLQ_MAILBOX);
}

static bool qel_has_sideband(const struct qel_hw *hw)
{
    return qel_is_mac_type_3(hw) && !qel_is_vf_device(hw);
}

static void qel_ctrlq_init_locks(struct qel_ctrlq_info *cq)
{
    qel_lock_init(&cq->sq_lock);
    qel_lock_init(&cq->rq_lock);
}

static void qel_ctrlq_init_all_locks(struct qel_hw *hw)
{
    if (!qel_is_vf_device(hw)) {
        qel_ctrlq_init_locks(&hw->adminq);
    }
    if (qel_has_sideband(hw)) {
        qel_ctrlq_init_locks(&hw->sbq);
    }
    qel_ctrlq_init_locks(&hw->mailboxq);
}

/* The locks must exist before the queues are brought up, because a failed start-up already runs
   qel_shutdown_ring, which acquires them. */
int qel_ctrlq_create_all(struct qel_hw *hw)
{
    qel_ctrlq_init_all_locks(hw);
    return qel_init_all_ctrlq(hw);
}

void qel_shutdown_ctrlq(struct qel_hw *hw, uint32_t type)
{
    struct qel_ctrlq_info *cq = qel_ctrlq_by_type(hw, type);
    if (cq == NULL) {
        return;
    }
    /* The firmware is told while the send ring still works, as the command itself travels through
       that ring. The check skips the command when the ring is not enabled, where it could only
       fail. A refusal is logged and the teardown carries on. */
    if (type == QEL_CTRLQ_ADMIN && qel_ctrlq_sq_alive(hw, cq)) {
        const int ret = qel_aq_shutdown_queues(hw, true);
        if (ret != QEL_SUCCESS) {
            qel_trace_warning(hw, "admin queue: queue shutdown 0x%04X refused: %d", QEL_AQC_Q_SHUTDOWN, ret);
        }
    }
    qel_shutdown_sq(hw, cq);
    qel_shutdown_rq(hw, cq);
}

/* Mirrors the device checks of qel_init_all_ctrlq, so only queues that this device type has are
   touched. */
void qel_shutdown_all_ctrlq(struct qel_hw *hw)
{
    qel_debug(hw, QEL_DBG_TRACE, "qel_shutdown_all_ctrlq");
    if (!qel_is_vf_device(hw)) {
        qel_shutdown_ctrlq(hw, QEL_CTRLQ_ADMIN);
        if (qel_is_mac_type_3(hw)) {
            qel_shutdown_ctrlq(hw, QEL_CTRLQ_SIDEBAND);
        }
    }
    qel_shutdown_ctrlq(hw, QEL_CTRLQ_MAILBOX);
}

void qel_ctrlq_destroy_all(struct qel_hw *hw)
{
    qel_shutdown_all_ctrlq(hw);
    qel_ctrlq_init_all_locks(hw);
}

bool qel_ctrlq_sq_alive(struct qel_hw *hw, struct qel_ctrlq_info *cq)
{
    /* The register must hold exactly the configured size with the enable bit set. A cleared
       register, as left by qel_ring_clear_regs, or one with a different size counts as not alive. */
    const uint32_t mask = cq->sq.len_mask | cq->sq.enable_mask;
    if (cq->sq.len_reg == 0) {
        return false; /* register set never filled in */
    }
    return (qel_reg_read32(hw, cq->sq.len_reg) & mask) == ((uint32_t)cq->sq_entries | cq->sq.enable_mask);
}

/* Wipes the slots the device has finished with, from next_to_clean up to the head, and returns how
   many slots are free. It needs a ring that is set up, and changes ring state without taking the
   lock itself. */
uint16_t qel_ctrlq_reclaim_sq(struct qel_hw *hw, struct qel_ctrlq_info *cq)
{
    struct qel_ctrlq_ring *sq = &cq->sq;
    uint16_t ntc = sq->next_to_clean;
    uint32_t head = qel_reg_read32(hw, sq->head_reg);
    uint32_t cleaned = 0;
    int free_slots;

    /* At most one pass over the ring: a head outside it never stops the walk. */
    while (ntc != head && cleaned < sq->count) {
        qel_memset(qel_ring_desc(sq, ntc), 0, sizeof(struct qel_ctrlq_desc));
        qel_memset(&sq->cmd_details[ntc], 0, sizeof(struct qel_ctrlq_cmd_details));
        ++ntc;
        if (ntc == sq->count) {
            ntc = 0;
        }
        ++cleaned;
        /* The head is read again after each slot, so commands that complete during the walk are
           reclaimed in the same call. */
        head = qel_reg_read32(hw, sq->head_reg);
    }
    sq->next_to_clean = ntc;
    /* One slot always stays unused, so that a full ring differs from an empty one. With 64
       entries, clean 5 and fill 10 give 64 + 5 - 10 - 1 = 58 free; after a wrap, clean 10 and fill
       3 give 0 + 10 - 3 - 1 = 6. Clean equal to fill means empty and gives 63. */
    free_slots = (ntc > sq->next_to_fill ? 0 : (int)sq->count) + (int)ntc - (int)sq->next_to_fill - 1;
    return (uint16_t)free_slots;
}

void qel_dump_ctrlq_desc(struct qel_hw *hw, const struct qel_ctrlq_desc *desc, const void *buf, uint16_t buf_len)
{
    /* The descriptor lines and the buffer dump have a debug bit each. */
    qel_debug(hw, QEL_DBG_AQ_DESC, "desc: opcode 0x%04X flags 0x%04X datalen %u retval %u", desc->opcode,
              desc->flags, desc->datalen, desc->retval);
    qel_debug(hw, QEL_DBG_AQ_DESC, "desc: cookie high 0x%08X cookie low 0x%08X", desc->cookie_high,
              desc->cookie_low);
    qel_debug(hw, QEL_DBG_AQ_DESC, "desc: params 0x%08X 0x%08X addr high 0x%08X addr low 0x%08X",
              qel_get_le32(&desc->params[0]), qel_get_le32(&desc->params[4]),
              qel_get_le32(&desc->params[QEL_DESC_ADDR_HIGH]), qel_get_le32(&desc->params[QEL_DESC_ADDR_LOW]));
    /* The buffer is shown only for a finished descriptor or for a request that carries data in it;
       otherwise its bytes mean nothing yet. */
    if (buf != NULL && desc->datalen != 0 &&
        (desc->flags & (QEL_DESC_FLAG_DONE | QEL_DESC_FLAG_COMPLETE | QEL_DESC_FLAG_RD)) != 0) {
        /* The smaller length wins: a 4096-byte buffer with datalen 24 prints 24 bytes, and a
           datalen larger than the buffer cannot make the dump read past its end. */
        const uint16_t len = buf_len < desc->datalen ? buf_len : desc->datalen;
        qel_debug_hex(hw, QEL_DBG_AQ_DESC_BUF, "qel_debug_array", buf, len);
    }
}

/* Sends one command and waits for it. The caller must keep other senders out, which
   qel_ctrlq_send_locked does with sq_lock. desc and buf serve both ways: they carry the request,
   and after a completion they hold the answer. On a time-out buf is left as the caller filled it. */
int qel_ctrlq_send(struct qel_hw *hw, struct qel_ctrlq_info *cq, struct qel_ctrlq_desc *desc, void *buf,
                   uint16_t buf_size, struct qel_ctrlq_cmd_details *cd)
{
    struct qel_ctrlq_ring *sq = &cq->sq;
    struct qel_ctrlq_cmd_details *details;
    struct qel_ctrlq_desc *slot;
    struct qel_dma_mem *dma_buf = NULL;
    uint32_t head;
    uint32_t polls;
    uint16_t index;
    bool done = false;
    int ret = QEL_SUCCESS;

    /* Every result, a refusal too, leaves the status of this command: a caller
     * never reads the previous command's answer as its own. */
    cq->sq_last_status = 0;
    if (hw->reset_in_progress) {
        return QEL_ERR_RESET_ONGOING;
    }
    if (sq->count == 0) {
        qel_debug(hw, QEL_DBG_AQ_MSG, "control queue %u: send ring not set up", cq->type);
        return QEL_ERR_AQ_NOT_INIT;
    }
    if (buf != NULL) {
        if (buf_size == 0) {
            return QEL_ERR_PARAM;
        }
        if (buf_size > cq->sq_buf_size) {
            qel_debug(hw, QEL_DBG_AQ_MSG, "control queue %u: buffer of %u bytes exceeds %u", cq->type, buf_size,
                      cq->sq_buf_size);
            return QEL_ERR_BAD_SIZE;
        }
        desc->flags |= QEL_DESC_FLAG_BUF;
        if (buf_size > QEL_CTRLQ_LARGE_BUF) {
            desc->flags |= QEL_DESC_FLAG_LARGE_BUF;
        }
    } else if (buf_size != 0) {
        return QEL_ERR_PARAM;
    }

    head = qel_reg_read32(hw, sq->head_reg);
    /* The head is deliberately compared unmasked: a register that reads as all ones, as from a
       device that has dropped off the bus, is caught here before it can be used as a ring
       position. */
    if (head >= sq->count) {
        qel_debug(hw, QEL_DBG_AQ_MSG, "control queue %u: send head %u out of range", cq->type, head);
        return QEL_ERR_AQ_NOT_INIT;
    }

    index = sq->next_to_fill;
    details = &sq->cmd_details[index];
    if (cd != NULL) {
        *details = *cd;
    } else {
        qel_memset(details, 0, sizeof(*details));
    }

    /* Reclaiming just before use means no separate clean-up pass is needed. A result of 0 means
       that every usable slot still waits for the device, for instance after earlier time-outs. */
    if (qel_ctrlq_reclaim_sq(hw, cq) == 0) {
        qel_debug(hw, QEL_DBG_AQ_MSG, "control queue %u: send ring full", cq->type);
        return QEL_ERR_AQ_FULL;
    }

    slot = qel_ring_desc(sq, index);
    *slot = *desc;
    if (buf != NULL) {
        dma_buf = &sq->slot_bufs[index];
        qel_memcpy(dma_buf->va, buf, buf_size);
        /* With a buffer, its size replaces whatever datalen the caller had set; without one, the
           caller's value goes out unchanged. */
        slot->datalen = buf_size;
        qel_desc_set_addr(slot, dma_buf->pa);
    }
    qel_dump_ctrlq_desc(hw, slot, buf, buf_size);

    ++sq->next_to_fill;
    if (sq->next_to_fill == sq->count) {
        sq->next_to_fill = 0;
    }
    /* This write hands the command to the device, so the slot and its buffer must be complete by
       now. The tail names the slot after the last command: using slot 63 of 64 wraps it to 0. */
    qel_reg_write32(hw, sq->tail_reg, sq->next_to_fill);

    for (polls = 0; polls < cq->cmd_timeout; ++polls) {
        /* The head reaching next_to_fill means the device has consumed everything queued,
           including any earlier command that had timed out, not just this one. */
        if (qel_reg_read32(hw, sq->head_reg) == sq->next_to_fill) {
            done = true;
            break;
        }
        qel_delay_us(QEL_CTRLQ_POLL_US, false);
    }

    if (done) {
        uint16_t status;
        *desc = *slot;
        if (buf != NULL) {
            const uint16_t returned = desc->datalen;
            /* The returned length comes from the firmware and is checked against the caller's
               buffer before the copy. An answer that is too long is not copied even in part. */
            if (returned > buf_size) {
                qel_debug(hw, QEL_DBG_AQ_MSG, "control queue %u: opcode 0x%04X returned %u bytes for %u",
                          cq->type, desc->opcode, returned, buf_size);
                ret = QEL_ERR_AQ_ERROR;
            } else {
                qel_memcpy(buf, dma_buf->va, returned);
            }
        }
        /* Only the low byte of retval decides the outcome: 0x0102 gives status 2, while 0x0100
           counts as success. */
        status = (uint16_t)(desc->retval & 0xFFu);
        if (status != 0) {
            qel_debug(hw, QEL_DBG_AQ_MSG, "control queue %u: opcode 0x%04X answered %u", cq->type, desc->opcode,
                      status);
            if (ret == QEL_SUCCESS) {
                ret = QEL_ERR_AQ_ERROR;
            }
        }
        /* Tells two failures apart that share QEL_ERR_AQ_ERROR: a non-zero status is the
           firmware's refusal, while 0 means the answer was too long for the buffer. */
        cq->sq_last_status = status;
    }
    qel_dump_ctrlq_desc(hw, desc, buf, buf_size);
    /* Runs after a time-out as well; the caller then gets the slot as it stands, which may still
       be the request. */
    if (details->writeback != NULL) {
        *details->writeback = *slot;
    }
    if (!done) {
        /* Separates a dead firmware from a slow one. The difference matters to qel_init_all_ctrlq,
           which retries only after a critical error. */
        if ((qel_reg_read32(hw, cq->rq.len_reg) & cq->rq.crit_mask) != 0 ||
            (qel_reg_read32(hw, sq->len_reg) & sq->crit_mask) != 0) {
            qel_debug(hw, QEL_DBG_AQ_MSG, "control queue %u: firmware critical error", cq->type);
            ret = QEL_ERR_AQ_FW_CRITICAL;
        } else {
            qel_debug(hw, QEL_DBG_AQ_MSG, "control queue %u: opcode 0x%04X timed out", cq->type, desc->opcode);
            ret = QEL_ERR_AQ_TIMEOUT;
        }
    }
    return ret;
}

int qel_ctrlq_send_locked(struct qel_hw *hw, struct qel_ctrlq_info *cq, struct qel_ctrlq_desc *desc, void *buf,
                          uint16_t buf_size, struct qel_ctrlq_cmd_details *cd)
{
    int ret;
    cq->sq_last_status = 0; /* as qel_ctrlq_send: no early return leaves a stale status */
    if (hw->reset_in_progress) {
        return QEL_ERR_RESET_ONGOING;
    }
    if (!qel_lock_acquire(&cq->sq_lock)) {
        qel_trace_error(hw, "control queue %u: opcode 0x%04X not sent, the send lock was not obtained", cq->type,
                        desc->opcode);
        return QEL_CTRLQ_LOCK_FAILED;
    }
    /* qel_ctrlq_send tests reset_in_progress and the ring count again, which covers a reset or a
       shutdown that came while this caller waited for the lock. */
    ret = qel_ctrlq_send(hw, cq, desc, buf, buf_size, cd);
    qel_lock_release(&cq->sq_lock);
    return ret;
}

/* Takes at most one event from the ring and never waits for one: an empty ring gives
   QEL_ERR_AQ_EMPTY. A caller can loop while pending is non-zero. The caller sets msg_buf and
   buf_len; msg_len and desc are filled in here. */
int qel_ctrlq_receive_event(struct qel_hw *hw, struct qel_ctrlq_info *cq, struct qel_ctrlq_event *e,
                            uint16_t *pending)
{
    struct qel_ctrlq_ring *rq = &cq->rq;
    uint16_t ntc;
    uint16_t head;
    int ret = QEL_SUCCESS;

    qel_memset(&e->desc, 0, sizeof(e->desc));
    if (!qel_lock_acquire(&cq->rq_lock)) {
        qel_trace_error(hw, "control queue %u: no receive, the receive lock was not obtained", cq->type);
        return QEL_CTRLQ_LOCK_FAILED;
    }
    if (rq->count == 0) {
        qel_debug(hw, QEL_DBG_AQ_MSG, "control queue %u: receive ring not set up", cq->type);
        qel_lock_release(&cq->rq_lock);
        return QEL_ERR_AQ_NOT_INIT;
    }
    ntc = rq->next_to_clean;
    head = (uint16_t)(qel_reg_read32(hw, rq->head_reg) & rq->head_mask);
    if (head >= rq->count) {
        /* The slots between would be armed ones, not events. */
        if (!rq->head_fault) {
            /* Logged once per fault, since a polling caller would otherwise repeat the message on
               each call. A valid head clears the mark, so a new fault is reported again. */
            qel_trace_error(hw, "control queue %u: receive head %u beyond the %u-entry ring", cq->type, head,
                            rq->count);
            rq->head_fault = 1;
        }
        if (pending != NULL) {
            *pending = 0;
        }
        qel_lock_release(&cq->rq_lock);
        return QEL_ERR_AQ_NOT_INIT;
    }
    rq->head_fault = 0;
    if (head != ntc) {
        const struct qel_ctrlq_desc *slot = qel_ring_desc(rq, ntc);
        const struct qel_dma_mem *bi = &rq->slot_bufs[ntc];
        uint16_t datalen = slot->datalen;

        /* An event flagged as an error is still copied out and its slot recycled; only the return
           value changes. Leaving the slot in place would block the events behind it. */
        if ((slot->flags & QEL_DESC_FLAG_ERROR) != 0) {
            qel_debug(hw, QEL_DBG_AQ_MSG, "control queue %u: event 0x%04X flagged as an error, retval %u", cq->type,
                      slot->opcode, slot->retval);
            ret = QEL_ERR_AQ_ERROR;
        }
        e->desc = *slot;
        /* The firmware's data length is outside input: never read past the slot's buffer. */
        if (datalen > bi->size) {
            qel_debug(hw, QEL_DBG_AQ_MSG, "control queue %u: event 0x%04X claims %u bytes in a %u-byte buffer",
                      cq->type, slot->opcode, datalen, bi->size);
            datalen = (uint16_t)bi->size;
            ret = QEL_ERR_AQ_ERROR;
        }
        /* A message longer than the caller's buffer is cut: 300 bytes for a 256-byte buffer give
           msg_len 256. The full length remains readable in e->desc.datalen. */
        e->msg_len = datalen < e->buf_len ? datalen : e->buf_len;
        if (e->msg_buf != NULL && e->msg_len != 0) {
            qel_memcpy(e->msg_buf, bi->va, e->msg_len);
        }
        qel_dump_ctrlq_desc(hw, &e->desc, e->msg_buf, e->msg_len);

        /* Arming wipes the descriptor and lets the firmware refill the buffer, so everything
           needed from the slot must have been copied before this line. */
        qel_arm_rq_slot(cq, ntc);
        /* The tail moves to the slot just emptied, which stays one behind next_to_clean and so
           keeps the one-slot gap that set-up established. */
        qel_reg_write32(hw, rq->tail_reg, ntc);
        ++ntc;
        if (ntc == rq->count) {
            ntc = 0;
        }
        rq->next_to_clean = ntc;
        rq->next_to_fill = head;
    } else {
        ret = QEL_ERR_AQ_EMPTY;
    }
    if (pending != NULL) {
        head = (uint16_t)(qel_reg_read32(hw, rq->head_reg) & rq->head_mask);
        *pending = head < rq->count ? (uint16_t)((ntc > head ? rq->count : 0) + head - ntc) : 0;
    }
    qel_lock_release(&cq->rq_lock);
    return ret;
}
