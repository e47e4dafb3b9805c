#include "host/DriverModule.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "rtl/ModuleSymbols.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace host {
namespace {

// The symbols of what the host calls, as the image exports them.
constexpr const char* kLookupNames[DriverModule::kLookups] = {
    "DriverEntry",
};

// Copies the file `source` into a new anonymous file; its descriptor, or -1
// with the reason in *why.
int AnonymousCopy(const std::string& source, const std::string& name, std::string* why) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    const int out = ::memfd_create(name.c_str(), MFD_CLOEXEC);
    if (out < 0) {
        *why = std::strerror(errno);
        ::close(in);
        return -1;
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 || ::write(out, buffer, std::size_t(n)) != n) {
            *why = std::strerror(errno);
            ::close(in);
            ::close(out);
            return -1;
        }
    }
    ::close(in);
    return out;
}

}  // namespace

DriverModule& DriverModule::Linked() {
    static DriverModule linked;
    if (linked.m_entry == nullptr) {
        linked.m_entry = &DriverEntry;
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
    default: return nullptr;
    }
}

void* DriverModule::Symbol(const char* name) const {
    return m_handle != nullptr && name != nullptr ? ::dlsym(m_handle, name) : nullptr;
}

std::unique_ptr<DriverModule> DriverModule::LoadCopy(const std::string& owner, std::string* error) {
    static std::atomic<unsigned> serial{0};
    const auto fail = [error](std::string why) -> std::unique_ptr<DriverModule> {
        if (error != nullptr) *error = std::move(why);
        return nullptr;
    };
    const std::string source = ModulePath();
    // The loader hands out one image per file, so each copy is a file of its
    // own: an anonymous one, which goes when the process goes, however it ends.
    const std::string name = "korvu-driver-" + owner + "-" + std::to_string(serial++);
    std::string why;
    const int fd = AnonymousCopy(source, name, &why);
    if (fd < 0) return fail("cannot copy the driver module " + source + ": " + why);

    std::unique_ptr<DriverModule> m(new DriverModule());
    m->m_file = "/memfd:" + name;
    const std::string opened = "/proc/self/fd/" + std::to_string(fd);
    // The descriptor stays open while the copy is loaded: the loader knows an
    // image by the name it was opened by, and a closed descriptor's number
    // (and so the name) goes to the next copy.
    m->m_fd = fd;
    m->m_handle = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m->m_handle == nullptr) {
        const char* error = ::dlerror();
        return fail("cannot load " + source + ": " + (error != nullptr ? error : "unknown reason"));
    }
    void* found[kLookups] = {};
    for (int i = 0; i < kLookups; ++i) {
        found[i] = ::dlsym(m->m_handle, kLookupNames[i]);
        if (found[i] == nullptr) return fail(std::string("the driver module has no ") + kLookupNames[i]);
    }
    // Reports name the copy's routines from the symbols of the file it was made from.
    Dl_info info{};
    if (::dladdr(found[0], &info) != 0 && info.dli_fbase != nullptr) {
        m->m_base = info.dli_fbase;
        sim::AddModuleSymbols(m->m_base, source, source);
    }
    m->m_entry = reinterpret_cast<EntryRoutine>(found[0]);
    return m;
}

DriverModule::~DriverModule() {
    if (m_base != nullptr) sim::RemoveModuleSymbols(m_base);
    if (m_handle != nullptr) ::dlclose(m_handle);
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace host
