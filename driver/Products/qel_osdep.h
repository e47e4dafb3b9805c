/*
 * qel_osdep: the operating-system layer of the hardware layer.
 *
 * The C hardware layer (qel_* functions) calls nothing of the operating
 * system but what is declared here: register access with the removal latch,
 * zeroed memory, DMA memory, a lock, delays, a list operation, a bounded
 * print and debug output gated by the debug mask of qel_hw.
 *
 * This header is C11 and C++ compatible.
 */
#ifndef QEL_OSDEP_H
#define QEL_OSDEP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qel_hw;

/* Pool tag of the hardware layer: "QEL" and a zero byte. */
#define QEL_POOL_TAG 0x004C4551u
/* NonPagedPoolNx and HighPoolPriority, the pool type and priority of every
 * allocation of the layer. */
#define QEL_POOL_TYPE_NONPAGED_NX 512u
#define QEL_POOL_PRIORITY_HIGH 32u

/* Adapter state word values the OS layer knows: 0 means the device is gone
 * (AdapterState::Removed). Any other value means present. */
#define QEL_ADAPTER_STATE_REMOVED 0

/* Register whose all-ones read confirms that the device is gone (the admin
 * send base-low register). */
#define QEL_REMOVAL_CHECK_REG 0x00080000u

/*
 * The OS record behind qel_hw.adapter. The adapter object fills it when it
 * builds its hardware context:
 *   state            the adapter's state word (m_adapterState); the removal
 *                    latch: the OS layer sets it to QEL_ADAPTER_STATE_REMOVED
 *                    when the device is found gone. When null, own_state is
 *                    used (qel_os_adapter_init points state at it).
 *   miniport_handle  the NDIS miniport adapter handle (NDIS_HANDLE), used for
 *                    shared memory.
 *   context          the adapter object, passed back to traces.
 *   trace_enabled    the hardware layer's trace flag: debug output is written
 *                    only when it is set and the debug-mask bit is set.
 */
struct qel_os_adapter {
    volatile int32_t *state;
    void *miniport_handle;
    void *context;
    uint8_t trace_enabled;
    volatile int32_t own_state;
};

/* Fills an OS record; state_word null selects the record's own state word,
 * which starts as present (1). */
void qel_os_adapter_init(struct qel_os_adapter *os, void *miniport_handle, void *context,
                         volatile int32_t *state_word);
/* True once the device has been found gone (or the adapter marked it
 * Removed). */
bool qel_os_device_removed(const struct qel_hw *hw);

/* Register access; offsets are byte offsets into BAR 0. After the device is
 * found gone reads return all ones and writes are dropped. */
uint32_t qel_reg_read32(struct qel_hw *hw, uint32_t offset);
uint64_t qel_reg_read64(struct qel_hw *hw, uint32_t offset);
void qel_reg_write32(struct qel_hw *hw, uint32_t offset, uint32_t value);

/* Zeroed pool memory ("QEL", NonPagedPoolNx, HighPoolPriority). */
void *qel_mem_alloc(struct qel_hw *hw, size_t size);
/* count x size zeroed bytes; null when the product overflows. */
void *qel_mem_calloc(struct qel_hw *hw, size_t count, size_t size);
/* A copy of size bytes; null for a null source, size 0 or no memory. */
void *qel_mem_dup(struct qel_hw *hw, const void *source, size_t size);
/* Null is allowed. */
void qel_mem_free(struct qel_hw *hw, void *p);
/* The allocation behind the three above; always zeroed. */
void *qel_pool_alloc(size_t size, uint32_t tag, uint32_t priority, uint32_t pool_type);

/* A block of DMA memory. A zeroed record means nothing is allocated. */
struct qel_dma_mem {
    void *va;
    uint64_t pa;
    uint32_t size;
    void *block; /* the SharedMemoryBlock bookkeeping record */
};

/* Null for a null record or when the memory cannot be had; on success the
 * record holds the bus address, virtual address and size, the memory is
 * zeroed and the virtual address is returned. */
void *qel_dma_alloc(struct qel_hw *hw, struct qel_dma_mem *mem, uint32_t size);
/* Releases the memory and zeroes the record; harmless on a zeroed record. */
void qel_dma_free(struct qel_hw *hw, struct qel_dma_mem *mem);

/* A lock of the hardware layer: not a spin lock, it does not raise IRQL. It
 * sleeps between attempts below DISPATCH_LEVEL and stalls in 1-ms steps at
 * DISPATCH_LEVEL and above. */
struct qel_lock {
    uint8_t held;          /* 1 while owned through qel_lock_acquire */
    volatile int32_t word; /* 0 free, 1 taken; changed by atomic exchange */
};

/* Budget of qel_lock_acquire in milliseconds. */
#define QEL_LOCK_TIMEOUT_MS 50000u

void qel_lock_init(struct qel_lock *lock);
/* Takes the lock within QEL_LOCK_TIMEOUT_MS. Returns false (and reports the
 * failed check) when the lock was not obtained: the caller does not own the
 * lock and must not touch what it guards. */
bool qel_lock_acquire(struct qel_lock *lock);
void qel_lock_release(struct qel_lock *lock);
/* The exchange loop behind qel_lock_acquire. */
bool qel_lock_try(volatile int32_t *word, uint32_t budget_ms);

/* Circular doubly linked list. */
struct qel_list_head {
    struct qel_list_head *next;
    struct qel_list_head *prev;
};

void qel_list_init(struct qel_list_head *head);
bool qel_list_empty(const struct qel_list_head *head);
void qel_list_add_tail(struct qel_list_head *entry, struct qel_list_head *head);
void qel_list_del(struct qel_list_head *entry);
/* Moves every entry of from to the head to (whose previous entries are
 * dropped from it) and leaves from empty. */
void qel_list_splice(struct qel_list_head *from, struct qel_list_head *to);

/* Delays: may_sleep false busy-waits (stalls) whatever the IRQL; true
 * sleeps below DISPATCH_LEVEL and stalls at DISPATCH_LEVEL and above. */
void qel_delay_us(uint32_t microseconds, bool may_sleep);
void qel_delay_ms(uint32_t milliseconds, bool may_sleep);
/* True at DISPATCH_LEVEL or above. */
bool qel_at_dispatch_level(void);

/* Bounded formatted print into buf (size bytes, always terminated when size
 * is not 0); returns the length of the text in the buffer. */
int qel_format_text(char *buf, size_t size, const char *format, ...);

/* Debug output: written only when the bit of the debug mask of hw is set
 * and the adapter's trace flag is on. */
bool qel_debug_enabled(const struct qel_hw *hw, unsigned bit);
void qel_debug(const struct qel_hw *hw, unsigned bit, const char *format, ...);
/* A failure report: written at error level whatever the debug mask. */
void qel_trace_error(const struct qel_hw *hw, const char *format, ...);
/* A failure the driver goes on after: written at warning level whatever the
 * debug mask. */
void qel_trace_warning(const struct qel_hw *hw, const char *format, ...);
/* Hex dump at level 4 under the given label. */
void qel_debug_hex(const struct qel_hw *hw, unsigned bit, const char *label, const void *data, uint32_t length);
/* Firmware log data at level 4: rows of hexadecimal bytes without a label. */
void qel_debug_fwlog_bytes(const struct qel_hw *hw, unsigned bit, const void *data, uint32_t length);

/* Non-fatal check reporter: the expression text, the source and the line. */
void qel_check_failed(const char *expression, const char *source, int line);

#ifdef __cplusplus
#define QEL_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define QEL_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* Little-endian access to byte buffers (descriptors, answers). */
static inline uint16_t qel_get_le16(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)(b[0] | (b[1] << 8));
}
static inline uint32_t qel_get_le32(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}
static inline void qel_put_le16(void *p, uint16_t v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
}
static inline void qel_put_le32(void *p, uint32_t v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
}

/* Byte copy and fill of the layer. */
void qel_memcpy(void *dst, const void *src, size_t size);
void qel_memset(void *dst, int value, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* QEL_OSDEP_H */
