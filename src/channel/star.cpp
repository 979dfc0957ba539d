// Star codes that read the device's own address out on the line.
#include "channel/star.hpp"

#include <cstring>

#include "channel/line.hpp"
#include "media/audio.hpp"
#include "platform/syscfg.hpp"
#include "util/text.hpp"

namespace {

struct star_code {
    const char* code;
    const char* key;
    const char* lang;
};

constexpr star_code kCodes[] = {
    {"*00", "@eth0_ip", "zh_CN"},
    {"*01", "@eth0_ip", "en_US"},
    {"*02", "@eth1_ip", "zh_CN"},
};

}  // namespace

void get_ip_addr(fxo_channel* channel, const char* key, const char* lang) {
    ata::text<32> addr;
    addr.clear();
    if (std::strcmp(key, "@eth0_ip") == 0) {
        // "@eth0_ip" stands for the WAN address: the PPP link when up, else the LAN port.
        // An empty address is no address: fall back to the LAN port.
        const char* v = getsyscfg("@ppp0_ip");
        if (v != nullptr && v[0] != '\0') {
            addr.assign(v);
        } else if (const char* dev = getsyscfg("LAN_PORT_DEV"); dev != nullptr && dev[0] != '\0') {
            ata::text<64> name;
            name.assign(dev);
            if (const char* ip = get_syscfg("@%s_ip", name.c_str())) addr.assign(ip);
        }
    } else if (const char* v = getsyscfg(key)) {
        addr.assign(v);
    }
    if (addr.empty()) addr.assign("0");

    audio_device& audio = channel->audio;
    if (lang != nullptr) {
        audio.lang.assign(lang);
    } else {
        const char* l = getsyscfg("LANG");
        audio.lang.assign(l != nullptr ? l : "");
    }
    dsp_play_digit(&audio, addr.c_str());
}

int handle_star_cmd(fxo_channel* channel, std::string_view number) {
    for (const star_code& c : kCodes) {
        if (number != c.code) continue;
        get_ip_addr(channel, c.key, c.lang);
        return 2;
    }
    return 0;
}
