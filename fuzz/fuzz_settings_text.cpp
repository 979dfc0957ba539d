// The KEY=VALUE reader of the factory settings: any bytes, no crash, and every row it returns
// is a well-formed setting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/syscfg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [key, value] : ata::parse_settings_text(text)) {
        if (key.empty() || key.front() == '#' || key.find_first_of("\n\0", 0, 2) != key.npos ||
            value.find('\n') != value.npos || key.size() + value.size() >= size + 1)
            std::abort();
    }
    return 0;
}
