// The simulated GPIO device /dev/gpio: pin reads and writes, interrupt set-up, and 4-byte
// interrupt records on request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "journal.hpp"
#include "loop.hpp"
#include "node.hpp"

namespace sim {

constexpr uint32_t gpio_req_read = 0;
constexpr uint32_t gpio_req_write = 1;
constexpr uint32_t gpio_req_irq = 0x80;
constexpr uint32_t gpio_req_irq_p1 = 0x81;
constexpr uint32_t gpio_req_irq_p2 = 0x83;

class gpio_sim : public node_handler {
public:
    gpio_sim(loop& l, journal& j, const std::string& root);
    bool start(std::string* error);

    std::map<int32_t, int> inputs;    // levels that reads return (default 0)
    std::map<int32_t, int> outputs;   // last level written per pin
    int32_t irq_mask = 0, irq_enable = 0, irq_p1 = -1, irq_p2 = -1;
    int reads = 0, writes = 0, opens = 0;

    bool irq(uint32_t value, std::string* error);
    node_server* server() { return server_.get(); }

    void on_open(node_open& o) override;
    void on_close(node_open& o) override;
    int on_ioctl(node_open& o, uint32_t request, std::string& arg, int* err) override;

private:
    journal& journal_;
    std::unique_ptr<node_server> server_;
};

}  // namespace sim
