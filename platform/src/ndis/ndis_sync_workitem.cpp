// NDIS I/O work items, run by PASSIVE_LEVEL worker contexts of the machine.
// A worker is started whenever an item is queued and every worker is busy
// (up to kMaxWorkers), so that a work item may wait for another one.
#include <algorithm>
#include <deque>
#include <vector>

#include "kernel/Kernel.h"
#include "memory/PoolState.h"
#include "ndis/ndis_sync.h"
#include "sim/FaultPlan.h"

using namespace sim;

namespace {

// Queues driver work items per machine and runs them in worker contexts. NdisQueueIoWorkItem
// stores the routine in the item, appends it to the machine's queue and wakes an idle worker or
// starts a new one; WorkerLoop takes items from the front and runs them without the lock. The
// queue and the items' queued, running and freePending fields change under the simulation lock. An
// item freed while its routine runs is destroyed by the worker afterwards.
constexpr std::size_t kMaxWorkers = 16;

struct IoWorkItem {
    static constexpr std::uint32_t kMagic = 0x4B57494Eu;  // "NIWK"
    std::uint32_t magic = kMagic;
    Machine* machine = nullptr;
    NDIS_HANDLE owner = nullptr;
    NDIS_IO_WORKITEM_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    // True while the item is in the queue, which holds it at most once.
    bool queued = false;
    // A count rather than a flag: a routine can queue its own item again, and another worker may
    // start it before the first run ends.
    std::uint32_t running = 0;
    bool freePending = false;
};

// Per machine: the queue and its workers (guarded by the simulation lock).
struct WorkQueue {
    explicit WorkQueue(Machine&) {}
    std::deque<IoWorkItem*> items;
    std::vector<Context*> idle;
    // Workers started so far; used for the limit and for naming the next one.
    std::size_t workers = 0;
};

IoWorkItem* ItemFrom(NDIS_HANDLE handle, const char* call) {
    auto* w = static_cast<IoWorkItem*>(handle);
    if (!w || w->magic != IoWorkItem::kMagic) FailFast(std::string(call) + ": not an I/O work item");
    return w;
}

void Destroy(IoWorkItem* w) {
    w->machine->State<PoolState>().RemoveObject(w);
    w->magic = 0;
    delete w;
}

void WorkerLoop(WorkQueue* q) {
    Context* self = Self();
    Simulation::Impl& I = *self->impl;
    std::unique_lock<std::mutex> lk(I.mu);
    for (;;) {
        while (q->items.empty()) {
            q->idle.push_back(self);
            bool go = I.IdleWaitLocked(lk, self, "idle");
            // A worker woken by NdisQueueIoWorkItem was already taken off the idle list there;
            // after other wake-ups it is still listed and must be removed here.
            auto it = std::find(q->idle.begin(), q->idle.end(), self);
            if (it != q->idle.end()) q->idle.erase(it);
            if (!go) return;
        }
        IoWorkItem* w = q->items.front();
        q->items.pop_front();
        // Cleared before the routine runs, so that the routine may queue the same item again.
        w->queued = false;
        ++w->running;
        // Copied under the lock, because queueing the item again overwrites both fields.
        NDIS_IO_WORKITEM_ROUTINE routine = w->routine;
        PVOID context = w->context;
        // The routine may queue or free items, and those calls lock the same non-recursive mutex.
        lk.unlock();
        routine(context, w);
        CheckCallbackReturn(self, kPassiveLevel, 0, "I/O work item routine");
        lk.lock();
        // Completes a free that was put off while the item ran, once the last run has ended.
        if (--w->running == 0 && w->freePending && !w->queued) Destroy(w);
        I.YieldLocked(lk, self);
    }
}

}  // namespace

extern "C" {

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE NdisObjectHandle) {
    RequireIrqlAtMost(kDispatchLevel, "NdisAllocateIoWorkItem");
    if (ShouldFail("call:NdisAllocateIoWorkItem")) return nullptr;
    auto* w = new IoWorkItem;
    w->machine = &CurrentMachine();
    w->owner = NdisObjectHandle;
    w->machine->State<PoolState>().AddObject(w, "NDIS I/O work item", "NdisAllocateIoWorkItem",
                                             __builtin_return_address(0), NdisObjectHandle);
    return w;
}

VOID NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle, NDIS_IO_WORKITEM_ROUTINE Routine, PVOID WorkItemContext) {
    RequireIrqlAtMost(kDispatchLevel, "NdisQueueIoWorkItem");
    IoWorkItem* w = ItemFrom(NdisIoWorkItemHandle, "NdisQueueIoWorkItem");
    if (!Routine) {
        Report(Rule::Other, "NdisQueueIoWorkItem", "no routine");
        return;
    }
    Simulation::Impl& I = SelfImpl("NdisQueueIoWorkItem");
    Context* c = Self();
    // The queue belongs to the machine that allocated the item.
    WorkQueue& q = w->machine->State<WorkQueue>();
    std::unique_lock<std::mutex> lk(I.mu);
    if (w->queued) {
        // Queueing it again would link it into the queue twice.
        lk.unlock();
        // Reported after the lock is released, as in NdisFreeIoWorkItem.
        Report(Rule::Other, "NdisQueueIoWorkItem", "the work item is already queued");
        return;
    }
    w->routine = Routine;
    w->context = WorkItemContext;
    w->queued = true;
    q.items.push_back(w);
    if (!q.idle.empty()) {
        Context* worker = q.idle.front();
        // Taking the worker off the list here keeps a second queueing from choosing it again
        // before it has run.
        q.idle.erase(q.idle.begin());
        I.WakeIdleLocked(worker);
    } else if (q.workers < kMaxWorkers) {
        // With kMaxWorkers started and none idle, the item just waits: a worker looks at the queue
        // again before it goes idle.
        ++q.workers;
        I.SpawnLocked(w->machine, ContextKind::WorkItem, w->machine->Name() + ".worker" + std::to_string(q.workers),
                      [qq = &q] { WorkerLoop(qq); }, true);
    }
    I.YieldLocked(lk, c);  // queueing work is a scheduling point
}

VOID NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle) {
    RequireIrqlAtMost(kDispatchLevel, "NdisFreeIoWorkItem");
    IoWorkItem* w = ItemFrom(NdisIoWorkItemHandle, "NdisFreeIoWorkItem");
    Simulation::Impl& I = SelfImpl("NdisFreeIoWorkItem");
    std::string problem;
    {
        std::lock_guard<std::mutex> g(I.mu);
        if (w->queued) {
            problem = "the work item is still queued";
            // An item still queued is unlinked first, or a worker would later take a deleted
            // pointer from the queue.
            WorkQueue* q = w->machine->FindState<WorkQueue>();
            if (q) {
                auto it = std::find(q->items.begin(), q->items.end(), w);
                if (it != q->items.end()) q->items.erase(it);
            }
            w->queued = false;
        } else if (w->running) {
            problem = "the work item's routine is still running";
        }
        // A running item is still used by WorkerLoop after its routine returns, so only the worker
        // may destroy it.
        if (w->running)
            w->freePending = true;
        else
            Destroy(w);
    }
    if (!problem.empty()) Report(Rule::FreeQueuedWorkItem, "NdisFreeIoWorkItem", problem);
}

}  // extern "C"
