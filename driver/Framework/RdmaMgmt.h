// The adapter's RDMA component: the binding of this adapter to the RDMA
// library and the relays of the LAN side's events to it. It consults the
// product RDMA hook and holds the adapter's RDMA configuration through it.
//
// The RDMA library is not part of the driver yet: the binding never comes
// up, so every relay finds the library unbound and does nothing.
#pragma once

#include <ndis.h>
#include <ndis/ndis_oid.h>

class AdapterContext;
class ProductRdmaQel;
struct _NDK_ADAPTER;

class RdmaMgmt {
public:
    RdmaMgmt(AdapterContext* adapter, ProductRdmaQel* productRdma);
    virtual ~RdmaMgmt() { CheckHeldObjects(); }

    RdmaMgmt(const RdmaMgmt&) = delete;
    RdmaMgmt& operator=(const RdmaMgmt&) = delete;

    // Registers the NDK attributes, enters the RDMA library and runs its
    // adapter initialisation.
    NTSTATUS RegisterNdkAttributes(BOOLEAN registerAttributes) { return STATUS_NOT_SUPPORTED; }
    void OnResetStart() {}
    NTSTATUS OnResetEnd() { return STATUS_SUCCESS; }
    // Relayed only while the library is bound and no reset is in progress.
    void OnFatalError() {}
    void OnAdapterRemoved() {}
    // The library's own hang check (declared FALSE) and the news that the
    // LAN side declared a hang (TRUE); the library is not bound yet, so
    // nothing asks it.
    BOOLEAN CheckForHang(BOOLEAN declared) { return FALSE; }
    // Clears the bound flag and shuts the binding down.
    void ShutdownBinding() { m_bound = FALSE; }
    // Suspends (TRUE) or resumes (FALSE) RDMA on every VSI.
    void SuspendResumeAll(BOOLEAN suspend) {}
    // RDMA before and after a traffic-class reconfiguration: a status the
    // caller only traces when it is not 0.
    virtual ULONG SuspendForDcb(ULONG flags) { return 0; }
    virtual ULONG ResumeAfterDcb() { return 0; }
    // RDMA configured, the binding up and no reset in progress.
    virtual BOOLEAN IsRdmaActive() const { return FALSE; }
    // A VF's RDMA: whether the library serves the VF (its device-wide
    // number), and a VF's virtual-channel message (the copied bytes) for it.
    virtual BOOLEAN IsVfRdmaAvailable(ULONG deviceVfNumber) { return FALSE; }
    virtual void ReceiveVfChannelMessage(const UCHAR* message, ULONG length, ULONG deviceVfNumber) {}
    // 1 while the library is not bound.
    ULONG ResetVfRdma(ULONG vfIndex) { return 1; }
    NTSTATUS ConfigureVportRdma(PVOID vPortParameters, ULONG oid) { return STATUS_SUCCESS; }
    void RefreshVportAfterReset(PVOID vsi) {}
    // 2 when the NIC switch is created, 1 when it is deleted.
    void OnNicSwitchChange(ULONG change) {}
    BOOLEAN OnPowerDown() { return FALSE; }
    void OnPowerUp() {}

    // ---- the members other components read
    BOOLEAN IsBound() const { return m_bound; }
    // The vectors RDMA uses and how (set at interrupt registration).
    void SetVectorUsage(ULONG vectorCount, UCHAR usage)
    {
        m_rdmaVectorCount = vectorCount;
        m_rdmaVectorUsage = usage;
    }
    ULONG GetRdmaVectorCount() const { return m_rdmaVectorCount; }
    // The interrupt DPCs' relay of an RDMA vector to the library; TRUE when
    // the library has work left. Without a library handle nothing is done.
    BOOLEAN HandleInterrupt(ULONG rdmaVector) { return FALSE; }
    // The RDMA vector of an MSI-X table entry: its place in the RDMA range
    // (dedicated vectors) or the queue range (shared with the LAN side).
    ULONG GetRdmaVectorIndex(ULONG tableEntry) const;
    UCHAR GetRdmaVectorUsage() const { return m_rdmaVectorUsage; }
    PVOID GetLibraryHandle() const { return m_libraryHandle; }
    BOOLEAN IsStarted() const { return m_started; }
    void SetStarted(BOOLEAN started) { m_started = started ? TRUE : FALSE; }
    ProductRdmaQel* GetProductRdma() const { return m_productRdma; }

protected:
    // The product hook and the RDMA configuration it holds outlive this
    // component.
    void CheckHeldObjects() const;

    AdapterContext* m_adapter;
    ProductRdmaQel* m_productRdma;
    BOOLEAN m_bound;
    PVOID m_libraryHandle;
    BOOLEAN m_started;
    ULONG m_rdmaVectorCount;
    UCHAR m_rdmaVectorUsage;
};

// The bodies of the NDK open and close adapter handlers.
NDIS_STATUS OpenNdkAdapterHandler(AdapterContext* adapter, PNDIS_OID_REQUEST request, struct _NDK_ADAPTER** ndkAdapter);
VOID CloseNdkAdapterHandler(AdapterContext* adapter, struct _NDK_ADAPTER* ndkAdapter);

// The RDMA library's request to release the interrupt vectors it shared
// with the LAN side (AdapterContext::ResetSharedVectorState).
VOID RdmaApiLanQuiesceVectors(AdapterContext* adapter, BOOLEAN includeFirstEntry);
