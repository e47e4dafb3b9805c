// Fields of every frame of a capture as tshark decodes it, with the IP, TCP
// and UDP checksums verified: one row per frame, the fields asked for split
// at tabs (a field tshark has no value for is empty). The runs of korvu-sim
// read their captures' verdicts through it.
#pragma once

#include <string>
#include <vector>

namespace host {

// `fields` are tshark's field options ("-e frame.number -e tcp.len", and
// "-E" options); rows with fewer than `minimum` fields or an empty first
// field are left out. Empty, with *error saying why, when tshark cannot be
// run or gives no row.
std::vector<std::vector<std::string>> TsharkFields(const std::string& capture, const std::string& fields,
                                                   std::size_t minimum, std::string* error = nullptr);

// The text split at each `by`.
std::vector<std::string> SplitAt(const std::string& text, char by);

}  // namespace host
