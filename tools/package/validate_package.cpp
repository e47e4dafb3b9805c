// korvu-validate-package FILE...: checks pipeline package files against the
// rules of tools/package/PackageValidator.h. Prints one line per file ("ok"
// with what was found, or one line per finding) and exits 1 when any file
// fails or cannot be read.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "tools/package/PackageValidator.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " FILE...\n";
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::cerr << argv[i] << ": cannot be read\n";
            status = 1;
            continue;
        }
        const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto report = korvu::package::Validate(image);
        if (report.Ok()) {
            std::cout << argv[i] << ": ok: " << image.size() << " bytes, " << report.segments.size() << " segments, "
                      << report.bufferCount << " buffers (" << report.downloadableBuffers << " downloadable), package "
                      << int(report.packageVersion[0]) << "." << int(report.packageVersion[1]) << "."
                      << int(report.packageVersion[2]) << "." << int(report.packageVersion[3]) << " \""
                      << report.packageName << "\"\n";
        } else {
            for (const auto& f : report.errors) {
                std::cerr << argv[i] << ": " << f.rule << ": " << f.where << ": " << f.message << "\n";
            }
            status = 1;
        }
    }
    return status;
}
