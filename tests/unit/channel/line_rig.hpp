// A board in process for the line tests: device doubles for every DSP node and the GPIO device,
// the media process's sockets as real Unix datagram sockets under the test root, and a probe
// state table that records what a machine receives.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/wiring.hpp"
#include "channel/fxo.hpp"
#include "channel/coordinator.hpp"
#include "device/gpio.hpp"
#include "media/audio.hpp"
#include "platform/board_wire.hpp"
#include "platform/device.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace rig {

// Records every ioctl with its argument bytes; fails the requests listed in fail.
struct recording_double : ata::device_double {
    struct request {
        uint32_t number;
        std::vector<uint8_t> arg;
    };
    std::vector<request> requests;
    std::map<uint32_t, int> fail;              // request -> errno
    std::map<uint32_t, std::vector<uint8_t>> reply;  // request -> bytes written back

    int on_ioctl(uint32_t number, void* arg, size_t len, int* err) override {
        auto* p = static_cast<uint8_t*>(arg);
        requests.push_back({number, std::vector<uint8_t>(p, p + len)});
        if (auto f = fail.find(number); f != fail.end()) {
            *err = f->second;
            return -1;
        }
        if (auto r = reply.find(number); r != reply.end())
            std::memcpy(arg, r->second.data(), std::min(len, r->second.size()));
        return 0;
    }
    // The 32-bit little-endian values of every request of this number, in order.
    std::vector<uint32_t> values(uint32_t number) const {
        std::vector<uint32_t> out;
        for (const request& r : requests)
            if (r.number == number && r.arg.size() == 4)
                out.push_back(ata::le::get32(r.arg.data()));
        return out;
    }
    int count(uint32_t number) const {
        int n = 0;
        for (const request& r : requests) n += r.number == number ? 1 : 0;
        return n;
    }
    // Records the daemon wrote to the node, each one write.
    std::vector<std::vector<uint8_t>> written() const {
        std::vector<std::vector<uint8_t>> out;
        if (peer_fd < 0) return out;
        for (;;) {
            uint8_t buf[512];
            ssize_t n = ::recv(peer_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.emplace_back(buf, buf + n);
        }
        return out;
    }
    void feed(const void* record, size_t len) const {
        ssize_t n = ::send(peer_fd, record, len, MSG_NOSIGNAL);
        (void)n;
    }
};

// The media process's end of one line: bound at ROOT/tmp/.ippui_cli<id>.
struct mg_peer {
    int fd = -1;
    std::string self;
    std::string daemon;

    mg_peer(const ata::test::sandbox& sb, int id) {
        self = sb.path("/tmp/.ippui_cli" + std::to_string(id));
        daemon = sb.path("/tmp/.ippui" + std::to_string(id));
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, self.c_str(), sizeof a.sun_path - 1);
        ::unlink(self.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~mg_peer() { close_now(); }
    void close_now() {
        if (fd < 0) return;
        ::close(fd);
        ::unlink(self.c_str());
        fd = -1;
    }
    // Every datagram received so far, as sent.
    std::vector<std::string> drain() const {
        std::vector<std::string> out;
        for (;;) {
            char buf[2048];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }
    bool send(std::string_view bytes) const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, daemon.c_str(), sizeof a.sun_path - 1);
        return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a),
                        sizeof a) == static_cast<ssize_t>(bytes.size());
    }
};

// What a probe table saw: event names and their arguments.
struct seen_event {
    std::string event;
    std::string arg;
    bool operator==(const seen_event&) const = default;
};
inline std::vector<seen_event>& seen() {
    static std::vector<seen_event> s;
    return s;
}
inline int probe(ata_state_machine*, const char* event, void* arg) {
    seen().push_back({event, arg != nullptr ? static_cast<const char*>(arg) : "<null>"});
    return 0;
}
#define RIG_PROBE(name) state_entry{name, &rig::probe}
inline state_entry probe_table[] = {
    RIG_PROBE("DTMFKeyPress"),    RIG_PROBE("StarKeyPress"),   RIG_PROBE("PoundKeyPress"),
    RIG_PROBE("IPPINFO_DL_TONE"), RIG_PROBE("IPPINFO_WT_TONE"), RIG_PROBE("IPPINFO_BZ_TONE"),
    RIG_PROBE("IPPINFO_RG"),      RIG_PROBE("IPPINFO_SS"),     RIG_PROBE("IPPINFO_HD"),
    RIG_PROBE("IPPINFO_HU"),      RIG_PROBE("IPPINFO_CI"),     RIG_PROBE("GateWayFW"),
    RIG_PROBE("IPPINFO_SCRI"),    RIG_PROBE("IPPINFO_CSTATE"), RIG_PROBE("IPPINFO_IDLE"),
    RIG_PROBE("IPPINFO_RSIP"),    RIG_PROBE("IPPINFO_MUSIC"),  RIG_PROBE("IPPINFO_CNT"),
    RIG_PROBE("IPPINFO_DIAL"),    RIG_PROBE("UNPLUG"),         RIG_PROBE("PLUG"),
    ATA_END,
};
inline void attach_probe(ata_state_machine* m) {
    _ata_load_state(m, "PROBE STATE", probe_table, -1, 0, nullptr);
    seen().clear();
}

// Doubles for /dev/vpdspctl0..7, /dev/vpdsp0..7 and /dev/gpio; registry and audio table
// fresh; ROOT/tmp exists for the link sockets.
struct board {
    // The doubles outlive the sandbox, whose end removes them.
    recording_double ctl[8];
    recording_double audio[8];
    recording_double gpio;
    ata::test::sandbox sb;

    board() {
        sb.mkdirs("/tmp");
        for (int i = 0; i < 8; ++i) {
            ata::install_device_double(("/dev/vpdspctl" + std::to_string(i)).c_str(), &ctl[i]);
            ata::install_device_double(("/dev/vpdsp" + std::to_string(i)).c_str(), &audio[i]);
        }
        ata::install_device_double("/dev/gpio", &gpio);
        app_wire_hooks();
        coordinator_init();
        audio_dev_init();
        gpio_init();
    }
    // The lines made on this board (fxo_create, create_channels) are freed; the sandbox then
    // resets the rest of the process.
    ~board() {
        for (int id = 0; id < ATA_MAX_CHANNELS; ++id) fxo_destroy_for_tests(get_channel_by_id(id));
    }
    board(const board&) = delete;
    board& operator=(const board&) = delete;
    void set(const char* key, const char* value) { setsyscfg(key, value); }
    // Lets real descriptors deliver (link sockets, control devices, pipe).
    void pump() {
        for (int i = 0; i < 8 && sb.poll(0) > 0; ++i) {
        }
    }
};

}  // namespace rig
