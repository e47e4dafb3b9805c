// See AdapterTypeInfo.cpp: the adapter classes whose tables a test binary
// must carry with their type information. Each body runs a constructor or a
// destructor of the class in this translation unit, which is what makes the
// compiler emit the table here.
#pragma once

#include <new>

#include "Products/AdapterContextQel.h"
#include "Products/CompletionRingQel.h"

inline void KorvuEmitAdapterTypeInfo(void* place)
{
    static_cast<AdapterContextQel*>(place)->AdapterContextQel::~AdapterContextQel();
    static_cast<AdapterContext*>(place)->AdapterContext::~AdapterContext();
    static_cast<AdapterStateMachine*>(place)->AdapterStateMachine::~AdapterStateMachine();
    ::new (place) ProductCapabilitiesQel(nullptr);
    ::new (place) ProductGeneralQel(nullptr);
    ::new (place) CompletionRingFactoryQel(nullptr);
    ::new (place) CompletionRingQel(nullptr);
    ::new (place) RegisterAccessQel(nullptr);
    ::new (place) ProductRdmaQel(nullptr, nullptr);
    ::new (place) RdmaMgmt(nullptr, nullptr);
}
