// The firmware's answers to the package commands.
#include "device/firmware/PackageCommands.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "device/Device.h"
#include "device/firmware/FirmwareModels.h"
#include "device/firmware/LittleEndian.h"
#include "device/registers/RegisterFile.h"

namespace device::fw {

namespace {

constexpr std::size_t kBufSize = 4096;
constexpr std::uint32_t kMaxSections = 511;
constexpr std::uint32_t kDescriptive = 0x80000000u;
constexpr std::uint16_t kChangeLock = 3;
constexpr std::uint16_t kGlobalConfigLock = 4;
constexpr std::uint16_t kWriteAccess = 2;
constexpr std::uint32_t kMetadataSection = 1;
constexpr std::uint32_t kRxBoost = 56;
constexpr std::uint32_t kTxBoost = 66;
constexpr std::size_t kBoostEntry = 88;
constexpr std::size_t kTcamEntry = 13;     // address, key, profile: as downloaded
constexpr std::size_t kTcamUpdateEntry = 11;  // key, profile: as updated, by index
constexpr std::size_t kInfoListSize = 164;
constexpr std::size_t kInfoEntry = 40;
constexpr std::size_t kInfoEntries = 4;
constexpr std::uint32_t kPipelineConfigA = 0x0020F0FC;
constexpr std::uint32_t kPipelineConfigB = 0x0020F108;

bool IsTcamType(std::uint32_t type)
{
    return type == 14 || type == 24 || type == 34 || type == 44 || type == 84;
}

constexpr std::uint32_t kColXlt1 = 2;
constexpr std::uint32_t kColXlt2 = 3;
constexpr std::uint32_t kColTcam = 4;
constexpr std::uint32_t kColRedir = 5;
constexpr std::uint32_t kColSequences = 6;

// The block and table column of a section type, or null.
const PipelineBlock* BlockOf(std::uint32_t type, std::uint32_t& column)
{
    for (const PipelineBlock& b : PipelineBlocks()) {
        if (type >= b.base + kColXlt1 && type <= b.base + kColSequences) {
            column = type - b.base;
            return &b;
        }
    }
    return nullptr;
}

bool Unused(const std::vector<std::uint8_t>& fv)
{
    bool zero = true;
    bool free = true;
    for (std::size_t w = 0; w + 4 <= fv.size(); w += 4) {
        zero = zero && fv[w] == 0 && fv[w + 1] == 0 && fv[w + 2] == 0;
        free = free && fv[w] == 0xFF && Le16(&fv[w + 1]) == 0x1FF;
    }
    return zero || free;
}

// One section of a buffer: type, offset, size.
struct SectionRef {
    std::uint32_t type;
    std::uint32_t offset;
    std::uint32_t size;
};
SectionRef Ref(const std::uint8_t* buf, std::uint32_t i)
{
    const std::uint8_t* e = buf + 4 + 8 * i;
    return {Le32(e), Le16(e + 4), Le16(e + 6)};
}

}  // namespace

const std::vector<PipelineBlock>& PipelineBlocks()
{
    static const std::vector<PipelineBlock> blocks = {
        {10, 1024, 768, 512, 256, 256, 48, 72, 73},  // switch
        {20, 1024, 768, 512, 128, 128, 32, 80, 81},  // ACL
        {30, 1024, 768, 512, 128, 128, 24, 0, 0},
        {40, 1024, 768, 512, 128, 128, 24, 96, 97},  // RSS
        {80, 1024, 768, 64, 32, 32, 24, 104, 105},
    };
    return blocks;
}

const std::set<std::uint16_t>& PackageModel::PackageIds(std::uint16_t resourceType) const
{
    static const std::set<std::uint16_t> none;
    auto it = m_packageIds.find(resourceType);
    return it == m_packageIds.end() ? none : it->second;
}

void PackageModel::LoadTables()
{
    m_tables.clear();
    for (const auto& buf : m_downloaded) {
        const std::uint32_t count = Le16(buf.data());
        for (std::uint32_t i = 0; i < count; ++i) {
            const SectionRef s = Ref(buf.data(), i);
            StoreSection(s.type, buf.data() + s.offset, s.size, false);
        }
    }
}

void PackageModel::ReservePackageIds(Firmware& fw)
{
    m_packageIds.clear();
    for (const PipelineBlock& b : PipelineBlocks()) {
        if (b.sequenceResource == 0) continue;
        std::set<std::uint16_t>& seqs = m_packageIds[b.sequenceResource];
        if (const auto* t = Table(b.base + kColSequences)) {
            for (const auto& [id, fv] : *t)
                if (id < b.sequences && !Unused(fv)) seqs.insert(std::uint16_t(id));
        }
        std::set<std::uint16_t>& tcams = m_packageIds[b.tcamResource];
        if (const auto* t = Table(b.base + kColTcam)) {
            for (const auto& [id, e] : *t) {
                const bool neverMatches = std::all_of(e.begin() + 2, e.begin() + 12, [](std::uint8_t v) { return v == 0; });
                if (id < b.tcam && !neverMatches) tcams.insert(std::uint16_t(id));
            }
        }
        auto& caps = fw.Options().resourceCapacity;
        caps.emplace(b.sequenceResource, std::uint16_t(b.sequences));
        caps.emplace(b.tcamResource, std::uint16_t(b.tcam));
        fw.Shared().allocated[b.sequenceResource] = seqs;
        fw.Shared().allocated[b.tcamResource] = tcams;
    }
}

void PackageModel::AfterDeviceReset(Firmware& fw)
{
    if (!m_active) return;
    LoadTables();
    ReservePackageIds(fw);
}

void PackageModel::IdFreed(std::uint16_t resourceType, std::uint16_t id)
{
    for (const PipelineBlock& b : PipelineBlocks()) {
        if (b.tcamResource == 0 || b.tcamResource != resourceType || id >= b.tcam) continue;
        std::vector<std::uint8_t> entry(kTcamEntry, 0);
        PutLe16(entry.data(), id);
        m_tables[b.base + kColTcam][id] = std::move(entry);  // never matches
    }
}

std::uint32_t PackageModel::CheckUpdateSection(std::uint32_t type, const std::uint8_t* data, std::size_t size) const
{
    if (type == kRxBoost || type == kTxBoost) {
        if (size < 4) return pkgerr::kTableBounds;
        const std::size_t n = Le16(data);
        if (4 + kBoostEntry * n != size) return pkgerr::kTableBounds;
        const auto* table = Table(type);
        for (std::size_t i = 0; i < n; ++i) {
            if (table == nullptr || table->count(Le16(data + 4 + kBoostEntry * i)) == 0) return pkgerr::kUnknownEntry;
        }
        return 0;
    }
    std::uint32_t column = 0;
    const PipelineBlock* b = BlockOf(type, column);
    if (b == nullptr) return 0;
    if (size < 4) return pkgerr::kTableBounds;
    const std::size_t n = Le16(data);
    const std::size_t first = Le16(data + 2);
    std::size_t entry = 0;
    std::size_t limit = 0;
    switch (column) {
    case kColXlt1: entry = 1; limit = b->xlt1; break;
    case kColXlt2: entry = 2; limit = b->xlt2; break;
    case kColTcam: entry = kTcamUpdateEntry; limit = b->tcam; break;
    case kColRedir: entry = 1; limit = b->redir; break;
    default: entry = 4 * std::size_t(b->words); limit = b->sequences; break;
    }
    if (4 + entry * n != size || first + n > limit) return pkgerr::kTableBounds;
    return 0;
}
bool PackageModel::HoldsResource(Firmware& fw, std::uint8_t function, std::uint16_t resource)
{
    const auto& resources = fw.Shared().resources;
    auto it = resources.find(resource);
    return it != resources.end() && it->second.function == function && it->second.access == kWriteAccess &&
           it->second.until > sim::Now();
}

std::map<std::uint16_t, std::uint16_t> PackageModel::BoostPorts(std::uint32_t type) const
{
    constexpr std::size_t kKey = 4;          // the key follows address and reserved word
    constexpr std::size_t kInverse = 4 + 20;  // 20 key bytes, then 20 inverse bytes
    constexpr std::size_t kPort = 15;
    std::map<std::uint16_t, std::uint16_t> ports;
    const auto* table = Table(type);
    if (table == nullptr) return ports;
    for (const auto& [addr, e] : *table) {
        if (e.size() != kBoostEntry) continue;
        bool exact = true;
        for (std::size_t b = kPort; b < kPort + 2; ++b) exact = exact && (e[kKey + b] ^ e[kInverse + b]) == 0xFF;
        if (exact) ports[std::uint16_t(addr)] = std::uint16_t(e[kInverse + kPort] | (e[kInverse + kPort + 1] << 8));
    }
    return ports;
}

const std::map<std::uint32_t, std::vector<std::uint8_t>>* PackageModel::Table(std::uint32_t type) const
{
    auto it = m_tables.find(type);
    return it == m_tables.end() ? nullptr : &it->second;
}

std::uint32_t PackageModel::CheckBuffer(const std::vector<std::uint8_t>& buf, bool allowDescriptive,
                                        std::uint32_t& offset) const
{
    const std::uint32_t count = Le16(buf.data());
    const std::uint32_t end = Le16(buf.data() + 2);
    offset = 0;
    if (count < 1 || count > kMaxSections || end < 4 + 8 * count || end > buf.size()) {
        return pkgerr::kBufferHeader;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const SectionRef s = Ref(buf.data(), i);
        offset = 4 + 8 * i;
        if (s.size == 0 || s.offset < 4 + 8 * count || s.offset + s.size > end) {
            return pkgerr::kSectionBounds;
        }
        if (!allowDescriptive && (s.type & kDescriptive) != 0) {
            return pkgerr::kDescriptive;
        }
    }
    offset = 0;
    return 0;
}

void PackageModel::StoreSection(std::uint32_t type, const std::uint8_t* data, std::size_t size, bool update)
{
    auto& table = m_tables[type];
    if (type == kRxBoost || type == kTxBoost) {
        if (size < 4) return;
        const std::size_t n = std::min<std::size_t>(Le16(data), (size - 4) / kBoostEntry);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* e = data + 4 + kBoostEntry * i;
            table[Le16(e)] = std::vector<std::uint8_t>(e, e + kBoostEntry);
        }
        return;
    }
    if (IsTcamType(type) && !update) {
        if (size < 2) return;
        const std::size_t n = std::min<std::size_t>(Le16(data), (size - 2) / kTcamEntry);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* e = data + 2 + kTcamEntry * i;
            table[Le16(e)] = std::vector<std::uint8_t>(e, e + kTcamEntry);
        }
        return;
    }
    if (size < 4) return;
    const std::uint32_t n = Le16(data);
    const std::uint32_t first = Le16(data + 2);
    if (IsTcamType(type)) {
        for (std::uint32_t i = 0; i < n && 4 + kTcamUpdateEntry * (i + 1) <= size; ++i) {
            std::vector<std::uint8_t> entry(kTcamEntry);
            PutLe16(entry.data(), std::uint16_t(first + i));
            std::memcpy(entry.data() + 2, data + 4 + kTcamUpdateEntry * i, kTcamUpdateEntry);
            table[first + i] = std::move(entry);
        }
        return;
    }
    if (n == 0 || (size - 4) % n != 0) return;  // not a table of equal entries
    const std::size_t entry = (size - 4) / n;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* e = data + 4 + entry * i;
        table[first + i] = std::vector<std::uint8_t>(e, e + entry);
    }
}

void PackageModel::Activate(Firmware& fw, std::uint8_t function, std::vector<std::vector<std::uint8_t>> buffers)
{
    PackageIdentity id;
    std::uint32_t hash = 2166136261u;
    for (const auto& buf : buffers) {
        for (std::uint8_t b : buf) hash = (hash ^ b) * 16777619u;
    }
    id.buildId = hash;
    bool named = false;
    for (const auto& buf : buffers) {
        const std::uint32_t count = Le16(buf.data());
        for (std::uint32_t i = 0; i < count && !named; ++i) {
            const SectionRef s = Ref(buf.data(), i);
            const std::uint8_t* data = buf.data() + s.offset;
            if (s.type == kMetadataSection && s.size >= 32) {
                std::copy(data, data + 4, id.version.begin());
                id.name.assign(reinterpret_cast<const char*>(data + 4),
                               strnlen(reinterpret_cast<const char*>(data + 4), 28));
                named = true;
            }
        }
    }
    m_active = id;
    m_loadedBy = function;
    m_downloaded = std::move(buffers);
    LoadTables();
    ReservePackageIds(fw);
}

void PackageModel::Download(Firmware& fw, Command& c)
{
    const bool last = (c.desc.params[0] & 1) != 0;
    DownloadCommandRecord record{c.function, m_session && m_session->function == c.function ? m_session->buffers.size() : 0,
                                 last, rc::kOk};
    auto finish = [&](std::uint16_t rv) {
        c.returnValue = rv;
        record.returnValue = rv;
        m_downloadLog.push_back(record);
    };
    auto refuse = [&](std::uint16_t rv, std::uint32_t offset, std::uint32_t info) {
        PutLe32(c.buffer.data(), offset);
        PutLe32(c.buffer.data() + 4, info);
        c.dataLength = 8;
        m_session.reset();
        finish(rv);
    };

    if (!c.hasBuffer || !c.readsBuffer || c.buffer.size() != kBufSize) {
        c.dataLength = 0;
        finish(rc::kInvalid);
        return;
    }
    if (!HoldsResource(fw, c.function, kGlobalConfigLock)) {
        c.dataLength = 0;
        finish(rc::kNoPermission);
        return;
    }
    if (!m_session || m_session->function != c.function) {
        m_session = Session{c.function, {}};
    }
    const std::size_t index = m_session->buffers.size();
    record.index = index;

    auto refusal = std::find_if(m_refusals.begin(), m_refusals.end(),
                                [&](const BufferRefusal& r) { return r.index == index; });
    if (refusal != m_refusals.end()) {
        refuse(refusal->returnValue, refusal->errorOffset, refusal->errorInfo);
        return;
    }
    std::uint32_t offset = 0;
    if (const std::uint32_t why = CheckBuffer(c.buffer, false, offset)) {
        refuse(rc::kPackageBadBuffer, offset, why);
        return;
    }
    if (index >= m_options.capacityBuffers) {
        refuse(rc::kPackageNoRoom, 0, pkgerr::kTooManyBuffers);
        return;
    }
    m_session->buffers.push_back(c.buffer);
    c.dataLength = 0;
    if (last) {
        auto buffers = std::move(m_session->buffers);
        m_session.reset();
        const bool hasMetadata = std::any_of(buffers.begin(), buffers.end(), [](const std::vector<std::uint8_t>& b) {
            for (std::uint32_t i = 0; i < Le16(b.data()); ++i) {
                const SectionRef s = Ref(b.data(), i);
                if (s.type == kMetadataSection && s.size >= 32) return true;
            }
            return false;
        });
        if (!hasMetadata) {
            refuse(rc::kPackageBadBuffer, 0, pkgerr::kNoMetadata);
            return;
        }
        Activate(fw, c.function, std::move(buffers));
        fw.MarkGlobalConfigDone(true);
    }
    finish(rc::kOk);
}

void PackageModel::Upload(Firmware& fw, Command& c)
{
    std::uint32_t offset = 0;
    if (!c.hasBuffer || c.buffer.size() != kBufSize || CheckBuffer(c.buffer, true, offset) != 0) {
        c.dataLength = 0;
        c.returnValue = rc::kInvalid;
        return;
    }
    if (!m_active) {
        c.dataLength = 0;
        c.returnValue = rc::kNoEntry;
        return;
    }
    const std::uint32_t count = Le16(c.buffer.data());
    for (std::uint32_t i = 0; i < count; ++i) {
        const SectionRef s = Ref(c.buffer.data(), i);
        std::uint8_t* data = c.buffer.data() + s.offset;
        const auto* table = Table(s.type);
        if (table == nullptr || s.size < 4) {
            c.dataLength = 0;
            c.returnValue = rc::kNoEntry;
            return;
        }
        const std::uint32_t n = Le16(data);
        const std::uint32_t first = Le16(data + 2);
        const std::size_t entry = n == 0 ? 0 : (s.size - 4) / n;
        // TCAM entries are answered as they are updated: key and profile, by index.
        const std::size_t skip = IsTcamType(s.type) ? kTcamEntry - kTcamUpdateEntry : 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            auto it = table->find(first + k);
            if (it == table->end() || it->second.size() != entry + skip) {
                c.dataLength = 0;
                c.returnValue = rc::kNoEntry;
                return;
            }
            std::memcpy(data + 4 + entry * k, it->second.data() + skip, entry);
        }
    }
    c.dataLength = static_cast<std::uint16_t>(kBufSize);
}

void PackageModel::Update(Firmware& fw, Command& c)
{
    std::uint32_t offset = 0;
    if (!c.hasBuffer || !c.readsBuffer || c.buffer.size() < 12 || c.buffer.size() > kBufSize) {
        c.dataLength = 0;
        c.returnValue = rc::kInvalid;
        return;
    }
    if (!HoldsResource(fw, c.function, kChangeLock)) {
        c.dataLength = 0;
        c.returnValue = rc::kNoPermission;
        return;
    }
    if (const std::uint32_t why = CheckBuffer(c.buffer, false, offset)) {
        PutLe32(c.buffer.data(), offset);
        PutLe32(c.buffer.data() + 4, why);
        c.dataLength = 8;
        c.returnValue = rc::kInvalid;
        return;
    }
    const std::uint32_t count = Le16(c.buffer.data());
    // Every section must fit the table it changes before any is applied.
    for (std::uint32_t i = 0; i < count; ++i) {
        const SectionRef s = Ref(c.buffer.data(), i);
        if (const std::uint32_t why = CheckUpdateSection(s.type, c.buffer.data() + s.offset, s.size)) {
            PutLe32(c.buffer.data(), 4 + 8 * i);
            PutLe32(c.buffer.data() + 4, why);
            c.dataLength = 8;
            c.returnValue = rc::kInvalid;
            return;
        }
    }
    m_updates.push_back(c.buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
        const SectionRef s = Ref(c.buffer.data(), i);
        StoreSection(s.type, c.buffer.data() + s.offset, s.size, true);
    }
    c.dataLength = 0;
}

void PackageModel::InfoList(Firmware& fw, Command& c)
{
    if (!c.hasBuffer || c.buffer.size() < kInfoListSize) {
        c.dataLength = 0;
        c.returnValue = rc::kInvalid;
        return;
    }
    std::fill(c.buffer.begin(), c.buffer.end(), 0);
    std::uint32_t count = 0;
    auto put = [&](const PackageIdentity& id, bool inNvm, bool active, bool atBoot, bool modified) {
        if (count >= kInfoEntries) return;
        std::uint8_t* e = c.buffer.data() + 4 + kInfoEntry * count;
        std::copy(id.version.begin(), id.version.end(), e);
        std::memcpy(e + 4, id.name.data(), std::min<std::size_t>(id.name.size(), 28));
        PutLe32(e + 32, id.buildId);
        e[36] = inNvm ? 1 : 0;
        e[37] = active ? 1 : 0;
        e[38] = atBoot ? 1 : 0;
        e[39] = modified ? 1 : 0;
        ++count;
    };
    const std::size_t nvmRoom = m_active ? kInfoEntries - 1 : kInfoEntries;
    for (std::size_t i = 0; i < m_options.nvmPackages.size() && i < nvmRoom; ++i) {
        put(m_options.nvmPackages[i], true, !m_active && i == 0, i == 0, false);
    }
    if (m_active) {
        put(m_options.activeOverride ? *m_options.activeOverride : *m_active, false, true, false, !m_updates.empty());
    }
    PutLe32(c.buffer.data(), count);
    c.dataLength = static_cast<std::uint16_t>(kInfoListSize);
}

PackageModel& InstallPackageCommands(Firmware& firmware, PackageOptions options)
{
    if (PackageModel* existing = FindPackageModel(firmware)) return *existing;
    auto model = std::make_shared<PackageModel>(std::move(options));
    const QueueKind admin = QueueKind::Admin;
    firmware.SetHandler(admin, op::kDownloadPackage, [model](Firmware& fw, Command& c) { model->Download(fw, c); });
    firmware.SetHandler(admin, op::kUploadSection, [model](Firmware& fw, Command& c) { model->Upload(fw, c); });
    firmware.SetHandler(admin, op::kUpdatePackage, [model](Firmware& fw, Command& c) { model->Update(fw, c); });
    firmware.SetHandler(admin, op::kGetPackageInfoList, [model](Firmware& fw, Command& c) { model->InfoList(fw, c); });
    // The two pipeline registers the driver writes after a package load.
    for (std::size_t i = 0; i < firmware.FunctionCount(); ++i) {
        auto& file = firmware.Owner().Function(i).Registers();
        if (!file.IsDefined(kPipelineConfigA)) file.Define(registers::ReadWrite("PIPELINE_CFG_A", kPipelineConfigA));
        if (!file.IsDefined(kPipelineConfigB)) file.Define(registers::ReadWrite("PIPELINE_CFG_B", kPipelineConfigB));
    }
    FirmwareModels<PackageModel>::Register(firmware, model);
    std::weak_ptr<PackageModel> weak = model;
    firmware.Shared().onIdFreed = [weak](std::uint16_t type, std::uint16_t id) {
        if (auto m = weak.lock()) m->IdFreed(type, id);
    };
    // The receive parsers take the UDP ports of the receive boost entries as
    // tunnel ports.
    for (std::size_t i = 0; i < firmware.FunctionCount(); ++i) {
        firmware.Owner().RxEngine(i).SetTunnelPortLookup([weak](std::uint16_t port) {
            auto m = weak.lock();
            if (!m) return false;
            for (const auto& [addr, p] : m->BoostPorts(kRxBoost))
                if (p == port) return true;
            return false;
        });
    }
    return *model;
}

PackageModel* FindPackageModel(Firmware& firmware) { return FirmwareModels<PackageModel>::Find(firmware); }

}  // namespace device::fw
