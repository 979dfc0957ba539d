// The configuration store of the simulated board, through the daemon's own store library, so
// that what atasim writes is exactly what the daemon reads.
#pragma once

#include <optional>
#include <string>

namespace sim {

bool store_open(const std::string& root, std::string* error);
std::optional<std::string> store_get(const std::string& key);
bool store_set(const std::string& key, const std::string& value);
bool store_unset(const std::string& key);

}  // namespace sim
