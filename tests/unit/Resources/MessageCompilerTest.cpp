// The message catalogue compiled by an independent message compiler (windmc,
// with its customer flag, as the catalogue says it must be compiled): its
// binary message table and its header give the same event-log ids, texts and
// symbolic names as the table the project's generator put into the driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "KorvuMessageTable.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::uint32_t Le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t Le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

struct Compiled {
    std::map<std::uint32_t, std::string> texts;   // id -> text as UTF-8
    std::map<std::uint32_t, std::string> names;   // id -> symbolic name from the header
    std::string error;                            // why the output could not be read
};

// The message-table resource: a block count, blocks {low id, high id, offset
// of the entries}, entries {length, flags (1: UTF-16), text padded with NULs}.
bool ReadMessageTable(const std::string& bin, Compiled& out) {
    if (bin.size() < 4) return false;
    const std::uint32_t blocks = Le32(bin, 0);
    if (blocks > bin.size() / 12) return false;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const std::uint32_t low = Le32(bin, 4 + 12 * b), high = Le32(bin, 8 + 12 * b);
        std::size_t at = Le32(bin, 12 + 12 * b);
        for (std::uint64_t id = low; id <= high; ++id) {
            if (at + 4 > bin.size()) return false;
            const std::uint16_t length = Le16(bin, at), flags = Le16(bin, at + 2);
            if (length < 4 || at + length > bin.size()) return false;
            std::string text;
            if (flags & 1) {
                for (std::size_t i = at + 4; i + 1 < at + length; i += 2) {
                    const std::uint16_t unit = Le16(bin, i);
                    if (unit == 0) break;
                    if (unit >= 0x80) return false;  // the catalogue is ASCII
                    text += static_cast<char>(unit);
                }
            } else {
                text.assign(bin, at + 4, length - 4);
                text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
            }
            out.texts[static_cast<std::uint32_t>(id)] = text;
            at += length;
        }
    }
    return true;
}

// "#define NAME (NTSTATUS) 0x6004001f" lines of the compiler's header.
void ReadHeader(const std::string& header, Compiled& out) {
    std::istringstream lines(header);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string define, name, type, value;
        if (words >> define >> name >> type >> value && define == "#define" && type == "(NTSTATUS)")
            out.names[static_cast<std::uint32_t>(std::stoul(value, nullptr, 16))] = name;
    }
}

Compiled Compile(const fs::path& dir) {
    Compiled out;
    fs::create_directories(dir);
    const std::string command = std::string("\"") + KORVU_WINDMC + "\" -c -h \"" + dir.string() + "\" -r \"" +
                                dir.string() + "\" \"" + KORVU_MESSAGE_CATALOGUE + "\" > \"" +
                                (dir / "windmc.txt").string() + "\" 2>&1";
    if (std::system(command.c_str()) != 0) {
        out.error = "windmc failed: " + ReadFile(dir / "windmc.txt");
        return out;
    }
    if (!ReadMessageTable(ReadFile(dir / "MSG00409.bin"), out)) out.error = "MSG00409.bin is not a message table";
    ReadHeader(ReadFile(dir / "KorvuMessages.h"), out);
    return out;
}

bool IsEventLogMessage(std::uint32_t id) {
    const std::uint32_t top = id >> 28;
    return top == 0x6 || top == 0xA || top == 0xE;
}

// The compiler keeps the line ends of the file it reads; the driver's table
// ends every line with CR LF, as the platform's compiler writes it.
std::string WithCrLf(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

TEST(MessageCompiler, CompilesTheCatalogueToTheDriversEventLogTable) {
    ASSERT_TRUE(fs::exists(KORVU_WINDMC)) << "windmc not found (" << KORVU_WINDMC << "): run scripts/deps.sh";
    const fs::path dir = fs::temp_directory_path() / ("korvu-windmc-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const Compiled compiled = Compile(dir);
    fs::remove_all(dir);
    ASSERT_TRUE(compiled.error.empty()) << compiled.error;

    std::size_t eventLog = 0;
    for (unsigned i = 0; i < KorvuMessageCount; ++i) {
        const KorvuMessageEntry& e = KorvuMessageTable[i];
        if (!IsEventLogMessage(e.id)) continue;  // the manifest's strings are not the catalogue's
        ++eventLog;
        const auto text = compiled.texts.find(e.id);
        if (text == compiled.texts.end()) {
            ADD_FAILURE() << "windmc gives no message 0x" << std::hex << e.id << " (" << e.name << ")";
            continue;
        }
        EXPECT_EQ(WithCrLf(text->second), std::string(e.text, e.length)) << std::hex << e.id;
        const auto name = compiled.names.find(e.id);
        EXPECT_TRUE(name != compiled.names.end() && name->second == e.name) << std::hex << e.id << " " << e.name;
    }
    EXPECT_EQ(eventLog, 132u);
    EXPECT_EQ(compiled.texts.size(), eventLog) << "windmc gives messages the driver's table does not have";
    for (const auto& [id, text] : compiled.texts)
        EXPECT_TRUE(IsEventLogMessage(id)) << "0x" << std::hex << id << " is not an event-log id";
}

}  // namespace
