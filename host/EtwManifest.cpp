#include "host/EtwManifest.h"

#include <cstdio>
#include <memory>

#include "host/Utf8.h"

extern "C" {
extern const unsigned char KorvuEventsManifest[];
extern const unsigned int KorvuEventsManifestLength;
}

namespace host {
namespace {

// Elements nest at most this deep; a manifest needs six.
constexpr int kMaxDepth = 32;

struct XmlElement {
    std::string name;  // local name, without a namespace prefix
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::unique_ptr<XmlElement>> children;
    int line = 0;

    const std::string* Attribute(std::string_view key) const {
        for (const auto& [k, v] : attributes)
            if (k == key) return &v;
        return nullptr;
    }
    std::string Get(std::string_view key) const {
        const std::string* v = Attribute(key);
        return v != nullptr ? *v : std::string();
    }
    const XmlElement* Child(std::string_view childName) const {
        for (const auto& c : children)
            if (c->name == childName) return c.get();
        return nullptr;
    }
};

struct ReadError {
    int line;
    std::string message;
};

std::string_view LocalName(std::string_view name) {
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The digit's value in base 16 (hex) or 10, -1 for anything else.
int DigitValue(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// A reader of the XML subset manifests use. Every position it looks at is
// checked against the end of the text.
class XmlReader {
public:
    explicit XmlReader(std::string_view text) : m_text(text) {
        if (m_text.substr(0, 3) == "\xEF\xBB\xBF") m_pos = 3;
    }

    std::unique_ptr<XmlElement> Document() {
        SkipMisc();
        if (!Peek('<')) Fail("no root element");
        auto root = Element(0);
        SkipMisc();
        if (m_pos != m_text.size()) Fail("text after the root element");
        return root;
    }

    [[noreturn]] void Fail(const std::string& message) { throw ReadError{m_line, message}; }

private:
    bool AtEnd() const { return m_pos >= m_text.size(); }
    bool Peek(char c) const { return !AtEnd() && m_text[m_pos] == c; }
    bool Starts(std::string_view s) const { return m_text.substr(m_pos, s.size()) == s; }

    void Advance(std::size_t n = 1) {
        for (std::size_t i = 0; i < n && m_pos < m_text.size(); ++i, ++m_pos)
            if (m_text[m_pos] == '\n') ++m_line;
    }

    void SkipSpace() {
        while (!AtEnd() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\r' ||
                            m_text[m_pos] == '\n'))
            Advance();
    }

    // Skips to just past the terminator; fails when the text ends first.
    void SkipPast(std::string_view terminator, const char* what) {
        const std::size_t at = m_text.find(terminator, m_pos);
        if (at == std::string_view::npos) Fail(std::string(what) + " is not closed");
        Advance(at + terminator.size() - m_pos);
    }

    // Comments, processing instructions and blanks between elements.
    void SkipMisc() {
        for (;;) {
            SkipSpace();
            if (Starts("<?")) {
                SkipPast("?>", "a processing instruction");
            } else if (Starts("<!--")) {
                SkipPast("-->", "a comment");
            } else if (Starts("<!")) {
                Fail("document types and declarations are not read");
            } else {
                return;
            }
        }
    }

    std::string Name() {
        const std::size_t start = m_pos;
        while (!AtEnd() && IsNameChar(m_text[m_pos])) Advance();
        if (m_pos == start) Fail("a name is missing");
        return std::string(m_text.substr(start, m_pos - start));
    }

    // Resolves the reference after '&' into out.
    void Reference(std::string& out) {
        const std::size_t semicolon = m_text.find(';', m_pos);
        if (semicolon == std::string_view::npos || semicolon - m_pos > 10) Fail("a reference has no ';'");
        const std::string_view ref = m_text.substr(m_pos, semicolon - m_pos);
        Advance(ref.size() + 1);
        if (ref == "lt") {
            out += '<';
        } else if (ref == "gt") {
            out += '>';
        } else if (ref == "amp") {
            out += '&';
        } else if (ref == "quot") {
            out += '"';
        } else if (ref == "apos") {
            out += '\'';
        } else if (ref.size() >= 2 && ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            if (digits.empty()) Fail("an empty character reference");
            std::uint32_t cp = 0;
            for (char c : digits) {
                const int d = DigitValue(c, hex);
                if (d < 0) Fail("a bad character reference");
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
                if (cp > 0x10FFFF) Fail("a character reference out of range");
            }
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) Fail("a character reference out of range");
            AppendUtf8(out, cp);
        } else {
            Fail("an unknown entity &" + std::string(ref) + ";");
        }
    }

    std::string AttributeValue() {
        if (AtEnd() || (m_text[m_pos] != '"' && m_text[m_pos] != '\'')) Fail("an attribute value is not quoted");
        const char quote = m_text[m_pos];
        Advance();
        std::string value;
        for (;;) {
            if (AtEnd()) Fail("an attribute value is not closed");
            const char c = m_text[m_pos];
            if (c == quote) {
                Advance();
                return value;
            }
            if (c == '<') Fail("'<' in an attribute value");
            Advance();
            if (c == '&') {
                Reference(value);
            } else if (c == '\t' || c == '\n' || c == '\r') {
                value += ' ';  // attribute-value normalisation
            } else {
                value += c;
            }
        }
    }

    std::unique_ptr<XmlElement> Element(int depth) {
        if (depth >= kMaxDepth) Fail("elements nest too deep");
        auto element = std::make_unique<XmlElement>();
        element->line = m_line;
        Advance();  // '<'
        const std::string qualified = Name();
        element->name = std::string(LocalName(qualified));
        for (;;) {
            const std::size_t before = m_pos;
            SkipSpace();
            if (Starts("/>")) {
                Advance(2);
                return element;
            }
            if (Peek('>')) {
                Advance();
                break;
            }
            if (m_pos == before) Fail("attributes must be separated by blanks");
            const std::string key = Name();
            SkipSpace();
            if (!Peek('=')) Fail("attribute " + key + " has no value");
            Advance();
            SkipSpace();
            std::string value = AttributeValue();
            if (key == "xmlns" || key.rfind("xmlns:", 0) == 0) continue;
            const std::string local(LocalName(key));
            if (element->Attribute(local) != nullptr) Fail("attribute " + local + " is given twice");
            element->attributes.emplace_back(local, std::move(value));
        }
        // Content: child elements; character data, comments and CDATA are skipped.
        for (;;) {
            if (AtEnd()) Fail("element <" + qualified + "> is not closed");
            if (Starts("</")) {
                Advance(2);
                const std::string closing = Name();
                if (closing != qualified) Fail("</" + closing + "> closes <" + qualified + ">");
                SkipSpace();
                if (!Peek('>')) Fail("an end tag is not closed");
                Advance();
                return element;
            }
            if (Starts("<!--")) {
                SkipPast("-->", "a comment");
            } else if (Starts("<![CDATA[")) {
                SkipPast("]]>", "a CDATA section");
            } else if (Starts("<?")) {
                SkipPast("?>", "a processing instruction");
            } else if (Starts("<!")) {
                Fail("declarations are not read");
            } else if (Peek('<')) {
                element->children.push_back(Element(depth + 1));
            } else if (Peek('&')) {
                Advance();
                std::string ignored;
                Reference(ignored);
            } else {
                Advance();
            }
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    int m_line = 1;
};

std::uint64_t Number(const XmlElement& e, std::string_view key, std::uint64_t max, bool required = true) {
    const std::string* text = e.Attribute(key);
    if (text == nullptr) {
        if (required) throw ReadError{e.line, "<" + e.name + "> has no " + std::string(key)};
        return 0;
    }
    const bool hex = text->size() > 2 && (*text)[0] == '0' && ((*text)[1] == 'x' || (*text)[1] == 'X');
    if (text->empty() || (hex && text->size() == 2)) throw ReadError{e.line, "bad " + std::string(key)};
    std::uint64_t value = 0;
    for (std::size_t i = hex ? 2 : 0; i < text->size(); ++i) {
        const char c = (*text)[i];
        const int d = DigitValue(c, hex);
        const std::uint64_t base = hex ? 16 : 10;
        if (d < 0 || value > (max - static_cast<std::uint64_t>(d)) / base)
            throw ReadError{e.line, "bad " + std::string(key) + " \"" + *text + "\" of <" + e.name + ">"};
        value = value * base + static_cast<std::uint64_t>(d);
    }
    return value;
}

// "$(string.id)" -> "id"; anything else is no string reference.
std::string StringReference(const XmlElement& e) {
    const std::string v = e.Get("message");
    constexpr std::string_view kOpen = "$(string.";
    if (v.size() > kOpen.size() + 1 && v.compare(0, kOpen.size(), kOpen) == 0 && v.back() == ')')
        return v.substr(kOpen.size(), v.size() - kOpen.size() - 1);
    return std::string();
}

std::vector<EtwManifestItem> Items(const XmlElement* list, std::string_view tag, std::string_view nameKey,
                                   std::string_view valueKey, std::uint64_t max) {
    std::vector<EtwManifestItem> items;
    if (list == nullptr) return items;
    for (const auto& c : list->children) {
        if (c->name != tag) continue;
        EtwManifestItem item;
        item.name = c->Get(nameKey);
        if (tag == "channel") item.fullName = c->Get("name");
        item.value = Number(*c, valueKey, max);
        item.message = StringReference(*c);
        items.push_back(std::move(item));
    }
    return items;
}

// The system's standard levels and opcodes, which a manifest refers to
// without declaring them: name, value and the text a consumer shows.
struct StandardItem {
    const char* name;
    std::uint64_t value;
    const char* text;
};
constexpr StandardItem kStandardLevels[] = {
    {"win:LogAlways", 0, "Log Always"}, {"win:Critical", 1, "Critical"},         {"win:Error", 2, "Error"},
    {"win:Warning", 3, "Warning"},      {"win:Informational", 4, "Information"}, {"win:Verbose", 5, "Verbose"},
};
constexpr StandardItem kStandardOpcodes[] = {
    {"win:Info", 0, "Info"},         {"win:Start", 1, "Start"},       {"win:Stop", 2, "Stop"},
    {"win:DC_Start", 3, "DC Start"}, {"win:DC_Stop", 4, "DC Stop"},   {"win:Extension", 5, "Extension"},
    {"win:Reply", 6, "Reply"},       {"win:Resume", 7, "Resume"},     {"win:Suspend", 8, "Suspend"},
    {"win:Send", 9, "Send"},         {"win:Receive", 240, "Receive"},
};

// The standard items the manifest does not declare itself, after its own.
template <std::size_t N>
void AddStandard(std::vector<EtwManifestItem>& items, const StandardItem (&standard)[N]) {
    for (const StandardItem& s : standard) {
        bool declared = false;
        for (const EtwManifestItem& item : items) declared = declared || item.name == s.name;
        if (declared) continue;
        EtwManifestItem item;
        item.name = s.name;
        item.value = s.value;
        item.standard = true;
        item.text = s.text;
        items.push_back(std::move(item));
    }
}

}  // namespace

class EtwManifestReader {
public:
    static EtwManifest Read(const XmlElement& root) {
        if (root.name != "instrumentationManifest") throw ReadError{root.line, "the root is not a manifest"};
        const XmlElement* instrumentation = root.Child("instrumentation");
        const XmlElement* events = instrumentation != nullptr ? instrumentation->Child("events") : nullptr;
        const XmlElement* provider = events != nullptr ? events->Child("provider") : nullptr;
        if (provider == nullptr) throw ReadError{root.line, "the manifest declares no provider"};
        EtwManifest m;
        m.m_providerName = provider->Get("name");
        m.m_providerGuid = provider->Get("guid");
        m.m_channels = Items(provider->Child("channels"), "channel", "chid", "value", 0xFF);
        m.m_keywords = Items(provider->Child("keywords"), "keyword", "name", "mask", UINT64_MAX);
        m.m_levels = Items(provider->Child("levels"), "level", "name", "value", 0xFF);
        m.m_opcodes = Items(provider->Child("opcodes"), "opcode", "name", "value", 0xFF);
        AddStandard(m.m_levels, kStandardLevels);
        AddStandard(m.m_opcodes, kStandardOpcodes);
        m.m_tasks = Items(provider->Child("tasks"), "task", "name", "value", 0xFFFF);
        if (const XmlElement* templates = provider->Child("templates")) {
            for (const auto& t : templates->children) {
                if (t->name != "template") continue;
                EtwManifestTemplate tpl{t->Get("tid"), {}};
                for (const auto& d : t->children)
                    if (d->name == "data") tpl.fields.push_back({d->Get("name"), d->Get("inType"), d->Get("outType")});
                m.m_templates.push_back(std::move(tpl));
            }
        }
        if (const XmlElement* list = provider->Child("events")) {
            for (const auto& e : list->children) {
                if (e->name != "event") continue;
                EtwManifestEvent ev;
                ev.value = static_cast<std::uint16_t>(Number(*e, "value", 0xFFFF));
                ev.version = static_cast<std::uint8_t>(Number(*e, "version", 0xFF, false));
                ev.symbol = e->Get("symbol");
                ev.channel = e->Get("channel");
                ev.level = e->Get("level");
                ev.opcode = e->Get("opcode");
                ev.task = e->Get("task");
                ev.templateId = e->Get("template");
                ev.message = StringReference(*e);
                const std::string keywords = e->Get("keywords");
                for (std::size_t at = 0; at < keywords.size();) {
                    const std::size_t end = std::min(keywords.find(' ', at), keywords.size());
                    if (end > at) ev.keywords.push_back(keywords.substr(at, end - at));
                    at = end + 1;
                }
                m.m_events.push_back(std::move(ev));
            }
        }
        if (const XmlElement* localization = root.Child("localization")) {
            for (const auto& r : localization->children) {
                if (r->name != "resources" || r->Get("culture") != "en-US") continue;
                if (const XmlElement* table = r->Child("stringTable"))
                    for (const auto& s : table->children)
                        if (s->name == "string") m.m_strings.emplace(s->Get("id"), s->Get("value"));
            }
        }
        return m;
    }
};

std::optional<EtwManifest> EtwManifest::Parse(std::string_view text, std::string* error) {
    try {
        XmlReader reader(text);
        const std::unique_ptr<XmlElement> root = reader.Document();
        return EtwManifestReader::Read(*root);
    } catch (const ReadError& e) {
        if (error != nullptr) *error = "line " + std::to_string(e.line) + ": " + e.message;
        return std::nullopt;
    }
}

const EtwManifest& EtwManifest::Installed() {
    static const EtwManifest installed = [] {
        std::string error;
        std::optional<EtwManifest> m = Parse(
            std::string_view(reinterpret_cast<const char*>(KorvuEventsManifest), KorvuEventsManifestLength), &error);
        if (!m) {
            std::fprintf(stderr, "the driver's instrumentation manifest cannot be read: %s\n", error.c_str());
            return EtwManifest{};
        }
        return *std::move(m);
    }();
    return installed;
}

const EtwManifestEvent* EtwManifest::FindEvent(std::uint16_t value, std::uint8_t version) const {
    for (const EtwManifestEvent& e : m_events)
        if (e.value == value && e.version == version) return &e;
    return nullptr;
}

const EtwManifestTemplate* EtwManifest::FindTemplate(std::string_view tid) const {
    for (const EtwManifestTemplate& t : m_templates)
        if (t.tid == tid) return &t;
    return nullptr;
}

const EtwManifestItem* EtwManifest::Find(const std::vector<EtwManifestItem>& items, std::string_view name) {
    for (const EtwManifestItem& i : items)
        if (i.name == name || (!i.fullName.empty() && i.fullName == name)) return &i;
    return nullptr;
}

std::optional<std::string_view> EtwManifest::String(std::string_view id) const {
    auto it = m_strings.find(id);
    if (it == m_strings.end()) return std::nullopt;
    return std::string_view(it->second);
}

std::string_view EtwManifest::MessageText(std::string_view stringId) const {
    if (stringId.empty()) return {};
    return String(stringId).value_or(std::string_view());
}

std::string_view EtwManifest::ItemText(const EtwManifestItem& item) const {
    const std::string_view message = MessageText(item.message);
    if (!message.empty()) return message;
    return item.text.empty() ? std::string_view(item.name) : std::string_view(item.text);
}

}  // namespace host
