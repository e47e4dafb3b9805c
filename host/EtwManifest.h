// An instrumentation manifest as a trace consumer reads it: the provider, its
// channels, keywords, levels, opcodes, tasks, templates and events, and the
// string table of the en-US resources. The manifest is read from its XML text
// with a small reader of our own (elements and attributes, comments,
// processing instructions and character data are skipped; no document type,
// no entities beyond the five predefined ones and character references), so a
// damaged or hostile manifest gives an error, never a read outside the text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct EtwManifestField {
    std::string name;
    std::string inType;   // "win:UInt64", "win:Pointer" ...
    std::string outType;  // "win:HexInt64" ..., empty when not given
};

struct EtwManifestTemplate {
    std::string tid;
    std::vector<EtwManifestField> fields;
};

// A channel, keyword, level, opcode or task.
struct EtwManifestItem {
    std::string name;      // chid for a channel
    std::string fullName;  // a channel's name ("Provider/Analytic"); empty otherwise
    std::uint64_t value = 0;
    std::string message;   // string id of its message, empty when none
    bool standard = false;  // one of the system's levels or opcodes, which the manifest refers to undeclared
    std::string text;       // a standard item's text, as the system shows it
};

struct EtwManifestEvent {
    std::uint16_t value = 0;
    std::uint8_t version = 0;
    std::string symbol;
    std::string channel;
    std::string level;
    std::string opcode;  // empty: opcode 0
    std::string task;
    std::vector<std::string> keywords;
    std::string templateId;  // empty: no fields
    std::string message;     // string id, empty when none
};

class EtwManifest {
public:
    // The manifest read from its text, or nothing with the reason in *error
    // ("line N: ...").
    static std::optional<EtwManifest> Parse(std::string_view text, std::string* error = nullptr);

    // The driver's manifest as its package installs it for trace consumers.
    static const EtwManifest& Installed();

    const std::string& ProviderName() const { return m_providerName; }
    const std::string& ProviderGuid() const { return m_providerGuid; }  // as written, with braces

    const std::vector<EtwManifestEvent>& Events() const { return m_events; }
    const std::vector<EtwManifestItem>& Channels() const { return m_channels; }
    const std::vector<EtwManifestItem>& Keywords() const { return m_keywords; }
    const std::vector<EtwManifestItem>& Levels() const { return m_levels; }
    const std::vector<EtwManifestItem>& Opcodes() const { return m_opcodes; }
    const std::vector<EtwManifestItem>& Tasks() const { return m_tasks; }
    const std::vector<EtwManifestTemplate>& Templates() const { return m_templates; }

    const EtwManifestEvent* FindEvent(std::uint16_t value, std::uint8_t version) const;
    const EtwManifestTemplate* FindTemplate(std::string_view tid) const;
    // By name (a channel also by its full name).
    static const EtwManifestItem* Find(const std::vector<EtwManifestItem>& items, std::string_view name);
    // The en-US string with this id, if the string table has it.
    std::optional<std::string_view> String(std::string_view id) const;
    // The text of an item's or event's message ("" when it has none or the string is missing).
    std::string_view MessageText(std::string_view stringId) const;
    // What a consumer shows for a level, opcode or task: its message, the
    // system's text of a standard one, or else its name.
    std::string_view ItemText(const EtwManifestItem& item) const;

private:
    std::string m_providerName;
    std::string m_providerGuid;
    std::vector<EtwManifestItem> m_channels, m_keywords, m_levels, m_opcodes, m_tasks;
    std::vector<EtwManifestTemplate> m_templates;
    std::vector<EtwManifestEvent> m_events;
    std::map<std::string, std::string, std::less<>> m_strings;

    friend class EtwManifestReader;
};

}  // namespace host
