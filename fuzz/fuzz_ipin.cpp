// Bytes written into the control pipe: line cutting and the commands, with no line able to
// queue more than one AT command.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "channel/coordinator.hpp"
#include "link/ipin.hpp"
#include "link/ippmsg.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"
#include "temp_root.hpp"
#include "util/log.hpp"

// Each input is used twice: split_lines cuts it for the checks in the callback, then ipin_dispatch
// gets the same bytes whole.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        // Runs on the first input only, so coordinator_init is not repeated between inputs.
        ata::log_set_level(0);
        fuzz_support::make_temp_root();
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
            // With trailing CRs gone, a CR (0x0d) left inside the line aborts. The cast keeps
            // bytes from 0x80 up from comparing as negative where char is signed.
            for (char c : v)
                if (static_cast<unsigned char>(c) < 0x20) std::abort();
        },
        [] {});
    ipin_dispatch(bytes);
    return 0;
}
