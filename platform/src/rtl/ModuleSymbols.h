// The symbol tables of the modules of the process, read from their files, so
// that a report names the routine an address lies in (internal routines
// included, which the dynamic symbols do not hold).
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// A module loaded at `base` from a file it no longer has a name for (an
// anonymous copy): its symbols are read from `symbolFile`, and reports call
// it `name`.
void AddModuleSymbols(const void* base, const std::string& symbolFile, const std::string& name);
void RemoveModuleSymbols(const void* base);

struct SymbolAt {
    std::string module;  // the file name of the module
    std::string symbol;  // demangled
    std::uintptr_t offset = 0;
};
// The symbol `address` lies in; false when none is known.
bool FindSymbol(const void* address, SymbolAt* out);

}  // namespace sim
