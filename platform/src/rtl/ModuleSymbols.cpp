/*
 * Resolves an address to a module, symbol and offset using the ELF symbol table of the file it was
 * loaded from. FindSymbol asks dladdr for the module, lets an entry from AddModuleSymbols override
 * its file and name, loads the file's table on first use and binary-searches it. The mutex guards
 * both maps. Tables stay cached by file path for the life of the process, so a file changed later
 * is not read again.
 */
#include "ModuleSymbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

namespace {

struct Symbol {
    std::uintptr_t start;
    std::uintptr_t size;
    std::string name;
};

struct Table {
    bool relative = true;  // values relative to the load address (not a fixed-address program)
    std::vector<Symbol> symbols;  // by start
};

struct Registered {
    std::string file;
    std::string name;
};

std::mutex g_mu;
// The map is never destroyed, so a lookup made while static destructors run still finds it.
// Callers hold g_mu.
std::map<std::string, std::unique_ptr<Table>>& Tables() {
    static auto* tables = new std::map<std::string, std::unique_ptr<Table>>();
    return *tables;
}
std::map<const void*, Registered>& Modules() {
    static auto* modules = new std::map<const void*, Registered>();
    return *modules;
}

// Reads [offset, offset + size) of the file; empty when it cannot.
std::vector<char> ReadPart(std::ifstream& in, std::uint64_t offset, std::uint64_t size) {
    std::vector<char> bytes(size);
    in.seekg(std::streamoff(offset));
    if (!in.read(bytes.data(), std::streamsize(size))) bytes.clear();
    // A failed read leaves error bits that would make every later read fail; clearing them keeps
    // the stream usable for the next part.
    in.clear();
    return bytes;
}

// Only the headers and the symbol and string tables are read: the file may
// carry far more (debug information).
std::unique_ptr<Table> Load(const std::string& file) {
    // Failures below return this table without symbols instead of null, so FindSymbol caches the
    // result and does not open the file again.
    auto table = std::make_unique<Table>();
    std::ifstream in(file, std::ios::binary);
    Elf64_Ehdr eh;
    std::vector<char> head = ReadPart(in, 0, sizeof eh);
    if (head.empty()) return table;
    std::memcpy(&eh, head.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr))
        return table;
    // ET_DYN covers shared objects and position-independent programs, whose symbol values are
    // offsets from the load address. An ET_EXEC program stores absolute addresses.
    table->relative = eh.e_type == ET_DYN;
    std::vector<char> sectionBytes = ReadPart(in, eh.e_shoff, std::uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr));
    if (sectionBytes.empty()) return table;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), sectionBytes.data(), sectionBytes.size());
    for (const Elf64_Shdr& sh : sections) {
        // The sh_link field of a symbol table is the section index of its string table.
        if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size()) continue;
        const Elf64_Shdr& strings = sections[sh.sh_link];
        std::vector<char> symbolBytes = ReadPart(in, sh.sh_offset, sh.sh_size);
        std::vector<char> names = ReadPart(in, strings.sh_offset, strings.sh_size);
        if (names.empty()) continue;
        // Ensures that a name starting at any offset accepted below ends inside the buffer, even
        // if the string table lacks its final null.
        names.push_back('\0');
        for (std::size_t k = 0; k + sizeof(Elf64_Sym) <= symbolBytes.size(); k += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, symbolBytes.data() + k, sizeof sym);
            const unsigned type = ELF64_ST_TYPE(sym.st_info);
            // Keeps functions and data that are defined in this module and have an extent; a
            // symbol of size zero could never contain an address.
            if ((type != STT_FUNC && type != STT_OBJECT) || sym.st_size == 0 || sym.st_shndx == SHN_UNDEF) continue;
            if (sym.st_name >= names.size()) continue;
            table->symbols.push_back(Symbol{sym.st_value, sym.st_size, std::string(names.data() + sym.st_name)});
        }
    }
    std::sort(table->symbols.begin(), table->symbols.end(),
              [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
    return table;
}

// A name that is not mangled, such as a C function's, makes __cxa_demangle fail and is returned
// unchanged. The buffer comes from malloc, hence free, which accepts null.
std::string Demangled(const std::string& name) {
    int status = -1;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && text != nullptr ? text : name;
    std::free(text);
    return result;
}

}  // namespace

void AddModuleSymbols(const void* base, const std::string& symbolFile, const std::string& name) {
    std::lock_guard<std::mutex> g(g_mu);
    Modules()[base] = Registered{symbolFile, name};
}

void RemoveModuleSymbols(const void* base) {
    std::lock_guard<std::mutex> g(g_mu);
    Modules().erase(base);
}

bool FindSymbol(const void* address, SymbolAt* out) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return false;
    std::string file = info.dli_fname != nullptr && *info.dli_fname != '\0' ? info.dli_fname : "/proc/self/exe";
    std::string module = file;
    std::lock_guard<std::mutex> g(g_mu);
    if (auto it = Modules().find(info.dli_fbase); it != Modules().end()) {
        file = it->second.file;
        module = it->second.name;
    }
    auto& slot = Tables()[file];
    if (!slot) slot = Load(file);
    const auto at = reinterpret_cast<std::uintptr_t>(address) -
                    (slot->relative ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0);
    // Finds the first symbol that starts after the address, so the one before it is the last that
    // starts at or below it. With symbols at 0x100 and 0x180, 0x150 selects the one at 0x100 with
    // offset 0x50.
    auto next = std::upper_bound(slot->symbols.begin(), slot->symbols.end(), at,
                                 [](std::uintptr_t a, const Symbol& s) { return a < s.start; });
    if (next == slot->symbols.begin()) return false;
    const Symbol& s = *std::prev(next);
    // The address may lie in a gap after the symbol's end: with size 0x40, offset 0x50 is
    // rejected.
    if (at - s.start >= s.size) return false;
    const std::size_t slash = module.rfind('/');
    out->module = slash == std::string::npos ? module : module.substr(slash + 1);
    out->symbol = Demangled(s.name);
    out->offset = at - s.start;
    return true;
}

}  // namespace sim
