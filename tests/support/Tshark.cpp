/*
 * Runs tshark through the shell, gathering its standard output in chunks of up to 4096 bytes, and
 * cuts such text into lines.
 */
#include "Tshark.h"

#include <cstdio>
#include <cstdlib>

bool TsharkInstalled() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

std::string RunTshark(const std::string& arguments)
{
    std::string out;
    std::FILE* p = ::popen(("tshark " + arguments + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Blank lines are kept but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
