// The host's record of one image of the driver: what the host calls in it,
// looked up in that image. The image is either the one linked into the
// program (the image of a single machine, and of the unit tests of driver
// internals) or a private copy of the driver module loaded for one machine:
// an anonymous file copy of the module opened with local symbol scope, so that its
// globals are its own, while everything it imports binds to the one
// platform of the process.
//
//   std::string error;
//   std::unique_ptr<host::DriverModule> copy = host::DriverModule::LoadCopy("host1", &error);
//   host::DriverImage image(machine, *copy);
#pragma once

#include <memory>
#include <string>

#include "km/iomgr.h"

class AdapterSubsystems;
struct DriverGlobals;

namespace host {

class DriverModule {
public:
    using EntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);

    // The image linked into the program.
    static DriverModule& Linked();
    // Loads a private copy of the driver module for `owner` (a machine name;
    // it names the copy's file); nullptr with the reason in *error when the
    // module cannot be copied, loaded or lacks an entry point the host uses.
    static std::unique_ptr<DriverModule> LoadCopy(const std::string& owner, std::string* error);
    // The module the copies are made from: $KORVU_DRIVER_MODULE when set,
    // else the one built with the program.
    static std::string ModulePath();

    // The names the host looks up in a copy, in the order of Lookup().
    static constexpr int kLookups = 5;
    static const char* LookupName(int index);
    // The address of lookup `index` in this image.
    void* Lookup(int index) const;

    ~DriverModule();
    DriverModule(const DriverModule&) = delete;
    DriverModule& operator=(const DriverModule&) = delete;

    bool IsCopy() const { return m_handle != nullptr; }
    // The anonymous file of the copy as the process's mappings name it ("" for
    // the linked image).
    const std::string& File() const { return m_file; }

    EntryRoutine Entry() const { return m_entry; }
    // The adapter subsystems' table for adapters created from now on (null:
    // the default), as AdapterSubsystems::SetForNewAdapters in the image.
    void SetSubsystemsForNewAdapters(AdapterSubsystems* table) const { m_setForNewAdapters(table); }
    AdapterSubsystems* SubsystemsForNewAdapter() const { return m_forNewAdapter(); }
    AdapterSubsystems* DefaultSubsystems() const { return m_defaultSubsystems(); }
    // The image's driver-wide record.
    DriverGlobals* Globals() const { return m_globals; }

private:
    DriverModule() = default;

    void* m_handle = nullptr;
    const void* m_base = nullptr;  // where the copy is loaded
    int m_fd = -1;                 // the copy's anonymous file
    std::string m_file;
    EntryRoutine m_entry = nullptr;
    void (*m_setForNewAdapters)(AdapterSubsystems*) = nullptr;
    AdapterSubsystems* (*m_forNewAdapter)() = nullptr;
    AdapterSubsystems* (*m_defaultSubsystems)() = nullptr;
    DriverGlobals* m_globals = nullptr;
};

}  // namespace host
