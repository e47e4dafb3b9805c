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
    static constexpr int kLookups = 1;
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
    // What the copy exports under the symbol `name`, as a debugger finds it
    // in a loaded image; nullptr when it exports no such name, and for the
    // linked image, whose names the program binds itself.
    void* Symbol(const char* name) const;

private:
    DriverModule() = default;

    void* m_handle = nullptr;
    const void* m_base = nullptr;  // where the copy is loaded
    int m_fd = -1;                 // the copy's anonymous file
    std::string m_file;
    EntryRoutine m_entry = nullptr;
};

}  // namespace host
