// The simulated board: every stand-in under one root, on one loop, with one journal, and the
// control commands that drive it (shared by `atasim ctl` and the scenario steps).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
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

    // Carries out one control command: a row of the table found by its first word.
    reply command(const std::vector<std::string>& words);
    // The control commands, one row per way of writing one; `help` is written from them.
    static std::span<const command_row> commands();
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
    int line_arg(const std::vector<std::string>& w, size_t i, int limit, std::string* error);
    void set_beat(int ms);
    void beat();

    // The handlers of the table's rows (the word is w[0]); the board's stand-ins (sim_board.cpp):
    reply key_cmd(const word_list& w);
    reply dtmf_cmd(const word_list& w);
    reply bank_cmd(const word_list& w);
    reply node_cmd(const word_list& w);
    reply gpio_cmd(const word_list& w);
    reply mg_cmd(const word_list& w);
    reply pipe_cmd(const word_list& w);
    reply setting_cmd(const word_list& w);
    reply store_cmd(const word_list& w);
    reply flood_cmd(const word_list& w);
    reply mark_cmd(const word_list& w);
    reply voice_cmd(const word_list& w);
    // the module and its network (sim_modem.cpp):
    reply ring_cmd(const word_list& w);
    reply answer_cmd(const word_list& w);
    reply hangup_cmd(const word_list& w);
    reply far_end_cmd(const word_list& w);
    reply waiting_cmd(const word_list& w);
    reply refusedial_cmd(const word_list& w);
    reply slow_cmd(const word_list& w);
    reply sms_cmd(const word_list& w);
    reply number_cmd(const word_list& w);
    reply silent_cmd(const word_list& w);
    reply clip_cmd(const word_list& w);
    reply errors_cmd(const word_list& w);
    reply model_cmd(const word_list& w);
    reply modem_cmd(const word_list& w);
    reply sim_cmd(const word_list& w);
    reply ussd_cmd(const word_list& w);
    // the queries (sim_queries.cpp):
    reply status_cmd(const word_list& w);
    reply tone_cmd(const word_list& w);
    reply detect_cmd(const word_list& w);
    reply prompt_cmd(const word_list& w);
    reply blocks_cmd(const word_list& w);
    reply pins_cmd(const word_list& w);
    reply last_cmd(const word_list& w);

    options opts_;
    std::map<std::string, std::optional<std::string>> watched_;
    int64_t next_store_poll_ = 0;
    long reboot_seen_ = 0;
    int beat_timer_ = 0;
    int beat_ms_ = 0;
};

}  // namespace sim
