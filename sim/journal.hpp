// Everything that crossed an interface, with its time: the transcript of a simulation, the
// source of scenario expectations, and of the sequence diagram.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class dir { to_sim, to_ata, note };

struct entry {
    int64_t t_ms;        // since the journal started
    std::string iface;   // "mg0", "modem", "dsp0", "audio1", "gpio", "pipe", "store", "log", "sim"
    dir direction;
    std::string kind;    // what to match on: "msg", "at", "tone", "detect", "open", "log", ...
    std::string value;   // the matchable value (message text, tone word, ...)
    std::string text;    // what a person reads
    bool diagram = true; // shown in the sequence diagram
};

class journal {
public:
    journal();
    void add(std::string iface, dir d, std::string kind, std::string value, std::string text,
             bool diagram = true);
    const std::vector<entry>& entries() const { return entries_; }
    int64_t now() const;  // ms since start
    void on_add(std::function<void(const entry&)> cb) { listener_ = std::move(cb); }

    // "   0.412  ata -> mg0     hu"
    static std::string format(const entry& e);
    std::string transcript() const;
    std::string mermaid() const;
    std::string svg() const;

private:
    int64_t start_;
    std::vector<entry> entries_;
    std::function<void(const entry&)> listener_;
};

// Escapes control characters for display ("\n", "\x1a").
std::string printable(std::string_view s);

}  // namespace sim
