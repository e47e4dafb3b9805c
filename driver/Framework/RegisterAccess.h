// Register access for framework code that has no hardware layer of its own
// (the statistics block, the diagnostic register read). The framework class
// is an inert default: reads answer 0xBAADBAAD and writes change nothing.
// Offsets are byte offsets into BAR 0 and are not checked here.
#pragma once

#include <ndis.h>

class AdapterContext;

class RegisterAccess {
public:
    static constexpr ULONG kInertValue = 0xBAADBAADu;

    explicit RegisterAccess(AdapterContext* adapter) : m_adapter(adapter) {}
    virtual ~RegisterAccess() = default;

    RegisterAccess(const RegisterAccess&) = delete;
    RegisterAccess& operator=(const RegisterAccess&) = delete;

    virtual ULONG ReadRegister32(ULONG offset) { return kInertValue; }
    virtual ULONG64 ReadRegister64(ULONG offset) { return kInertValue; }
    virtual void WriteRegister32(ULONG offset, ULONG value) {}
    virtual void WriteRegister64(ULONG offset, ULONG64 value) {}

protected:
    AdapterContext* m_adapter;
};
