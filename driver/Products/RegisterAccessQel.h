// The product's register access: the registers of BAR 0 through the OS
// layer of the hardware layer. After the device is found gone, reads answer
// all ones and writes are dropped.
#pragma once

#include <ndis.h>

#include "RegisterAccess.h"

class RegisterAccessQel : public RegisterAccess {
public:
    explicit RegisterAccessQel(AdapterContext* adapter) : RegisterAccess(adapter) {}
    ~RegisterAccessQel() override = default;

    ULONG ReadRegister32(ULONG offset) override { return Read32(offset); }
    ULONG64 ReadRegister64(ULONG offset) override { return Read64(offset); }
    void WriteRegister32(ULONG offset, ULONG value) override { Write32(offset, value); }
    // One 64-bit store, only while the adapter is not Removed.
    void WriteRegister64(ULONG offset, ULONG64 value) override { Write64(offset, value); }

private:
    ULONG Read32(ULONG offset);
    ULONG64 Read64(ULONG offset);
    void Write32(ULONG offset, ULONG value);
    void Write64(ULONG offset, ULONG64 value);
};
