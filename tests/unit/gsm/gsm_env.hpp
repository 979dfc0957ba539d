// A GSM line on a real pty: the test holds the master side (the module's end), the console
// opens ROOT/dev/ttyS0, a symlink to the slave. GPIO and the DSP control device are in-process
// doubles; the GSM line is a line channel whose state records the events it is sent.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "channel/fxo.hpp"
#include "channel/coordinator.hpp"
#include "device/gpio.hpp"
#include "gsm/console.hpp"
#include "gsm/gsm.hpp"
#include "platform/board_wire.hpp"
#include "platform/device.hpp"
#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "util/datalist.hpp"
#include "sandbox.hpp"

namespace gsm_test {

struct ioctl_record {
    uint32_t request;
    std::vector<uint8_t> arg;
};

struct recording_double : ata::device_double {
    std::vector<ioctl_record> calls;
    int on_ioctl(uint32_t request, void* arg, size_t arg_len, int*) override {
        auto* p = static_cast<uint8_t*>(arg);
        calls.push_back({request, std::vector<uint8_t>(p, p + arg_len)});
        return 0;
    }
    // (pin, level) of every pin write on "/dev/gpio".
    std::vector<std::pair<int, int>> pin_writes() const {
        std::vector<std::pair<int, int>> out;
        for (const ioctl_record& c : calls) {
            if (c.request != ata::board::GPIO_REQ_WRITE || c.arg.size() < 8) continue;
            out.emplace_back(static_cast<int>(ata::le::get32(c.arg.data())), c.arg[4]);
        }
        return out;
    }
    int count(uint32_t request) const {
        int n = 0;
        for (const ioctl_record& c : calls) n += c.request == request ? 1 : 0;
        return n;
    }
};

inline std::vector<std::string>& line_events() {
    static std::vector<std::string> events;
    return events;
}

inline int record_line_event(ata_state_machine*, const char* event, void*) {
    line_events().emplace_back(event);
    return 0;
}

inline state_entry recording_state[] = {
    {"GSMIncoming", record_line_event}, {"GSMDropCall", record_line_event},
    {"GSMIdle", record_line_event},     {"GSMInCalling", record_line_event},
    {"GSMInUsed", record_line_event},   {nullptr, nullptr},
};

struct env {
    recording_double gpio;  // outlive the sandbox, which removes them
    recording_double dsp;
    ata::test::sandbox sb;
    int master = -1;
    int slave = -1;
    fxo_channel line{};

    env() {
        line_events().clear();
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return;
        }
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        sb.mkdirs("/dev");
        if (::symlink(name, sb.path("/dev/ttyS0").c_str()) != 0) ADD_FAILURE() << "symlink";
        ata::install_device_double("/dev/gpio", &gpio);
        ata::install_device_double("/dev/vpdspctl0", &dsp);
        if (gpio_init() < 0) ADD_FAILURE() << "gpio_init";
        app_wire_hooks();
        coordinator_init();
        ata_state_machine_init(&line);
        line.id = 0;
        line.audio.ctl_fd = ata::dev_open("/dev/vpdspctl0", O_RDWR);
        _ata_load_state(&line, "RECORDING", recording_state, 0, 1, nullptr);
        register_channel(0, 1, &line);
    }
    ~env() {
        destroy_timer(line.timer);
        line.timer = nullptr;
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }

    gsm_module* start() { return ata::test::make_module(&line, line.audio.ctl_fd); }

    // Takes the module and the console down again, so that a table of cases can bring up a
    // fresh one per row within one test (the sandbox does the same at its end).
    static void drop_module() {
        gsm_reset_for_tests(gsm);
        gsm = nullptr;
        ata::app::give_module(nullptr);
    }

    // The module's port, where the console reads what the module says.
    static int port_fd() { return gsm != nullptr ? gsm->port.tty_fd : -1; }
    // A line from the module, handed to the console as if read from the port (the module is
    // made first when there is none yet).
    void from_module(std::string_view text) {
        if (gsm == nullptr) start();
        if (gsm != nullptr) parse_tty_info(gsm->port, text);
    }

    static int pending(int fd) {
        int n = 0;
        if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
        return n;
    }

    // The module speaks: the bytes reach the console's descriptor in full before the loop runs,
    // so the reads are the console's 512-byte reads of everything that is there.
    void say(std::string_view bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (pending(port_fd()) < static_cast<int>(bytes.size()) &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{port_fd(), POLLIN, 0};
            ::poll(&p, 1, 5);
        }
        ASSERT_GE(pending(port_fd()), static_cast<int>(bytes.size()));
        while (pending(port_fd()) > 0) sb.poll(0);
    }

    // Everything the daemon wrote to the module so far.
    std::string heard(int settle_ms = 30) {
        std::string out;
        char buf[1024];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, settle_ms) <= 0) break;
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // The commands written, without their CR LF.
    std::vector<std::string> commands(int settle_ms = 30) {
        std::vector<std::string> out;
        std::string all = heard(settle_ms);
        std::size_t start = 0;
        for (std::size_t i = 0; i + 1 < all.size(); ++i) {
            if (all[i] != '\r' || all[i + 1] != '\n') continue;
            out.push_back(all.substr(start, i - start));
            start = i + 2;
            ++i;
        }
        if (start < all.size()) out.push_back(all.substr(start));
        return out;
    }

    std::string setting(const char* key) {
        const char* v = getsyscfg(key);
        return v != nullptr ? v : "<missing>";
    }
};

// A module as a script: each command gets its next answer from its list (the last one
// repeats), anything else "OK".
struct module_script {
    std::map<std::string, std::vector<std::string>> answers;
    std::map<std::string, std::size_t> asked;
    std::string answer(const std::string& cmd) {
        auto it = answers.find(cmd);
        if (it == answers.end() || it->second.empty()) return "OK\r\n";
        std::size_t& n = asked[cmd];
        const std::string& a = it->second[std::min(n, it->second.size() - 1)];
        ++n;
        return a;
    }
    // Lets ms pass in steps of 10 ms, answering each command as it is written; the commands.
    std::vector<std::string> talk(env& e, int64_t ms) {
        std::vector<std::string> out;
        for (int64_t t = 0; t < ms; t += 10) {
            e.sb.advance(10);
            for (const std::string& c : e.commands(0)) {
                out.push_back(c);
                e.say(answer(c));
            }
        }
        return out;
    }
};

}  // namespace gsm_test
