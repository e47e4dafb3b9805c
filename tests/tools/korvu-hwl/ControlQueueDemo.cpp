/*
 * Brings a hardware layer up on the mapped register BAR of a simulated PCI function and prints a
 * timestamped trace of it. A callback on the firmware model turns each command record into a line,
 * except that package downloads are counted and runs of NVM reads are folded into one summary. The
 * steps' own lines pass through the same folding function, so a pending summary is written before
 * them. Bring-up, package load, link wait and shutdown follow in that order on one simulated
 * thread; the later steps need a successful bring-up. The callback and the mapping are taken down
 * before the function returns.
 */
#include "tests/tools/korvu-hwl/ControlQueueDemo.h"

#include <cstdio>
#include <memory>

#include "HardwareLayer/qel_common.h"
#include "HardwareLayer/qel_hw.h"
#include "HardwareLayer/qel_phy.h"
#include "HardwareLayer/qel_pkg.h"
#include "HardwareLayer/qel_tunnel.h"
#include "device/Device.h"
#include "device/firmware/Firmware.h"
#include "device/firmware/PackageCommands.h"
#include "qel_builtin_pkg.h"
#include "device/pci/ConfigLayout.h"
#include "device/pci/PciFunction.h"
#include "sim/Memory.h"
#include "sim/Sim.h"

namespace korvuhwl {

namespace {

// An opcode not listed gives an empty string, never null, so the result can go straight to a %s;
// the trace line still carries the number in hex.
const char* OpcodeName(std::uint16_t opcode) {
    switch (opcode) {
    case 0x0001: return "get version";
    case 0x0002: return "driver version";
    case 0x0003: return "shutdown queues";
    case 0x000A: return "list function caps";
    case 0x000B: return "list device caps";
    case 0x0008: return "request resource";
    case 0x0009: return "release resource";
    case 0x0107: return "read MAC addresses";
    case 0x0108: return "write MAC address";
    case 0x0110: return "clear PXE mode";
    case 0x0200: return "get switch configuration";
    case 0x0203: return "set port parameters";
    case 0x0204: return "get resource allocation";
    case 0x020C: return "set VLAN mode";
    case 0x020D: return "get VLAN mode";
    case 0x0208: return "allocate resources";
    case 0x0209: return "free resources";
    case 0x0210: return "add VSI";
    case 0x0211: return "update VSI";
    case 0x0212: return "get VSI parameters";
    case 0x0213: return "free VSI";
    case 0x0290: return "add recipe";
    case 0x0291: return "map recipe to profile";
    case 0x0292: return "get recipe";
    case 0x0293: return "get profile recipes";
    case 0x02A0: return "add switch rules";
    case 0x02A1: return "update switch rules";
    case 0x02A2: return "remove switch rules";
    case 0x02A4: return "clear PF configuration";
    case 0x0600: return "get PHY capabilities";
    case 0x0601: return "set PHY configuration";
    case 0x0603: return "set MAC configuration";
    case 0x0605: return "restart auto-negotiation";
    case 0x0607: return "get link status";
    case 0x0613: return "set link event mask";
    case 0x06E0: return "get link topology handle";
    case 0x06E9: return "set port indicator";
    case 0x0701: return "read NVM";
    case 0x0C41: return "upload section";
    case 0x0C42: return "update package";
    case 0x0C43: return "get package information";
    case 0xFF08: return "get internal data";
    case 0xFF20: return "set health configuration";
    default: return "";
    }
}

// The six digits after the point are the nanoseconds left within the millisecond: 12,345,678 ns
// gives "  12.345678 ms". Milliseconds are padded to four places so that the trace lines align.
std::string Time(sim::VTime t) {
    char text[32];
    std::snprintf(text, sizeof text, "%4llu.%06llu ms", static_cast<unsigned long long>(t / sim::kNsPerMs),
                  static_cast<unsigned long long>(t % sim::kNsPerMs));
    return text;
}

// Each known code is a single bit, but the switch compares the whole value: a code with two bits
// set, such as 0x0003, comes out as "unknown speed".
const char* SpeedText(std::uint16_t code) {
    switch (code) {
    case 0x0001: return "10 Mb/s";
    case 0x0002: return "100 Mb/s";
    case 0x0004: return "1 Gb/s";
    case 0x0008: return "2.5 Gb/s";
    case 0x0010: return "5 Gb/s";
    case 0x0020: return "10 Gb/s";
    case 0x0040: return "20 Gb/s";
    case 0x0080: return "25 Gb/s";
    case 0x0100: return "40 Gb/s";
    case 0x0200: return "50 Gb/s";
    case 0x0400: return "100 Gb/s";
    default: return "unknown speed";
    }
}

// Bit 0 is tested first and wins: 0x07 gives FC-FEC, while 0x02, 0x04 and 0x06 all give RS-FEC.
const char* FecText(std::uint8_t fecInfo) {
    if (fecInfo & 0x01) return "FC-FEC/BASE-R";
    if (fecInfo & 0x06) return "RS-FEC";
    return "no FEC";
}

const char* PauseText(std::uint32_t fcMode) {
    switch (fcMode) {
    case 3: return "RX/TX";
    case 2: return "TX";
    case 1: return "RX";
    default: return "none";
    }
}

// Turns the link-status events on and waits (bounded) for the firmware's
// link event; then reads the link as the driver would after one.
void WaitForLink(qel_hw& hw, const std::function<void(const std::string&)>& out) {
    qel_port_info* pi = hw.port_info;
    char line[200];
    std::snprintf(line, sizeof line, "[%s] link %s; link-status events turned on", Time(sim::Now()).c_str(),
                  (pi->link_info.link_status & QEL_LINK_UP) ? "up" : "down (training)");
    out(line);
    if (qel_aq_query_link_status(pi, true, NULL, NULL) != QEL_SUCCESS) return;
    std::uint8_t buf[64];
    // Looked at after the query above: if link_info already has the link up, the loop is skipped
    // and no event is waited for.
    bool event = (pi->link_info.link_status & QEL_LINK_UP) != 0;
    for (int i = 0; i < 100 && !event; ++i) {
        // The event is built anew on each pass, so buf_len is the full 64 bytes again whatever the
        // previous receive left in it.
        qel_ctrlq_event e = {};
        e.buf_len = sizeof buf;
        e.msg_buf = buf;
        if (qel_ctrlq_receive_event(&hw, &hw.adminq, &e, NULL) == QEL_SUCCESS) {
            event = e.desc.opcode == QEL_AQC_GET_LINK_STATUS;
            if (event) {
                std::snprintf(line, sizeof line, "[%s] link-status event", Time(sim::Now()).c_str());
                out(line);
            }
        } else {
            // The delay is taken only when no event was received, so 100 empty passes wait about
            // one second of virtual time. Events of another kind use up a pass without a delay.
            qel_delay_ms(10, true);
        }
    }
    bool up = false;
    // Reached with or without an event, so it is this read, not the event, that decides between
    // "still down" and the details of the link.
    pi->get_link_info = 1;
    if (qel_get_link_status(pi, &up) != QEL_SUCCESS || !up) {
        std::snprintf(line, sizeof line, "[%s] link still down", Time(sim::Now()).c_str());
        out(line);
        return;
    }
    const qel_link_status& li = pi->link_info;
    // The PHY type is a 128-bit mask in two halves, and the name lookup takes a bit index across
    // both. With low 0 and high 0x4, the loop stops at bit 2 and the index is 64 + 2 = 66. When
    // both halves are set, the low one is used.
    const std::uint64_t type = li.phy_type_low != 0 ? li.phy_type_low : li.phy_type_high;
    unsigned bit = 0;
    while (bit < 63 && !(type & (1ull << bit))) ++bit;
    const char* name = qel_phy_type_name(li.phy_type_low != 0 ? bit : 64 + bit);
    std::snprintf(line, sizeof line, "[%s] link up at %s (%s, media %u), %s, flow control %s",
                  Time(sim::Now()).c_str(), SpeedText(li.link_speed), name != nullptr ? name : "?",
                  unsigned(pi->media_type), FecText(li.status4), PauseText(pi->fc_mode));
    out(line);
}

// Loads the built-in package (the download commands are counted, not
// shown), shows the VLAN mode the device runs in and the tunnel entries the
// function found, and opens and closes a VXLAN port on one of them.
void LoadPackage(qel_hw& hw, device::fw::Firmware& fw, std::size_t& downloads,
                 const std::function<void(const std::string&)>& out) {
    char line[256];
    // This is the caller's variable that the command callback increments, so it is cleared before
    // the load and read once the load has returned.
    downloads = 0;
    const int result = qel_load_package(&hw, qel_builtin_pkg, qel_builtin_pkg_len);
    std::snprintf(line, sizeof line, "[%s] package: result %d, %zu buffers downloaded, double-VLAN mode %s",
                  Time(sim::Now()).c_str(), result, downloads, hw.dvm_ena ? "active" : "not active");
    out(line);
    for (std::uint16_t i = 0; i < hw.tnl.count; ++i) {
        const qel_tunnel_entry& e = hw.tnl.tbl[i];
        std::snprintf(line, sizeof line, "[%s] tunnel entry %u: %s on boost entry %u%s", Time(sim::Now()).c_str(),
                      unsigned(i), e.type == QEL_TNL_VXLAN ? "VXLAN" : e.type == QEL_TNL_GENEVE ? "GENEVE" : "?",
                      unsigned(e.boost_addr), e.valid ? "" : " (not in the package)");
        out(line);
    }
    if (!qel_pkg_load_succeeded(static_cast<qel_pkg_result>(result)) || hw.tnl.count == 0) return;
    constexpr std::uint16_t kVxlanPort = 4789;
    const int opened = qel_create_tunnel_port(&hw, QEL_TNL_VXLAN, kVxlanPort);
    // The firmware's own model of the package is asked, not the driver's table, so the line shows
    // whether the opened port reached the device. Without a model the list stays empty and prints
    // as "none".
    const device::fw::PackageModel* model = device::fw::FindPackageModel(fw);
    std::string matched;
    if (model != nullptr) {
        for (const auto& [addr, port] : model->BoostPorts(56)) {
            matched += " " + std::to_string(addr) + ":" + std::to_string(port);
        }
    }
    std::snprintf(line, sizeof line, "[%s] tunnel port %u opened: %d; receive boost entries matching a port:%s",
                  Time(sim::Now()).c_str(), unsigned(kVxlanPort), opened, matched.empty() ? " none" : matched.c_str());
    out(line);
    // The port is closed while the arguments of this line are built, so the call must stay behind
    // the boost entry lookup above, which needs the port open.
    std::snprintf(line, sizeof line, "[%s] tunnel port %u closed: %d", Time(sim::Now()).c_str(), unsigned(kVxlanPort),
                  qel_destroy_tunnel_port(&hw, kVxlanPort, false));
    out(line);
}

// The OS side of the demonstration's adapter.
struct DemoAdapter {
    qel_hw hw{};
    qel_os_adapter os{};
    volatile std::int32_t state = 6;
};

}  // namespace

int RunControlQueueDemo(sim::Machine& machine, device::PciFunction& function,
                        const std::function<void(const std::string&)>& out) {
    device::fw::Firmware& fw = device::fw::Firmware::Attach(function.Owner());
    std::size_t downloads = 0;
    // The NVM is read in hundreds of commands, each under a hold of the NVM
    // resource: a run of them is shown as one line.
    struct NvmRun {
        std::string heldRequest;  // a granted request not yet known to be the NVM's
        unsigned reads = 0, holds = 0;
        sim::VTime first = 0, last = 0;
        std::uint8_t function = 0;
        bool lastWasRead = false;
    };
    // Shared because the lambdas below hold copies: flushed, its copy in show and the firmware
    // callback must all work on the same run.
    auto run = std::make_shared<NvmRun>();
    // Ends a run of reads: its summary goes out ahead of the text that ended it. An empty text
    // writes no line of its own.
    auto flushed = [run, out](const std::string& text) {
        if (run->reads != 0) {
            char summary[160];
            // The start time stands inside parentheses, so the padding Time puts in front is
            // skipped. Both temporaries live until the call ends, which keeps the pointer valid.
            std::snprintf(summary, sizeof summary,
                          "[%s] fn%u admin    0x0701 read NVM                 x %u, under %u holds of the NVM "
                          "resource (from %s)",
                          Time(run->last).c_str(), unsigned(run->function), run->reads, run->holds,
                          Time(run->first).c_str() + Time(run->first).find_first_not_of(' '));
            out(summary);
            *run = NvmRun{};
        }
        if (!run->heldRequest.empty()) {
            out(run->heldRequest);
            run->heldRequest.clear();
        }
        if (!text.empty()) out(text);
    };
    // Takes downloads by reference, so the callback must be removed before this function returns;
    // both exits do so with an empty OnCommand.
    fw.OnCommand([flushed, run, &downloads](const device::fw::CommandRecord& r) {
        char text[160];
        // Only a download that succeeded is hidden; one that failed or got no answer goes on to
        // have its own line.
        if (r.opcode == 0x0C40 && !r.timedOut && r.returnValue == 0) {
            ++downloads;  // shown as a count
            return;
        }
        // A command without an answer is stamped with the time it was submitted and shows no
        // return value.
        if (r.timedOut)
            std::snprintf(text, sizeof text, "[%s] fn%u %-8s 0x%04X %-24s no answer", Time(r.submitted).c_str(),
                          unsigned(r.function), device::fw::QueueKindName(r.queue), unsigned(r.opcode),
                          OpcodeName(r.opcode));
        else
            std::snprintf(text, sizeof text, "[%s] fn%u %-8s 0x%04X %-24s -> %u", Time(r.answered).c_str(),
                          unsigned(r.function), device::fw::QueueKindName(r.queue), unsigned(r.opcode),
                          OpcodeName(r.opcode), unsigned(r.returnValue));
        // Folding applies only to successful commands on the admin queue. The same opcodes on
        // another queue, or with an error, are shown as ordinary lines.
        const bool granted = !r.timedOut && r.returnValue == 0 && r.queue == device::fw::QueueKind::Admin;
        if (granted && r.opcode == 0x0008 && run->heldRequest.empty()) {
            if (run->reads == 0) flushed({});
            run->heldRequest = text;  // shown only if no NVM read follows
            return;
        }
        if (granted && r.opcode == 0x0701) {
            if (run->reads == 0) {
                run->first = r.answered;
                run->function = r.function;
            }
            // A hold is counted at its first read, when the request is still held back. Request,
            // read, read, release, request, read, release thus gives 3 reads under 2 holds.
            if (!run->heldRequest.empty()) ++run->holds;
            run->heldRequest.clear();
            ++run->reads;
            run->last = r.answered;
            run->lastWasRead = true;
            return;
        }
        // Clearing lastWasRead lets one release per hold be dropped. A summary written in between
        // resets the run as well, so a release that follows other shown commands gets its own
        // line.
        if (granted && r.opcode == 0x0009 && run->lastWasRead && run->heldRequest.empty()) {
            run->lastWasRead = false;  // the release of the NVM's hold
            return;
        }
        flushed(text);
    });

    const std::function<void(const std::string&)> show = flushed;
    auto& mmio = machine.State<sim::MmioMap>();
    const std::uint64_t barSize = function.BarSize(device::pci::kRegisterBar);
    void* bar = mmio.MapIoSpace(function.BarAddress(device::pci::kRegisterBar), barSize);
    // Nothing has been mapped or brought up here, so only the callback has to be undone.
    if (bar == nullptr) {
        show("BAR 0 of " + function.Location() + " is not mapped");
        fw.OnCommand({});
        return QEL_ERR_NOT_READY;
    }

    // The hardware layer is given pointers into this block, among them the OS adapter and the
    // state word, so it must outlive qel_deinit_hw.
    auto adapter = std::make_unique<DemoAdapter>();
    qel_hw& hw = adapter->hw;
    // The handle is just a number cast to a pointer, 0xD001 for function 1, and not the address of
    // an object here.
    qel_os_adapter_init(&adapter->os, reinterpret_cast<void*>(std::uintptr_t(0xD000 + function.Number())),
                        adapter.get(), &adapter->state);
    hw.reg_base = static_cast<volatile std::uint8_t*>(bar);
    hw.adapter = &adapter->os;
    hw.vendor_id = function.ReadConfig16(device::pci::kVendorId);
    hw.device_id = function.ReadConfig16(device::pci::kDeviceId);
    // All three queues get the same sizes for sending and receiving, and they are set before
    // qel_init_hw, which brings the queues up.
    for (qel_ctrlq_info* cq : {&hw.adminq, &hw.mailboxq, &hw.sbq}) {
        cq->sq_entries = cq->rq_entries = 32;
        cq->sq_buf_size = cq->rq_buf_size = 4096;
    }

    char line[256];
    std::snprintf(line, sizeof line, "[%s] %s: bringing the control queues up (device %04X:%04X)",
                  Time(sim::Now()).c_str(), function.Location().c_str(), unsigned(hw.vendor_id),
                  unsigned(hw.device_id));
    show(line);

    int result = 0;
    // The body captures locals by reference and result is read afterwards, so this relies on the
    // call returning only once the body has finished.
    machine.Sim().CallOnThread(machine, "control-queue-demo", [&] {
        result = qel_init_hw(&hw);
        if (result == 0) {
            std::snprintf(line, sizeof line,
                          "[%s] PF %u up: firmware %u.%u.%u build 0x%X, API %u.%u.%u, MAC %02x:%02x:%02x:%02x:%02x:%02x",
                          Time(sim::Now()).c_str(), unsigned(hw.pf_id), unsigned(hw.fw_version.major),
                          unsigned(hw.fw_version.minor), unsigned(hw.fw_version.patch), unsigned(hw.fw_version.build),
                          unsigned(hw.api_version.major), unsigned(hw.api_version.minor), unsigned(hw.api_version.patch),
                          hw.port_info->lan_addr[0], hw.port_info->lan_addr[1], hw.port_info->lan_addr[2],
                          hw.port_info->lan_addr[3], hw.port_info->lan_addr[4], hw.port_info->lan_addr[5]);
            show(line);
            const qel_flash_info& nvm = hw.flash;
            // The NVM version is printed in hex digits, so major 4 and minor 0x20 read as 4.20.
            // The flash size is divided by 1024 for KB: 8,388,608 becomes 8192.
            std::snprintf(line, sizeof line,
                          "[%s] NVM %x.%02x etrack 0x%08X (bank %u), option ROM %u.%u.%u, netlist %u.%u.%u.%u, "
                          "flash %u KB, shadow RAM %u words",
                          Time(sim::Now()).c_str(), unsigned(nvm.nvm.major), unsigned(nvm.nvm.minor),
                          unsigned(nvm.nvm.etrack), unsigned(nvm.nvm_bank), unsigned(nvm.orom.major),
                          unsigned(nvm.orom.build), unsigned(nvm.orom.patch), unsigned(nvm.netlist.major),
                          unsigned(nvm.netlist.minor), unsigned(nvm.netlist.type), unsigned(nvm.netlist.rev),
                          unsigned(nvm.flash_size / 1024), unsigned(nvm.sr_words));
            show(line);
            const qel_hw_func_caps& f = hw.func_caps;
            std::snprintf(line, sizeof line,
                          "[%s] capabilities: %u functions, %u VFs from %u, %u VSIs guaranteed, %u/%u queues, "
                          "%u MSI-X, DCB %u (max TC %u), PTP %u, RDMA %u, SR-IOV %u",
                          Time(sim::Now()).c_str(), unsigned(hw.dev_caps.num_functions), unsigned(f.num_vfs),
                          unsigned(f.vf_base_id), unsigned(f.guaranteed_vsi), unsigned(f.common_cap.num_rxq),
                          unsigned(f.common_cap.num_txq), unsigned(f.common_cap.num_msix), unsigned(f.common_cap.dcb),
                          unsigned(f.common_cap.max_tc), unsigned(f.common_cap.ieee_1588), unsigned(f.common_cap.rdma),
                          unsigned(f.common_cap.sriov));
        } else {
            std::snprintf(line, sizeof line, "[%s] bring-up failed: %d", Time(sim::Now()).c_str(), result);
        }
        // Writes whichever text was formatted last, the capabilities or the failure. The earlier
        // lines were shown at once because they share this buffer.
        show(line);
        // Both steps depend on the bring-up alone: LoadPackage returns nothing, so a package that
        // fails to load neither skips the link wait nor changes the function's result.
        if (result == 0) LoadPackage(hw, fw, downloads, show);
        if (result == 0) WaitForLink(hw, show);
        qel_deinit_hw(&hw);
        show({});
        std::snprintf(line, sizeof line, "[%s] control queues down", Time(sim::Now()).c_str());
        show(line);
    });

    // Must come after qel_deinit_hw, since hw.reg_base points into this mapping.
    mmio.UnmapIoSpace(bar, barSize);
    fw.OnCommand({});
    return result;
}

}  // namespace korvuhwl
