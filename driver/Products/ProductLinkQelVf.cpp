// The product link hook's VF link messages.
#include "ProductLinkQel.h"

#include "AdapterContext.h"
#include "SingleRootIoVirtualizationQel.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "qel_osdep.h"

void ProductLinkQel::NotifyVfLinkState(ULONG vfNumber)
{
    SingleRootIoVirtualizationQel* sriov = static_cast<SingleRootIoVirtualizationQel*>(m_adapter->SrIov);
    VirtualStationInterfaceManagement* table = m_adapter->VsiMgmt;
    if (sriov == NULL || table == NULL) {
        return;
    }
    // The caller already holds this VF's mutex, so this path sends without acquiring it. With
    // kMaxVfs at 256, 5 reaches VF 5 alone, while kAllVfs falls through to the loop.
    if (vfNumber < SingleRootIoVirtualization::kMaxVfs) {
        sriov->SendVfLinkEvent(vfNumber);
        return;
    }
    const ULONG vfs = m_adapter->m_hw.func_caps.num_vfs;
    // The second bound keeps vf a valid VF number even if the capabilities report more.
    for (ULONG vf = 0; vf < vfs && vf < SingleRootIoVirtualization::kMaxVfs; ++vf) {
        GuardedMutex* mutex = table->GetVfMutex(vf);
        mutex->Acquire();
        const ULONG index = table->GetVsiIndexByVfId(vf);
        VirtualStationInterfaceData* vsi = table->GetVsiByVfId(vf);
        // Lookup, state check and send share one hold of the mutex, so the state tested still
        // applies when the message goes out.
        if (vsi != NULL && vsi->GetType() == VsiType::Vf && table->GetVsiState(index) == VsiState::QueuesStarted) {
            sriov->SendVfLinkEvent(vf);
        }
        mutex->Release();
    }
}
