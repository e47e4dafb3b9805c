// The firmware's answers to the common admin commands.
#include <algorithm>

#include "device/Device.h"
#include "device/firmware/Firmware.h"

namespace device::fw {

namespace {

constexpr std::uint16_t kGlobalConfigLock = 4;
constexpr std::uint16_t kMacLanValid = 0x10;
constexpr std::uint16_t kRecordLength = 8;
// Flag bits of a type word, masked off to get the plain type. Only kTypeFromBottom changes how ids
// are picked here.
constexpr std::uint16_t kTypeShared = 0x2000;
constexpr std::uint16_t kTypeFromBottom = 0x1000;
// Bit 7 of a switch resource type marks it shared between functions.
constexpr std::uint16_t kTypeSwitchShared = 0x0080;

// Reads a little-endian word; the caller makes sure that at + 1 is inside the buffer.
std::uint16_t Word(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint16_t(b[at] | (b[at + 1] << 8));
}
void PutWord(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}

// Default hold time of a resource when the request names none.
std::uint32_t DefaultHold(std::uint16_t resource) {
    // Values are in milliseconds; RequestResource multiplies them by kNsPerMs.
    switch (resource) {
    case 1: return 180000;
    case 3: return 1000;
    case 4: return 3000;
    default: return 1000;
    }
}

std::uint32_t RemainingMs(sim::VTime until, sim::VTime now) {
    // Rounds up, so a hold with 1.2 ms left reports 2 and a live hold does not read as 0. A time
    // already past counts as 0.
    const sim::VTime left = until > now ? until - now : 0;
    return static_cast<std::uint32_t>((left + sim::kNsPerMs - 1) / sim::kNsPerMs);
}

void GetVersion(Firmware& fw, Command& c) {
    const FirmwareOptions& o = fw.Options();
    c.desc.SetParam32(4, o.firmware.build);
    c.desc.params[8] = o.firmware.branch;
    c.desc.params[9] = o.firmware.major;
    c.desc.params[10] = o.firmware.minor;
    c.desc.params[11] = o.firmware.patch;
    c.desc.params[12] = o.api.branch;
    c.desc.params[13] = o.api.major;
    c.desc.params[14] = o.api.minor;
    c.desc.params[15] = o.api.patch;
}

void DriverVersion(Firmware& fw, Command& c) {
    FunctionState& s = fw.State(c.function);
    std::copy(c.desc.params, c.desc.params + 4, s.driverVersion.begin());
    // Replaces the earlier text whole, so an empty buffer clears it.
    s.driverText.assign(c.buffer.begin(), c.buffer.end());
}

void ShutdownQueues(Firmware& fw, Command& c) {
    FunctionState& s = fw.State(c.function);
    // Rewritten on each shutdown command, so a later one without bit 0 clears the flag again.
    s.driverUnloading = (c.desc.params[0] & 1) != 0;
    ++s.queueShutdowns;
}

// Resource request: granted when free or expired. A resource that is held -
// by another function or by the caller itself, which asks again without a
// release - is not granted: the global configuration lock answers its status
// in bytes 12-13 (0 granted, 1 held, 2 done), any other resource answers
// busy, both with the time the hold has left.
void RequestResource(Firmware& fw, Command& c) {
    const std::uint16_t id = c.desc.Param16(0);
    const std::uint16_t access = c.desc.Param16(2);
    // The access kind is validated and stored with the holder but plays no part in granting: two
    // requests of the same kind still exclude each other.
    if (id == 0 || (access != 1 && access != 2)) {
        c.returnValue = rc::kInvalid;
        return;
    }
    FirmwareShared& shared = fw.Shared();
    const sim::VTime now = sim::Now();
    auto it = shared.resources.find(id);
    // An expired hold is dropped here, when the next request for the id arrives. A hold that ends
    // exactly now counts as expired.
    if (it != shared.resources.end() && it->second.until <= now) {
        shared.resources.erase(it);
        it = shared.resources.end();
    }
    // Comes before the grant below, so that while the global configuration is marked done the lock
    // is not handed out, even when it is free.
    if (id == kGlobalConfigLock && shared.globalConfigDone) {
        c.desc.SetParam32(4, 0);
        c.desc.SetParam16(12, 2);
        return;
    }
    if (it == shared.resources.end()) {
        const std::uint32_t asked = c.desc.Param32(4);
        // The hold actually granted is written back, so a caller that asked for 0 learns the
        // default. For resource 4 that is 3000, and the hold ends 3000 ms from now.
        const std::uint32_t hold = asked != 0 ? asked : DefaultHold(id);
        shared.resources[id] = ResourceHolder{c.function, access, now + sim::VTime(hold) * sim::kNsPerMs};
        c.desc.SetParam32(4, hold);
        if (id == kGlobalConfigLock) c.desc.SetParam16(12, 0);
        return;
    }
    c.desc.SetParam32(4, std::max<std::uint32_t>(1, RemainingMs(it->second.until, now)));
    // A held global lock is an answer, not a command error: returnValue stays untouched and the
    // caller has to read bytes 12-13.
    if (id == kGlobalConfigLock)
        c.desc.SetParam16(12, 1);
    else
        c.returnValue = rc::kBusy;
}

void ReleaseResource(Firmware& fw, Command& c) {
    FirmwareShared& shared = fw.Shared();
    auto it = shared.resources.find(c.desc.Param16(0));
    // Only the holding function may release. A hold past its time but not yet replaced is still in
    // the map, so its holder can release it without an error.
    if (it == shared.resources.end() || it->second.function != c.function) {
        c.returnValue = rc::kNoPermission;
        return;
    }
    shared.resources.erase(it);
}

void ReadMacAddresses(Firmware& fw, Command& c) {
    if (!c.hasBuffer || c.buffer.size() < kRecordLength) {
        c.returnValue = rc::kInvalid;
        c.dataLength = 0;
        return;
    }
    const FunctionState& s = fw.State(c.function);
    // Only whole records are written: a buffer of 8 to 15 bytes gets the LAN address alone, one of
    // 16 or more gets both.
    const std::size_t records = std::min<std::size_t>(2, c.buffer.size() / kRecordLength);
    for (std::size_t r = 0; r < records; ++r) {
        std::uint8_t* rec = &c.buffer[r * kRecordLength];
        rec[0] = c.function;                   // logical port
        rec[1] = static_cast<std::uint8_t>(r);  // 0 LAN, 1 the port's own address
        const auto& mac = r == 0 ? s.lanAddress : s.permanentAddress;
        std::copy(mac.begin(), mac.end(), rec + 2);
    }
    c.desc.params[0] = kMacLanValid;
    c.desc.params[4] = static_cast<std::uint8_t>(records);
    c.dataLength = static_cast<std::uint16_t>(records * kRecordLength);
}

void WriteMacAddress(Firmware& fw, Command& c) {
    FunctionState& s = fw.State(c.function);
    // Only the LAN address changes, so record 1 of ReadMacAddresses goes on reporting the
    // permanent one.
    std::copy(c.desc.params + 2, c.desc.params + 8, s.lanAddress.begin());
}

void ClearPxeMode(Firmware& fw, Command& c) {
    // Any other value is rejected before the state is touched.
    if (c.desc.params[0] != 2) {
        c.returnValue = rc::kInvalid;
        return;
    }
    fw.State(c.function).pxeCleared = true;
}

void SetPortParams(Firmware& fw, Command& c) {
    FunctionState& s = fw.State(c.function);
    s.portFlags = c.desc.Param16(0);
    s.badFrameVsi = c.desc.Param16(2);
}

void ClearPfConfig(Firmware& fw, Command& c) { ++fw.State(c.function).pfConfigClears; }

std::uint16_t Capacity(Firmware& fw, std::uint16_t type) {
    // The capacity is a limit per type, with ids running from 0 to capacity - 1; types without an
    // entry of their own use the default.
    auto it = fw.Options().resourceCapacity.find(type);
    return it != fw.Options().resourceCapacity.end() ? it->second : fw.Options().defaultResourceCapacity;
}

// Allocation: records of {type with flags, count, ids...}; the ids are
// written into the record.
void AllocateResources(Firmware& fw, Command& c) {
    const std::uint16_t records = c.desc.Param16(0);
    if (!c.readsBuffer) {
        c.returnValue = rc::kInvalid;
        return;
    }
    std::size_t at = 0;
    // Works on a copy to make the command all or nothing. If a later record fails, the shared sets
    // are unchanged, and ids already written to the buffer are not allocated.
    std::map<std::uint16_t, std::set<std::uint16_t>> taken = fw.Shared().allocated;
    for (std::uint16_t r = 0; r < records; ++r) {
        // The type and count words must be inside the buffer before Word reads them.
        if (at + 4 > c.buffer.size()) {
            c.returnValue = rc::kInvalid;
            return;
        }
        const std::uint16_t typeWord = Word(c.buffer, at);
        const std::uint16_t count = Word(c.buffer, at + 2);
        // Shared and dedicated requests draw from the same set of ids: type words 0x2001 and
        // 0x0001 both become type 1.
        const std::uint16_t type = typeWord & ~(kTypeShared | kTypeFromBottom | kTypeSwitchShared);
        // The record needs room for its ids as well: a count of 3 takes 4 + 6 = 10 bytes.
        if (at + 4 + 2 * std::size_t(count) > c.buffer.size()) {
            c.returnValue = rc::kInvalid;
            return;
        }
        const std::uint16_t capacity = Capacity(fw, type);
        std::set<std::uint16_t>& used = taken[type];
        for (std::uint16_t k = 0; k < count; ++k) {
            // Means no free id found yet, as 0 is a valid id; both searches stop at the first hit.
            int id = -1;
            if (typeWord & kTypeFromBottom) {
                for (std::uint32_t i = 0; i < capacity && id < 0; ++i)
                    if (!used.count(std::uint16_t(i))) id = int(i);
            } else {
                // Here i runs one above the id, so the unsigned counter ends at 0 without
                // wrapping. With capacity 8 and id 7 in use, it tries 7 and then takes 6.
                for (std::uint32_t i = capacity; i > 0 && id < 0; --i)
                    if (!used.count(std::uint16_t(i - 1))) id = int(i - 1);
            }
            if (id < 0) {
                c.returnValue = rc::kNoSpace;
                return;
            }
            // Marked at once, so that the next id of this record, or a later record of the same
            // type, does not get it again.
            used.insert(std::uint16_t(id));
            PutWord(c.buffer, at + 4 + 2 * std::size_t(k), std::uint16_t(id));
        }
        at += 4 + 2 * std::size_t(count);
    }
    // Reached only when each record was filled; this is where the allocation takes effect.
    fw.Shared().allocated = std::move(taken);
}

// Free: one record {type, count, ids...}.
void FreeResources(Firmware& fw, Command& c) {
    if (!c.readsBuffer || c.buffer.size() < 4) {
        c.returnValue = rc::kInvalid;
        return;
    }
    const std::uint16_t type = Word(c.buffer, 0) & ~(kTypeShared | kTypeFromBottom | kTypeSwitchShared);
    const std::uint16_t count = Word(c.buffer, 2);
    if (4 + 2 * std::size_t(count) > c.buffer.size()) {
        c.returnValue = rc::kInvalid;
        return;
    }
    // A type with no allocations gets an empty set here, so naming an id of it ends in kNoEntry.
    std::set<std::uint16_t>& used = fw.Shared().allocated[type];
    // Checks the ids before the second loop frees them, so one unknown id leaves the whole
    // allocation as it was.
    for (std::uint16_t k = 0; k < count; ++k)
        if (!used.count(Word(c.buffer, 4 + 2 * std::size_t(k)))) {
            c.returnValue = rc::kNoEntry;
            return;
        }
    for (std::uint16_t k = 0; k < count; ++k) {
        const std::uint16_t id = Word(c.buffer, 4 + 2 * std::size_t(k));
        used.erase(id);
        // Called after the erase, so the callback already finds the id free. The callback is
        // optional.
        if (fw.Shared().onIdFreed) fw.Shared().onIdFreed(type, id);
    }
}

// Internal data: one chunk of an entry of a table; the answer names where
// the next chunk starts (the next entry once this one is complete; index
// 0xFFFF after the last entry).
void GetInternalData(Firmware& fw, Command& c) {
    const std::uint8_t tableId = c.desc.params[0];
    const std::uint16_t index = c.desc.Param16(2);
    const std::uint32_t offset = c.desc.Param32(4);
    const InternalTable* table = nullptr;
    for (const InternalTable& t : fw.Options().internalTables)
        if (t.id == tableId) table = &t;
    // The order matters: the table must exist before its entries are counted, and the index must
    // be in range before the entry's size is read. An offset equal to the size is accepted, which
    // lets an empty entry answer 0 bytes and move on.
    if (table == nullptr || !c.hasBuffer || index >= table->entries.size() ||
        offset > table->entries[index].size()) {
        c.returnValue = rc::kInvalid;
        c.dataLength = 0;
        return;
    }
    const std::vector<std::uint8_t>& entry = table->entries[index];
    // An entry of 5000 bytes read through a 4096-byte buffer gives 4096 bytes and next offset
    // 4096, then 904 bytes and offset 0 of the next entry.
    const std::size_t n = std::min(c.buffer.size(), entry.size() - offset);
    std::copy(entry.begin() + offset, entry.begin() + offset + n, c.buffer.begin());
    c.dataLength = static_cast<std::uint16_t>(n);
    if (offset + n < entry.size()) {
        c.desc.SetParam16(2, index);
        c.desc.SetParam32(4, static_cast<std::uint32_t>(offset + n));
    } else {
        const bool last = index + 1u >= table->entries.size();
        c.desc.SetParam16(2, last ? 0xFFFF : static_cast<std::uint16_t>(index + 1));
        c.desc.SetParam32(4, 0);
    }
}

void SetHealthConfig(Firmware& fw, Command& c) { fw.State(c.function).healthSources = c.desc.params[0]; }

}  // namespace

// The handlers share a convention: an error goes into c.returnValue, and on success they leave
// that field as it arrived. A new handler should also set c.dataLength when it fills the buffer.
void InstallCommonCommands(Firmware& firmware) {
    const QueueKind admin = QueueKind::Admin;
    firmware.SetHandler(admin, op::kGetVersion, GetVersion);
    firmware.SetHandler(admin, op::kDriverVersion, DriverVersion);
    firmware.SetHandler(admin, op::kShutdownQueues, ShutdownQueues);
    firmware.SetHandler(admin, op::kRequestResource, RequestResource);
    firmware.SetHandler(admin, op::kReleaseResource, ReleaseResource);
    firmware.SetHandler(admin, op::kReadMacAddresses, ReadMacAddresses);
    firmware.SetHandler(admin, op::kWriteMacAddress, WriteMacAddress);
    firmware.SetHandler(admin, op::kClearPxeMode, ClearPxeMode);
    firmware.SetHandler(admin, op::kSetPortParams, SetPortParams);
    firmware.SetHandler(admin, op::kAllocateResources, AllocateResources);
    firmware.SetHandler(admin, op::kFreeResources, FreeResources);
    firmware.SetHandler(admin, op::kClearPfConfig, ClearPfConfig);
    firmware.SetHandler(admin, op::kGetInternalData, GetInternalData);
    firmware.SetHandler(admin, op::kSetHealthConfig, SetHealthConfig);
}

}  // namespace device::fw
