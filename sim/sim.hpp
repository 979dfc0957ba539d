// The simulated board: every stand-in under one root, on one loop, with one journal, and the
// control commands that drive it (shared by `atasim ctl` and the scenario steps).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsp.hpp"
#include "faults.hpp"
#include "gpio.hpp"
#include "journal.hpp"
#include "layout.hpp"
#include "loop.hpp"
#include "mg.hpp"
#include "modem.hpp"
#include "voice.hpp"

namespace sim {

struct options {
    std::string root;
    int lines = 4;
    bool dsp = true, gpio = true, modem = true, mg = true, pipe = true, prompts = true;
    bool store = true;
    std::string model = "SIMCOM";
    std::string family = "2g";  // the module family played (modem.hpp)
};

struct reply {
    bool ok = true;
    std::string text;  // answer lines, each ended by "\n"; the reason when !ok
};

// Splits a command line into words: blanks separate, double quotes group, and inside quotes
// \n \r \t \\ \" \xNN are understood. False with a message for an unclosed quote.
bool split_words(std::string_view line, std::vector<std::string>* words, std::string* error);
// The inverse for sending words over the control socket: each word quoted, backslashes kept.
std::string join_words(const std::vector<std::string>& words);
// "250ms", "2s", "1.5s", "300" (ms) -> milliseconds; -1 when not a time.
int64_t parse_time(std::string_view s);

class simulator {
public:
    explicit simulator(options o);
    ~simulator();
    bool start(std::string* error);

    reply command(const std::vector<std::string>& words);
    static std::string help();

    const options& opts() const { return opts_; }
    loop ev;
    journal log;
    prompt_catalog prompts;
    std::unique_ptr<dsp_sim> dsp;
    std::unique_ptr<gpio_sim> gpio;
    std::unique_ptr<modem_pty> modem;
    std::unique_ptr<voice_port> voice;
    std::unique_ptr<mg_sim> mg;
    std::unique_ptr<faults> fault;
    bool store_ready = false;

private:
    void poll();
    reply query_last(const std::vector<std::string>& w);
    reply modem_action(const std::vector<std::string>& w);
    reply fault_action(const std::vector<std::string>& w);
    reply modem_services_action(const std::vector<std::string>& w);
    reply node_action(const std::vector<std::string>& w);
    int line_arg(const std::vector<std::string>& w, size_t i, int limit, std::string* error);
    void set_beat(int ms);
    void beat();

    options opts_;
    std::map<std::string, std::optional<std::string>> watched_;
    int64_t next_store_poll_ = 0;
    long reboot_seen_ = 0;
    int beat_timer_ = 0;
    int beat_ms_ = 0;
};

}  // namespace sim
