/*
 * Brings the device up, starts and stops it, resets it, rebuilds it after a reset and takes it
 * down. DoInitHardware is the full bring-up; DoInitControlQueues is a reduced one that tolerates
 * failing firmware commands. DoResetHardware and DoReinitAfterReset form a pair: the first marks
 * the VFs not active and resets, the second restores package, tables and switch and marks them
 * active again. A driver-wide mutex serialises the hardware initialisation, the function reset and
 * the flag that a device reset has taken place. A failed package load does not stop the bring-up
 * but sets the safe-mode flag, which the rebuild consults.
 */
#include "ProductGeneralQel.h"

#include "AdapterConfiguration.h"
#include "AdapterContext.h"
#include "AdapterStateMachine.h"
#include "DataCenterBridging.h"
#include "DriverGlobals.h"
#include "FirmwareRecoveryMode.h"
#include "HardwareLayer/qel_caps.h"
#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_flex_tables.h"
#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_mbx.h"
#include "HardwareLayer/qel_nvm.h"
#include "HardwareLayer/qel_phy.h"
#include "HardwareLayer/qel_pkg.h"
#include "HardwareLayer/qel_sched.h"
#include "HardwareLayer/qel_switch_rules.h"
#include "SwitchMgmt.h"
#include "VirtualStationInterfaceData.h"
#include "VirtualStationInterfaceManagement.h"
#include "VirtualStationInterfaceFilters.h"
#include "KorvuMessages.h"
#include "Link.h"
#include "Message.h"
#include "Pci.h"
#include "Products/AdapterContextQel.h"
#include "Products/ProductLinkQel.h"
#include "Products/ProductRdmaQel.h"
#include "Products/ResetAdapterQel.h"
#include "QueuePairMgmt.h"
#include "TxQ.h"
#include "OsalUtilities.h"
#include "Trace.h"
#include "VlanConfiguration.h"
#include "VmqConfiguration.h"
#include "qel_builtin_pkg.h"

namespace {

// Events the firmware reports on link changes from the start on.
constexpr USHORT kLinkEventMask = 0xFEF9;
// Written with 2 at every start.
constexpr ULONG kStartControlRegister = 0x00049348;
constexpr ULONG kStartControlValue = 2;
// PCI Express link status and the word after the link capabilities.
constexpr ULONG kPcieLinkStatusOffset = 0xB2;
constexpr ULONG kPcieLinkControl2Offset = 0xCC;
// A frame of this many bytes or more is a jumbo frame.
constexpr ULONG kJumboFrameThreshold = 1519;
// Wide characters of each insertion string.
constexpr ULONG kTextChars = 32;

// A wide text of at most kTextChars - 1 characters, built piece by piece.
class WideText {
public:
    // m_length counts characters without the terminator. The buffer is terminated from the start,
    // so an object nothing was added to is a valid empty text.
    WideText() : m_length(0) { m_chars[0] = 0; }
    void Decimal(ULONG64 value)
    {
        // FormatDecimal takes the room left in bytes and hands back the bytes of text it wrote,
        // hence the division. A number that does not fit adds nothing to the length.
        ULONG capacity = static_cast<ULONG>(sizeof(m_chars) - m_length * sizeof(WCHAR));
        if (Message::FormatDecimal(value, m_chars + m_length, &capacity)) {
            m_length += capacity / sizeof(WCHAR);
        }
    }
    void Hex8(ULONG value)
    {
        // Goes from the top nibble down and keeps leading zeros: 0x1A2B is written 00001A2B.
        for (int shift = 28; shift >= 0; shift -= 4) {
            const ULONG nibble = (value >> shift) & 0xF;
            Char(static_cast<CHAR>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10));
        }
    }
    void Char(CHAR c)
    {
        // One place is kept for the terminator, so character 32 and later ones are dropped
        // silently: a long name is cut instead of overrunning the buffer.
        if (m_length + 1 < kTextChars) {
            // The cast through UCHAR prevents sign extension: a byte of 0xE9 becomes 0x00E9, not
            // 0xFFE9.
            m_chars[m_length++] = static_cast<WCHAR>(static_cast<UCHAR>(c));
            m_chars[m_length] = 0;
        }
    }
    void Text(const CHAR* text, ULONG limit)
    {
        // The limit is tested before the character is read, so a name that fills its field without
        // a terminator is not read past the end.
        for (ULONG i = 0; i < limit && text[i] != 0; ++i) {
            Char(text[i]);
        }
    }
    // Dotted numbers.
    void Version(const UCHAR* numbers, ULONG count)
    {
        for (ULONG i = 0; i < count; ++i) {
            if (i != 0) {
                Char('.');
            }
            Decimal(numbers[i]);
        }
    }
    // The result points into this object and copies nothing, so the WideText must outlive every
    // use of the string. Length is in bytes without the terminator: 9 characters give 18.
    UNICODE_STRING String()
    {
        UNICODE_STRING s;
        s.Buffer = m_chars;
        s.Length = static_cast<USHORT>(m_length * sizeof(WCHAR));
        s.MaximumLength = static_cast<USHORT>(sizeof(m_chars));
        return s;
    }

private:
    WCHAR m_chars[kTextChars];
    ULONG m_length;
};

void TakeDeviceHardwareMutex()
{
    // Waits without a timeout, so the caller must run at APC_LEVEL or below. The thread that takes
    // the mutex must also release it; the early returns in DoInitHardware therefore release it
    // first.
    KeWaitForSingleObject(&g_driverGlobals.deviceHardwareMutex, Executive, KernelMode, FALSE, NULL);
}

void ReleaseDeviceHardwareMutex() { KeReleaseMutex(&g_driverGlobals.deviceHardwareMutex, FALSE); }

}  // namespace

// The static_cast checks nothing: m_adapter must really be an AdapterContextQel, or every access
// through the result is undefined.
AdapterContextQel* ProductGeneralQel::Qel() const { return static_cast<AdapterContextQel*>(m_adapter); }

qel_hw* ProductGeneralQel::Hw() const { return &m_adapter->m_hw; }

// The answer points at the address kept in port_info and is not a copy. DoReleaseHardware can free
// port_info, so a caller must not keep the pointer. The two further types are known but have no
// address, while an unknown type trips the check.
const UCHAR* ProductGeneralQel::MacAddressOf(ULONG type)
{
    qel_port_info* port = m_adapter->m_hw.port_info;
    switch (type) {
    case MacAddressCurrent:
        return port != NULL ? port->lan_addr : NULL;
    case MacAddressPermanent:
        return port != NULL ? port->perm_addr : NULL;
    case MacAddressFurther1:
    case MacAddressFurther2:
        return NULL;
    default:
        QEL_CHECK(FALSE);
        return NULL;
    }
}

ULONG ProductGeneralQel::ReadFirmwareMode(BOOLEAN waitForReset)
{
    qel_hw* hw = &m_adapter->m_hw;
    // Before the registers are mapped the firmware cannot be asked.
    if (hw->reg_base == NULL) {
        return QEL_FW_MODE_NORMAL;
    }
    if (waitForReset) {
        qel_wait_reset_done(hw);
    }
    return static_cast<ULONG>(qel_get_fw_mode(hw));
}

// ReadFirmwareMode hands the mode out as a plain ULONG, so the numeric values are pinned here.
static_assert(QEL_FW_MODE_RECOVERY == 2 && QEL_FW_MODE_ROLLBACK == 3, "firmware modes");

// Reads the id several times so that VoteEtrack can outvote a misread. A sample stays 0 when a
// read fails or its halves are equal; lastValid keeps the latest usable sample, or 0 if there was
// none.
void ProductGeneralQel::SampleEtrack(qel_hw* hw, ULONG samples[kEtrackSamples], ULONG* lastValid)
{
    *lastValid = 0;
    for (ULONG i = 0; i < kEtrackSamples; ++i) {
        USHORT low = 0;
        USHORT high = 0;
        samples[i] = 0;
        if (!QEL_CHECK(qel_read_sr_word(hw, QEL_SR_ETRACK_LO, &low) == 0 &&
                       qel_read_sr_word(hw, QEL_SR_ETRACK_HI, &high) == 0)) {
            continue;
        }
        // Equal halves are taken as a blank id.
        if (low != high) {
            // A high word of 0x8000 and a low word of 0x1234 give 0x80001234.
            samples[i] = (static_cast<ULONG>(high) << 16) | low;
            *lastValid = samples[i];
        }
    }
}

// Picks the value that the most other samples agree with. Samples A, B, B give B with one match.
// Samples A, B, C have no match, so lastValid, here C, stands. In a tie the value met first wins,
// because only a greater count replaces the choice.
ULONG ProductGeneralQel::VoteEtrack(const ULONG samples[kEtrackSamples], ULONG lastValid)
{
    ULONG choice = lastValid;
    ULONG best = 0;
    for (ULONG i = 0; i < kEtrackSamples; ++i) {
        if (samples[i] == 0) {
            continue;
        }
        ULONG others = 0;
        for (ULONG j = 0; j < kEtrackSamples; ++j) {
            others += (j != i && samples[j] == samples[i]) ? 1 : 0;
        }
        if (others > best) {
            best = others;
            choice = samples[i];
        }
    }
    return choice;
}

void ProductGeneralQel::ReportEtrackId()
{
    ULONG samples[kEtrackSamples];
    ULONG lastValid = 0;
    SampleEtrack(&m_adapter->m_hw, samples, &lastValid);
    m_etrackId = VoteEtrack(samples, lastValid);
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "etrack id 0x%08X", static_cast<unsigned>(m_etrackId));
    if (m_adapter->Message == NULL) {
        return;
    }
    WCHAR text[16];
    ULONG capacity = sizeof(text);
    // The capacity goes in as the buffer size in bytes and comes back as the length of the text,
    // which is what UNICODE_STRING expects.
    if (Message::FormatHex(m_etrackId, text, &capacity)) {
        UNICODE_STRING id;
        id.Buffer = text;
        id.Length = static_cast<USHORT>(capacity);
        id.MaximumLength = static_cast<USHORT>(sizeof(text));
        m_adapter->Message->LogEventWithStrings(static_cast<ULONG>(EVENT_ETRACK_ID), 1, &id);
    }
}

// The bit is added with OR, so debug classes that are already on stay on.
void ProductGeneralQel::DoEnableHwDebugMask() { Hw()->debug_mask |= 1ull << QEL_DBG_INIT; }

// The admin queue is set up before the mutex is taken; everything from qel_init_hw on runs under
// the mutex. The initialised flag is set only after the steps that can fail, so after a failed
// first bring-up DoNotifyUnload sends nothing.
NTSTATUS ProductGeneralQel::DoInitHardware()
{
    AdapterContextQel* a = Qel();
    qel_hw* hw = Hw();
    NTSTATUS status = a->AdminQueue.Init(a, FALSE);
    if (!NT_SUCCESS(status)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "admin queue initialisation failed 0x%08X", static_cast<unsigned>(status));
        return status;
    }
    TakeDeviceHardwareMutex();
    const int ret = qel_init_hw(hw);
    // Raises the API-version message whatever the initialisation answered.
    const NTSTATUS api = a->AdminQueue.CheckFwApiVersion();
    if (ret != QEL_SUCCESS) {
        if (ret == QEL_ERR_FW_API_VER) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "hardware initialisation failed: firmware API %u.%u.%u not supported",
                      hw->api_version.major, hw->api_version.minor, hw->api_version.patch);
        } else {
            QEL_TRACE(TRACE_LEVEL_ERROR, "hardware initialisation failed: %d", ret);
        }
        ReleaseDeviceHardwareMutex();
        return STATUS_UNSUCCESSFUL;
    }
    (void)api;
    a->AdminQueue.EnableHealthEvents();
    // Needed only when the function has VFs. Unlike a failed package load, a failure here ends the
    // bring-up, and lack of memory is reported as a status of its own.
    if (hw->func_caps.num_vfs > 0) {
        // The VF mailbox-flood snapshot.
        const int snapshot = qel_mbx_init_snapshot(hw, hw->func_caps.num_vfs);
        if (snapshot != QEL_SUCCESS) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "mailbox-flood counters of %u VFs not set up: %d",
                      static_cast<unsigned>(hw->func_caps.num_vfs), snapshot);
            ReleaseDeviceHardwareMutex();
            return snapshot == QEL_ERR_NO_MEMORY ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
        }
    }
    m_adapter->VsiMgmt->ClearMaliciousVfBitmap();
    m_adapter->ProductRdma->ReportRdmaUnavailable();
    (void)LoadDdpPackage();
    ReportEtrackId();
    const qel_flash_info& f = hw->flash;
    QEL_TRACE(TRACE_LEVEL_INFORMATION,
              "firmware %u.%u.%u build 0x%08X, API %u.%u.%u, NVM %x.%02x, option ROM %u.%u.%u, netlist %u.%u.%u, "
              "package %u.%u.%u.%u",
              hw->fw_version.major, hw->fw_version.minor, hw->fw_version.patch,
              static_cast<unsigned>(hw->fw_version.build), hw->api_version.major, hw->api_version.minor,
              hw->api_version.patch, f.nvm.major, f.nvm.minor, f.orom.major, f.orom.build, f.orom.patch,
              static_cast<unsigned>(f.netlist.major), static_cast<unsigned>(f.netlist.minor),
              static_cast<unsigned>(f.netlist.type), hw->pkg.active_pkg_ver.major, hw->pkg.active_pkg_ver.minor,
              hw->pkg.active_pkg_ver.update, hw->pkg.active_pkg_ver.draft);
    InterlockedExchange(&m_hardwareInitialized, 1);
    // A packet size of 1514 with tag mode 0 and no encapsulation overhead gives 1518, just under
    // kJumboFrameThreshold; 9014 gives 9018.
    ULONG frame = m_adapter->AdapterConfiguration->GetJumboPacket() + 4;
    if (m_adapter->Vlan != NULL && m_adapter->Vlan->GetPriorityVlanTagMode() != 0) {
        frame += 4;
    }
    m_maxFrameSize = frame + m_adapter->AdapterConfiguration->GetEncapOverhead();
    CountPorts();
    ReleaseDeviceHardwareMutex();
    return STATUS_SUCCESS;
}

// Only the admin queue and the allocation can fail this path. It loads no package and does not set
// m_hardwareInitialized, so on its own it gives DoNotifyUnload nothing to send.
NTSTATUS ProductGeneralQel::DoInitControlQueues()
{
    AdapterContextQel* a = Qel();
    qel_hw* hw = Hw();
    NTSTATUS status = a->AdminQueue.Init(a, FALSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A firmware in recovery answers what it can: the results do not matter.
    (void)qel_set_mac_type(hw);
    (void)qel_init_all_ctrlq(hw);
    (void)qel_get_caps(hw);
    // Other methods take a null port_info as a device that was never brought up, so a zeroed one
    // is supplied when the commands above made none. In latched recovery mode DoReleaseHardware
    // frees it directly.
    if (hw->port_info == NULL) {
        hw->port_info = static_cast<qel_port_info*>(qel_mem_calloc(hw, 1, sizeof(qel_port_info)));
        if (hw->port_info == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        hw->port_info->hw = hw;
    }
    return STATUS_SUCCESS;
}

BOOLEAN ProductGeneralQel::DoIsVmqEnabled()
{
    return m_adapter->VmqConfiguration != NULL && m_adapter->VmqConfiguration->IsVmqEnabled() && IsVmqAllowed() ? TRUE
                                                                                                              : FALSE;
}

NTSTATUS ProductGeneralQel::LoadDdpPackage()
{
    return LoadPackageImage(qel_builtin_pkg, qel_builtin_pkg_len);
}

NTSTATUS ProductGeneralQel::LoadPackageImage(const UCHAR* image, ULONG length)
{
    // Success is decided by qel_pkg_load_succeeded and not by one code, because a package already
    // active on the device can serve as well as one loaded now.
    const enum qel_pkg_result result = qel_load_package(Hw(), image, length);
    if (qel_pkg_load_succeeded(result)) {
        m_safeMode = 0;
        ReportPackageLoaded();
        return STATUS_SUCCESS;
    }
    // From here on DoReinitAfterReset skips the package; only a later successful load clears the
    // flag.
    m_safeMode = 1;
    QEL_TRACE(TRACE_LEVEL_ERROR, "package load failed: %d; the adapter runs in safe mode", static_cast<int>(result));
    ReportPackageLoadFailure(result);
    return STATUS_UNSUCCESSFUL;
}

// Within the success group sameName separates the driver's own package from a compatible one found
// on the device; for the other results it is ignored. A result not listed gets the general
// load-failed message.
ULONG ProductGeneralQel::PackageMessageOf(LONG result, BOOLEAN sameName)
{
    switch (result) {
    case QEL_PKG_LOADED:
    case QEL_PKG_SAME_ACTIVE:
    case QEL_PKG_COMPAT_ACTIVE:
        return sameName ? static_cast<ULONG>(EVENT_PACKAGE_LOADED)
                        : static_cast<ULONG>(EVENT_PACKAGE_COMPATIBLE_ON_DEVICE);
    case QEL_PKG_TOO_NEW:
    case QEL_PKG_TOO_OLD:
        return static_cast<ULONG>(EVENT_PACKAGE_ON_DEVICE_UNSUPPORTED);
    case QEL_PKG_NVM_INCOMPATIBLE:
        return static_cast<ULONG>(EVENT_PACKAGE_FW_INCOMPATIBLE);
    case QEL_PKG_FW_SEC_REV:
        return static_cast<ULONG>(EVENT_PACKAGE_SECURITY_REVISION_LOW);
    case QEL_PKG_FW_SIGNATURE:
        return static_cast<ULONG>(EVENT_PACKAGE_SIGNATURE_INVALID);
    case QEL_PKG_FW_DEVICE_ERROR:
        return static_cast<ULONG>(EVENT_PACKAGE_DEVICE_ERROR_RESET);
    default:
        return static_cast<ULONG>(EVENT_PACKAGE_LOAD_FAILED);
    }
}

void ProductGeneralQel::ReportPackageLoaded()
{
    const qel_pkg_state& st = Hw()->pkg;
    BOOLEAN same = TRUE;
    for (ULONG i = 0; i < QEL_PKG_NAME_SIZE; ++i) {
        // The difference is tested before the end of the name, so "ab" and "abc" are found
        // different at the third character. Once both names end together, the bytes behind the
        // terminator are not compared.
        if (st.active_pkg_name[i] != st.pkg_name[i]) {
            same = FALSE;
            break;
        }
        if (st.pkg_name[i] == 0) {
            break;
        }
    }
    const UCHAR active[4] = {st.active_pkg_ver.major, st.active_pkg_ver.minor, st.active_pkg_ver.update,
                             st.active_pkg_ver.draft};
    WideText strings[4];
    strings[0].Text(st.active_pkg_name, QEL_PKG_NAME_SIZE);
    strings[1].Version(active, 4);
    ULONG count = 2;
    // With a different name the built-in package's name and version follow, making four strings.
    // The count has to fit the message PackageMessageOf picks from the same flag.
    if (!same) {
        const UCHAR builtIn[2] = {st.pkg_ver.major, st.pkg_ver.minor};
        strings[2].Text(st.pkg_name, QEL_PKG_NAME_SIZE);
        strings[3].Version(builtIn, 2);
        count = 4;
    }
    UNICODE_STRING texts[4];
    for (ULONG i = 0; i < count; ++i) {
        texts[i] = strings[i].String();
    }
    if (m_adapter->Message != NULL) {
        // QEL_PKG_LOADED stands in for each success result here, since PackageMessageOf treats
        // them alike and only the name comparison matters.
        m_adapter->Message->LogEventWithStrings(PackageMessageOf(QEL_PKG_LOADED, same), count, texts);
    }
}

void ProductGeneralQel::ReportUnsupportedPackage()
{
    const qel_pkg_state& st = Hw()->pkg;
    const UCHAR device[2] = {st.active_pkg_ver.major, st.active_pkg_ver.minor};
    const UCHAR required[2] = {1, 1};
    WideText strings[3];
    strings[0].Text(st.active_pkg_name, QEL_PKG_NAME_SIZE);
    strings[1].Version(device, 2);
    strings[2].Version(required, 2);
    UNICODE_STRING texts[3] = {strings[0].String(), strings[1].String(), strings[2].String()};
    if (m_adapter->Message != NULL) {
        m_adapter->Message->LogEventWithStrings(static_cast<ULONG>(EVENT_PACKAGE_ON_DEVICE_UNSUPPORTED), 3, texts);
    }
}

void ProductGeneralQel::ReportPackageLoadFailure(LONG result)
{
    // The two version mismatches carry the package name and both versions as insertion strings, so
    // they take their own path; the other failures are logged without strings.
    if (result == QEL_PKG_TOO_NEW || result == QEL_PKG_TOO_OLD) {
        ReportUnsupportedPackage();
        return;
    }
    if (m_adapter->Message != NULL) {
        m_adapter->Message->LogEvent(PackageMessageOf(result, FALSE));
    }
}

void ProductGeneralQel::CountPorts()
{
    const ULONG mask = Hw()->dev_caps.common_cap.valid_functions;
    UCHAR ports = 0;
    // bits & (bits - 1) clears the lowest set bit, so the loop runs once per function: 0x5 becomes
    // 0x4, then 0, and counts 2.
    for (ULONG bits = mask; bits != 0; bits &= bits - 1) {
        ++ports;
    }
    m_portCount = static_cast<UCHAR>(m_portCount + ports);
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "%u ports", m_portCount);
}

// The speed code is in bits 0 to 3 and the lane count in bits 4 to 9. Status 0x0083 gives width 8,
// speed 0x16 and 8000 per lane. A width or speed code not listed gives 255, and an unlisted speed
// also gives a rate of 0.
void ProductGeneralQel::DecodePcieLinkStatus(USHORT status, UCHAR* width, UCHAR* speed, ULONG64* laneRateMbps)
{
    const UCHAR w = static_cast<UCHAR>((status >> 4) & 0x3F);
    *width = (w == 1 || w == 2 || w == 4 || w == 8 || w == 16) ? w : 255;
    switch (status & 0xF) {
    case 1:
        *speed = 0x14;
        *laneRateMbps = 2500;
        break;
    case 2:
        *speed = 0x15;
        *laneRateMbps = 5000;
        break;
    case 3:
        *speed = 0x16;
        *laneRateMbps = 8000;
        break;
    case 4:
        *speed = 0x17;
        *laneRateMbps = 16000;
        break;
    default:
        *speed = 255;
        *laneRateMbps = 0;
        break;
    }
}

void ProductGeneralQel::ReadPcieLinkInfo()
{
    qel_hw* hw = Hw();
    const USHORT status = m_adapter->Pci->ReadConfigWord(kPcieLinkStatusOffset);
    // This word is read for the trace only; the width and speed come from the status word.
    const USHORT control2 = m_adapter->Pci->ReadConfigWord(kPcieLinkControl2Offset);
    hw->bus_type = 1;
    DecodePcieLinkStatus(status, &hw->bus_width, &hw->bus_speed, &m_pcieLaneRateMbps);
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "PCIe link status 0x%04X (0x%04X): width %u, speed 0x%02X", status, control2,
              hw->bus_width, hw->bus_speed);
}

// The first string joins NVM version and etrack id: version 3, 32 with id 0x8000A1B2 reads "3.32 -
// 0x8000A1B2". The second is the firmware's major and minor version.
void ProductGeneralQel::ReportRollbackMode()
{
    qel_hw* hw = Hw();
    WideText nvm;
    nvm.Decimal(hw->flash.nvm.major);
    nvm.Char('.');
    nvm.Decimal(hw->flash.nvm.minor);
    nvm.Text(" - 0x", 5);
    nvm.Hex8(hw->flash.nvm.etrack);
    WideText fw;
    fw.Decimal(hw->fw_version.major);
    fw.Char('.');
    fw.Decimal(hw->fw_version.minor);
    UNICODE_STRING texts[2] = {nvm.String(), fw.String()};
    if (m_adapter->Message != NULL) {
        m_adapter->Message->LogEventWithStrings(static_cast<ULONG>(EVENT_FW_ROLLBACK_MODE), 2, texts);
    }
}

void ProductGeneralQel::ConfigureMainVsiLldpRules(BOOLEAN remove)
{
    VirtualStationInterfaceData* main =
        m_adapter->VsiMgmt != NULL ? m_adapter->VsiMgmt->GetVsiByIndex(MAIN_VSI_ID) : NULL;
    // A main VSI that is absent or has no filter object is passed over silently, so start and stop
    // can call this at any stage.
    if (main != NULL && main->m_filters != NULL) {
        main->m_filters->ConfigureLldpRules(remove);
    }
}

NTSTATUS ProductGeneralQel::DoStartHardware()
{
    qel_hw* hw = Hw();
    // Rollback mode is only reported; the start goes on.
    if (IsFwRollbackMode(FALSE)) {
        ReportRollbackMode();
    }
    ConfigureMainVsiLldpRules(FALSE);
    // The port parameters and the logical port number below both come from port_info, so the start
    // cannot continue without it.
    if (hw->port_info == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Bad frames are not stored: the keyword that asks for it is not read yet.
    int ret = qel_aq_set_port_params(hw->port_info, 0, false, true, false, NULL);
    if (ret != QEL_SUCCESS) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "port parameters not set: %d", ret);
        return STATUS_UNSUCCESSFUL;
    }
    ReadPcieLinkInfo();
    (void)m_adapter->ProductLink->ReadPhyCapabilities();
    // Too little PCIe bandwidth raises an event but does not fail the start.
    if (!m_adapter->ProductLink->IsPcieBandwidthSufficient() && m_adapter->Message != NULL) {
        m_adapter->Message->LogEvent(static_cast<ULONG>(EVENT_PCIE_BANDWIDTH_INSUFFICIENT));
    }
    Qel()->AdminQueue.StopPollTimer();
    ret = qel_aq_select_link_events(hw, hw->port_info->logical_port, kLinkEventMask, NULL);
    if (ret != QEL_SUCCESS) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "link events not selected: %d", ret);
        return STATUS_UNSUCCESSFUL;
    }
    qel_reg_write32(hw, kStartControlRegister, kStartControlValue);
    return STATUS_SUCCESS;
}

void ProductGeneralQel::DoStopHardware()
{
    ConfigureMainVsiLldpRules(TRUE);
    m_adapter->ProductLink->RestartAutoNegotiation();
}

NTSTATUS ProductGeneralQel::DoApplyMacConfig()
{
    const ULONG state = m_adapter->State->m_adapterState;
    QEL_CHECK((state == AdapterState::Initializing) || (state == AdapterState::Running));
    (void)Qel()->AdminQueue.ConfigureMac();
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "jumbo frames %s",
              m_maxFrameSize >= kJumboFrameThreshold ? "ENABLED" : "DISABLED");
    return STATUS_SUCCESS;
}

NTSTATUS ProductGeneralQel::DoProgramMacAddress()
{
    const UCHAR* mac = MacAddressOf(MacAddressCurrent);
    // A missing or unusable address is not an error: nothing is written and the caller sees
    // success.
    if (mac == NULL || !IsValidUnicastMac(mac)) {
        return STATUS_SUCCESS;
    }
    const int ret = qel_aq_write_mac_address(Hw(), mac, 0, NULL);
    if (!QEL_CHECK(ret == QEL_SUCCESS)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "MAC address not written: %d", ret);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The configured value holds one version part per byte, highest byte first, with each digit in a
// nibble. At most 11 characters and the terminator are written, well within the 33 of the buffer.
void ProductGeneralQel::BuildDriverVersion(BOOLEAN configured, ULONG value, UCHAR bytes[4], CHAR text[33])
{
    if (!configured) {
        bytes[0] = 1;
        bytes[1] = 11;
        bytes[2] = 44;
        bytes[3] = 0;
        const CHAR builtIn[] = "1.11.44.0";
        // sizeof includes the terminator, so the copy ends the text as well.
        for (ULONG i = 0; i < sizeof(builtIn); ++i) {
            text[i] = builtIn[i];
        }
        return;
    }
    for (ULONG i = 0; i < 4; ++i) {
        bytes[i] = static_cast<UCHAR>(value >> (24 - 8 * i));
    }
    ULONG n = 0;
    for (ULONG i = 0; i < 4; ++i) {
        // A part of 0xFF is left out of the text. For the first part the comparison is the same
        // test, since the value reaches 0xFF000000 exactly when its top byte is 0xFF.
        const BOOLEAN omitted = i == 0 ? value >= 0xFF000000u : bytes[i] == 0xFF;
        if (omitted) {
            continue;
        }
        // The dot needs a part already written before it: 0xFF1144F0 gives "11.44.0" without a
        // leading dot.
        if (i != 0 && n != 0) {
            text[n++] = '.';
        }
        const UCHAR high = static_cast<UCHAR>(bytes[i] >> 4);
        if (high != 0xF) {
            text[n++] = static_cast<CHAR>('0' + high);
        }
        text[n++] = static_cast<CHAR>('0' + (bytes[i] & 0xF));
    }
    text[n] = 0;
}

NTSTATUS ProductGeneralQel::DoReportDriverVersion()
{
    const RegKeyValueU32 keyword = m_adapter->AdapterConfiguration->GetCemDriverVersion();
    qel_driver_ver version = {};
    CHAR text[33] = {};
    UCHAR bytes[4];
    // The keyword counts only if it was read from the registry; otherwise the built-in version is
    // reported.
    BuildDriverVersion(keyword.outcome == RegKeyOutcome::Read ? TRUE : FALSE, keyword.currentValue, bytes, text);
    version.major_ver = bytes[0];
    version.minor_ver = bytes[1];
    version.build_ver = bytes[2];
    version.subbuild_ver = bytes[3];
    // Stops at the end of the text or of the field, whichever comes first. The rest of
    // driver_string stays 0 from the initialiser.
    for (ULONG i = 0; i < QEL_DRV_VER_STR_LEN && text[i] != 0; ++i) {
        version.driver_string[i] = static_cast<uint8_t>(text[i]);
    }
    const int ret = qel_aq_report_driver_version(Hw(), &version, NULL);
    if (ret != QEL_SUCCESS) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "driver version not reported: %d", ret);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

void ProductGeneralQel::PrepareForReset()
{
    // The zeroed record stands for a link that is down. The control queues are shut down last, so
    // the steps before can still use them, and they are left alone while the adapter is
    // initialising.
    const LinkStateRecord linkDown = {};
    m_adapter->Link->IndicateLinkState(&linkDown);
    if (m_adapter->Vlan != NULL) {
        m_adapter->Vlan->RemoveConfiguredVlans();
    }
    if (m_adapter->State->m_adapterState != AdapterState::Initializing) {
        qel_shutdown_all_ctrlq(Hw());
    }
}

NTSTATUS ProductGeneralQel::DoResetHardware()
{
    if (Hw()->port_info == NULL) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "no device brought up: nothing to reset");
        return STATUS_SUCCESS;
    }
    PrepareForReset();
    // The VF drivers see their VFs not active until the re-initialisation.
    m_adapter->VsiMgmt->SetVfResetStatus(FALSE);
    ResetAdapterQel* reset = static_cast<ResetAdapterQel*>(m_adapter->ResetAdapter);
    // The wider reset wins: a global request is tested before a core request, and the function
    // reset is what remains when neither was made.
    if (reset->IsGlobalResetRequested()) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "device reset");
        return reset->ResetDevice(FALSE);
    }
    if (reset->IsCoreResetRequested()) {
        QEL_TRACE(TRACE_LEVEL_INFORMATION, "shutdown reset");
        return reset->ResetForShutdown();
    }
    QEL_TRACE(TRACE_LEVEL_INFORMATION, "function reset");
    // The recovery check holds back only the function reset; the two resets above are carried out
    // without it.
    if (IsFwRecoveryMode(FALSE)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "no function reset in firmware recovery mode");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    TakeDeviceHardwareMutex();
    // A device reset already covers this function, so its own reset is skipped. The flag is read
    // under the mutex and cleared by DoReinitAfterReset.
    if (!g_driverGlobals.deviceResetDone) {
        const int ret = qel_reset_hw(Hw(), QEL_RESET_PF);
        if (!QEL_CHECK(ret == QEL_SUCCESS)) {
            QEL_TRACE(TRACE_LEVEL_ERROR, "function reset failed: %d", ret);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    ReleaseDeviceHardwareMutex();
    return status;
}

NTSTATUS ProductGeneralQel::DoReinitAfterReset()
{
    // A stopped or halted adapter has nothing to bring back. This counts as success and leaves
    // deviceResetDone as it is.
    if (m_adapter->State->m_adapterState == AdapterState::Stopped ||
        m_adapter->State->m_ndisState == NdisState::Halted) {
        return STATUS_SUCCESS;
    }
    AdapterContextQel* a = Qel();
    qel_hw* hw = Hw();
    // From here status carries the result through the stages: each runs only while the earlier
    // ones succeeded, but the last block clears deviceResetDone in either case.
    NTSTATUS status = a->AdminQueue.Init(a, TRUE);
    if (!QEL_CHECK(NT_SUCCESS(status))) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "admin queue not back after the reset: 0x%08X", static_cast<unsigned>(status));
    } else {
        TakeDeviceHardwareMutex();
        status = a->AdminQueue.CheckFwApiVersion();
        if (NT_SUCCESS(status)) {
            qel_clear_block_tables(hw);
            m_adapter->VsiMgmt->ClearMaliciousVfBitmap();
            // In safe mode the package is not tried again; status stays successful and the rebuild
            // goes on without one.
            if (!m_safeMode) {
                status = LoadDdpPackage();
            }
        }
        ReleaseDeviceHardwareMutex();
        if (!QEL_CHECK(NT_SUCCESS(status))) {
            // A failed load has already set this flag in LoadPackageImage; setting it here also
            // covers a firmware API version that was refused.
            m_safeMode = 1;
            QEL_TRACE(TRACE_LEVEL_ERROR, "package not back after the reset: the adapter runs in safe mode");
        }
    }
    if (NT_SUCCESS(status)) {
        const int cleared = qel_aq_clear_pf_cfg(hw);
        // Configuration that could not be cleared only warns; status is left alone and the tables
        // are still rebuilt.
        if (cleared != QEL_SUCCESS) {
            QEL_TRACE(TRACE_LEVEL_WARNING, "PF configuration not cleared after the reset (0x%04X): %d",
                      QEL_AQC_CLEAR_PF_CFG, cleared);
        }
        qel_aq_clear_pxe_mode(hw);
        status = ReinitTablesAfterReset();
    }
    if (NT_SUCCESS(status)) {
        // The counterpart of SetVfResetStatus(FALSE) in DoResetHardware. It waits for the rebuilt
        // tables and switch, so after a failed rebuild the VFs stay marked not active.
        m_adapter->VsiMgmt->SetVfResetStatus(TRUE);
        const UCHAR* address = m_adapter->AdapterConfiguration->GetNetworkAddressOverride();
        // The address is written again only when a valid override is configured; without one
        // ProgramMacAddress is not called.
        if (IsValidUnicastMac(address) && !QEL_CHECK(NT_SUCCESS(ProgramMacAddress()))) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    QEL_TRACE(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, "re-initialisation: 0x%08X",
              static_cast<unsigned>(status));
    // The flag is used up here, so that the next DoResetHardware performs its function reset
    // again.
    TakeDeviceHardwareMutex();
    if (g_driverGlobals.deviceResetDone) {
        g_driverGlobals.deviceResetDone = FALSE;
    }
    ReleaseDeviceHardwareMutex();
    return status;
}

// Runs from the capabilities over tables, scheduler, ETS and DCB to the switch and stops at the
// first failure. After qel_replay_prepare, a failed scheduler, ETS or DCB step ends the replay
// with qel_replay_post before it returns.
NTSTATUS ProductGeneralQel::ReinitTablesAfterReset()
{
    AdapterContextQel* a = Qel();
    qel_hw* hw = Hw();
    if (!QEL_CHECK(a->AdminQueue.RefreshCapabilities())) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "capabilities not read after the reset");
        return STATUS_UNSUCCESSFUL;
    }
    // The firmware lost the switch rules: the replay keeps the records it
    // needs, so it goes first; nothing else may discard them before it.
    int ret = qel_replay_prepare(hw);
    if (!QEL_CHECK(ret == QEL_SUCCESS)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "switch replay not prepared: %d", ret);
        return STATUS_UNSUCCESSFUL;
    }
    qel_load_block_tables(hw);
    // The scheduler tree the firmware lost is built again from its topology;
    // the transmit queues' leaves went with it.
    hw->reset_in_progress = 1;
    // reset_in_progress is raised around this one call, so the rebuild below runs with it back at
    // 0.
    qel_sched_clear_port(hw->port_info);
    hw->reset_in_progress = 0;
    // The queue pairs still refer to nodes of the old tree, so they have to forget them before the
    // new tree is built.
    if (m_adapter->QueuePairMgmt != NULL) {
        m_adapter->QueuePairMgmt->ForgetSchedulerNodes();
    }
    ret = qel_sched_init_port(hw->port_info);
    if (!QEL_CHECK(ret == QEL_SUCCESS)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "scheduler tree not rebuilt after the reset: %d", ret);
        qel_replay_post(hw);
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR ets[QEL_SCHED_ETS_BUF_SIZE] = {};
    // Only the success of the query matters here; the buffer is not used afterwards.
    ret = qel_query_port_ets(hw->port_info, ets, sizeof(ets), NULL);
    if (!QEL_CHECK(ret == QEL_SUCCESS)) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "port ETS not read after the reset: %d", ret);
        qel_replay_post(hw);
        return STATUS_UNSUCCESSFUL;
    }
    if (!QEL_CHECK(NT_SUCCESS(m_adapter->Dcb->ReinitializeAfterReset()))) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "DCB not back after the reset");
        qel_replay_post(hw);
        return STATUS_UNSUCCESSFUL;
    }
    // The switch and every VSI in use, then the rules no VSI took back.
    const NTSTATUS rebuilt = m_adapter->SwitchMgmt->RebuildAfterReset();
    if (!QEL_CHECK(NT_SUCCESS(rebuilt))) {
        QEL_TRACE(TRACE_LEVEL_ERROR, "switch not rebuilt after the reset: 0x%08X", static_cast<unsigned>(rebuilt));
    }
    return rebuilt;
}

void ProductGeneralQel::DoNotifyUnload()
{
    // A device never brought up has no queue to tell it on.
    if (!IsHardwareInitialized() || IsFwRecoveryMode(FALSE)) {
        return;
    }
    // Health events are switched off while the queue that takes the command still works.
    Qel()->AdminQueue.DisableHealthEvents();
    const int ret = qel_aq_shutdown_queues(Hw(), true);
    // A failure only trips the check: the unload goes on and the caller gets no status.
    QEL_CHECK(ret == QEL_SUCCESS);
}

void ProductGeneralQel::DoReleaseHardware()
{
    qel_hw* hw = Hw();
    qel_mbx_deinit_snapshot(hw);
    // A null port_info means there is nothing to undo in the hardware layer. In latched recovery
    // mode the port structure and the control queues are released one by one, as
    // DoInitControlQueues sets them up; otherwise qel_deinit_hw undoes the full initialisation.
    if (hw->port_info != NULL) {
        if (m_adapter->FirmwareRecoveryMode->IsRecoveryModeLatched()) {
            qel_mem_free(hw, hw->port_info);
            // Cleared so that a later reset or release does not use the freed structure.
            hw->port_info = NULL;
            qel_ctrlq_destroy_all(hw);
        } else {
            qel_deinit_hw(hw);
        }
    }
    // The admin queue goes last, so it is still there for the clean-up above.
    Qel()->AdminQueue.Shutdown();
}
