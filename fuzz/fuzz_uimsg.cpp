// The ui/1.0 receive path on arbitrary datagrams: the reader, the header parser and the checks
// the server applies to a keep-alive before a number may reach the module.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "group/svr.hpp"
#include "group/uimsg.hpp"
#include "util/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        ata::log_set_level(0);
        return true;
    }();
    (void)quiet;
    uimsg_conn conn;
    uimsg msg;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    int r = uimsg_parse_datagram(bytes, &conn, &msg);
    if (r < -1 || r > 1 || conn.rleft < 0) std::abort();
    if (r != 1) {
        if (msg.body != nullptr) std::abort();  // a failed parse keeps no body
        return 0;
    }
    if (msg.type.size() > 32) std::abort();
    for (const uimsg_attr& a : msg.attrs) {
        if (a.key.size() > 32 || a.value.size() > 128) std::abort();
        std::string_view v = a.value.view();
        if (group_num_valid(v)) {
            // What passes may go into a command: digits and one leading '+', nothing else.
            for (std::size_t i = 0; i < v.size(); ++i)
                if (!((v[i] >= '0' && v[i] <= '9') || (i == 0 && v[i] == '+'))) std::abort();
        }
    }
    if (msg.body != nullptr) {
        if (msg.body_len <= 0 || msg.body_len > UIMSG_MAX_BODY) std::abort();
        volatile char touch = msg.body[msg.body_len + 1];  // the whole block is ours
        (void)touch;
    }
    uimsg_free_body(&msg);
    return 0;
}
