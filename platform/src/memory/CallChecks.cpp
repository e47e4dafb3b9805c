/*
 * Reports calls made above their allowed IRQL and turns values and code addresses into text.
 * CallerText tries the most exact source first: the module's own symbol table, then the dynamic
 * loader's nearest symbol, then the bare module with an offset from its load base.
 */
#include "CallChecks.h"

#include "rtl/ModuleSymbols.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

// A call that is too high is only reported here; whether it goes on is up to the caller, which
// gets false.
bool CheckIrql(const char* call, std::uint8_t maxIrql) {
    const std::uint8_t irql = CurrentIrql();
    if (irql <= maxIrql) return true;
    Report(Rule::IrqlTooHigh, call,
           "called at IRQL " + std::to_string(irql) + ", allowed up to " + std::to_string(maxIrql));
    return false;
}

std::string HexText(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string CallerText(const void* returnAddress) {
    if (returnAddress == nullptr) return {};
    const auto at = reinterpret_cast<std::uintptr_t>(returnAddress);
    if (SymbolAt symbol; FindSymbol(returnAddress, &symbol))
        return symbol.symbol + "+" + HexText(symbol.offset) + " in " + symbol.module;
    Dl_info info{};
    if (dladdr(returnAddress, &info) == 0 || info.dli_fname == nullptr) return {};
    const char* module = std::strrchr(info.dli_fname, '/');
    module = module != nullptr ? module + 1 : info.dli_fname;
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        int status = -1;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // Plain C names do not demangle and keep their raw form. The text is copied before the
        // buffer is freed.
        std::string text = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
        std::free(demangled);
        return text + "+" + HexText(at - reinterpret_cast<std::uintptr_t>(info.dli_saddr)) + " in " + module;
    }
    return std::string(module) + "+" + HexText(at - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
}

}  // namespace sim
