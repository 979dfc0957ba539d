// One GSM line wired to real peers: the DSP control and audio devices as in-process doubles,
// the media process as a datagram socket at ROOT/tmp/.ippui_cli0, the GSM module's serial
// port as a pty at ROOT/dev/ttyS0. Events reach the channel only through the daemon's own
// dispatch: media-process lines, module lines, key reports, and the manual clock.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/wiring.hpp"
#include "channel/fxo.hpp"
#include "channel/fxo_state.hpp"
#include "channel/coordinator.hpp"
#include "gsm/console.hpp"
#include "gsm/gsm.hpp"
#include "media/audio.hpp"
#include "platform/board_wire.hpp"
#include "platform/device.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"
#include "util/datalist.hpp"

namespace callstate {

// Records every request with its 4-byte value.
struct recording_device : ata::device_double {
    std::vector<std::pair<uint32_t, uint32_t>> requests;
    int on_ioctl(uint32_t request, void* arg, size_t arg_len, int*) override {
        uint32_t v = 0;
        std::memcpy(&v, arg, std::min<size_t>(arg_len, sizeof v));
        requests.emplace_back(request, v);
        return 0;
    }
    std::vector<uint32_t> values(uint32_t request) const {
        std::vector<uint32_t> out;
        for (const auto& [r, v] : requests)
            if (r == request) out.push_back(v);
        return out;
    }
};

// The media process's end of line 0.
struct mg_peer {
    int fd = -1;
    sockaddr_un daemon{};

    void open(const ata::test::sandbox& box) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un me{};
        me.sun_family = AF_UNIX;
        std::string mine = box.path("/tmp/.ippui_cli0");
        std::strncpy(me.sun_path, mine.c_str(), sizeof me.sun_path - 1);
        ::unlink(mine.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
        daemon.sun_family = AF_UNIX;
        std::strncpy(daemon.sun_path, box.path("/tmp/.ippui0").c_str(), sizeof daemon.sun_path - 1);
    }
    ~mg_peer() {
        if (fd >= 0) ::close(fd);
    }
    void say(std::string_view text) const {
        std::string d(text);
        d += '\n';
        ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&daemon),
                           sizeof daemon),
                  static_cast<ssize_t>(d.size()));
    }
    // Messages received since the last call, each without its newline.
    std::vector<std::string> take() const {
        std::vector<std::string> out;
        char buf[2048];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0) break;
            std::string m(buf, static_cast<size_t>(n));
            if (!m.empty() && m.back() == '\n') m.pop_back();
            out.push_back(m);
        }
        return out;
    }
};

// The module's end of the serial line. The test also holds the terminal's own end open: a
// marker written there after the daemon's writes comes out of the master behind them, so
// reading up to it collects everything the daemon wrote, without waiting for the line to go
// quiet (a pty hands bytes over asynchronously).
struct modem_peer {
    static constexpr char marker = '\x1f';  // a byte the daemon never writes to the module
    int master = -1;
    int terminal = -1;
    std::string pending;

    void open(const ata::test::sandbox& box) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(terminal, 0);
        box.mkdirs("/dev");
        ASSERT_EQ(::symlink(::ptsname(master), box.path("/dev/ttyS0").c_str()), 0);
    }
    ~modem_peer() {
        if (terminal >= 0) ::close(terminal);
        if (master >= 0) ::close(master);
    }
    void say(std::string_view line) const {
        std::string l(line);
        l += "\r\n";
        ASSERT_EQ(::write(master, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // Waits until what the module said has reached the daemon's side of the terminal.
    void delivered() const {
        pollfd p{terminal, POLLIN, 0};
        ::poll(&p, 1, 1000);
    }
    // AT commands written since the last call, without CR LF.
    std::vector<std::string> take() {
        if (::write(terminal, &marker, 1) != 1) {
            ADD_FAILURE() << "cannot write to the serial line: " << std::strerror(errno);
            return {};
        }
        char buf[1024];
        pollfd p{master, POLLIN, 0};
        std::size_t end;
        while ((end = pending.find(marker)) == std::string::npos) {
            if (::poll(&p, 1, 2000) <= 0) {
                ADD_FAILURE() << "the serial line did not hand over what was written to it";
                return {};
            }
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) pending.append(buf, static_cast<size_t>(n));
        }
        pending.erase(end, 1);
        std::vector<std::string> out;
        std::size_t at;
        while ((at = pending.find_first_of("\r\n")) != std::string::npos) {
            std::string l = pending.substr(0, at);
            pending.erase(0, at + 1);
            if (!l.empty()) out.push_back(l);
        }
        return out;
    }
};

inline bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

inline const std::vector<std::pair<std::string, uint8_t>>& prompts() {
    static const std::vector<std::pair<std::string, uint8_t>> all = [] {
        std::vector<std::pair<std::string, uint8_t>> v = {
            {"login_fail", 0x11}, {"busy", 0x22},  {"not_found", 0x33}, {"music", 0x44},
            {"passwd", 0x55},     {"enter", 0x66}, {"wrong_pw", 0x77},  {"digit/dot", 0x8A}};
        for (int d = 0; d < 10; ++d)
            v.emplace_back("digit/" + std::to_string(d), static_cast<uint8_t>(0x80 + d));
        return v;
    }();
    return all;
}

struct line : ::testing::Test {
    // The doubles outlive the sandbox, which unregisters them when it goes.
    recording_device ctl;    // /dev/vpdspctl0
    recording_device audio;  // /dev/vpdsp0
    ata::test::sandbox box;
    mg_peer mg;
    modem_peer modem;
    fxo_channel* ch = nullptr;
    std::vector<std::string> written;  // AT commands the module received so far

    void SetUp() override {
        box.mkdirs("/tmp");
        // Each prompt is filled with a byte of its own, so a block tells which one plays.
        for (const auto& [name, fill] : prompts())
            box.write_file("/usr/au/" + name + ".au", std::string(400, static_cast<char>(fill)));
        ata::install_device_double("/dev/vpdspctl0", &ctl);
        ata::install_device_double("/dev/vpdsp0", &audio);
        ASSERT_NO_FATAL_FAILURE(mg.open(box));
        ASSERT_NO_FATAL_FAILURE(modem.open(box));
        app_wire_hooks();
        coordinator_init();
        audio_dev_init();
        ch = fxo_create(0);
        ASSERT_NE(ch, nullptr);
        ASSERT_NE(ata::test::make_module(ch, ch->audio.ctl_fd), nullptr);  // as the start-up does
        // The module is brought up and registered; its own bring-up is tested elsewhere.
        _ata_load_state(gsm, "GSM IDLE STATE", gsm_idle_state, -1, 1, nullptr);
        mg.say("SVRD");
        from_modem("+CREG: 0,1");
        advance(0);
        ASSERT_EQ(ch->login, 1);
        ASSERT_TRUE(gsm_registered(gsm));
        settle();
    }
    // The line is freed; the sandbox then resets the module, the console and the registry.
    void TearDown() override {
        fxo_destroy_for_tests(ch);
        ch = nullptr;
    }

    // Lets the sockets deliver what is waiting.
    void pump() {
        for (int i = 0; i < 8; ++i) box.poll(0);
    }
    // A line from the module. The pty delivers it a moment later: wait for its callback.
    void from_modem(std::string_view text) {
        modem.say(text);
        // Another input (a datagram said just before) may wake the loop first: the line must
        // be on the daemon's side of the terminal before the loop is pumped.
        modem.delivered();
        for (int i = 0; i < 100 && box.poll(10) == 0; ++i) {
        }
        pump();
    }
    // Forgets what the peers saw so far. The line is idle, so time may pass here: the
    // module's start-up commands are written out.
    void settle() {
        // Registration queues the short-message set-up with pauses of its own; let it all
        // go out so that call commands are written as soon as they are queued.
        auto pending = [] {
            return gsm->sms_mode_set == 0 || datalist_size(gsm->cmd_queue) > 0;
        };
        for (int i = 0; i < 120 && pending(); ++i) advance(500);
        advance(6000);  // the pause of the last set-up command
        mg.take();
        modem.take();
        written.clear();
        ctl.requests.clear();
        audio.requests.clear();
    }
    // Time passes in steps of at most a second, and the module answers what it was sent
    // meanwhile, as a live one does (a silent module is taken for disconnected).
    void advance(int64_t ms) {
        do {
            int64_t now = ms < 1000 ? ms : 1000;
            box.advance(now);
            ms -= now;
            pump();
            bool answered = false;
            for (std::string& c : modem.take()) {
                modem.say(c == "AT+CGMM" ? "SIMCOM_SIM800" : "OK");
                written.push_back(std::move(c));
                answered = true;
            }
            if (answered) modem.delivered();
            pump();
        } while (ms > 0);
    }
    // Commands that drive calls ("ATA", "ATH", "ATD..."), written to the module or still
    // waiting in its queue, in order. Polls are left out.
    std::vector<std::string> call_commands() {
        for (std::string& c : modem.take()) written.push_back(std::move(c));
        std::vector<std::string> all = written;
        for (datalist* q : {gsm->call_queue, gsm->cmd_queue})
            for (datalist_node* n = datalist_first(q); n != nullptr; n = datalist_next(n))
                all.push_back(static_cast<gsm_cmd*>(datalist_itdata(n))->text);
        std::vector<std::string> out;
        for (const std::string& c : all)
            if (c == "ATA" || c == "ATH" || c.rfind("ATD", 0) == 0) out.push_back(c);
        return out;
    }
    bool queued(std::string_view text) const {
        for (datalist* q : {gsm->call_queue, gsm->cmd_queue})
            for (datalist_node* n = datalist_first(q); n != nullptr; n = datalist_next(n))
                if (static_cast<gsm_cmd*>(datalist_itdata(n))->text == text) return true;
        return false;
    }

    void key(int code) {
        uint8_t rec[128] = {};
        rec[0] = 0xEA;
        rec[6] = static_cast<uint8_t>(code);
        ASSERT_EQ(::write(ctl.peer_fd, rec, sizeof rec), 128);
        pump();
    }
    void keys(std::string_view k) {
        for (char c : k) key(c == '*' ? 10 : c == '#' ? 11 : c - '0');
    }
    void ring() {
        from_modem("RING");
        advance(GSM_CALL_IN_MS);
    }
    // Playback blocks the audio device received so far, as the prompt each came from.
    std::vector<std::string> blocks_heard() {
        std::vector<std::string> out;
        uint8_t block[256];
        for (;;) {
            ssize_t n = ::recv(audio.peer_fd, block, sizeof block, MSG_DONTWAIT);
            if (n <= 0) break;
            std::string name = "?";
            for (const auto& [p, fill] : prompts())
                if (n > 6 && block[6] == fill) name = p;
            out.push_back(name);
        }
        return out;
    }
    // The prompt that starts playing now (one streaming tick later).
    std::string prompt_heard() {
        blocks_heard();
        advance(AUDIO_TICK_MS);
        std::vector<std::string> b = blocks_heard();
        return b.empty() ? "none" : b.front();
    }
    std::vector<uint32_t> tones() const { return ctl.values(ata::board::DSP_REQ_TONE); }
    std::vector<uint32_t> key_modes() const { return ctl.values(ata::board::DSP_REQ_KEY_MODE); }
    std::vector<uint32_t> codec() const { return audio.values(ata::board::DSP_REQ_CODEC); }
    const char* gsm_state() const { return gsm->state_name; }
    void set(const char* key, const char* value) { ASSERT_EQ(setsyscfg(key, value), 0); }
};

}  // namespace callstate
