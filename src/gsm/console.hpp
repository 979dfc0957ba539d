// The serial console: owns the GSM module's port, cuts its output into lines, logs and reads
// each line and hands it with its reading to the port's owner (the module), and frames the
// commands that the command queue writes. The port's state is a record its owner keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gsm/at_parse.hpp"
#include "platform/framework.hpp"

constexpr const char GSM_PORT_PATH[] = "/dev/ttyS0";  // resolved under the root
constexpr std::size_t GSM_CMD_MAX = 125;  // characters of one command frame before CR LF
constexpr int TTY_REOPEN_FIRST_MS = 1000;  // back-off after the port hung up, doubling
constexpr int TTY_REOPEN_MAX_MS = 30000;
constexpr std::size_t GSM_PDU_BODY_MAX = 351;  // the longest PDU in hex and its Ctrl-Z

// One serial port and what is held of it.
struct gsm_port {
    int32_t tty_fd = -1;
    ata::gsm::tty_splitter splitter;  // the characters of a line whose end has not come yet
    bool pdu_lines = false;           // PDU mode: long hex lines come whole (kept on reopening)
    int32_t gsm_debug = 1;            // log every line read and every command written
    timer_handle reopen_timer = nullptr;
    int reopen_ms = TTY_REOPEN_FIRST_MS;
    // The owner: told of every line with its reading, and of the port lost (up false) or back.
    void* owner = nullptr;
    void (*on_line)(void* owner, std::string_view line, const ata::gsm::at_reply& reply) = nullptr;
    void (*on_state)(void* owner, bool up) = nullptr;
};

// Opens GSM_PORT_PATH, 9600 8N1 raw, and watches it. Returns the descriptor, 0 when the port
// is open already, -1 when it cannot be opened.
int32_t tty_init(gsm_port& port);
// End of file, a hang-up or a read error closes the port (logged once) and reopens it with a
// back-off; the owner hears of both.
void tty_callback(void* port, int events, int fd);
// True while a port that hung up is being reopened.
bool tty_down(const gsm_port& port);
// Handles one received line, its carriage return included: logged (masked), read, and handed
// with its reading to the owner.
void parse_tty_info(gsm_port& port, std::string_view line);
// Frames (cut to 125 characters, then CR LF) and writes one command. Only the queue calls it.
// A PDU message body (hex digits and a final Ctrl-Z) may be up to GSM_PDU_BODY_MAX.
void gsm_write(gsm_port& port, const char* text);
// True when text is a PDU message body: hex digits only, then one Ctrl-Z, at most
// GSM_PDU_BODY_MAX characters.
bool gsm_pdu_body(const char* text);
// The module is in PDU mode (on) or text mode: long hex lines read whole, or cut as always.
void tty_set_pdu_lines(gsm_port& port, bool on);
// Closes the port and destroys its timer; the record is as new (its owner going, tests).
void tty_close(gsm_port& port);

// "L1_DISABLE_IN": non-zero ignores rings, so incoming calls are not announced.
int32_t disable_in();
