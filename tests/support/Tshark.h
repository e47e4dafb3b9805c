// The packet analyser the captures are checked with: runs tshark with the
// arguments given and hands back what it printed (empty when it cannot run),
// and splits that into lines.
#pragma once

#include <string>
#include <vector>

bool TsharkInstalled();
std::string RunTshark(const std::string& arguments);
std::vector<std::string> Lines(const std::string& text);
