// Datagrams from the media process: cutting into lines, trimming, the command table and the
// special lines, on a line whose machine only checks what it is handed.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "channel/fxo.hpp"
#include "channel/coordinator.hpp"
#include "channel/dispatch.hpp"
#include "link/callback.hpp"
#include "link/ippmsg.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"
#include "temp_root.hpp"
#include "util/log.hpp"

namespace {

char datagram[ata::ipp::kDatagramMax];

// Key events carry one valid key; every other argument is a terminated rest of a line.
int check_arg(ata_state_machine*, const char* event, void* arg) {
    if (arg == nullptr) std::abort();
    const char* a = static_cast<const char*>(arg);
    std::string_view name(event);
    if (name == "DTMFKeyPress" || name == "StarKeyPress" || name == "PoundKeyPress") {
        if (a[1] != '\0') std::abort();
        char k = a[0];
        bool ok = (k >= '0' && k <= '9' && name == "DTMFKeyPress") ||
                  (k == '*' && name == "StarKeyPress") || (k == '#' && name == "PoundKeyPress");
        if (!ok) std::abort();
        return 0;
    }
    // The rest of a line: terminated within the line or datagram it came from.
    if (strnlen(a, sizeof datagram) >= sizeof datagram) std::abort();
    return 0;
}

#define ROW(name) state_entry{name, &check_arg}
state_entry rows[] = {
    ROW("DTMFKeyPress"), ROW("StarKeyPress"), ROW("PoundKeyPress"), ROW("IPPINFO_DL_TONE"),
    ROW("IPPINFO_WT_TONE"), ROW("IPPINFO_BZ_TONE"), ROW("IPPINFO_RG"), ROW("IPPINFO_SS"),
    ROW("IPPINFO_HD"), ROW("IPPINFO_HU"), ROW("IPPINFO_CI"), ROW("GateWayFW"),
    ROW("IPPINFO_SCRI"), ROW("IPPINFO_CSTATE"), ROW("IPPINFO_IDLE"), ROW("IPPINFO_RSIP"),
    ROW("IPPINFO_MUSIC"), ROW("IPPINFO_CNT"), ROW("IPPINFO_DIAL"), ATA_END,
};

fxo_channel* line() {
    static fxo_channel* ch = [] {
        ata::log_set_level(0);
        fuzz_support::make_temp_root();
        setsyscfg("SMS_MODE", "RELAY");
        coordinator_init();
        auto* c = new fxo_channel{};
        c->audio.ctl_fd = -1;
        c->audio.play_fd = -1;
        ata_state_machine_init(c);
        _ata_load_state(c, "FUZZ", rows, -1, 0, nullptr);
        return c;
    }();
    return ch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fxo_channel* ch = line();
    if (size == 0) return 0;
    // First byte: which key route the line is on.
    ch->voip_auth = data[0] & 1;
    ch->user_dialing = (data[0] >> 1) & 1;
    ch->ipp_keys = 0;
    ++data;
    --size;

    std::string_view text(reinterpret_cast<const char*>(data), size);
    ata::ipp::msg_relay m = ata::ipp::parse_msg_relay(text);
    if (m.ok) {
        if (!ata::ipp::is_dialable(m.number)) std::abort();
        if (m.body.find('\x1a') != std::string_view::npos) std::abort();
        if (m.body.find('\x1b') != std::string_view::npos) std::abort();
    }

    std::size_t n = size < sizeof datagram - 1 ? size : sizeof datagram - 1;
    std::memset(datagram, 0, sizeof datagram);
    std::memcpy(datagram, data, n);
    ipp_dispatch_datagram(ch, datagram, n);
    if (ch->pdial_num && ch->pdial_num->empty()) std::abort();
    ch->pdial_num.reset();
    return 0;
}
