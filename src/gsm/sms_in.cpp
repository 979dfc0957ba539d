#include "gsm/sms_in.hpp"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "gsm/at_parse.hpp"
#include "gsm/at_reply.hpp"
#include "gsm/gsm.hpp"
#include "gsm/pdu.hpp"
#include "gsm/sms.hpp"
#include "platform/framework.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/text_view.hpp"

namespace {

using ata::gsm::at_final;

constexpr int JOIN_CHECK_MS = 5000;  // how often parts that wait are looked at

// A "+CMT" or "+CDS" header whose line comes next.
struct header {
    bool waiting = false;
    bool drop = false;  // a status report's PDU
    int pdu_len = -1;   // PDU mode: the TPDU's length; -1 in text mode
    std::string sender;
};
header next;
ata::gsm::sms_joiner joiner;
timer_handle join_timer = nullptr;

std::string without_quotes(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '"') out.push_back(c);
    return out;
}

// The sender of a text-mode header, "+CMT: \"<number>\",[<name>],<time>": the first field up
// to its closing quote, and only when it opens with a quote; "" otherwise (the message is
// then no one's, not the time stamp's).
std::string text_sender(std::string_view line) {
    ata::gsm::at_cursor c(line);
    if (!c.prefix("+CMT:")) return {};
    std::string_view rest = c.rest();
    if (rest.empty() || rest.front() != '"') return {};
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find('"')));
}

// A whole message (or what arrived of one) goes on to the commands.
void hand_on(gsm_module& module, const ata::gsm::sms_joined& m) {
    if (!m.complete) ATA_LOG(TRACE, "short message of %d parts handed on with %d", m.total, m.have);
    sms_received r;
    r.sender = without_quotes(m.sender.text.view());
    r.text = std::string(m.text.view());
    r.complete = m.complete;
    handle_sms(&module, r);
}

int expire_parts(void* module) {
    ata::gsm::sms_joined out;
    while (joiner.expire(ata::now_ms(), GSM_SMS_JOIN_WAIT_MS, &out))
        hand_on(*static_cast<gsm_module*>(module), out);
    if (joiner.pending() > 0 && join_timer != nullptr) start_timer(join_timer, 1);
    return 0;
}

// A PDU read as a message for a person: a status report or an application's message is
// dropped with a log line. p holds what was read.
enum class pdu_use { person, drop, unreadable };
pdu_use read_pdu(std::string_view line, int len, ata::gsm::sms_pdu* p) {
    ata::gsm::pdu_error e = ata::gsm::pdu_decode_deliver(line, len, p);
    if (e == ata::gsm::pdu_error::bad_type && (p->first & 3) == 2) {
        ATA_LOG(INFO, "short message status report dropped");
        return pdu_use::drop;
    }
    if (e != ata::gsm::pdu_error::ok) {
        ATA_LOG(FAILED, "FAILED: short message PDU not read: %s", ata::gsm::pdu_error_text(e));
        return pdu_use::unreadable;
    }
    if (p->port >= 0) {
        ATA_LOG(INFO, "short message for application port %d dropped", p->port);
        return pdu_use::drop;
    }
    return pdu_use::person;
}

void take_part(gsm_module& m, const ata::gsm::sms_pdu& p) {
    using ata::gsm::join_status;
    if (join_timer == nullptr) join_timer = create_timer(JOIN_CHECK_MS, &m, expire_parts);
    expire_parts(&m);
    ata::gsm::sms_joined out;
    switch (joiner.add(p, ata::now_ms(), &out)) {
        case join_status::complete:
        case join_status::evicted:
        case join_status::too_many:
            hand_on(m, out);
            break;
        case join_status::pending:
        case join_status::duplicate:
            break;
    }
    if (joiner.pending() > 0 && !timer_is_running(join_timer)) start_timer(join_timer, 1);
}

void take_pdu(gsm_module& m, std::string_view line, int len) {
    auto* p = new (std::nothrow) ata::gsm::sms_pdu{};
    if (p == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return;
    }
    if (read_pdu(line, len, p) == pdu_use::person) take_part(m, *p);
    delete p;
}

// ---- messages the module stored ----

// One entry of "+CMGR" or "+CMGL": its header and the lines after it.
struct stored_entry {
    int32_t index = -1;
    std::string header;
    std::vector<std::string> lines;
};

struct stored_read {
    gsm_module* m = nullptr;
    bool list = false;   // "AT+CMGL": the index stands in each header
    bool pdu = false;
    int32_t index = -1;  // "AT+CMGR=<index>"
    std::vector<stored_entry> entries;
};

// What is done once the module has deleted a stored message: it is used only then, so it can
// never be used twice (a "REBOOT" read again at every start).
struct after_delete {
    gsm_module* m = nullptr;
    int32_t index = -1;
    bool use = false;
    bool pdu = false;
    int pdu_len = -1;
    std::string hex;
    sms_received text;
};

void deleted(void* ctx, at_final result, std::string_view) {
    std::unique_ptr<after_delete> d(static_cast<after_delete*>(ctx));
    if (result != at_final::ok) {
        ATA_LOG(FAILED, "FAILED: stored short message %d not deleted; not used", d->index);
        return;
    }
    if (!d->use) return;
    if (d->pdu) {
        take_pdu(*d->m, d->hex, d->pdu_len);
        return;
    }
    handle_sms(d->m, d->text);
}

void delete_then(after_delete* d) {
    ata::text<32> cmd;
    cmd.format("AT+CMGD=%d", d->index);
    gsm_reader r;
    r.done = deleted;
    r.ctx = d;
    r.answer_ends_pause = true;
    gsm_push_cmd(d->m, cmd.c_str(), -1, &r);
}

// A received one ("REC UNREAD", "REC READ"; 0 or 1 in PDU mode) is used; a status report is
// deleted unused; one the module keeps for sending is left alone.
void use_entry(gsm_module& m, const stored_entry& e, bool pdu) {
    ata::gsm::at_cursor c(e.header);
    if (!c.prefix("+CMGR:") && !c.prefix("+CMGL:")) return;
    int32_t skip_index = 0;
    if (ata::starts_nocase(e.header, "+CMGL:") && !c.number(&skip_index)) return;
    auto* d = new (std::nothrow) after_delete{};
    if (d == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return;
    }
    d->m = &m;
    d->index = e.index;
    if (pdu) {
        int32_t stat = -1, len = -1;
        if (!c.number(&stat) || !c.skip() || !c.number(&len) || e.lines.empty() || stat < 0 ||
            stat > 1) {
            delete d;
            return;
        }
        ata::gsm::sms_pdu p;
        // An unreadable one is deleted all the same: it would fill the store for good.
        d->use = read_pdu(e.lines.front(), len, &p) == pdu_use::person;
        d->pdu = true;
        d->pdu_len = len;
        d->hex = e.lines.front();
        delete_then(d);
        return;
    }
    std::string_view stat;
    if (!c.quoted(&stat) || !ata::starts_nocase(stat, "REC")) {
        delete d;
        return;
    }
    std::string_view sender;
    if (!c.quoted(&sender)) {
        // A number where the sender stands: the first octet of a status report.
        ATA_LOG(INFO, "short message status report dropped");
        delete_then(d);
        return;
    }
    d->use = true;
    d->text.sender = without_quotes(sender);
    for (std::size_t i = 0; i < e.lines.size(); ++i) {
        if (i > 0) d->text.text += '\n';
        d->text.text += e.lines[i];
    }
    d->text.text += '\r';  // as a "+CMT" text comes
    delete_then(d);
}

bool stored_line(void* ctx, std::string_view line) {
    auto* r = static_cast<stored_read*>(ctx);
    std::string_view l = ata::without_line_end(line);
    if (ata::starts_nocase(l, r->list ? "+CMGL:" : "+CMGR:")) {
        stored_entry e;
        e.header = std::string(l);
        e.index = r->index;
        if (r->list) {
            ata::gsm::at_cursor c(l);
            int32_t index = -1;
            if (c.prefix("+CMGL:") && c.number(&index)) e.index = index;
        }
        r->entries.push_back(std::move(e));
        return true;
    }
    if (r->entries.empty()) return false;
    stored_entry& e = r->entries.back();
    // The line after a header is the message, whatever it says; a PDU is one line.
    if (e.lines.empty()) {
        e.lines.emplace_back(l);
        return true;
    }
    if (r->pdu || ata::gsm::at_final_result(line) != at_final::none) return false;
    e.lines.emplace_back(l);
    return true;
}

void stored_done(void* ctx, at_final result, std::string_view) {
    std::unique_ptr<stored_read> r(static_cast<stored_read*>(ctx));
    if (result != at_final::ok) {
        if (ata::gsm::at_failed(result))
            ATA_LOG(FAILED, "FAILED: stored short messages not read (%s)", ata::gsm::at_final_text(result));
        return;
    }
    for (const stored_entry& e : r->entries)
        if (e.index >= 0) use_entry(*r->m, e, r->pdu);
}

void read_stored(gsm_module& m, bool list, int32_t index) {
    auto* r = new (std::nothrow) stored_read{};
    if (r == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return;
    }
    r->m = &m;
    r->list = list;
    r->pdu = gsm_sms_pdu(&m);
    r->index = index;
    gsm_reader reader;
    reader.line = stored_line;
    reader.done = stored_done;
    reader.ctx = r;
    reader.answer_ends_pause = true;
    ata::text<32> cmd;
    if (list) {
        cmd.assign(r->pdu ? "AT+CMGL=4" : "AT+CMGL=\"ALL\"");
    } else {
        cmd.format("AT+CMGR=%d", index);
    }
    gsm_push_cmd(&m, cmd.c_str(), list ? GSM_SMS_LIST_MS : GSM_SMS_READ_MS, &reader);
}

}  // namespace

bool sms_in_reply(gsm_module& module, std::string_view line) {
    using ata::gsm::at_kind;
    if (next.waiting) {
        // The line after a header is the message, whatever it says.
        header h = next;
        next = header{};
        if (h.drop) return true;
        if (h.pdu_len >= 0) {
            take_pdu(module, line, h.pdu_len);
            return true;
        }
        sms_received m;
        m.sender = h.sender;
        m.text = std::string(line);
        handle_sms(&module, m);
        return true;
    }
    ata::gsm::at_reply r = ata::gsm::parse_at_line(line);
    switch (r.kind) {
        case at_kind::cmt:
            next.waiting = true;
            next.pdu_len = gsm_sms_pdu(&module) ? ata::gsm::cmt_pdu_length(line) : -1;
            if (next.pdu_len < 0) next.sender = text_sender(line);
            return true;
        case at_kind::cmti:
            if (r.has_value) read_stored(module, false, r.value);
            return true;
        case at_kind::cds:
            ATA_LOG(INFO, "short message status report dropped");
            // In PDU mode the report itself follows.
            next.waiting = r.has_value;
            next.drop = true;
            return true;
        case at_kind::none:
        case at_kind::ring:
        case at_kind::model:
        case at_kind::call_end:
        case at_kind::creg:
        case at_kind::csq:
        case at_kind::cpas:
        case at_kind::clip:
        case at_kind::ipr_echo:
        case at_kind::cband_echo:
        case at_kind::ccwa:
        case at_kind::cops:
        case at_kind::clcc:
            return false;
    }
    return false;
}

void sms_in_setup(gsm_module& module) { read_stored(module, true, -1); }

bool sms_in_holds_next() { return next.waiting; }

void sms_in_power_pulse() { next = header{}; }

void sms_in_reset_for_tests() {
    next = header{};
    joiner = ata::gsm::sms_joiner{};
    destroy_timer(join_timer);
    join_timer = nullptr;
}
