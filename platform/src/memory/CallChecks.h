// Checks shared by the platform calls of the memory, I/O and run-time services.
#pragma once

#include <cstdint>
#include <string>

#include "sim/Sim.h"

namespace sim {

// Reports Rule::IrqlTooHigh when the caller runs above maxIrql; true when the
// caller's IRQL is allowed.
bool CheckIrql(const char* call, std::uint8_t maxIrql);

// "0x1f" style text of a value.
std::string HexText(std::uint64_t value);

// Where a platform call was made from, as "routine+0xoffset in module" from
// the module's symbol table, else "module+0xoffset" (stable from run to
// run), or "" when unknown.
std::string CallerText(const void* returnAddress);

}  // namespace sim
