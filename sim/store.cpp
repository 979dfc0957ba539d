/*
 * Wraps the syscfg C calls in strings, optionals and booleans; get, set and unset take no handle,
 * so they work on whatever store the library holds open.
 */
#include "store.hpp"

#include "platform/syscfg.hpp"

namespace sim {

bool store_open(const std::string& root, std::string* error) {
    const char* why = nullptr;
    std::string path = root + "/etc/syscfg.db";
    if (ata::syscfg_open(path.c_str(), &why) == 0) return true;
    *error = "cannot open the store " + path + ": " + (why != nullptr ? why : "unknown error");
    return false;
}

std::optional<std::string> store_get(const std::string& key) {
    const char* v = getsyscfg(key.c_str());
    // Null becomes nullopt, keeping an absent value distinct from an empty one.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool store_set(const std::string& key, const std::string& value) {
    return setsyscfg(key.c_str(), value.c_str()) == 0;
}

bool store_unset(const std::string& key) { return unsetsyscfg(key.c_str()) == 0; }

}  // namespace sim
