/*
 * Answers open, close and ioctl calls on a simulated /dev/gpio under the root, keeping pin levels
 * and interrupt settings in public maps and fields. The node server is given the gpio_sim object
 * as its handler, and start() has to succeed before clients can reach the device. Reads take their
 * level from inputs while writes land in outputs, so a written pin does not read back its new
 * level. Interrupts go the other way: irq() pushes a record to the current opens.
 */
#include "gpio.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Assembles a little-endian value from the top byte down: bytes 01 02 00 00 give 0x201, or 513.
// Positions past the end count as zero, so a short argument still yields a number.
int32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | (at + static_cast<size_t>(i) < s.size()
                            ? static_cast<unsigned char>(s[at + static_cast<size_t>(i)])
                            : 0u);
    return static_cast<int32_t>(v);
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

}  // namespace

gpio_sim::gpio_sim(loop& l, journal& j, const std::string& root)
    : journal_(j), server_(std::make_unique<node_server>(l, "/dev/gpio", root + "/dev/gpio", *this)) {}

bool gpio_sim::start(std::string* error) {
    if (server_->listen()) return true;
    *error = std::string("cannot serve /dev/gpio: ") + std::strerror(errno);
    return false;
}

void gpio_sim::on_open(node_open& o) {
    // Counts opens since the start and is not lowered on close; irq() asks the server for the
    // current ones instead.
    ++opens;
    journal_.add("gpio", dir::to_sim, "open", "/dev/gpio",
                 "open /dev/gpio " + node_server::flags_text(o.flags));
}

void gpio_sim::on_close(node_open&) {
    journal_.add("gpio", dir::to_sim, "close", "/dev/gpio", "close /dev/gpio");
}

int gpio_sim::on_ioctl(node_open&, uint32_t request, std::string& arg, int* err) {
    switch (request) {
    case gpio_req_read:
    case gpio_req_write: {
        // Bytes 0 to 3 hold the pin and byte 4 the level, so both requests insist on the full 8
        // bytes before touching arg[4].
        if (arg.size() < 8) {
            *err = EINVAL;
            return -1;
        }
        int32_t pin = get32(arg, 0);
        if (request == gpio_req_read) {
            ++reads;
            // find() rather than [] keeps a read of an unset pin from adding an entry to inputs.
            auto it = inputs.find(pin);
            int level = it == inputs.end() ? 0 : it->second;
            arg[4] = static_cast<char>(level & 0xff);
            journal_.add("gpio", dir::to_sim, "read", std::to_string(pin),
                         "read pin " + std::to_string(pin) + " -> " + std::to_string(level));
            return 0;
        }
        ++writes;
        int level = static_cast<unsigned char>(arg[4]);
        outputs[pin] = level;
        journal_.add("gpio", dir::to_sim, "write",
                     std::to_string(pin) + " " + std::to_string(level),
                     "write pin " + std::to_string(pin) + " = " + std::to_string(level));
        return 0;
    }
    case gpio_req_irq:
        if (arg.size() < 8) {
            *err = EINVAL;
            return -1;
        }
        irq_mask = get32(arg, 0);
        irq_enable = get32(arg, 4);
        journal_.add("gpio", dir::to_sim, "irq-setup", hex(static_cast<uint32_t>(irq_mask)),
                     "interrupt mask " + hex(static_cast<uint32_t>(irq_mask)) +
                         (irq_enable ? " enabled" : " disabled"));
        return 0;
    case gpio_req_irq_p1:
    case gpio_req_irq_p2: {
        int32_t v = get32(arg, 0);
        (request == gpio_req_irq_p1 ? irq_p1 : irq_p2) = v;
        journal_.add("gpio", dir::to_sim, "irq-param", std::to_string(v),
                     std::string("interrupt parameter ") + (request == gpio_req_irq_p1 ? "1" : "2") +
                         " = " + std::to_string(v));
        return 0;
    }
    default:
        journal_.add("gpio", dir::to_sim, "ioctl", hex(request),
                     "ioctl " + hex(request) + " unknown -> ENOTTY");
        *err = ENOTTY;
        return -1;
    }
}

// Sends whatever irq_mask and irq_enable say; those two are only recorded.
bool gpio_sim::irq(uint32_t value, std::string* error) {
    auto opens_now = server_->opens();
    if (opens_now.empty()) {
        *error = "/dev/gpio is not open";
        return false;
    }
    std::string rec(4, '\0');
    // Low byte first, matching get32: 0x102 goes out as 02 01 00 00.
    for (int i = 0; i < 4; ++i) rec[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    for (auto* o : opens_now) server_->send(*o, rec);
    journal_.add("gpio", dir::to_ata, "irq", std::to_string(value),
                 "interrupt record " + std::to_string(value));
    return true;
}

}  // namespace sim
