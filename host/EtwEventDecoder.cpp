#include "host/EtwEventDecoder.h"

#include <cinttypes>
#include <cstdio>

namespace host {
namespace {

bool SameGuidText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Bytes of a field in a captured payload (pointers as a 64-bit provider
// writes them); 0 for a type the decoder does not read.
std::size_t FieldSize(std::string_view inType) {
    if (inType == "win:Int8" || inType == "win:UInt8") return 1;
    if (inType == "win:Int16" || inType == "win:UInt16") return 2;
    if (inType == "win:Int32" || inType == "win:UInt32" || inType == "win:Boolean") return 4;
    if (inType == "win:Int64" || inType == "win:UInt64" || inType == "win:Pointer") return 8;
    return 0;
}

std::string FormatField(const EtwManifestField& field, std::uint64_t raw, std::size_t size) {
    char text[32];
    if (field.outType.rfind("win:HexInt", 0) == 0 || field.inType == "win:Pointer") {
        std::snprintf(text, sizeof text, "0x%" PRIX64, raw);
    } else if (field.inType == "win:Boolean") {
        return raw != 0 ? "true" : "false";
    } else if (field.inType.rfind("win:Int", 0) == 0) {
        const unsigned shift = static_cast<unsigned>(64 - 8 * size);
        const std::int64_t value = static_cast<std::int64_t>(raw << shift) >> shift;
        std::snprintf(text, sizeof text, "%" PRId64, value);
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64, raw);
    }
    return text;
}

std::string MessageOr(const EtwManifest& manifest, const EtwManifestItem* item, std::string_view fallback) {
    if (item == nullptr) return std::string(fallback);
    return std::string(manifest.ItemText(*item));
}

}  // namespace

EtwDecodedEvent EtwEventDecoder::Decode(const sim::EtwRecord& record) const {
    EtwDecodedEvent out;
    out.when = record.when;
    out.id = record.id;
    out.version = record.version;
    std::vector<std::uint8_t> payload;
    for (const std::vector<std::uint8_t>& piece : record.data) payload.insert(payload.end(), piece.begin(), piece.end());
    out.payloadSize = payload.size();

    if (!SameGuidText(record.provider, m_manifest.ProviderGuid())) {
        out.faults |= kEtwUnknownProvider;
        return out;
    }
    const EtwManifestEvent* event = m_manifest.FindEvent(record.id, record.version);
    if (event == nullptr) {
        out.faults |= kEtwUnknownEvent;
        return out;
    }
    out.known = true;
    out.symbol = event->symbol;
    out.message = std::string(m_manifest.MessageText(event->message));

    const EtwManifestItem* task = EtwManifest::Find(m_manifest.Tasks(), event->task);
    const EtwManifestItem* level = EtwManifest::Find(m_manifest.Levels(), event->level);
    const EtwManifestItem* opcode = event->opcode.empty() ? nullptr : EtwManifest::Find(m_manifest.Opcodes(), event->opcode);
    const EtwManifestItem* channel = EtwManifest::Find(m_manifest.Channels(), event->channel);
    out.name = task != nullptr ? task->name : event->symbol;
    out.level = MessageOr(m_manifest, level, event->level);
    out.opcode = MessageOr(m_manifest, opcode, event->opcode);
    out.channel = channel != nullptr ? channel->fullName : event->channel;

    std::uint64_t keyword = 0;
    for (const std::string& k : event->keywords)
        if (const EtwManifestItem* item = EtwManifest::Find(m_manifest.Keywords(), k)) keyword |= item->value;
    if ((level != nullptr && level->value != record.level) || (opcode != nullptr ? opcode->value : 0) != record.opcode ||
        (task != nullptr && task->value != record.task) || (channel != nullptr && channel->value != record.channel) ||
        keyword != record.keyword)
        out.faults |= kEtwDescriptorMismatch;

    const EtwManifestTemplate* tpl = event->templateId.empty() ? nullptr : m_manifest.FindTemplate(event->templateId);
    std::size_t at = 0;
    if (tpl != nullptr) {
        for (const EtwManifestField& field : tpl->fields) {
            const std::size_t size = FieldSize(field.inType);
            if (size == 0) {
                out.faults |= kEtwUnknownFieldType;
                return out;
            }
            if (payload.size() - at < size) {
                out.faults |= kEtwPayloadShort;
                return out;
            }
            std::uint64_t raw = 0;
            for (std::size_t i = 0; i < size; ++i) raw |= static_cast<std::uint64_t>(payload[at + i]) << (8 * i);
            at += size;
            out.fields.push_back({field.name, FormatField(field, raw, size)});
        }
    }
    if (at < payload.size()) out.faults |= kEtwPayloadLong;
    return out;
}

std::string EtwEventDecoder::Render(const EtwDecodedEvent& event) {
    char head[96];
    if (!event.known) {
        std::snprintf(head, sizeof head, "event %u version %u: not in the manifest%s, %zu payload byte(s)", event.id,
                      event.version, (event.faults & kEtwUnknownProvider) != 0 ? "'s provider" : "",
                      event.payloadSize);
        return head;
    }
    std::string text = event.name;
    std::snprintf(head, sizeof head, " (event %u, ", event.id);
    text += head;
    text += "level " + event.level + ", opcode " + event.opcode + "): " + event.message;
    for (std::size_t i = 0; i < event.fields.size(); ++i)
        text += (i == 0 ? "; " : ", ") + event.fields[i].name + "=" + event.fields[i].value;
    if ((event.faults & kEtwPayloadShort) != 0) text += " [payload ends early]";
    if ((event.faults & kEtwPayloadLong) != 0) text += " [payload longer than its template]";
    if ((event.faults & kEtwDescriptorMismatch) != 0) text += " [descriptor differs from the manifest]";
    if ((event.faults & kEtwUnknownFieldType) != 0) text += " [field of an unknown type]";
    return text;
}

}  // namespace host
