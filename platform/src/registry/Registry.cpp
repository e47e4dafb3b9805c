/*
 * Holds the registry as a tree of Key nodes below an unnamed root, and converts text between UTF-8
 * and UTF-16. Reads go through Find, which gives up at the first missing component, while setters
 * go through Slot and Make, which create what is missing. A setter receives a blank value from
 * Slot, then fills in the type and the one field that belongs to it.
 */
#include "Registry.h"

#include <algorithm>

namespace sim {

// A node owns its subkeys through unique_ptr, so a Key keeps its address when the children vector
// grows. Values sit directly in their vector, so adding or erasing one can move the others.
struct Registry::Key {
    std::string name;
    std::vector<std::unique_ptr<Key>> children;  // creation order
    std::vector<RegistryValue> values;

    Key* Child(const std::string& childName) const {
        for (const auto& child : children) {
            if (SameName(child->name, childName)) return child.get();
        }
        return nullptr;
    }
};

namespace {

// "\A\\B\" gives A and B. A path that is empty or only backslashes gives no parts, which makes
// Find and Make return the root.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// Bytes outside A to Z pass through unchanged, so multi-byte UTF-8 sequences must match exactly
// and the locale has no influence.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size of the code point selects one to four bytes. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

Registry::Registry(Machine&) : m_root(std::make_unique<Key>()) {}
// Defined here, where Key is complete, because destroying the unique_ptr to it needs the full
// type.
Registry::~Registry() = default;

bool Registry::SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

std::string Registry::Join(const std::string& path, const std::string& sub) {
    if (path.empty()) return sub;
    if (sub.empty()) return path;
    return path + "\\" + sub;
}

// Decodes one sequence per pass. The high bits of b give its length n; a stray continuation byte
// or an invalid lead byte matches no branch, so cp stays U+FFFD and one byte is consumed. Bad
// input never makes the conversion fail.
std::u16string Registry::Widen(const std::string& utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t n = 1;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4;
        }
        if (n > 1) {
            // A sequence cut off by the end of the string consumes just its lead byte as U+FFFD,
            // which also keeps the loop below from reading past the end.
            if (i + n > utf8.size()) {
                n = 1;
            } else {
                // Keeps the payload bits of the lead byte: the mask is 0x1F for n = 2, 0x0F for 3
                // and 0x07 for 4. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
                cp = b & (0x3F >> (n - 1));
                for (std::size_t k = 1; k < n; ++k) {
                    const auto c = static_cast<unsigned char>(utf8[i + k]);
                    if ((c & 0xC0) != 0x80) {
                        cp = 0xFFFD;
                        // Resumes at the byte that broke the sequence so that it is decoded
                        // afresh: E2 41 42 yields U+FFFD, then A and B.
                        n = k;
                        break;
                    }
                    cp = (cp << 6) | (c & 0x3F);
                }
            }
        }
        // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which splits into
        // D83D and DE00. Four-byte values beyond U+10FFFF take the other branch and become U+FFFD.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp));
        }
        i += n;
    }
    return out;
}

std::string Registry::Narrow(const std::u16string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t cp = text[i];
        // A high surrogate counts only with a low one right behind it. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, and the extra increment skips the low half.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

Registry::Key* Registry::Find(const std::string& path) const {
    Key* key = m_root.get();
    for (const auto& part : SplitPath(path)) {
        key = key->Child(part);
        if (key == nullptr) return nullptr;
    }
    return key;
}

// A key that already exists keeps the spelling it was created with; only new nodes take theirs
// from the path.
Registry::Key& Registry::Make(const std::string& path) {
    Key* key = m_root.get();
    for (const auto& part : SplitPath(path)) {
        Key* child = key->Child(part);
        if (child == nullptr) {
            key->children.push_back(std::make_unique<Key>());
            child = key->children.back().get();
            child->name = part;
        }
        key = child;
    }
    return *key;
}

// An existing value is replaced in place: it keeps its position but loses its old type and data
// and takes the new spelling of its name. That reset is why SetMultiString can simply append to
// the list. The reference holds only until the key's values vector next grows or shrinks.
RegistryValue& Registry::Slot(const std::string& path, const std::string& name) {
    Key& key = Make(path);
    for (auto& value : key.values) {
        if (SameName(value.name, name)) {
            value = RegistryValue{};
            value.name = name;
            return value;
        }
    }
    key.values.push_back(RegistryValue{});
    key.values.back().name = name;
    return key.values.back();
}

void Registry::CreateKey(const std::string& path) { Make(path); }

bool Registry::KeyExists(const std::string& path) const { return Find(path) != nullptr; }

// Walks to the parent, because the parent's children vector owns the key and erasing the entry
// there destroys the whole subtree. The root has no parent, so an empty path returns false.
bool Registry::DeleteKey(const std::string& path) {
    auto parts = SplitPath(path);
    if (parts.empty()) return false;
    const std::string last = parts.back();
    parts.pop_back();
    Key* parent = m_root.get();
    for (const auto& part : parts) {
        parent = parent->Child(part);
        if (parent == nullptr) return false;
    }
    auto it = std::find_if(parent->children.begin(), parent->children.end(),
                           [&](const std::unique_ptr<Key>& k) { return SameName(k->name, last); });
    if (it == parent->children.end()) return false;
    parent->children.erase(it);
    return true;
}

// A missing key and a key without subkeys both give an empty list; KeyExists tells them apart.
std::vector<std::string> Registry::SubKeys(const std::string& path) const {
    std::vector<std::string> names;
    if (const Key* key = Find(path)) {
        for (const auto& child : key->children) names.push_back(child->name);
    }
    return names;
}

void Registry::SetDword(const std::string& path, const std::string& name, std::uint32_t value) {
    RegistryValue& v = Slot(path, name);
    v.type = RegistryValueType::Dword;
    v.dword = value;
}

void Registry::SetString(const std::string& path, const std::string& name, const std::string& value) {
    SetString(path, name, Widen(value));
}

void Registry::SetString(const std::string& path, const std::string& name, const std::u16string& value) {
    RegistryValue& v = Slot(path, name);
    v.type = RegistryValueType::String;
    v.text = value;
}

void Registry::SetMultiString(const std::string& path, const std::string& name, const std::vector<std::string>& values) {
    RegistryValue& v = Slot(path, name);
    v.type = RegistryValueType::MultiString;
    for (const auto& s : values) v.list.push_back(Widen(s));
}

void Registry::SetBinary(const std::string& path, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    RegistryValue& v = Slot(path, name);
    v.type = RegistryValueType::Binary;
    v.bytes = bytes;
}

bool Registry::DeleteValue(const std::string& path, const std::string& name) {
    Key* key = Find(path);
    if (key == nullptr) return false;
    auto it = std::find_if(key->values.begin(), key->values.end(),
                           [&](const RegistryValue& v) { return SameName(v.name, name); });
    if (it == key->values.end()) return false;
    key->values.erase(it);
    return true;
}

const RegistryValue* Registry::FindValue(const std::string& path, const std::string& name) const {
    const Key* key = Find(path);
    if (key == nullptr) return nullptr;
    for (const auto& value : key->values) {
        if (SameName(value.name, name)) return &value;
    }
    return nullptr;
}

}  // namespace sim
