// One daemon per root: the pid-file lock refuses a second holder, takes over the file a dead
// process left, and lets go at a normal end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/instance_lock.hpp"
#include "sandbox.hpp"

namespace {

std::string read_file(const std::string& path) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Runs fn in a child process and returns its exit status (fn's result).
template <typename F>
int in_child(F fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class instance_lock : public ::testing::Test {
protected:
    ~instance_lock() override { ata::release_instance_lock(); }
    ata::test::sandbox box;
    std::string path = box.path("/var/run/ata.pid");  // its folders are made by the lock
};

TEST_F(instance_lock, second_holder_is_refused_with_the_holders_pid_and_the_file) {
    const ata::instance_lock_result first = ata::take_instance_lock(path);
    ASSERT_TRUE(first.taken) << first.error;
    EXPECT_EQ(first.previous, 0);
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
    // Taking it again in the same process changes nothing.
    EXPECT_TRUE(ata::take_instance_lock(path).taken);

    const std::string want = "another ata (pid " + std::to_string(getpid()) + ") holds the lock file " + path;
    EXPECT_EQ(in_child([&] {
                  const ata::instance_lock_result r = ata::take_instance_lock(path);
                  if (r.taken) return 10;
                  if (r.holder != getppid()) return 11;
                  return r.error == want ? 0 : 12;
              }),
              0);
    // The refused child neither changed the file nor emptied it at its end.
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
}

TEST_F(instance_lock, file_left_by_a_dead_process_is_taken_over) {
    // A pid that surely belongs to no process any more: a child that has ended and been reaped.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    box.write_file("/var/run/ata.pid", std::to_string(gone) + "\n");

    const ata::instance_lock_result r = ata::take_instance_lock(path);
    ASSERT_TRUE(r.taken) << r.error;
    EXPECT_EQ(r.previous, gone);
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
}

TEST_F(instance_lock, a_normal_end_empties_the_file_and_frees_the_lock) {
    // The holder is a child that exits normally; its exit handler empties the file.
    EXPECT_EQ(in_child([&] {
                  if (!ata::take_instance_lock(path).taken) return 10;
                  std::exit(0);
                  return 0;
              }),
              0);
    EXPECT_EQ(read_file(path), "");
    const ata::instance_lock_result r = ata::take_instance_lock(path);
    ASSERT_TRUE(r.taken) << r.error;
    EXPECT_EQ(r.previous, 0);  // nothing to take over from
}

TEST_F(instance_lock, an_unusable_place_is_an_error_naming_the_file) {
    box.write_file("/var/run", "a file where the folder should be");
    const ata::instance_lock_result r = ata::take_instance_lock(path);
    EXPECT_FALSE(r.taken);
    EXPECT_NE(r.error.find(path), std::string::npos) << r.error;
}

}  // namespace
