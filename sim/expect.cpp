/*
 * Turns the words of an expect command into an expectation: what to look for, and for how long.
 * parse_expectation cuts off a leading "no" and the time limit, then hands the rest to the reader
 * of the first row with that subject. For a journal entry the reader sets iface and what, and
 * gives the wanted text as a pattern in value or as a list in any_of; subjects about a state or a
 * measurement set kind instead. A failure returns false with the reason in *error.
 */
#include "expect.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "journal.hpp"
#include "sim.hpp"

namespace sim {

bool text_match::matches(const std::string& s) const {
    switch (mode) {
    case how::any:
        return true;
    case how::exact:
        return s == text;
    case how::regex:
        // The pattern may match anywhere in the text, so ~OK also accepts NOT OK; only ^ and $ tie
        // it to the whole text.
        return std::regex_search(s, re);
    case how::substring:
        return s.find(text) != std::string::npos;
    }
    return false;
}

std::string text_match::describe() const {
    switch (mode) {
    case how::any:
        return "anything";
    case how::exact:
        return "\"" + printable(text) + "\"";
    case how::regex:
        return "~\"" + printable(text) + "\"";
    case how::substring:
        return "a text holding \"" + printable(text) + "\"";
    }
    return "";
}

bool to_long(const std::string& s, long* v, int base) {
    char* end = nullptr;
    *v = std::strtol(s.c_str(), &end, base);
    // end stops at the first character that is not part of the number, so 12x fails. An empty text
    // needs its own test, as *end is '\0' there too.
    return !s.empty() && *end == '\0';
}

namespace {

using word_vec = std::vector<std::string>;

// A word of two or more characters beginning with ~ is a regular expression; ~ alone is plain
// text. plain is the subject's own way of comparing other words.
bool make_match(const std::string& word, text_match::how plain, text_match* m, std::string* error) {
    if (word.size() > 1 && word[0] == '~') {
        m->mode = text_match::how::regex;
        m->text = word.substr(1);
        // std::regex throws on a bad pattern; catching it here turns a typing mistake into an
        // ordinary error message.
        try {
            m->re = std::regex(m->text, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            *error = "bad regular expression: " + m->text;
            return false;
        }
        return true;
    }
    m->mode = plain;
    m->text = word;
    return true;
}

// Takes the index and not the word, so that a missing word gives the same error as a bad one.
bool line_word(const word_vec& w, size_t i, int* line, std::string* error) {
    long v = 0;
    if (i >= w.size() || !to_long(w[i], &v) || v < 0 || v > 7) {
        *error = "expected a line number 0 to 7";
        return false;
    }
    *line = static_cast<int>(v);
    return true;
}

// "1000", "800KB", "16MB" (KB and MB of 1024) -> bytes; -1 when not a size.
int64_t parse_size(const std::string& s) {
    std::string t = s;
    int64_t scale = 1;
    // The size test leaves at least one character for the number, so KB alone is not a size. 800KB
    // becomes 800 * 1024 = 819200.
    if (t.size() > 2 && (t.substr(t.size() - 2) == "KB" || t.substr(t.size() - 2) == "MB")) {
        scale = t[t.size() - 2] == 'K' ? 1024 : 1024 * 1024;
        t.resize(t.size() - 2);
    }
    long v = 0;
    if (!to_long(t, &v) || v < 0) return -1;
    return v * scale;
}

// The form has to be the one in which the DSP journals its tones, since any_of holds texts:
// 2147483648 becomes 0x80000000.
std::string hex_of(unsigned long v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%lx", v);
    return b;
}

// Exactly n words, or the usage as the error.
bool need(const word_vec& w, size_t n, const char* usage, std::string* error) {
    if (w.size() == n) return true;
    *error = std::string("usage: expect ") + usage;
    return false;
}

// "SUBJECT TEXT": an item of the interface whose text matches.
bool text_subject(const word_vec& w, expectation* e, std::string* error, const char* usage,
                  const char* iface, const char* what, text_match::how plain) {
    if (!need(w, 2, usage, error)) return false;
    e->iface = iface;
    e->what = what;
    return make_match(w[1], plain, &e->value, error);
}

bool read_mg(const word_vec& w, expectation* e, std::string* error) {
    // Tested before the form with a line, which needs three words and would refuse this one.
    if (w.size() == 2 && w[1] == "killed") {
        e->iface = "mg";
        e->what = "killed";
        return true;
    }
    if (!need(w, 3, "mg LINE TEXT", error) || !line_word(w, 1, &e->line, error)) return false;
    e->iface = "mg" + w[1];
    e->what = "msg";
    return make_match(w[2], text_match::how::exact, &e->value, error);
}

bool read_modem(const word_vec& w, expectation* e, std::string* error) {
    return text_subject(w, e, error, "modem TEXT", "modem", "at", text_match::how::exact);
}

// A message the module sent in PDU mode, its parts joined: "NUMBER: TEXT".
bool read_sms(const word_vec& w, expectation* e, std::string* error) {
    return text_subject(w, e, error, "sms TEXT", "modem", "sms", text_match::how::exact);
}

bool read_log(const word_vec& w, expectation* e, std::string* error) {
    // Two words are left to the text search, so "log volume" alone looks for the text volume in
    // the log.
    if (w.size() > 2 && w[1] == "volume") {
        // log volume at most SIZE over T
        if (w.size() != 7 || w[2] != "at" || w[3] != "most" || w[5] != "over") {
            *error = "usage: expect log volume at most SIZE over T";
            return false;
        }
        e->kind = expectation::type::log_volume;
        e->at_most = parse_size(w[4]);
        e->over_ms = parse_time(w[6]);
        if (e->at_most < 0 || e->over_ms <= 0) {
            *error = "bad size or time in 'log volume at most SIZE over T'";
            return false;
        }
        return true;
    }
    return text_subject(w, e, error, "log TEXT", "log", "log", text_match::how::substring);
}

bool read_setting(const word_vec& w, expectation* e, std::string* error) {
    e->kind = expectation::type::setting;
    // The third word tells the forms apart, so a setting whose value is the word unset is written
    // KEY = unset.
    if (w.size() == 3 && w[2] == "unset") {
        e->key = w[1];
        e->want_unset = true;
        return true;
    }
    if (w.size() != 4 || w[2] != "=") {
        *error = "usage: expect setting KEY = VALUE | expect setting KEY unset";
        return false;
    }
    e->key = w[1];
    return make_match(w[3], text_match::how::exact, &e->value, error);
}

bool read_dsp_tone(const word_vec& w, expectation* e, std::string* error) {
    if (!need(w, 4, "dsp LINE tone WORD", error)) return false;
    e->what = "tone";
    // Each name stands for the texts the DSP journals for that tone. off has two, because
    // tone_meaning takes both 0x80000000 and 0 as off.
    static const std::map<std::string, std::vector<std::string>> names = {
        {"off", {"0x80000000", "0x0"}}, {"dl", {"0x1"}},          {"wt", {"0x2"}},
        {"auth", {"0x80808004"}},       {"dial", {"0x80808005"}},
    };
    auto it = names.find(w[3]);
    if (it != names.end()) {
        e->any_of = it->second;
        return true;
    }
    // Unsigned, because tone words such as 0x80808005 do not fit a signed long of 32 bits. Base 0
    // takes hex and decimal, and hex_of brings both to one form: 2 and 0x2 give 0x2.
    char* end = nullptr;
    unsigned long v = std::strtoul(w[3].c_str(), &end, 0);
    if (w[3].empty() || *end != '\0') {
        *error = "bad tone word '" + w[3] + "' (a number or off, dl, wt, auth, dial)";
        return false;
    }
    e->any_of = {hex_of(v)};
    return true;
}

bool read_dsp(const word_vec& w, expectation* e, std::string* error) {
    // With too few words line_word does not run, *error is still empty and the usage is given;
    // otherwise the message of line_word stays. This relies on *error being empty on entry.
    if (w.size() < 3 || !line_word(w, 1, &e->line, error)) {
        if (error->empty()) *error = "usage: expect dsp LINE tone|detect|pins|bank|micgain|codec ...";
        return false;
    }
    const std::string& k = w[2];
    e->iface = "dsp" + w[1];
    if (k == "tone") return read_dsp_tone(w, e, error);
    if (k == "detect" || k == "micgain") {
        long v = 0;
        // Base 0 accepts hex, and to_string then writes decimal as the DSP journals it: detect 0x7
        // is looked for as 7.
        if (!need(w, 4, "dsp LINE detect|micgain VALUE", error) || !to_long(w[3], &v, 0)) {
            if (error->empty()) *error = "bad value '" + w[3] + "'";
            return false;
        }
        e->what = k;
        e->any_of = {std::to_string(v)};
        return true;
    }
    if (k == "pins" || k == "bank") {
        if (!need(w, 3, "dsp LINE pins|bank", error)) return false;
        e->what = k;
        return true;
    }
    if (k == "codec") {
        if (!need(w, 4, "dsp LINE codec start|stop", error) || (w[3] != "start" && w[3] != "stop")) {
            if (error->empty()) *error = "usage: expect dsp LINE codec start|stop";
            return false;
        }
        // Codec requests arrive at the audio node, so the DSP journals them under audioN and not
        // dspN.
        e->iface = "audio" + w[1];
        e->what = "codec";
        e->any_of = {w[3]};
        return true;
    }
    *error = "unknown dsp subject '" + k + "'";
    return false;
}

bool read_open(const word_vec& w, expectation* e, std::string* error) {
    if (!need(w, 2, "open PATH", error)) return false;
    const std::string& p = w[1];
    // The longer prefix has to come first: /dev/vpdspctl0 also begins with /dev/vpdsp and would
    // become audioctl0. 13 and 10 are the lengths of the prefixes, so the line number is what
    // remains.
    if (p.rfind("/dev/vpdspctl", 0) == 0) {
        e->iface = "dsp" + p.substr(13);
    } else if (p.rfind("/dev/vpdsp", 0) == 0) {
        e->iface = "audio" + p.substr(10);
    } else if (p == "/dev/gpio") {
        e->iface = "gpio";
    } else {
        *error = "open of what? (/dev/vpdspctlN, /dev/vpdspN, /dev/gpio)";
        return false;
    }
    e->what = "open";
    e->any_of = {p};
    return true;
}

// "prompt LINE NAME" (playing now), "played LINE NAME" (started since the last such match).
bool read_prompt(const word_vec& w, expectation* e, std::string* error) {
    if (!need(w, 3, "prompt|played LINE NAME", error) || !line_word(w, 1, &e->line, error)) return false;
    e->want = w[2];
    // prompt asks about the state now and needs only kind, line and want; played goes on to name
    // the journal entry that on_block writes when a prompt starts.
    if (w[0] == "prompt") {
        e->kind = expectation::type::prompt_now;
        return true;
    }
    e->iface = "audio" + w[1];
    e->what = "prompt";
    e->prompt_base = true;
    // A pattern is put in value as well; for a plain name value keeps its default and want alone
    // holds the name.
    if (w[2].size() > 1 && w[2][0] == '~') return make_match(w[2], text_match::how::exact, &e->value, error);
    return true;
}

bool read_blocks(const word_vec& w, expectation* e, std::string* error) {
    long v = 0;
    // The tests stop at the first failure, so w[2] is read only when there are three words.
    if (!need(w, 3, "blocks LINE N", error) || !line_word(w, 1, &e->line, error) || !to_long(w[2], &v)) {
        if (error->empty()) *error = "bad count";
        return false;
    }
    e->kind = expectation::type::blocks;
    e->min_blocks = v;
    return true;
}

bool read_gpio(const word_vec& w, expectation* e, std::string* error) {
    e->iface = "gpio";
    if (w.size() == 4 && w[1] == "write") {
        e->what = "write";
        e->any_of = {w[2] + " " + w[3]};
        return true;
    }
    if (w.size() == 3 && w[1] == "read") {
        e->what = "read";
        e->any_of = {w[2]};
        return true;
    }
    if (w.size() == 2 && w[1] == "irq") {
        e->what = "irq-setup";
        return true;
    }
    *error = "usage: expect gpio write PIN LEVEL | gpio read PIN | gpio irq";
    return false;
}

// daemon fds at most [+]N | daemon rss at most [+]SIZE; "+": above the run's first sample.
// ("daemon cpu" is read before the time limit is cut off: its "for T" is its own.)
bool read_daemon(const word_vec& w, expectation* e, std::string* error) {
    if (w.size() != 5 || (w[1] != "fds" && w[1] != "rss") || w[2] != "at" || w[3] != "most") {
        *error = "usage: expect daemon fds at most [+]N | daemon rss at most [+]SIZE | "
                 "daemon cpu at most P% for T";
        return false;
    }
    bool fds = w[1] == "fds";
    e->kind = fds ? expectation::type::daemon_fds : expectation::type::daemon_rss;
    std::string v = w[4];
    // With +200KB, relative is set and the rest is read as 204800.
    e->relative = !v.empty() && v[0] == '+';
    if (e->relative) v.erase(0, 1);
    long n = 0;
    // A bad count and a bad size both end as -1, so one test below catches them and 0 remains a
    // valid limit.
    e->at_most = fds ? (to_long(v, &n) && n >= 0 ? n : -1) : parse_size(v);
    if (e->at_most < 0) {
        *error = "bad " + std::string(fds ? "count" : "size (1000, 800KB, 16MB)") + " '" + w[4] + "'";
        return false;
    }
    return true;
}

bool read_reboot(const word_vec& w, expectation* e, std::string* error) {
    if (!need(w, 1, "reboot", error)) return false;
    e->iface = "reboot";
    e->what = "reboot";
    return true;
}

bool read_exit(const word_vec& w, expectation* e, std::string* error) {
    e->iface = "ata";
    e->what = "exit";
    if (w.size() == 2) e->any_of = {w[1]};
    // need is reached only with more than two words, where it fails and writes the usage. Without
    // a code any_of stays empty.
    return w.size() <= 2 || need(w, 2, "exit [CODE]", error);
}

// The daemon's CPU over the next T: "daemon cpu at most P% for T", watched for the whole of T.
bool read_daemon_cpu(const word_vec& w, expectation* e, std::string* error) {
    long p = 0;
    // The caller has checked that there are seven words, so w[6] exists. The % may be left out.
    std::string pct = w[4];
    if (!pct.empty() && pct.back() == '%') pct.pop_back();
    if (w[2] != "at" || w[3] != "most" || w[5] != "for" || !to_long(pct, &p) || p < 0) {
        *error = "usage: expect daemon cpu at most P% for T";
        return false;
    }
    e->kind = expectation::type::daemon_cpu;
    e->at_most = p;
    e->ms = parse_time(w[6]);
    if (e->ms <= 0) {
        *error = "bad time '" + w[6] + "'";
        return false;
    }
    return true;
}

}  // namespace

// A word has a row for each of its forms, but parse_expectation runs the reader of the first, so
// rows of one word must share a reader. The cpu row names read_daemon, which its complete form
// does not reach; an incomplete one gets the usage there.
std::span<const expect_row> expect_subjects() {
    // Static, because the returned span only points at the rows and they must outlive the call.
    static const expect_row rows[] = {
        {"mg", "mg LINE TEXT", read_mg},
        {"mg", "mg killed", read_mg},
        {"modem", "modem TEXT", read_modem},
        {"sms", "sms TEXT", read_sms},
        {"log", "log TEXT", read_log},
        {"setting", "setting KEY = VALUE", read_setting},
        {"setting", "setting KEY unset", read_setting},
        {"dsp", "dsp LINE tone WORD", read_dsp},
        {"dsp", "dsp LINE detect MODE", read_dsp},
        {"dsp", "dsp LINE pins", read_dsp},
        {"dsp", "dsp LINE bank", read_dsp},
        {"dsp", "dsp LINE micgain VALUE", read_dsp},
        {"dsp", "dsp LINE codec start|stop", read_dsp},
        {"open", "open PATH", read_open},
        {"prompt", "prompt LINE NAME", read_prompt},
        {"played", "played LINE NAME", read_prompt},
        {"blocks", "blocks LINE N", read_blocks},
        {"gpio", "gpio write PIN LEVEL", read_gpio},
        {"gpio", "gpio read PIN", read_gpio},
        {"gpio", "gpio irq", read_gpio},
        {"reboot", "reboot", read_reboot},
        {"exit", "exit [CODE]", read_exit},
        {"daemon", "daemon fds at most N", read_daemon},
        {"daemon", "daemon rss at most SIZE", read_daemon},
        {"daemon", "daemon cpu at most P% for T", read_daemon},
        {"log", "log volume at most SIZE over T", read_log},
    };
    return rows;
}

bool parse_expectation(const std::vector<std::string>& words, expectation* e, std::string* error) {
    // A copy, because the leading "no" and the time limit are cut off before the subject is read.
    std::vector<std::string> w = words;
    *e = expectation{};
    if (!w.empty() && w[0] == "no") {
        e->negate = true;
        w.erase(w.begin());
    }
    // Its "for T" is part of the subject, not the time limit.
    if (w.size() == 7 && w[0] == "daemon" && w[1] == "cpu") return read_daemon_cpu(w, e, error);
    // The time limit at the end: "within T" or, for "no", "for T".
    if (w.size() >= 2 && (w[w.size() - 2] == "within" || w[w.size() - 2] == "for")) {
        // "no" goes with "for", as absence is known only once the time is over, and the plain form
        // with "within"; "expect no log X within 5s" is refused.
        if ((w[w.size() - 2] == "for") != e->negate) {
            *error = e->negate ? "write 'expect no ... for T'" : "write 'expect ... within T'";
            return false;
        }
        e->ms = parse_time(w.back());
        if (e->ms < 0) {
            *error = "bad time '" + w.back() + "'";
            return false;
        }
        // The readers count their words, so the limit must be gone first: "log X within 5s"
        // reaches read_log as two words.
        w.resize(w.size() - 2);
    } else if (e->negate) {
        *error = "'expect no' needs 'for T'";
        return false;
    }
    // A limit with no subject, such as "within 5s", ends here; the search below needs w[0].
    if (w.empty()) {
        *error = "expect what?";
        return false;
    }
    for (const expect_row& r : expect_subjects())
        if (r.word == w[0]) return r.read(w, e, error);
    *error = "unknown subject '" + w[0] + "'";
    return false;
}

}  // namespace sim
