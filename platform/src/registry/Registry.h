// The machine's registry: a tree of keys holding DWORD, string, multi-string
// and binary values. Tests and korvu-sim fill it (typically one key per
// adapter, the path the host puts into the adapter's MiniportHandle); the
// platform's configuration calls (NdisOpenConfigurationEx and the others)
// read it.
//
// Key paths are '\'-separated ("\Registry\Machine\...\0001\NicSwitches\0");
// empty components are ignored. Key and value names compare without regard to
// ASCII case, as the system's registry does. Setters create missing keys on
// the way. Only the context holding the baton touches the registry, so it
// takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/Sim.h"

namespace sim {

enum class RegistryValueType : std::uint8_t { Dword, String, MultiString, Binary };

struct RegistryValue {
    std::string name;  // as it was set
    RegistryValueType type = RegistryValueType::Dword;
    std::uint32_t dword = 0;            // Dword
    std::u16string text;                // String
    std::vector<std::u16string> list;   // MultiString
    std::vector<std::uint8_t> bytes;    // Binary
};

class Registry {
public:
    explicit Registry(Machine& machine);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    void CreateKey(const std::string& path);
    bool KeyExists(const std::string& path) const;
    // Removes the key with its values and subkeys; false when there is none.
    bool DeleteKey(const std::string& path);
    // Names of the key's direct subkeys, in the order they were created.
    std::vector<std::string> SubKeys(const std::string& path) const;

    void SetDword(const std::string& path, const std::string& name, std::uint32_t value);
    // The 8-bit form is UTF-8.
    void SetString(const std::string& path, const std::string& name, const std::string& value);
    void SetString(const std::string& path, const std::string& name, const std::u16string& value);
    void SetMultiString(const std::string& path, const std::string& name, const std::vector<std::string>& values);
    void SetBinary(const std::string& path, const std::string& name, const std::vector<std::uint8_t>& bytes);
    // False when the key or the value does not exist.
    bool DeleteValue(const std::string& path, const std::string& name);

    // The value, or nullptr when the key or the value does not exist. The
    // pointer is valid until a value of that key is set or removed.
    const RegistryValue* FindValue(const std::string& path, const std::string& name) const;

    // "a\b" from ("a", "b"); either part may be empty.
    static std::string Join(const std::string& path, const std::string& sub);
    static std::u16string Widen(const std::string& utf8);
    // UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
    static std::string Narrow(const std::u16string& text);
    static bool SameName(const std::string& a, const std::string& b);

    struct Key;

private:
    Key* Find(const std::string& path) const;
    Key& Make(const std::string& path);
    RegistryValue& Slot(const std::string& path, const std::string& name);

    std::unique_ptr<Key> m_root;
};

}  // namespace sim
