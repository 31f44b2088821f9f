// Value types shared by the bus vocabulary, the worker library and programs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarnwick {

// A string-to-string map, the D-Bus a{ss}: features, metadata, event data.
// Kept ordered so that printing it is deterministic.
using StringMap = std::map<std::string, std::string>;

// Message data, the D-Bus ay.
using Bytes = std::vector<uint8_t>;

}  // namespace tarnwick
