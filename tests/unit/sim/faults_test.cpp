// Faults the simulator puts the board through: floods of a loopback port and of the pipe, a
// store held locked, a file system too big to fill.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "faults.hpp"
#include "journal.hpp"
#include "loop.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

// Starts each fault against a sandboxed root and checks it from the outside: through a real UDP
// socket, a FIFO reader or a second SQLite connection. The fixture's fault object is built from
// the loop, journal and root declared above it, so the order of the members matters. A test starts
// a fault, turns the loop with run_for until its time should be up, then compares what arrived
// with the entry the fault left in the journal, fetched by note. Calls that must be refused are
// made next to the ones that succeed.
struct sim_faults : ::testing::Test {
    ata::test::sandbox box;
    sim::loop ev;
    sim::journal log;
    sim::faults f{ev, log, box.root};

    void run_for(int64_t ms) {
        int64_t end = sim::mono_ms() + ms;
        while (sim::mono_ms() < end) ev.run_once(5);
    }
    // Gives the text of the first entry of this kind, or an empty string if there is none. An
    // empty string satisfies a check that some text is absent, so such a check needs a positive
    // one beside it.
    std::string note(const std::string& kind) {
        for (const auto& e : log.entries())
            if (e.kind == kind) return e.text;
        return "";
    }
};

TEST_F(sim_faults, udp_flood_numbers_its_datagrams_at_its_rate_on_loopback_only) {
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing reads the socket until the flood is over, so the datagrams have to queue in the
    // kernel; a small buffer would drop some and spoil the count.
    int big = 1 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // The bind left the port at 0, so the port the kernel picked is read back here before the
    // flood can be aimed at it.
    socklen_t len = sizeof a;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    std::string error;
    ASSERT_TRUE(f.flood_udp(ntohs(a.sin_port), "num: %n", 500, 1000, &error)) << error;
    EXPECT_EQ(f.floods_running(), 1);
    run_for(700);
    EXPECT_EQ(f.floods_running(), 0);
    std::set<std::string> got;
    char buf[64];
    sockaddr_in from{};
    for (;;) {
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(rx, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) break;
        // A set, so a repeated number would not raise the count.
        got.insert(std::string(buf, static_cast<size_t>(n)));
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
    ::close(rx);
    // 1000 a second for half a second: about 500, each with its own number.
    EXPECT_GE(got.size(), 450u);
    EXPECT_LE(got.size(), 502u);
    EXPECT_TRUE(got.count("num: 1"));
    EXPECT_TRUE(got.count("num: 400"));
    // Stricter than the range above: one lost or repeated datagram makes the journal's count
    // differ from the distinct ones received.
    EXPECT_NE(note("flood-end").find(std::to_string(got.size()) + " sent"), std::string::npos)
        << note("flood-end");
    EXPECT_FALSE(f.flood_udp(0, "x", 100, 10, &error));
    EXPECT_FALSE(f.flood_udp(1234, "x", 100, 0, &error));
}

TEST_F(sim_faults, pipe_flood_writes_lines_and_counts_what_a_full_pipe_refuses) {
    box.mkdirs("/etc");
    std::string path = box.path("/etc/ipin");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string error;
    EXPECT_FALSE(f.flood_pipe("x", 100, 10, &error)) << "nobody reads the pipe";
    // O_NONBLOCK lets the open return with no writer yet, and later ends the draining loop when
    // the pipe is empty instead of hanging.
    int rd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    // 100000 a second for 300 ms is about 30000 lines of at least 7 bytes, over 200000 bytes,
    // while a Linux pipe holds 65536 by default and nobody reads meanwhile.
    ASSERT_TRUE(f.flood_pipe("line %n", 300, 100000, &error)) << error;
    run_for(500);
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(rd);
    EXPECT_EQ(all.rfind("line 1\nline 2\n", 0), 0u);
    // Far more was offered than a pipe holds: the rest was refused, and said so.
    std::string end = note("flood-end");
    EXPECT_NE(end.find("refused"), std::string::npos);
    // The leading space keeps a count such as 10 from matching.
    EXPECT_EQ(end.find(" 0 refused"), std::string::npos) << end;
}

TEST_F(sim_faults, a_locked_store_refuses_other_writers_until_its_time_is_up) {
    std::string error;
    ASSERT_TRUE(f.store_lock(300, &error)) << error;
    EXPECT_TRUE(f.store_locked());
    EXPECT_FALSE(f.store_lock(300, &error));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(box.path("/etc/syscfg.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    auto write = [&] {
        // BEGIN IMMEDIATE asks for the write lock at once, so the lock is probed without changing
        // data. No busy timeout is set on this connection, so a refusal comes back immediately.
        return sqlite3_exec(other, "BEGIN IMMEDIATE; COMMIT;", nullptr, nullptr, nullptr);
    };
    EXPECT_EQ(write(), SQLITE_BUSY);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    // Readers go on meanwhile.
    EXPECT_EQ(sqlite3_exec(other, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
    run_for(400);
    EXPECT_FALSE(f.store_locked());
    EXPECT_EQ(write(), SQLITE_OK);
    sqlite3_close_v2(other);
    EXPECT_NE(note("unlock"), "");
}

TEST_F(sim_faults, only_a_small_file_system_is_filled) {
    struct statvfs fs{};
    ASSERT_EQ(::statvfs(box.path("/etc").c_str(), &fs), 0);
    // Skipped here because the fill would not be refused and would really use up the disk.
    if (static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize) <= sim::faults::kFillLimit)
        GTEST_SKIP() << "the test root lies on a small file system";
    std::string error;
    EXPECT_FALSE(f.store_fill(&error));
    EXPECT_NE(error.find("a small tmpfs"), std::string::npos) << error;
    EXPECT_FALSE(f.store_filled());
    EXPECT_FALSE(f.store_unfill(&error));
    EXPECT_NE(::access(box.path("/etc/.filler").c_str(), F_OK), 0);
}

}  // namespace
