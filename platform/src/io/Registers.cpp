// READ_REGISTER_xxx / WRITE_REGISTER_xxx: routed to the device through the
// machine's MmioMap; every access is a scheduling point.
#include "km/io.h"

#include "sim/Memory.h"

namespace {

// Looked up again at each access, so a register access goes to the map of whichever machine is
// current at that moment.
sim::MmioMap& Mmio() { return sim::CurrentMachine().State<sim::MmioMap>(); }

}  // namespace

extern "C" {

// The second argument is the access width in bytes. Register is not dereferenced here; its address
// only tells the map what is being read.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) { return static_cast<UCHAR>(Mmio().Read(Register, 1)); }

USHORT READ_REGISTER_USHORT(volatile USHORT* Register) { return static_cast<USHORT>(Mmio().Read(Register, 2)); }

ULONG READ_REGISTER_ULONG(volatile ULONG* Register) { return static_cast<ULONG>(Mmio().Read(Register, 4)); }

ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* Register) { return Mmio().Read(Register, 8); }

// The value types are unsigned, so widening one for the map does not sign-extend it: 0xFF stays
// 0xFF.
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) { Mmio().Write(Register, 1, Value); }

VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) { Mmio().Write(Register, 2, Value); }

VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) { Mmio().Write(Register, 4, Value); }

VOID WRITE_REGISTER_ULONG64(volatile ULONG64* Register, ULONG64 Value) { Mmio().Write(Register, 8, Value); }

}  // extern "C"
