// Server side of a simulated device node (docs/device-protocol.md): a SOCK_SEQPACKET socket at
// ROOT + path; each open of the daemon is a data and a control connection paired by session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loop.hpp"

namespace sim {

struct node_open {
    int id = 0;            // counts the opens of this node, from 1
    int data_fd = -1;
    int ctl_fd = -1;
    uint32_t flags = 0;    // open(2) flags of the daemon
    uint32_t session = 0;
};

class node_handler {
public:
    virtual ~node_handler() = default;
    virtual void on_open(node_open&) {}
    virtual void on_close(node_open&) {}
    // Returns the result; sets *err for -1. May rewrite arg (out parameters).
    virtual int on_ioctl(node_open& o, uint32_t request, std::string& arg, int* err) = 0;
    virtual void on_write(node_open&, std::string_view) {}
};

class node_server {
public:
    node_server(loop& l, std::string daemon_path, std::string sock_path, node_handler& h);
    ~node_server();
    node_server(const node_server&) = delete;
    node_server& operator=(const node_server&) = delete;

    bool listen();  // false with errno set
    const std::string& path() const { return path_; }
    // Sends one record on the data connection; false when it could not be queued.
    bool send(const node_open& o, std::string_view record);
    std::vector<node_open*> opens();
    void close_all();
    // The node's server goes away as a killed process's would: every open closed (the daemon
    // reads an I/O error), no one listening; the socket file stays (opens are refused) unless
    // remove is set (opens find no such file). listen() serves it again.
    void stop(bool remove);
    bool serving() const { return listen_fd_ >= 0; }

    static std::string flags_text(uint32_t flags);

private:
    struct pending {
        int fd;
    };
    void accept_one();
    void on_pending(int fd);
    void on_data(int fd, short ev);
    void on_ctl(int fd, short ev);
    void close_open(int fd);
    node_open* by_fd(int fd);

    loop& loop_;
    std::string path_, sock_path_;
    node_handler& handler_;
    int listen_fd_ = -1;
    int opens_ = 0;
    struct half {
        int fd;
        uint32_t role, flags, session;
    };
    std::vector<int> pending_;   // connected, hello not read yet
    std::vector<half> halves_;   // hello read, partner not yet
    std::vector<std::unique_ptr<node_open>> open_;
};

}  // namespace sim
