// The OS layer of the hardware layer: register access with the removal
// latch, pool and DMA memory, the hardware layer's lock, delays, lists, a
// bounded formatter and debug output gated by the debug mask.
#include "Products/qel_osdep.h"

#include <ndis.h>
#include <stdarg.h>

#include <new>

#include "HardwareLayer/qel_hw.h"
#include "OsalMemory.h"
#include "OsalTime.h"
#include "SharedMemoryBlock.h"
#include "Trace.h"
#include "TraceGlue.h"

static_assert(QEL_POOL_TYPE_NONPAGED_NX == static_cast<uint32_t>(NonPagedPoolNx), "pool type");
static_assert(QEL_POOL_PRIORITY_HIGH == static_cast<uint32_t>(HighPoolPriority), "pool priority");
static_assert(sizeof(LONG) == sizeof(int32_t), "lock word width");

namespace {

constexpr const char kSource[] = "qel_osdep";

volatile LONG* StateWord(const qel_hw* hw)
{
    if (hw == NULL || hw->adapter == NULL || hw->adapter->state == NULL) {
        return NULL;
    }
    return reinterpret_cast<volatile LONG*>(hw->adapter->state);
}

void MarkRemoved(const qel_hw* hw)
{
    volatile LONG* word = StateWord(hw);
    if (word != NULL) {
        InterlockedExchange(word, QEL_ADAPTER_STATE_REMOVED);
    }
}

volatile ULONG* Register32(const qel_hw* hw, uint32_t offset)
{
    return reinterpret_cast<volatile ULONG*>(hw->reg_base + offset);
}

// ---------------------------------------------------------------- formatting

struct Output {
    char* buf;
    size_t size;
    size_t length;  // characters the whole text has

    void Put(char c)
    {
        if (size != 0 && length + 1 < size) {
            buf[length] = c;
        }
        ++length;
    }
    void Finish()
    {
        if (size != 0) {
            buf[length < size ? length : size - 1] = '\0';
        }
    }
};

void PutNumber(Output& out, uint64_t value, unsigned base, bool upper, bool negative, unsigned width, bool zero,
               bool left)
{
    char digits[24];
    unsigned n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[n++] = set[value % base];
        value /= base;
    } while (value != 0 && n < sizeof(digits));
    unsigned total = n + (negative ? 1u : 0u);
    if (!left && !zero) {
        for (; total < width; ++total) {
            out.Put(' ');
        }
    }
    if (negative) {
        out.Put('-');
    }
    if (!left && zero) {
        for (; total < width; ++total) {
            out.Put('0');
        }
    }
    while (n > 0) {
        out.Put(digits[--n]);
    }
    if (left) {
        for (; total < width; ++total) {
            out.Put(' ');
        }
    }
}

// printf-style %[-][0][width][hh|h|l|ll|z]{d,i,u,x,X,c,s,p} and %%.
size_t FormatV(char* buf, size_t size, const char* format, va_list args)
{
    Output out = {buf, size, 0};
    for (const char* f = format; f != NULL && *f != '\0'; ++f) {
        if (*f != '%') {
            out.Put(*f);
            continue;
        }
        ++f;
        bool left = false;
        bool zero = false;
        for (; *f == '-' || *f == '0'; ++f) {
            left = left || *f == '-';
            zero = zero || *f == '0';
        }
        unsigned width = 0;
        for (; *f >= '0' && *f <= '9'; ++f) {
            width = width * 10 + static_cast<unsigned>(*f - '0');
        }
        int longs = 0;
        bool sizeArg = false;
        for (; *f == 'l' || *f == 'h' || *f == 'z'; ++f) {
            if (*f == 'l') {
                ++longs;
            } else if (*f == 'z') {
                sizeArg = true;
            }
        }
        switch (*f) {
        case 'd':
        case 'i': {
            long long v = sizeArg ? static_cast<long long>(va_arg(args, size_t))
                          : longs >= 2 ? va_arg(args, long long)
                          : longs == 1 ? va_arg(args, long)
                                       : va_arg(args, int);
            const bool negative = v < 0;
            const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            PutNumber(out, magnitude, 10, false, negative, width, zero, left);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint64_t v = sizeArg ? va_arg(args, size_t)
                         : longs >= 2 ? va_arg(args, unsigned long long)
                         : longs == 1 ? va_arg(args, unsigned long)
                                      : va_arg(args, unsigned int);
            PutNumber(out, v, *f == 'u' ? 10 : 16, *f == 'X', false, width, zero, left);
            break;
        }
        case 'p':
            PutNumber(out, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16, false, false, width, zero, left);
            break;
        case 'c':
            out.Put(static_cast<char>(va_arg(args, int)));
            break;
        case 's': {
            const char* s = va_arg(args, const char*);
            s = s != NULL ? s : "(null)";
            size_t n = 0;
            while (s[n] != '\0') {
                ++n;
            }
            for (size_t pad = n; !left && pad < width; ++pad) {
                out.Put(' ');
            }
            for (size_t i = 0; i < n; ++i) {
                out.Put(s[i]);
            }
            for (size_t pad = n; left && pad < width; ++pad) {
                out.Put(' ');
            }
            break;
        }
        case '%':
            out.Put('%');
            break;
        case '\0':
            --f;  // a lone '%' at the end
            break;
        default:
            out.Put('%');
            out.Put(*f);
            break;
        }
    }
    out.Finish();
    return out.length;
}

constexpr size_t kDebugLineLength = 256;

}  // namespace

extern "C" {

// ---------------------------------------------------------------- OS record

void qel_os_adapter_init(qel_os_adapter* os, void* miniport_handle, void* context, volatile int32_t* state_word)
{
    if (os == NULL) {
        return;
    }
    os->miniport_handle = miniport_handle;
    os->context = context;
    os->trace_enabled = 1;
    os->own_state = 1;
    os->state = state_word != NULL ? state_word : &os->own_state;
}

bool qel_os_device_removed(const qel_hw* hw)
{
    volatile LONG* word = StateWord(hw);
    return word != NULL && *word == QEL_ADAPTER_STATE_REMOVED;
}

// ---------------------------------------------------------------- registers

uint32_t qel_reg_read32(qel_hw* hw, uint32_t offset)
{
    if (qel_os_device_removed(hw)) {
        return 0xFFFFFFFFu;
    }
    const uint32_t value = READ_REGISTER_ULONG(Register32(hw, offset));
    if (value == 0xFFFFFFFFu && READ_REGISTER_ULONG(Register32(hw, QEL_REMOVAL_CHECK_REG)) == 0xFFFFFFFFu) {
        MarkRemoved(hw);
    }
    return value;
}

uint64_t qel_reg_read64(qel_hw* hw, uint32_t offset)
{
    if (qel_os_device_removed(hw)) {
        return ~static_cast<uint64_t>(0);
    }
    const uint64_t value = READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(hw->reg_base + offset));
    if (value == ~static_cast<uint64_t>(0) &&
        READ_REGISTER_ULONG(Register32(hw, QEL_REMOVAL_CHECK_REG)) == 0xFFFFFFFFu) {
        MarkRemoved(hw);
    }
    return value;
}

void qel_reg_write32(qel_hw* hw, uint32_t offset, uint32_t value)
{
    if (qel_os_device_removed(hw)) {
        return;
    }
    WRITE_REGISTER_ULONG(Register32(hw, offset), value);
}

// ---------------------------------------------------------------- memory

void* qel_pool_alloc(size_t size, uint32_t tag, uint32_t priority, uint32_t pool_type)
{
    // OsalAllocatePool returns zeroed memory on both of its paths.
    return OsalAllocatePool(size, tag, static_cast<EX_POOL_PRIORITY>(priority), static_cast<POOL_TYPE>(pool_type));
}

void* qel_mem_alloc(qel_hw* hw, size_t size)
{
    return qel_pool_alloc(size, QEL_POOL_TAG, QEL_POOL_PRIORITY_HIGH, QEL_POOL_TYPE_NONPAGED_NX);
}

void* qel_mem_calloc(qel_hw* hw, size_t count, size_t size)
{
    if (size != 0 && count > static_cast<size_t>(-1) / size) {
        return NULL;
    }
    return qel_mem_alloc(hw, count * size);
}

void* qel_mem_dup(qel_hw* hw, const void* source, size_t size)
{
    if (source == NULL || size == 0) {
        return NULL;
    }
    void* copy = qel_mem_alloc(hw, size);
    if (copy != NULL) {
        RtlCopyMemory(copy, source, size);
    }
    return copy;
}

void qel_mem_free(qel_hw* hw, void* p)
{
    if (p != NULL) {
        OsalFreePool(p);
    }
}

void qel_memcpy(void* dst, const void* src, size_t size)
{
    if (size != 0) {
        RtlMoveMemory(dst, src, size);
    }
}

void qel_memset(void* dst, int value, size_t size)
{
    if (size != 0) {
        RtlFillMemory(dst, size, static_cast<UCHAR>(value));
    }
}

// ---------------------------------------------------------------- DMA memory

void* qel_dma_alloc(qel_hw* hw, qel_dma_mem* mem, uint32_t size)
{
    if (mem == NULL) {
        return NULL;
    }
    void* record = qel_mem_alloc(hw, sizeof(SharedMemoryBlock));
    if (record == NULL) {
        return NULL;
    }
    SharedMemoryBlock* block = new (record) SharedMemoryBlock();
    NDIS_HANDLE miniport = hw != NULL && hw->adapter != NULL ? hw->adapter->miniport_handle : NULL;
    if (OsalAllocateSharedMemoryBlock(miniport, block, size, 0) != STATUS_SUCCESS || !block->IsAllocated()) {
        qel_mem_free(hw, record);
        return NULL;
    }
    mem->block = block;
    mem->pa = block->GetPhysicalAddress();
    mem->va = block->GetVirtualAddress();
    mem->size = size;
    RtlZeroMemory(mem->va, size);
    return mem->va;
}

void qel_dma_free(qel_hw* hw, qel_dma_mem* mem)
{
    if (mem == NULL) {
        return;
    }
    SharedMemoryBlock* block = static_cast<SharedMemoryBlock*>(mem->block);
    if (block != NULL) {
        NDIS_HANDLE miniport = hw != NULL && hw->adapter != NULL ? hw->adapter->miniport_handle : NULL;
        OsalFreeSharedMemory(miniport, block);
        block->~SharedMemoryBlock();
        qel_mem_free(hw, block);
    }
    RtlZeroMemory(mem, sizeof(*mem));
}

// ---------------------------------------------------------------- lock

void qel_lock_init(qel_lock* lock)
{
    lock->word = 0;
    lock->held = 0;
}

bool qel_lock_try(volatile int32_t* word, uint32_t budget_ms)
{
    ULONG retries = 0;
    ULONG step = 0;
    OsalTimeoutToRetries(budget_ms, &retries, &step);
    volatile LONG* w = reinterpret_cast<volatile LONG*>(word);
    for (;;) {
        if (InterlockedExchange(w, 1) == 0) {
            return true;
        }
        if (retries == 0) {
            return false;
        }
        --retries;
        OsalDelayMs(step, TRUE);
    }
}

bool qel_lock_acquire(qel_lock* lock)
{
    if (qel_lock_try(&lock->word, QEL_LOCK_TIMEOUT_MS)) {
        lock->held = 1;
        return true;
    }
    qel_check_failed("FALSE", kSource, __LINE__);
    QEL_TRACE(TRACE_LEVEL_ERROR, "qel_lock %p not obtained within %u ms", static_cast<void*>(lock),
              QEL_LOCK_TIMEOUT_MS);
    return false;
}

void qel_lock_release(qel_lock* lock)
{
    if (lock->held) {
        lock->held = 0;
        if (InterlockedExchange(reinterpret_cast<volatile LONG*>(&lock->word), 0) == 0) {
            qel_check_failed("oldLock != 0", kSource, __LINE__);
        }
        return;
    }
    qel_check_failed("FALSE", kSource, __LINE__);
}

// ---------------------------------------------------------------- lists

void qel_list_init(qel_list_head* head)
{
    head->next = head;
    head->prev = head;
}

bool qel_list_empty(const qel_list_head* head)
{
    return head->next == head;
}

void qel_list_add_tail(qel_list_head* entry, qel_list_head* head)
{
    entry->prev = head->prev;
    entry->next = head;
    head->prev->next = entry;
    head->prev = entry;
}

void qel_list_del(qel_list_head* entry)
{
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    entry->next = entry;
    entry->prev = entry;
}

void qel_list_splice(qel_list_head* from, qel_list_head* to)
{
    if (qel_list_empty(from)) {
        qel_list_init(to);
        return;
    }
    to->next = from->next;
    to->prev = from->prev;
    to->next->prev = to;
    to->prev->next = to;
    qel_list_init(from);
}

// ---------------------------------------------------------------- delays

void qel_delay_us(uint32_t microseconds, bool may_sleep)
{
    OsalDelayUs(microseconds, may_sleep ? TRUE : FALSE);
}

void qel_delay_ms(uint32_t milliseconds, bool may_sleep)
{
    OsalDelayMs(milliseconds, may_sleep ? TRUE : FALSE);
}

bool qel_at_dispatch_level(void)
{
    return KeGetCurrentIrql() >= DISPATCH_LEVEL;
}

// ---------------------------------------------------------------- text and debug output

int qel_format_text(char* buf, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const size_t whole = FormatV(buf, size, format, args);
    va_end(args);
    const size_t written = size == 0 ? 0 : (whole < size ? whole : size - 1);
    return static_cast<int>(written);
}

bool qel_debug_enabled(const qel_hw* hw, unsigned bit)
{
    if (hw == NULL || bit >= 64 || ((hw->debug_mask >> bit) & 1u) == 0) {
        return false;
    }
    return hw->adapter != NULL && hw->adapter->trace_enabled != 0 &&
           WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL);
}

void qel_debug(const qel_hw* hw, unsigned bit, const char* format, ...)
{
    if (!qel_debug_enabled(hw, bit)) {
        return;
    }
    char line[kDebugLineLength];
    va_list args;
    va_start(args, format);
    FormatV(line, sizeof(line), format, args);
    va_end(args);
    KORVU_TRACE(TRACE_LEVEL_INFORMATION, KORVU_TRACE_FLAG_GENERAL, "qel: %s", line);
}

namespace {

// A report of the hardware layer at `level`, whatever the debug mask.
void TraceReport(UCHAR level, const char* format, va_list args)
{
    char line[kDebugLineLength];
    FormatV(line, sizeof(line), format, args);
    KORVU_TRACE(level, KORVU_TRACE_FLAG_GENERAL, "qel: %s", line);
}

}  // namespace

void qel_trace_error(const qel_hw* hw, const char* format, ...)
{
    (void)hw;
    va_list args;
    va_start(args, format);
    TraceReport(TRACE_LEVEL_ERROR, format, args);
    va_end(args);
}

void qel_trace_warning(const qel_hw* hw, const char* format, ...)
{
    (void)hw;
    va_list args;
    va_start(args, format);
    TraceReport(TRACE_LEVEL_WARNING, format, args);
    va_end(args);
}

void qel_debug_hex(const qel_hw* hw, unsigned bit, const char* label, const void* data, uint32_t length)
{
    if (!qel_debug_enabled(hw, bit)) {
        return;
    }
    TraceHexBytes(NULL, 4, label, data, length);
}

void qel_debug_fwlog_bytes(const qel_hw* hw, unsigned bit, const void* data, uint32_t length)
{
    if (!qel_debug_enabled(hw, bit)) {
        return;
    }
    TraceFirmwareLogBytes(NULL, 4, data, length);
}

void qel_check_failed(const char* expression, const char* source, int line)
{
    TraceAssertionFailure(expression, source, line);
}

}  // extern "C"
