// Bytes written into the control pipe: line cutting and the commands, with no line able to
// queue more than one AT command.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/coordinator.hpp"
#include "link/ipin.hpp"
#include "link/ippmsg.hpp"
#include "platform/log.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        ata::log_set_level(0);
        char root[] = "/tmp/ata-fuzz-XXXXXX";
        if (mkdtemp(root) == nullptr) std::abort();
        ata::set_path_root(root);
        const char* error = nullptr;
        if (ata::syscfg_open((std::string(root) + "/etc/syscfg.db").c_str(), &error) != 0)
            std::abort();
        coordinator_init();
        return true;
    }();
    (void)ready;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ata::ipp::split_lines(
        bytes,
        [](char* line) {
            std::string_view v(line);
            if (v.size() >= ata::ipp::kLineMax - 1) std::abort();
            if (ata::ipin::classify(v) != ata::ipin::command::at || !ata::ipin::at_line_safe(v))
                return;
            while (!v.empty() && v.back() == '\r') v.remove_suffix(1);
            for (char c : v)
                if (static_cast<unsigned char>(c) < 0x20) std::abort();
        },
        [] {});
    ipin_dispatch(bytes);
    return 0;
}
