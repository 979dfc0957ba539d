#include "group/svr.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "group/net_utils.hpp"
#include "gsm/gsm.hpp"
#include "platform/log_input.hpp"
#include "platform/syscfg.hpp"
#include "util/datalist.hpp"
#include "util/log.hpp"

// get_idle_cli and reset_cli_cf work on this server, so without it no target is ever chosen.
group_svr* svr = nullptr;

namespace {

gsm_module* module = nullptr;  // the module the forwarding goes to; not owned

using member_rec = struct group_member;  // the plain name is hidden by glibc's group_member()

// Reason 0 is unconditional forwarding; mode 3 registers a number and mode 4 erases the
// forwarding. Mode 3 with 12345 gives AT+CCFC=0,3,"12345".
constexpr const char* CCFC_FORMAT = "AT+CCFC=0,%d,\"%s\"";
using ccfc_text = ata::text<64>;  // the command, cut to 63 characters
// 'AT+CCFC=0,3,""' takes 14: the longest number still fits whole.
static_assert(GROUP_NUM_MAX == ccfc_text::capacity() - 14);

constexpr auto DATAGRAM = ata::log_input::datagram;

// The text is copied first because strtol needs a terminated string. Values outside 32 bits are
// clamped instead of wrapping: "5000000000" becomes INT32_MAX.
int32_t read_state(std::string_view s) {
    char buf[32];
    ata::copy_cut(buf, sizeof buf, s);
    long v = std::strtol(buf, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int expiry_expired(void* arg) { return cli_expiry(static_cast<member_rec*>(arg)); }

// Points the forwarding at the next idle member unless the current target is still idle.
void choose_target() {
    member_rec* m = get_idle_cli();
    if (m == nullptr || m->cf != 0) return;
    ATA_LOG_INPUT(DATAGRAM, TRACE, "CHECK POINT");
    // Without registration the command is still queued, but unconfirmed: the next keep-alive
    // tries the next idle member.
    if (gsm_registered(module)) m->cf = 1;
    call_forward(m->num.c_str(), 3);
}

// The "num" and "state" headers of a message (a later header overrides an earlier one).
void find_num_state(const uimsg* msg, const char** num, const char** state) {
    *num = nullptr;
    *state = nullptr;
    // The results point into msg and are valid only as long as it is; a header that is absent
    // leaves its pointer null.
    for (const uimsg_attr& attr : msg->attrs) {
        if (uimsg_prefix(attr.key.view(), "num"))
            *num = attr.value.c_str();
        else if (uimsg_prefix(attr.key.view(), "state"))
            *state = attr.value.c_str();
    }
}

void sendDiscoveryAck(group_svr* server) {
    char message[UIMSG_PACK_SIZE] = {};
    int len = pack_event(message, "Discovery", "action:Ack");
    if (::sendto(server->conn.fd, message, static_cast<std::size_t>(len), 0,
                 reinterpret_cast<const sockaddr*>(&server->peer), server->peer_len) < 0)
        ATA_LOG_INPUT(DATAGRAM, INFO, "Send discovery error.");
}

void handle_cli_msg(void* owner, const uimsg* msg) {
    auto* server = static_cast<group_svr*>(owner);
    bool is_discovery = uimsg_prefix(msg->type.view(), "Discovery");
    if (!is_discovery && !uimsg_prefix(msg->type.view(), "KeepAlive")) return;
    // The Ack only tells a client where the server is; whatever becomes of its number, a
    // client left without one would broadcast for ever.
    if (is_discovery) sendDiscoveryAck(server);
    // A Discovery carries the number and state too, so it registers the client without waiting for
    // its first KeepAlive.
    handle_keep_alive(server, msg);
}

void svr_callback(void* arg, int events, int fd) {
    auto* server = static_cast<group_svr*>(arg);
    uimsg_receive(&server->conn, events, fd, &server->peer, &server->peer_len, handle_cli_msg, server);
}

}  // namespace

bool group_num_valid(std::string_view num) {
    // The length is checked with the plus sign included, since the sign takes up room in the
    // command as well.
    if (num.size() > GROUP_NUM_MAX) return false;
    if (!num.empty() && num.front() == '+') num.remove_prefix(1);
    // Catches both an empty text and a lone "+".
    if (num.empty()) return false;
    for (char c : num)
        if (c < '0' || c > '9') return false;
    return true;
}

group_svr* svr_create() {
    const char* mode = getsyscfg("GROUP_MODE");
    if (mode == nullptr || std::strcmp(mode, "SVR") != 0) return nullptr;
    if (svr != nullptr) return svr;
    auto* server = new (std::nothrow) group_svr{};
    if (server == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return nullptr;
    }
    server->conn.fd = socket_init(GROUP_SVR_PORT);
    if (server->conn.fd < 0) {
        ATA_LOG(INFO, "listen sock failed!: %m");
        delete server;
        return nullptr;
    }
    server->members = create_datalist();
    if (server->members == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        ::close(server->conn.fd);
        delete server;
        return nullptr;
    }
    if (register_sock(server->conn.fd, 1, server, svr_callback) < 0) {
        ATA_LOG(FAILED, "FAILED: the group server's socket cannot be watched");
        datalist_free(server->members);
        ::close(server->conn.fd);
        delete server;
        return nullptr;
    }
    ATA_LOG(INFO, "group server created!");
    svr = server;
    return server;
}

void ata::group::set_module(gsm_module* m) { module = m; }

// Forgets the target without sending any command; the next choose_target may then pick an idle
// member afresh.
void reset_cli_cf() {
    if (svr == nullptr) return;
    for (datalist_node* n = datalist_first(svr->members); n != nullptr; n = datalist_next(n))
        static_cast<member_rec*>(datalist_itdata(n))->cf = 0;
}

struct group_member* get_idle_cli() {
    if (svr == nullptr) return nullptr;
    // The whole list is searched for an idle target before any candidate is considered; otherwise
    // a member further forward could take over from a target that is still free.
    for (datalist_node* n = datalist_first(svr->members); n != nullptr; n = datalist_next(n)) {
        auto* m = static_cast<member_rec*>(datalist_itdata(n));
        if (m->state == 0 && m->cf != 0) return nullptr;  // the current target is still idle
    }
    const int64_t now = ata::now_ms();
    for (datalist_node* n = datalist_first(svr->members); n != nullptr; n = datalist_next(n)) {
        auto* m = static_cast<member_rec*>(datalist_itdata(n));
        // A member silent for longer than GROUP_MEMBER_FRESH_MS is passed over even though it is
        // still listed, as its last state may be out of date.
        if (m->state != 0 || m->cf != 0 || now - m->heard_ms > GROUP_MEMBER_FRESH_MS) continue;
        // Idle members take turns: the chosen one goes to the back.
        if (datalist_size(svr->members) > 1) {
            // With A, B and C idle, A is returned and the order becomes B, C, A. Changing the list
            // inside the loop works only because the function returns without using n again.
            datalist_remove_data(svr->members, m);
            datalist_append(svr->members, m);
        }
        return m;
    }
    return nullptr;
}

struct group_member* search_exist_num(datalist* list, const char* num) {
    if (list == nullptr || num == nullptr) return nullptr;
    for (datalist_node* n = datalist_first(list); n != nullptr; n = datalist_next(n)) {
        auto* m = static_cast<member_rec*>(datalist_itdata(n));
        // Numbers are compared as text, so "+12345" and "12345" are two different members.
        if (m->num == num) return m;
    }
    return nullptr;
}

void call_forward(const char* num, int mode) {
    if (num == nullptr || !group_num_valid(num)) {
        ATA_LOG(FAILED, "FAILED: call forwarding to an invalid number");
        return;
    }
    ATA_LOG_INPUT(DATAGRAM, TRACE, "CHECK POINT");
    ccfc_text command;
    command.format(CCFC_FORMAT, mode, num);
    // Only the latest wanted forwarding matters: a newer one replaces one still queued.
    gsm_push_latest(module, "call forwarding", command.c_str(), GROUP_CF_PAUSE_MS);
}

void handle_keep_alive(group_svr* server, const uimsg* msg) {
    const char* num = nullptr;
    const char* state = nullptr;
    find_num_state(msg, &num, &state);
    if (num == nullptr || state == nullptr) return;
    // The number ends up inside an AT command: anything but a plain number is refused here.
    if (!group_num_valid(num)) {
        ATA_LOG_INPUT(DATAGRAM, INFO, "group message with an invalid num dropped");
        return;
    }
    ATA_LOG_INPUT(DATAGRAM, INFO, "num=%s state=%s", num, state);
    member_rec* m = search_exist_num(server->members, num);
    if (m == nullptr) {
        if (datalist_size(server->members) >= GROUP_MAX_MEMBERS) {
            ATA_LOG_INPUT(DATAGRAM, INFO, "group member %s refused: %d members already", num,
                          GROUP_MAX_MEMBERS);
            return;
        }
        m = client_create(server, num, read_state(state));
        if (m != nullptr && datalist_append(server->members, m) < 0) {
            destroy_timer(m->expiry_timer);
            delete m;
        }
    } else {
        m->state = read_state(state);
        m->heard_ms = ata::now_ms();
        start_timer(m->expiry_timer, -1);
        if (m->state == 1 && m->cf != 0) {
            ATA_LOG_INPUT(DATAGRAM, TRACE, "CHECK POINT");
            m->cf = 0;
            call_forward(m->num.c_str(), 4);
        }
    }
    choose_target();
}

struct group_member* client_create(group_svr* server, const char* num, int32_t state) {
    auto* m = new (std::nothrow) member_rec{};
    if (m == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return nullptr;
    }
    m->owner = server;
    m->num = num;
    m->state = state;
    m->heard_ms = ata::now_ms();
    m->expiry_timer = create_timer(GROUP_MEMBER_EXPIRY_MS, m, expiry_expired);
    start_timer(m->expiry_timer, -1);
    return m;
}

int cli_expiry(struct group_member* member) {
    ATA_LOG(TRACE, "CHECK POINT");
    if (member->cf != 0) call_forward(member->num.c_str(), 4);
    datalist_remove_data(member->owner->members, member);
    destroy_timer(member->expiry_timer);
    delete member;
    choose_target();
    return 0;
}

// Refreshes the timer, time and state only; unlike handle_keep_alive it does not touch the
// forwarding.
void cli_keepalive(struct group_member* member, int32_t state) {
    if (member == nullptr) return;
    start_timer(member->expiry_timer, -1);
    member->heard_ms = ata::now_ms();
    member->state = state;
}

void svr_reset_for_tests() {
    if (svr == nullptr) return;
    if (svr->members != nullptr) {
        // Takes the first member until none is left, so no node is used after its removal.
        while (datalist_node* n = datalist_first(svr->members)) {
            auto* m = static_cast<struct group_member*>(datalist_itdata(n));
            datalist_remove_data(svr->members, m);
            destroy_timer(m->expiry_timer);
            delete m;
        }
        datalist_free(svr->members);
    }
    if (svr->conn.fd >= 0) ::close(svr->conn.fd);
    delete svr;
    svr = nullptr;
}
