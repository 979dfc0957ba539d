#include "group/cli.hpp"

#include <unistd.h>

#include <cstring>
#include <new>

#include "group/net_utils.hpp"
#include "group/svr.hpp"
#include "platform/log_input.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

sockaddr_in svr_addr{};
socklen_t addr_len = 0;
timer_handle discovery = nullptr;
timer_handle keepalive = nullptr;

namespace {

// The one client of the process: cli_create returns null while it is set, and only
// cli_reset_for_tests frees it again.
group_cli* the_cli = nullptr;

// The longest number the server takes must still fit the client's messages whole.
static_assert(sizeof "KeepAlive KeepAlive ui/1.0\nnum: \nstate: 2\n\n\n" - 1 + GROUP_NUM_MAX <
              UIMSG_PACK_SIZE);

// Sends the KeepAlive; from_datagram: a reply from the LAN made us send it, so its log line
// counts against the LAN's allowance.
int send_keep_alive(group_cli* cli, bool from_datagram);

int keepalive_expired(void* arg) { return keepAlive(static_cast<group_cli*>(arg)); }
int discovery_expired(void* arg) { return sendDiscovery(static_cast<group_cli*>(arg)); }

void handle_svr_msg(void* owner, const uimsg* msg) {
    auto* cli = static_cast<group_cli*>(owner);
    if (!uimsg_prefix(msg->type.view(), "Discovery")) return;
    // Without this the broadcasts would go on although the server has been found.
    stop_timer(discovery);
    // The address is copied because peer holds the sender of the last datagram and changes with
    // the next one.
    std::memcpy(&svr_addr, &cli->peer, sizeof svr_addr);
    addr_len = cli->peer_len;
    send_keep_alive(cli, true);
}

void cli_callback(void* arg, int events, int fd) {
    auto* cli = static_cast<group_cli*>(arg);
    uimsg_receive(&cli->conn, events, fd, &cli->peer, &cli->peer_len, handle_svr_msg, cli);
}

}  // namespace

group_cli* cli_create(int32_t line, const int32_t* in_use) {
    const char* mode = getsyscfg("GROUP_MODE");
    if (mode == nullptr || std::strcmp(mode, "CLI") != 0 || the_cli != nullptr || in_use == nullptr)
        return nullptr;
    auto* cli = new (std::nothrow) group_cli{};
    if (cli == nullptr) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return nullptr;
    }
    const char* number = getsyscfg("GSM_NUMBER");
    if (number == nullptr || number[0] == '\0') {
        delete cli;
        return nullptr;
    }
    cli->num = number;
    // The server refuses any other number: such a client would report in vain for ever.
    if (!group_num_valid(cli->num)) {
        ATA_LOG(INFO, "GSM_NUMBER is not a number of at most %zu characters, no group client",
                GROUP_NUM_MAX);
        delete cli;
        return nullptr;
    }
    cli->conn.fd = socket_init(static_cast<uint16_t>(GROUP_CLI_PORT_BASE + line));
    if (cli->conn.fd < 0) {
        ATA_LOG(INFO, "listen sock failed!: %m");
        delete cli;
        return nullptr;
    }
    register_sock(cli->conn.fd, 1, cli, cli_callback);
    cli->line = line;
    cli->in_use = in_use;
    keepalive = create_timer(GROUP_KEEPALIVE_MS, cli, keepalive_expired);
    discovery = create_timer(GROUP_DISCOVERY_MS, cli, discovery_expired);
    the_cli = cli;

    const char* fixed = getsyscfg("GROUP_SVR");
    if (fixed == nullptr || fixed[0] == '\0') {
        sendDiscovery(cli);
        return cli;
    }
    sockaddr_in server{};
    socklen_t len = sizeof server;
    if (sock_aton(fixed, reinterpret_cast<sockaddr*>(&server), &len) < 0) {
        ATA_LOG(INFO, "GROUP_SVR not an address, group client stays silent");
        return cli;
    }
    if (server.sin_port == 0) server.sin_port = htons(GROUP_SVR_PORT);
    svr_addr = server;
    addr_len = sizeof server;
    keepAlive(cli);
    return cli;
}

int keepAlive(group_cli* cli) { return send_keep_alive(cli, false); }

namespace {

int send_keep_alive(group_cli* cli, bool from_datagram) {
    if (cli == nullptr) return -1;
    ata::text<UIMSG_PACK_SIZE> body;
    body.format("num: %s\nstate: %d\n", cli->num.c_str(), *cli->in_use);
    char message[UIMSG_PACK_SIZE] = {};
    int len = pack_event(message, "KeepAlive", body.c_str());
    if (addr_len != 0) {
        if (from_datagram)
            ATA_LOG_INPUT(ata::log_input::datagram, INFO, "\n%s", message);
        else
            ATA_LOG(INFO, "\n%s", message);
        ssize_t sent = ::sendto(cli->conn.fd, message, static_cast<std::size_t>(len), 0,
                                reinterpret_cast<const sockaddr*>(&svr_addr), addr_len);
        if (sent < 0 && from_datagram)
            ATA_LOG_INPUT(ata::log_input::datagram, INFO, "Send start call: %m");
        else if (sent < 0)
            ATA_LOG(INFO, "Send start call: %m");
    }
    start_timer(keepalive, -1);
    return 0;
}

}  // namespace

int sendDiscovery(group_cli* cli) {
    if (cli == nullptr) return 0;
    ata::text<UIMSG_PACK_SIZE> body;
    body.format("num: %s\nstate: %d", cli->num.c_str(), *cli->in_use);
    char message[UIMSG_PACK_SIZE] = {};
    int len = pack_event(message, "Discovery", body.c_str());
    ATA_LOG(INFO, "\n%s", message);
    if (broadcast(cli->conn.fd, message, len, 0, GROUP_SVR_PORT) < 0) ATA_LOG(INFO, "Send discovery error.");
    start_timer(discovery, -1);
    return 0;
}

void cli_reset_for_tests() {
    for (timer_handle* t : {&keepalive, &discovery}) {
        // The timers go before the client, because they hold its pointer as their callback
        // argument.
        destroy_timer(*t);
        *t = nullptr;
    }
    svr_addr = sockaddr_in{};
    addr_len = 0;
    if (the_cli == nullptr) return;
    if (the_cli->conn.fd >= 0) ::close(the_cli->conn.fd);
    delete the_cli;
    the_cli = nullptr;
}
