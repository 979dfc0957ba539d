// Device access: every open, read, write and ioctl of "/dev/vpdspctl%d", "/dev/vpdsp%d" and
// "/dev/gpio" goes through here. On the board these are the plain system calls. When the node
// under the path root is a Unix socket (open(2) gives ENXIO), the layer speaks the simulated-node
// protocol of docs/device-protocol.md. Unit tests install in-process doubles instead.
// The returned descriptor is always a real one that the event loop can watch: reads give one
// record per call, as a character device does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace ata {

// path is the daemon's absolute path ("/dev/vpdsp1"); it is resolved under the path root here.
int dev_open(const char* path, int flags);
ssize_t dev_read(int fd, void* buf, size_t len);
ssize_t dev_write(int fd, const void* buf, size_t len);
// arg points to arg_len bytes that the request reads and may rewrite (out parameters).
// Returns the request's result (>= 0) or -1 with errno set.
int dev_ioctl(int fd, uint32_t request, void* arg, size_t arg_len);
int dev_close(int fd);

// A node that went away (its driver or the process serving it) is waited for under the same
// descriptor number, so that whoever keeps the number keeps it valid:
// dev_reserve() is a descriptor that stands for a node not open (every read, write and ioctl
// fails with ENODEV, and it never reports readable); dev_lost(fd) turns fd into one;
// dev_reopen(fd, path, flags) opens path again under the number fd (a new number when fd < 0)
// and returns it, or -1 with errno set, fd left as it was.
int dev_reserve();
int dev_lost(int fd);
int dev_reopen(int fd, const char* path, int flags);
bool dev_reserved(int fd);  // fd stands for a node not open
// True when errno, after a failed read, write or ioctl, says the node itself is gone.
bool dev_gone(int err);

// In-process device double for unit tests. install_device_double(path, dbl) makes later
// dev_open(path) calls succeed with a socketpair: the daemon side is returned, the test keeps
// peer_fd to feed records (each write one record) and read what the daemon wrote.
// Every ioctl on such a descriptor is handed to on_ioctl with its argument bytes.
struct device_double {
    virtual ~device_double() = default;
    // Returns the result; set *err for a failure (result -1). May rewrite arg (out parameters).
    virtual int on_ioctl(uint32_t request, void* arg, size_t arg_len, int* err) = 0;
    int peer_fd = -1;   // set by dev_open: the test's end of the record stream
    int opens = 0;      // number of successful opens
};
void install_device_double(const char* path, device_double* dbl);
void remove_device_doubles();

}  // namespace ata
