// The text helpers of the demo runs: printf-style formatting into a string
// and the virtual time stamp that starts their lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "host/NdisHost.h"

namespace host {

inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// "[   s.mmm s]" of the host's virtual clock.
inline std::string At(NdisHost& host) {
    const sim::VTime now = host.Sim().Now();
    return Format("[%4llu.%03llu s]", static_cast<unsigned long long>(now / sim::kNsPerSec),
                  static_cast<unsigned long long>(now % sim::kNsPerSec / sim::kNsPerMs));
}

// Numbers as "1,2,3"; "-" for none.
inline std::string Join(const std::vector<unsigned>& values) {
    std::string text;
    for (unsigned v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
    return text.empty() ? "-" : text;
}

}  // namespace host
