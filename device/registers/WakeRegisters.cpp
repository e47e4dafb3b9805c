/*
 * Defines the three wake registers in the function's register file and mirrors them in members,
 * which Wake and the accessors read. Register writes reach the mirrors through the onWrite hooks,
 * while RecordStatus changes mirror and register together. The reset hook pokes the mirrors back
 * into the registers.
 */
#include "device/registers/WakeRegisters.h"

namespace device::registers {

using namespace wake;

// The hooks capture this, so the object must outlive their use by the function and its register
// file.
WakeRegisters::WakeRegisters(PciFunction& function) : m_function(function) {
    RegisterFile& file = function.Registers();
    RegisterDef status = WriteOneToClear("wake.status", kStatus, 0xFFFFFFFFu);
    status.onWrite = [this](const RegisterWrite& w) { m_status = w.value; };
    file.Define(status);
    RegisterDef control = ReadWrite("wake.control", kControl);
    control.onWrite = [this](const RegisterWrite& w) {
        m_control = w.value;
        ++m_controlWrites;
    };
    file.Define(control);
    RegisterDef pme = ReadWrite("wake.pmeEnable", kPmeEnable);
    pme.writable = 0x1;
    pme.onWrite = [this](const RegisterWrite& w) { m_pmeEnable = w.value; };
    file.Define(pme);
    // A function reset puts every register back to its power-on value; the
    // wake block keeps what it held.
    function.OnReset([this] {
        RegisterFile& registers = m_function.Registers();
        registers.Poke(kStatus, m_status);
        registers.Poke(kControl, m_control);
        registers.Poke(kPmeEnable, m_pmeEnable);
    });
}

void WakeRegisters::RecordStatus(std::uint32_t bits) {
    m_status |= bits;
    m_function.Registers().Poke(kStatus, m_status);
}

bool WakeRegisters::Wake(std::uint32_t causes) {
    // Causes 0x3 with control 0x2 record just 0x2. With no enabled cause, or PME disabled, the
    // status stays untouched.
    const std::uint32_t enabled = causes & m_control;
    if (enabled == 0 || !PmeEnabled()) return false;
    RecordStatus(enabled);
    m_function.SignalPme();
    return true;
}

}  // namespace device::registers
