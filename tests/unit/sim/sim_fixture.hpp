// Starts the real atasim binary under the sandbox root and stops it again.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ctl.hpp"
#include "sandbox.hpp"

namespace simtest {

struct running_atasim {
    pid_t pid = -1;
    std::string root;

    // Returns once atasim reports that it serves (its --ready-fd line).
    bool start(const std::string& r, std::vector<std::string> extra = {}) {
        root = r;
        int p[2];
        if (::pipe(p) != 0) return false;
        std::vector<std::string> args{ATA_BINARY_DIR "/atasim", "--root", root, "--quiet",
                                      "--ready-fd", std::to_string(p[1])};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(p[1]);
        char buf[16] = {};
        ssize_t n = ::read(p[0], buf, sizeof buf);
        ::close(p[0]);
        return n == 6 && std::string(buf, 6) == "ready\n";
    }
    // Runs one control command; the answer lines, or "ERR ..." / "NOSIM ...".
    std::string ctl(const std::string& line) {
        std::string answer;
        int rc = sim::ctl_send(root, line, &answer);
        if (rc == 1) return "ERR " + answer;
        if (rc == 2) return "NOSIM " + answer;
        return answer;
    }
    ~running_atasim() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int st = 0;
        ::waitpid(pid, &st, 0);
    }
};

}  // namespace simtest
