#include "gsm/sim.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gsm/at_reply.hpp"
#include "gsm/gsm.hpp"
#include "events/events.hpp"
#include "platform/framework.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

namespace {

using ata::gsm::sim_state;

struct sim_run {
    bool asked = false;     // "AT+CPIN?" queued in this bring-up
    bool pin_sent = false;  // the PIN went in this bring-up
    bool done = false;      // the SIM's state is settled
    int retries = 0;
};
sim_run run;

// The PIN is read into a buffer of our own and wiped after use.
bool read_pin(ata::text<16>& pin) {
    pin.clear();
    const char* v = getsyscfg("SIM_PIN");
    if (v == nullptr || v[0] == '\0') return false;
    pin.assign(v);
    return true;
}

void wipe(ata::text<16>& t) {
    volatile char* p = t.data();
    for (std::size_t i = 0; i < t.capacity(); ++i) p[i] = '\0';
    t.clear();
}

void store_state(sim_state s) {
    const char* text = ata::gsm::sim_state_text(s);
    if (text == nullptr) return;
    ata::events::sim_status(text);
    const char* old = getsyscfg("GSM_SIM");
    if (old == nullptr || std::strcmp(old, text) != 0) setsyscfg("GSM_SIM", text);
}

uint64_t hash64(uint64_t salt, std::string_view pin) {
    // FNV-1a over the salt's bytes and the PIN, then mixed: the fingerprint only has to tell
    // one PIN from another.
    uint64_t h = 1469598103934665603ULL;
    auto feed = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ULL;
    };
    for (int i = 0; i < 8; ++i) feed(static_cast<unsigned char>(salt >> (8 * i)));
    for (char c : pin) feed(static_cast<unsigned char>(c));
    for (int round = 0; round < 4096; ++round) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 29;
    }
    return h;
}

void remember_refused(std::string_view pin) {
    uint64_t salt = static_cast<uint64_t>(ata::now_ms()) * 0x9E3779B97F4A7C15ULL ^
                    static_cast<uint64_t>(ata::wall_time());
    setsyscfg("GSM_SIM_REFUSED", gsm_sim_fingerprint(pin, salt).c_str());
}

bool refused_before(std::string_view pin) {
    const char* f = getsyscfg("GSM_SIM_REFUSED");
    return f != nullptr && f[0] != '\0' && gsm_sim_fingerprint_matches(f, pin);
}

void pin_answered(void*, ata::gsm::at_final result, std::string_view line);
void query_done(void*, ata::gsm::at_final result, std::string_view line);
bool query_line(void*, std::string_view line);

void ask(gsm_module& m, int32_t pause = -1) {
    gsm_reader r;
    r.line = query_line;
    r.done = query_done;
    r.ctx = &m;
    gsm_push_cmd(&m, "AT+CPIN?", pause, &r);
}

// The SIM did not take the PIN we gave it, whatever the module said: it is never given again
// until the setting changes, so that restarts cannot walk the SIM into its PUK lock.
void refused(sim_state shown) {
    if (run.done) return;
    ata::text<16> pin;
    if (read_pin(pin)) remember_refused(pin.view());
    wipe(pin);
    ATA_LOG(SYS_ERROR, "FAILED: SIM PIN refused; it is not sent again until SIM_PIN changes");
    store_state(shown);
    run.done = true;
}

void send_pin(gsm_module& m) {
    ata::text<16> pin;
    if (!read_pin(pin)) return;
    if (refused_before(pin.view())) {
        ATA_LOG(FAILED, "FAILED: SIM PIN: the PIN set was refused before; not sent again until "
                   "SIM_PIN changes");
        store_state(sim_state::pin_refused);
        run.done = true;
        wipe(pin);
        return;
    }
    ata::text<32> cmd;
    if (!ata::gsm::cpin_command(pin.view(), cmd)) {
        ATA_LOG(FAILED, "FAILED: SIM PIN: SIM_PIN is not 4 to 8 digits; not sent");
        store_state(sim_state::pin);
        run.done = true;
        wipe(pin);
        return;
    }
    ATA_LOG(TRACE, "SIM waits for its PIN: sent once");
    run.pin_sent = true;
    gsm_reader r;
    r.done = pin_answered;
    gsm_push_cmd(&m, cmd.c_str(), GSM_SIM_PIN_MS, &r);
    ask(m);
    cmd.clear();
    wipe(pin);
}

// A state the SIM reported, by a "+CPIN:" line or an error code.
void sim_reported(gsm_module& m, sim_state state) {
    if (run.done) return;
    switch (state) {
        case sim_state::pin:
            if (run.pin_sent) {
                // Still waiting after our PIN: it was refused.
                refused(sim_state::pin_refused);
                return;
            }
            store_state(sim_state::pin);
            send_pin(m);
            return;
        case sim_state::busy:
            if (++run.retries <= GSM_SIM_RETRIES) ask(m, GSM_SIM_RETRY_MS);
            return;
        case sim_state::unknown:
            return;
        case sim_state::ready:
            if (run.pin_sent) ATA_LOG(TRACE, "SIM PIN accepted");
            // A PIN that works now is no longer the refused one.
            if (run.pin_sent) setsyscfg("GSM_SIM_REFUSED", "");
            store_state(state);
            run.done = true;
            return;
        case sim_state::pin_refused:
        case sim_state::puk:
        case sim_state::absent:
        case sim_state::pin2:
        case sim_state::puk2:
        case sim_state::locked:
        case sim_state::failure:
            if (run.pin_sent) {
                refused(state);
                return;
            }
            store_state(state);
            run.done = true;
            return;
    }
}

bool query_line(void* module, std::string_view line) {
    ata::gsm::cpin_reply r = ata::gsm::parse_cpin(line);
    if (r.kind != ata::gsm::cpin_kind::state) return false;
    sim_reported(*static_cast<gsm_module*>(module), r.state);
    return true;
}

// The final result to "AT+CPIN?": an error code tells the SIM's state; a plain "ERROR" from
// a module that gives no codes is read as not ready yet, or, after our PIN, as its refusal.
void query_done(void* module, ata::gsm::at_final result, std::string_view line) {
    using ata::gsm::at_final;
    if (!ata::gsm::at_failed(result) || run.done) return;
    auto& m = *static_cast<gsm_module*>(module);
    if (result == at_final::cme_error) {
        sim_reported(m, ata::gsm::parse_cpin(line).state);
        return;
    }
    sim_reported(m, run.pin_sent ? sim_state::pin_refused : sim_state::busy);
}

// The final result to the PIN: anything but "OK" is a refusal, whatever the code.
void pin_answered(void*, ata::gsm::at_final result, std::string_view line) {
    if (!ata::gsm::at_failed(result)) return;
    sim_state shown = sim_state::pin_refused;
    if (result == ata::gsm::at_final::cme_error) {
        sim_state s = ata::gsm::parse_cpin(line).state;
        if (s == sim_state::puk) shown = s;  // that was the last try
    }
    refused(shown);
}

}  // namespace

void gsm_sim_reset() { run = sim_run{}; }

void gsm_sim_start(gsm_module& m) {
    if (run.asked) return;
    ata::text<16> pin;
    bool set = read_pin(pin);
    wipe(pin);
    if (!set) return;
    run.asked = true;
    // Error codes, so that the module tells a refused PIN from a busy SIM.
    gsm_push_cmd(&m, "AT+CMEE=1", -1);
    ask(m);
}

// The SIM's own notices ("+CPIN: READY" after the PIN, "+CPIN: NOT INSERTED"), also those
// that come after their command's time.
bool gsm_sim_reply(gsm_module& m, std::string_view line) {
    if (!run.asked || run.done) return false;
    return query_line(&m, line);
}

std::string gsm_sim_fingerprint(std::string_view pin, uint64_t salt) {
    char out[40];
    std::snprintf(out, sizeof out, "%016" PRIx64 ":%016" PRIx64, salt, hash64(salt, pin));
    return out;
}

bool gsm_sim_fingerprint_matches(std::string_view fingerprint, std::string_view pin) {
    if (fingerprint.size() != 33 || fingerprint[16] != ':') return false;
    std::string salt_hex(fingerprint.substr(0, 16));
    char* end = nullptr;
    uint64_t salt = std::strtoull(salt_hex.c_str(), &end, 16);
    if (end != salt_hex.c_str() + 16) return false;
    return secret_equal(gsm_sim_fingerprint(pin, salt), fingerprint);
}
