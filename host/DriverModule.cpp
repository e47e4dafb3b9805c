#include "host/DriverModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "AdapterSubsystems.h"
#include "DriverGlobals.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace host {
namespace {

// The symbols of what the host calls, as the image exports them (the C++
// names of the subsystems' class routines in the platform's ABI).
constexpr const char* kLookupNames[DriverModule::kLookups] = {
    "DriverEntry",
    "_ZN17AdapterSubsystems17SetForNewAdaptersEPS_",
    "_ZN17AdapterSubsystems13ForNewAdapterEv",
    "_ZN17AdapterSubsystems7DefaultEv",
    "g_driverGlobals",
};

std::filesystem::path CopyDirectory() {
    std::error_code ignored;
    std::filesystem::path base = std::filesystem::temp_directory_path(ignored);
    if (base.empty()) base = "/tmp";
    return base / ("korvu-driver-" + std::to_string(::getpid()));
}

}  // namespace

DriverModule& DriverModule::Linked() {
    static DriverModule linked;
    if (linked.m_entry == nullptr) {
        linked.m_entry = &DriverEntry;
        linked.m_setForNewAdapters = &AdapterSubsystems::SetForNewAdapters;
        linked.m_forNewAdapter = &AdapterSubsystems::ForNewAdapter;
        linked.m_defaultSubsystems = &AdapterSubsystems::Default;
        linked.m_globals = &g_driverGlobals;
    }
    return linked;
}

std::string DriverModule::ModulePath() {
    if (const char* env = std::getenv("KORVU_DRIVER_MODULE"); env != nullptr && *env != '\0') return env;
    return KORVU_DRIVER_MODULE_PATH;
}

const char* DriverModule::LookupName(int index) {
    return index >= 0 && index < kLookups ? kLookupNames[index] : "";
}

void* DriverModule::Lookup(int index) const {
    switch (index) {
    case 0: return reinterpret_cast<void*>(m_entry);
    case 1: return reinterpret_cast<void*>(m_setForNewAdapters);
    case 2: return reinterpret_cast<void*>(m_forNewAdapter);
    case 3: return reinterpret_cast<void*>(m_defaultSubsystems);
    case 4: return m_globals;
    default: return nullptr;
    }
}

std::unique_ptr<DriverModule> DriverModule::LoadCopy(const std::string& owner, std::string* error) {
    static std::atomic<unsigned> serial{0};
    const auto fail = [error](std::string why) -> std::unique_ptr<DriverModule> {
        if (error != nullptr) *error = std::move(why);
        return nullptr;
    };
    const std::string source = ModulePath();
    // The loader hands out one image per file, so each copy is a file of its own.
    std::error_code ec;
    const std::filesystem::path dir = CopyDirectory();
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path file = dir / (owner + "-" + std::to_string(serial++) + ".so");
    if (ec || !std::filesystem::copy_file(source, file, std::filesystem::copy_options::overwrite_existing, ec))
        return fail("cannot copy the driver module " + source + " to " + file.string() + ": " + ec.message());

    std::unique_ptr<DriverModule> m(new DriverModule());
    m->m_file = file.string();
    m->m_handle = ::dlopen(m->m_file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m->m_handle == nullptr) {
        const char* why = ::dlerror();
        return fail("cannot load " + m->m_file + ": " + (why != nullptr ? why : "unknown reason"));
    }
    void* found[kLookups] = {};
    for (int i = 0; i < kLookups; ++i) {
        found[i] = ::dlsym(m->m_handle, kLookupNames[i]);
        if (found[i] == nullptr) return fail(std::string("the driver module has no ") + kLookupNames[i]);
    }
    m->m_entry = reinterpret_cast<EntryRoutine>(found[0]);
    m->m_setForNewAdapters = reinterpret_cast<void (*)(AdapterSubsystems*)>(found[1]);
    m->m_forNewAdapter = reinterpret_cast<AdapterSubsystems* (*)()>(found[2]);
    m->m_defaultSubsystems = reinterpret_cast<AdapterSubsystems* (*)()>(found[3]);
    m->m_globals = static_cast<DriverGlobals*>(found[4]);
    return m;
}

DriverModule::~DriverModule() {
    if (m_handle != nullptr) ::dlclose(m_handle);
    if (!m_file.empty()) {
        std::error_code ignored;
        std::filesystem::remove(m_file, ignored);
        std::filesystem::remove(std::filesystem::path(m_file).parent_path(), ignored);  // when it is empty
    }
}

}  // namespace host
