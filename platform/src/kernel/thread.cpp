// System threads, thread objects and their handles, bug checks.
//
// PsTerminateSystemThread ends the context at once: its waiters and joiners
// are released and the baton passes on, while its OS thread stays parked for
// good (it never returns into the routine that called it).
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "Kernel.h"
#include "sim/FaultPlan.h"

namespace sim {
namespace {

// A system thread is a Context of kind SystemThread, and the address of its thread member serves
// as the thread object that handles and the current-thread calls give out. PsCreateSystemThread
// spawns the context, opens a handle to that object and yields. The thread ends by returning from
// its routine or through PsTerminateSystemThread, and both ways go through CheckCallbackReturn.
// ObReferenceObjectByHandle maps a handle back to its object, where the thread type is recognised
// by the address of a tag whose content is not used.
struct ObjectTypeTag {
    int unused;
};
ObjectTypeTag g_threadTypeTag;
POBJECT_TYPE g_threadType = reinterpret_cast<POBJECT_TYPE>(&g_threadTypeTag);

// Compares addresses only and never reads through object, so the object of any handle may be
// passed. The caller holds I.mu while the contexts are walked.
Context* ContextOfThread(Simulation::Impl& I, const void* object) {
    for (auto& [id, c] : I.contexts)
        if (static_cast<const void*>(&c->thread) == object) return c.get();
    return nullptr;
}

}  // namespace
}  // namespace sim

using namespace sim;

extern "C" {

POBJECT_TYPE* PsThreadType = &g_threadType;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, struct _OBJECT_ATTRIBUTES* ObjectAttributes,
                              HANDLE ProcessHandle, struct _CLIENT_ID* ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    RequireIrqlAtMost(kPassiveLevel, "PsCreateSystemThread");
    if (!ThreadHandle || !StartRoutine) return STATUS_INVALID_PARAMETER;
    Simulation::Impl& I = SelfImpl("PsCreateSystemThread");
    // A planned fault is taken before anything is spawned, so this failure leaves no thread behind
    // and does not write ThreadHandle.
    if (ShouldFail("call:PsCreateSystemThread")) return STATUS_INSUFFICIENT_RESOURCES;
    Machine& m = CurrentMachine();
    Context* t;
    {
        // Held from reading nextContextId to the spawn, so that no other spawn can use that id for
        // its name in between. It is released before the Yield below.
        std::lock_guard<std::mutex> g(I.mu);
        std::string name = m.Name() + ".system" + std::to_string(I.nextContextId);
        t = I.SpawnLocked(&m, ContextKind::SystemThread, name,
                          [StartRoutine, StartContext] {
                              Context* self = Self();
                              StartRoutine(StartContext);
                              CheckCallbackReturn(self, kPassiveLevel, 0, "system thread routine");
                          },
                          true);
    }
    *ThreadHandle = reinterpret_cast<HANDLE>(OpenHandle(&t->thread, {}));
    // The new thread may run before this call returns. ThreadHandle is already filled in, so the
    // thread can use it if it gets there first.
    Yield();
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    Context* c = Self();
    if (!c || c->kind != ContextKind::SystemThread) {
        Report(Rule::Other, "PsTerminateSystemThread", "called outside a system thread");
        return STATUS_INVALID_PARAMETER;
    }
    CheckCallbackReturn(c, kPassiveLevel, 0, "system thread routine");
    Simulation::Impl& I = *c->impl;
    std::unique_lock<std::mutex> lk(I.mu);
    c->exitStatus = ExitStatus;
    Carrier* car = c->carrier;
    // Set before Finish, which ends the context and lets others run, so the carrier is already
    // marked when that happens.
    car->parked = true;  // the carrier stays with this stack
    I.Finish(lk, c, false);
    // The wait gives up the mutex, and the loop sends every wake-up back to waiting. The caller's
    // frames are never unwound, so no destructor on this stack runs.
    for (;;) car->cv.wait(lk);
}

HANDLE PsGetCurrentThreadId(void) {
    Context* c = Self();
    // Ids are multiples of 4: context 3 gets 12. Outside a context the answer is 4.
    return reinterpret_cast<HANDLE>(ULONG_PTR(c ? c->id * 4 : 4));
}

PKTHREAD KeGetCurrentThread(void) { return &CurrentContext().thread.Tcb; }

PETHREAD PsGetCurrentThread(void) { return &CurrentContext().thread; }

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   struct _OBJECT_HANDLE_INFORMATION* HandleInformation) {
    if (!Object) return STATUS_INVALID_PARAMETER;
    void* object = HandleObject(reinterpret_cast<std::uintptr_t>(Handle));
    if (!object) return STATUS_INVALID_HANDLE;
    // Only a request for the thread type is compared with the object; with another type or null
    // the object is returned as found.
    if (ObjectType == g_threadType) {
        Simulation::Impl& I = SelfImpl("ObReferenceObjectByHandle");
        std::lock_guard<std::mutex> g(I.mu);
        if (!ContextOfThread(I, object)) return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *Object = object;
    return STATUS_SUCCESS;
}

// Thread objects live as long as the simulation; references need no count.
VOID ObReferenceObject(PVOID Object) {}
VOID ObDereferenceObject(PVOID Object) {}

NTSTATUS ZwClose(HANDLE Handle) {
    return CloseHandle(reinterpret_cast<std::uintptr_t>(Handle)) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                  ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4) {
    // With 64-bit parameters the text is at most 101 characters long, so it is not cut off.
    char buf[160];
    std::snprintf(buf, sizeof buf, "bug check 0x%08" PRIX32 " (0x%" PRIxPTR ", 0x%" PRIxPTR ", 0x%" PRIxPTR ", 0x%" PRIxPTR ")",
                  std::uint32_t(BugCheckCode), BugCheckParameter1, BugCheckParameter2, BugCheckParameter3,
                  BugCheckParameter4);
    FailFast(buf);
}

}  // extern "C"
