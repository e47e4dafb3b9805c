/*
 * Runs tshark through a shell pipe and turns its tab-separated output into rows, with SplitAt
 * cutting up each finished line. Its error output is discarded, so the caller learns only that it
 * could not be started or gave no row.
 */
#include "host/TsharkFields.h"

#include <cstdio>
#include <memory>

namespace host {

// Gives at least one part, even for an empty text, and keeps empty parts: "a", two tabs and "b"
// make three. TsharkFields relies on this when it reads row[0].
std::vector<std::string> SplitAt(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(by, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

std::vector<std::vector<std::string>> TsharkFields(const std::string& capture, const std::string& fields,
                                                   std::size_t minimum, std::string* error) {
    std::vector<std::vector<std::string>> rows;
    const std::string command = "tshark -r '" + capture +
                                "' -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE "
                                "-T fields " +
                                fields + " 2>/dev/null";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) {
        if (error != nullptr) *error = "tshark cannot be run";
        return rows;
    }
    std::string line;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        line += buffer;
        // fgets returns at most 1023 characters, so a long line arrives in pieces; they are joined
        // until the newline comes.
        if (line.empty() || line.back() != '\n') continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::vector<std::string> row = SplitAt(line, '\t');
        line.clear();
        if (row.size() >= minimum && !row[0].empty()) rows.push_back(std::move(row));
    }
    if (rows.empty() && error != nullptr) *error = "tshark read no frame of " + capture;
    return rows;
}

}  // namespace host
