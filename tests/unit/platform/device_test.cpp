// The device layer against a node server speaking the simulated-node protocol over real
// sockets, against an in-process double, and on a plain file.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/device.hpp"
#include "platform/framework.hpp"
#include "sandbox.hpp"

namespace {

// Builds the value byte by byte, so the host's byte order does not matter: 01 02 00 00 gives 513.
// The top byte is made unsigned first, since shifting a value of 0x80 or more by 24 would overflow
// an int.
uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// The reverse of le32: 513 is stored as 01 02 00 00.
void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Test requests of the node server below.
constexpr uint32_t kEcho = 0x40045601;     // adds 1 to every argument byte, result = arg length
constexpr uint32_t kFail = 0x40045602;     // fails with EINVAL
constexpr uint32_t kLate = 0x40045603;     // replies only after the client gave up
constexpr uint32_t kRecords = 0x40045604;  // sends arg[0] records on the data connection first

// Plays the node at the end of a socket path. A test opens the device first, then calls
// accept_pair to take the two connections, then serve if it needs ioctls answered. The worker
// thread uses control, and data as well for kRecords, so a test must join it before closing them.
struct node_server {
    int listener = -1;
    int data = -1, control = -1;
    unsigned char hello[2][16] = {};
    // Atomic because the worker counts records while the test thread reads the total.
    std::atomic<int> records_sent{0};
    std::thread worker;

    explicit node_server(const std::string& path) {
        // SOCK_SEQPACKET keeps message boundaries, so each hello, request and record arrives whole
        // in one recv.
        listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The address starts zeroed and its last byte is left alone, so the path stays terminated
        // even if it is cut.
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
        // The backlog holds both connections of an open until accept_pair runs; that is why
        // dev_open can return before anything is accepted, all in one thread.
        EXPECT_EQ(listen(listener, 4), 0);
    }
    ~node_server() {
        // Joined before the descriptors are closed, because the worker still uses them; destroying
        // a thread that is still joinable would end the program.
        if (worker.joinable()) worker.join();
        for (int fd : {listener, data, control})
            if (fd >= 0) close(fd);
    }
    // Accepts the two connections of one open and reads their hellos.
    void accept_pair() {
        // The order matters: the device connects its data channel first and its control channel
        // second.
        data = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_EQ(recv(data, hello[0], 16, 0), 16);
        control = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_EQ(recv(control, hello[1], 16, 0), 16);
    }
    // A record is "KEY:", the sequence number and its complement, 12 bytes in all. The complement
    // lets a reader spot a damaged or mixed-up record.
    void send_record(uint32_t seq) {
        unsigned char rec[12] = {'K', 'E', 'Y', ':'};
        put_le32(rec + 4, seq);
        put_le32(rec + 8, ~seq);
        ASSERT_EQ(send(data, rec, sizeof rec, MSG_NOSIGNAL), 12);
        ++records_sent;
    }
    // Serves count requests on the control connection, then returns.
    void serve(int count) {
        // Call it once per server, or join the worker first: assigning to a thread that is still
        // joinable ends the program.
        worker = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                unsigned char req[1024];
                const ssize_t n = recv(control, req, sizeof req, 0);
                // Also ends the worker when recv fails or the client has closed the connection.
                if (n < 8) return;
                const uint32_t request = le32(req), len = le32(req + 4);
                // The packet must be exactly the header plus len bytes. As n is at most 1024, this
                // also limits len to 1016, so the copy below fits the reply.
                if (n != static_cast<ssize_t>(8 + len)) return;
                unsigned char rep[1024 + 12];
                // Unless a request changes them, the reply reports success, with len as its result
                // and the argument bytes as they came.
                int32_t result = static_cast<int32_t>(len), err = 0;
                std::memcpy(rep + 12, req + 8, len);
                if (request == kEcho) {
                    for (uint32_t b = 0; b < len; ++b) ++rep[12 + b];
                } else if (request == kFail) {
                    result = -1;
                    err = EINVAL;
                } else if (request == kLate) {
                    // Longer than the 2 s the client waits. The result 777 would give the late
                    // reply away if it were taken for the answer to the next request.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
                    result = 777;
                } else if (request == kRecords) {
                    // Sent before the reply, on the other connection. The sequence number is the
                    // count so far, so numbering starts at 0 and runs on across requests.
                    for (int r = 0; r < req[8]; ++r) send_record(static_cast<uint32_t>(records_sent));
                }
                // The reply is laid out as result, error number, length and then the argument
                // bytes, with the three numbers in little-endian order.
                put_le32(rep, static_cast<uint32_t>(result));
                put_le32(rep + 4, static_cast<uint32_t>(err));
                put_le32(rep + 8, len);
                // MSG_NOSIGNAL turns a client that has gone into an error here, where SIGPIPE
                // would end the whole test program.
                if (send(control, rep, 12 + len, MSG_NOSIGNAL) < 0) return;
            }
        });
    }
};

class device_node : public ::testing::Test {
protected:
    ata::test::sandbox box;
    // The servers bind their sockets in this directory, so it must exist first.
    void SetUp() override { box.mkdirs("/dev"); }
};

TEST_F(device_node, open_sends_both_hellos_with_one_session_and_the_flags) {
    node_server srv(box.path("/dev/vpdspctl0"));
    const int fd = ata::dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    srv.accept_pair();
    // The same four bytes checked as a number and as text: 0x45444f4e in little-endian order is
    // "NODE".
    EXPECT_EQ(le32(srv.hello[0]), 0x45444f4eu);
    EXPECT_EQ(le32(srv.hello[1]), 0x45444f4eu);
    EXPECT_EQ(std::memcmp(srv.hello[0], "NODE", 4), 0);
    // The second word tells the channels apart: 0 for data, 1 for control.
    EXPECT_EQ(le32(srv.hello[0] + 4), 0u);
    EXPECT_EQ(le32(srv.hello[1] + 4), 1u);
    // The third word carries the open flags, the same in both hellos.
    const int sent_flags = static_cast<int>(le32(srv.hello[0] + 8));
    EXPECT_EQ(sent_flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(sent_flags & O_NONBLOCK, 0);
    EXPECT_EQ(le32(srv.hello[1] + 8), le32(srv.hello[0] + 8));
    // The fourth word is the session number. It is not zero and is the same in both hellos, which
    // is how a server can tell that the two connections belong to one open.
    EXPECT_NE(le32(srv.hello[0] + 12), 0u);
    EXPECT_EQ(le32(srv.hello[0] + 12), le32(srv.hello[1] + 12));
    // The flag must hold on the descriptor itself too, not just in the hello.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // A second open of the same node is a new session.
    const int fd2 = ata::dev_open("/dev/vpdspctl0", O_RDWR);
    ASSERT_GE(fd2, 0);
    unsigned char h[16];
    // Takes just the data connection of the second open; its hello is enough to compare the
    // session.
    const int d2 = accept4(srv.listener, nullptr, nullptr, 0);
    ASSERT_EQ(recv(d2, h, 16, 0), 16);
    EXPECT_NE(le32(h + 12), le32(srv.hello[0] + 12));
    EXPECT_EQ(fcntl(fd2, F_GETFL) & O_NONBLOCK, 0);
    close(d2);
    EXPECT_EQ(ata::dev_close(fd2), 0);
    EXPECT_EQ(ata::dev_close(fd), 0);
}

TEST_F(device_node, records_and_ioctls_interleave_without_losing_or_holding_back_a_record) {
    node_server srv(box.path("/dev/vpdspctl1"));
    const int fd = ata::dev_open("/dev/vpdspctl1", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    srv.accept_pair();
    constexpr int kRounds = 100;
    // Each round makes two ioctls, so the worker ends by itself after the last round.
    srv.serve(2 * kRounds);

    // The callback captures nothing, so its state travels through the void pointer.
    struct reader {
        int fd;
        std::vector<uint32_t> seqs;
        int bad = 0;
    } rd{fd, {}, 0};
    ASSERT_EQ(register_sock(
                  fd, 1, &rd,
                  [](void* arg, int events, int) {
                      auto* r = static_cast<reader*>(arg);
                      if (!(events & ATA_EV_READ)) return;
                      unsigned char rec[64];
                      ssize_t n;
                      // Reads until nothing is left, so records that came together are handled in
                      // one call. The loop ends on EAGAIN and therefore needs the O_NONBLOCK given
                      // at open.
                      while ((n = ata::dev_read(r->fd, rec, sizeof rec)) > 0) {
                          // Checks the length and the complement, so a cut record or an ioctl
                          // reply on the wrong channel would count as bad.
                          if (n != 12 || le32(rec + 8) != ~le32(rec + 4)) ++r->bad;
                          r->seqs.push_back(le32(rec + 4));
                      }
                  }),
              0);
    for (int i = 0; i < kRounds; ++i) {
        // The first byte asks for 0, 1, 2 or 3 records in turn, so rounds with none are covered
        // too.
        unsigned char arg[8] = {static_cast<unsigned char>(i % 4), 10, 20, 30, 40, 50, 60, 70};
        // Kept aside because the ioctl writes its reply back into arg.
        const int want = arg[0];
        // Records that the server sends before replying are there once the ioctl is back.
        ASSERT_EQ(ata::dev_ioctl(fd, kRecords, arg, 1), 1);
        // This ioctl runs while the records are still unread, which is where one could be lost or
        // taken for the reply.
        EXPECT_EQ(ata::dev_ioctl(fd, kEcho, arg, sizeof arg), 8);
        EXPECT_EQ(arg[0], want + 1);
        EXPECT_EQ(arg[7], 71);
        // One pass of the event loop without waiting, which lets the callback fetch the records of
        // this round.
        box.poll(0);
    }
    // Goes on until a pass finds nothing more, so the totals below are final.
    while (box.poll(0) > 0) {
    }
    EXPECT_EQ(rd.bad, 0);
    ASSERT_EQ(static_cast<int>(rd.seqs.size()), srv.records_sent.load());
    // Sequence numbers equal to their index mean none lost, none doubled and none out of order.
    for (size_t i = 0; i < rd.seqs.size(); ++i) ASSERT_EQ(rd.seqs[i], i);
    // Four rounds give 0 + 1 + 2 + 3 = 6 records, so 100 rounds give 150.
    EXPECT_EQ(srv.records_sent.load(), (0 + 1 + 2 + 3) * kRounds / 4);
    srv.worker.join();
    ata::dev_close(fd);
}

TEST_F(device_node, writes_are_packets_and_short_reads_get_the_start_of_a_record) {
    node_server srv(box.path("/dev/vpdsp0"));
    const int fd = ata::dev_open("/dev/vpdsp0", O_RDWR);
    ASSERT_GE(fd, 0);
    srv.accept_pair();
    unsigned char block[128];
    for (int i = 0; i < 128; ++i) block[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(ata::dev_write(fd, block, sizeof block), 128);
    ASSERT_EQ(ata::dev_write(fd, block, 16), 16);
    unsigned char got[512];
    // The buffer has room for both writes, yet one recv gives just the first 128 bytes: the writes
    // stay separate packets.
    EXPECT_EQ(recv(srv.data, got, sizeof got, 0), 128);
    EXPECT_EQ(std::memcmp(got, block, 128), 0);
    EXPECT_EQ(recv(srv.data, got, sizeof got, 0), 16);

    // Both records are sent before the first read, since this descriptor blocks and the same
    // thread does the sending.
    srv.send_record(5);
    srv.send_record(6);
    unsigned char small[6];
    ASSERT_EQ(ata::dev_read(fd, small, sizeof small), 6);
    EXPECT_EQ(std::memcmp(small, "KEY:", 4), 0);
    unsigned char rec[64];
    ASSERT_EQ(ata::dev_read(fd, rec, sizeof rec), 12);  // the rest of record 5 is gone
    EXPECT_EQ(le32(rec + 4), 6u);
    ata::dev_close(fd);
}

TEST_F(device_node, failures_timeouts_and_a_closed_node_give_errors_not_hangs) {
    node_server srv(box.path("/dev/gpio"));
    const int fd = ata::dev_open("/dev/gpio", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    srv.accept_pair();
    // Exactly the three requests below: kFail, kLate and kEcho. The worker has ended before the
    // later ioctl on the closed node.
    srv.serve(3);
    unsigned char arg[4] = {1, 2, 3, 4};
    // Cleared so that the EINVAL below can only come from this call.
    errno = 0;
    // The error number in the server's reply becomes the caller's errno.
    EXPECT_EQ(ata::dev_ioctl(fd, kFail, arg, sizeof arg), -1);
    EXPECT_EQ(errno, EINVAL);
    // No reply within 2 s: EIO; the late reply must not be taken for the next request's.
    EXPECT_EQ(ata::dev_ioctl(fd, kLate, arg, sizeof arg), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(box.logged("no reply"));
    unsigned char arg2[2] = {8, 9};
    // The worker is still asleep on kLate when this is sent, so the late reply arrives first and
    // must be skipped. The right answer is 2, the length of arg2, with each byte raised by one.
    EXPECT_EQ(ata::dev_ioctl(fd, kEcho, arg2, sizeof arg2), 2);
    EXPECT_EQ(arg2[0], 9);
    EXPECT_EQ(arg2[1], 10);
    srv.worker.join();

    // Non-blocking: nothing there yet.
    unsigned char rec[16];
    EXPECT_EQ(ata::dev_read(fd, rec, sizeof rec), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The server closes the node: the daemon sees an I/O error, and the loop an error event.
    close(srv.data);
    close(srv.control);
    // Keeps the destructor from closing these numbers again, as they may belong to another
    // descriptor by then.
    srv.data = srv.control = -1;
    int seen = 0;
    // Gathers the events of each call with OR, so an error is seen even if it comes together with
    // a read event.
    register_sock(fd, 1, &seen, [](void* ctx, int events, int) { *static_cast<int*>(ctx) |= events; });
    box.poll(100);
    EXPECT_NE(seen & ATA_EV_ERROR, 0);
    // The end of the stream is reported as -1 with EIO and not as a read of 0 bytes, so a caller
    // can tell it from EAGAIN.
    EXPECT_EQ(ata::dev_read(fd, rec, sizeof rec), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ata::dev_ioctl(fd, kEcho, arg, sizeof arg), -1);
    EXPECT_EQ(errno, EIO);
    // A plain write to a socket whose other end is closed would give EPIPE; the device layer
    // reports EIO for read, ioctl and write alike.
    EXPECT_EQ(ata::dev_write(fd, rec, 4), -1);
    EXPECT_EQ(errno, EIO);
    ata::dev_close(fd);
}

TEST_F(device_node, plain_files_and_missing_nodes_use_the_system_calls_under_the_root) {
    box.write_file("/dev/vpdspctl3", "plain");
    const int fd = ata::dev_open("/dev/vpdspctl3", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Zeroed so that the five bytes read form a terminated string.
    char buf[16] = {};
    EXPECT_EQ(ata::dev_read(fd, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "plain");
    int arg = 0;
    // The request reaches the kernel: a file is no terminal (a user-mode emulator, which does
    // not know the request, says ENOSYS instead).
    EXPECT_EQ(ata::dev_ioctl(fd, kEcho, &arg, sizeof arg), -1);
    EXPECT_TRUE(errno == ENOTTY || errno == ENOSYS) << std::strerror(errno);
    EXPECT_EQ(ata::dev_close(fd), 0);
    EXPECT_EQ(ata::dev_open("/dev/vpdspctl7", O_RDWR), -1);
    // The system's own error for a missing file reaches the caller.
    EXPECT_EQ(errno, ENOENT);
    // A socket file with nobody listening is a node that cannot be opened.
    {
        node_server gone(box.path("/dev/vpdsp5"));
        // Closing the listener leaves the socket file in place, so the path exists but refuses
        // connections.
        close(gone.listener);
        // Keeps the destructor from closing the same number twice.
        gone.listener = -1;
    }
    EXPECT_EQ(ata::dev_open("/dev/vpdsp5", O_RDWR), -1);
}

struct recording_double : ata::device_double {
    std::vector<std::pair<uint32_t, std::vector<unsigned char>>> calls;
    int on_ioctl(uint32_t request, void* arg, size_t arg_len, int* err) override {
        auto* bytes = static_cast<unsigned char*>(arg);
        // Copies the bytes before they are changed below, so the record shows what the caller
        // sent.
        calls.emplace_back(request, std::vector<unsigned char>(bytes, bytes + arg_len));
        if (request == kFail) {
            *err = EBUSY;
            // A failed request leaves the argument bytes untouched.
            return -1;
        }
        if (arg_len > 0) bytes[0] = 0xEE;  // an out parameter
        return 3;
    }
};

TEST_F(device_node, a_double_sees_every_request_with_its_bytes_and_feeds_records) {
    recording_double dbl;
    // Installed by address, so dbl must outlive its use by the device layer.
    ata::install_device_double("/dev/vpdspctl2", &dbl);
    const int fd = ata::dev_open("/dev/vpdspctl2", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dbl.opens, 1);
    ASSERT_GE(dbl.peer_fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    unsigned char arg[3] = {1, 2, 3};
    EXPECT_EQ(ata::dev_ioctl(fd, kEcho, arg, sizeof arg), 3);
    // What the double wrote into its argument must come back to the caller.
    EXPECT_EQ(arg[0], 0xEE);
    // Passes just the first byte, which by now holds the 0xEE from the request before; the
    // recorded call below shows it.
    EXPECT_EQ(ata::dev_ioctl(fd, kFail, arg, 1), -1);
    // The value the double put in err arrives as errno.
    EXPECT_EQ(errno, EBUSY);
    ASSERT_EQ(dbl.calls.size(), 2u);
    EXPECT_EQ(dbl.calls[0].first, kEcho);
    EXPECT_EQ(dbl.calls[0].second, (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(dbl.calls[1].second, (std::vector<unsigned char>{0xEE}));

    unsigned char rec[32];
    EXPECT_EQ(ata::dev_read(fd, rec, sizeof rec), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Two writes with no read in between must not run together into one record of 8 bytes.
    ASSERT_EQ(write(dbl.peer_fd, "abc", 3), 3);
    ASSERT_EQ(write(dbl.peer_fd, "defgh", 5), 5);
    EXPECT_EQ(ata::dev_read(fd, rec, sizeof rec), 3);  // one record per read
    EXPECT_EQ(ata::dev_read(fd, rec, sizeof rec), 5);
    EXPECT_EQ(ata::dev_write(fd, "out", 3), 3);
    EXPECT_EQ(read(dbl.peer_fd, rec, sizeof rec), 3);
    EXPECT_EQ(std::memcmp(rec, "out", 3), 0);

    // Other paths are untouched by the double; a blocking open stays blocking.
    EXPECT_EQ(ata::dev_open("/dev/vpdspctl0", O_RDWR), -1);
    const int fd2 = ata::dev_open("/dev/vpdspctl2", O_RDWR);
    ASSERT_GE(fd2, 0);
    // peer_fd now belongs to this second open, so the end of stream below is that of fd2 while fd
    // is still open.
    EXPECT_EQ(dbl.opens, 2);
    EXPECT_EQ(fcntl(fd2, F_GETFL) & O_NONBLOCK, 0);
    // The daemon's close shows as end of stream to the test.
    ata::dev_close(fd2);
    EXPECT_EQ(read(dbl.peer_fd, rec, sizeof rec), 0);
    ata::dev_close(fd);
    // The double is a local variable, so it is taken out before the function ends; removal also
    // resets its peer_fd.
    ata::remove_device_doubles();
    EXPECT_EQ(dbl.peer_fd, -1);
}

}  // namespace
