// atasim's own front end: stand-ins left out, the interactive control prompt, the transcript
// and the diagrams it writes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "journal.hpp"
#include "sim_fixture.hpp"

namespace {

// Drives the simulator in two ways: as a running process over a sandbox root, asked through its
// control commands, and as a bare journal whose three renderings are compared as text. In the
// process tests the sandbox is declared before the simulator, so the simulator is destroyed first,
// while its root still exists. Effects are checked both in the replies and in the paths that
// appear or vanish below the root; the lstat used for that also counts a dangling symbolic link as
// present.
bool exists(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

TEST(sim_frontend, left_out_stand_ins_leave_their_paths_free) {
    ata::test::sandbox box;
    simtest::running_atasim sim;
    ASSERT_TRUE(sim.start(box.root, {"--lines", "1", "--no-modem", "--no-mg", "--no-pipe", "--no-gpio"}));
    EXPECT_TRUE(exists(box.path("/dev/vpdspctl0")));
    EXPECT_TRUE(exists(box.path("/usr/au/busy.au")));
    EXPECT_TRUE(exists(box.path("/sbin/reboot")));
    for (const char* p : {"/dev/ttyS0", "/tmp/.ippui_cli0", "/etc/ipin", "/dev/gpio"}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(exists(box.path(p)));
    }
    EXPECT_EQ(sim.ctl("ring 555"), "ERR the modem stand-in is not running\n");
    EXPECT_EQ(sim.ctl("mg 0 SVRD"), "ERR the mg stand-in is not running\n");
    EXPECT_EQ(sim.ctl("gpio irq"), "ERR the GPIO stand-in is not running\n");
    EXPECT_EQ(sim.ctl("pipe STATE"), "ERR the control pipe is not made by atasim\n");
    std::string status = sim.ctl("status");
    // Matched as one string, so the order of these lines and their being adjacent are checked too.
    EXPECT_NE(status.find("dsp=on\ngpio=off\nmodem=off\nmg=off\npipe=off\n"), std::string::npos) << status;
}

TEST(sim_frontend, interactive_prompt_runs_each_line) {
    ata::test::sandbox box;
    simtest::running_atasim sim;
    ASSERT_TRUE(sim.start(box.root, {"--lines", "1"}));
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(in[1]);
        ::close(out[0]);
        ::execl(ATA_BINARY_DIR "/atasim", "atasim", "ctl", "--root", box.root.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The blank line must be harmless, modem prints the value set by the first line, and the
    // status after quit is there to show that it is not run.
    std::string script = "csq 7\nfrobnicate\n\nmodem\nquit\nstatus\n";
    // The whole script goes in before any output is read; it is far smaller than a pipe's buffer,
    // so this write cannot block on a slow child.
    ASSERT_EQ(::write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ::close(in[1]);
    // Reading goes on to end of file, which comes because the parent closed its own copy of the
    // write end above; with that copy open the loop would hang.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // An unknown command in the script does not turn the exit status into a failure.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_NE(got.find("atasim ctl: unknown command 'frobnicate' (try help)\n"), std::string::npos) << got;
    EXPECT_NE(got.find("csq=7\n"), std::string::npos) << "the earlier command took effect\n" << got;
    EXPECT_EQ(got.find("root="), std::string::npos) << "nothing runs after quit\n" << got;
}

TEST(sim_frontend, transcript_and_diagrams_keep_texts_readable) {
    sim::journal j;
    j.add("modem", sim::dir::to_sim, "at", "ATD123;", "ATD123;");
    j.add("mg0", sim::dir::to_ata, "report", "MSG a\nb", "MSG a\\nb");
    j.add("sim", sim::dir::note, "mark", "x", "ring #1 <now> & \"then\"");
    // The last argument keeps this entry out of the diagrams, while the transcript still shows it.
    j.add("log", sim::dir::to_sim, "log", "l", "a log line", false);
    std::string t = j.transcript();
    // The direction is padded to 18 columns: 12 characters and 6 spaces here, 10 and 8 in the next
    // check. The text shown is the last string given to add, with the line break already escaped.
    EXPECT_NE(t.find("ata -> modem      ATD123;\n"), std::string::npos) << t;
    EXPECT_NE(t.find("mg0 -> ata        MSG a\\nb\n"), std::string::npos) << t;
    EXPECT_NE(t.find("a log line"), std::string::npos) << "log lines are in the transcript";

    std::string m = j.mermaid();
    // The ata participant comes first, then the others in the order of their entries. The log
    // source is missing since its one entry is left out.
    EXPECT_EQ(m.rfind("sequenceDiagram\n    participant ata\n    participant modem\n    participant mg0\n"
                      "    participant sim\n", 0),
              0u)
        << m;
    // Mermaid syntax characters become entity codes; log lines stay out of the picture.
    EXPECT_NE(m.find("ata->>modem: "), std::string::npos);
    // A bare semicolon would end the Mermaid statement, and # starts an entity code, so they are
    // written by their decimal character codes, 59 and 35.
    EXPECT_NE(m.find("ATD123#59;\n"), std::string::npos) << m;
    EXPECT_NE(m.find("mg0-->>ata: "), std::string::npos);
    EXPECT_NE(m.find("Note over sim: "), std::string::npos);
    EXPECT_NE(m.find("ring #35;1"), std::string::npos) << m;
    EXPECT_EQ(m.find("log"), std::string::npos) << m;

    std::string svg = j.svg();
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    // XML needs other escapes than Mermaid: the # stays as it is, while the angle brackets,
    // ampersand and quotes become entities.
    EXPECT_NE(svg.find("ring #1 &lt;now&gt; &amp; &quot;then&quot;"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("<now>"), std::string::npos);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
}

}  // namespace

namespace {

// The media process as a process: listed under ROOT/proc as "mg", killed like one, restarted.
TEST(sim_frontend, media_process_can_be_ended_by_name_and_restarted) {
    ata::test::sandbox box;
    simtest::running_atasim sim;
    ASSERT_TRUE(sim.start(box.root, {"--lines", "2"}));
    std::string status = sim.ctl("status");
    size_t at = status.find("mg_process=");
    ASSERT_NE(at, std::string::npos) << status;
    // 11 is the length of "mg_process=", so the number is read from just behind it.
    int pid = std::atoi(status.c_str() + at + 11);
    // atoi gives 0 when no number follows, as with "gone". The test must stop then, because kill
    // with pid 0 would signal the test's own process group.
    ASSERT_GT(pid, 0) << status;
    FILE* f = std::fopen(box.path("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char cmd[32] = {};
    size_t n = std::fread(cmd, 1, sizeof cmd, f);
    std::fclose(f);
    // The length 12 is 11 characters plus the closing NUL that ends an argument in cmdline;
    // without it the string would be cut at that NUL.
    EXPECT_EQ(std::string(cmd, n), std::string("/usr/bin/mg\0", 12));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The stand-in notices at its next turn; ask until it has.
    for (int i = 0; i < 200 && sim.ctl("status").find("mg_process=gone") == std::string::npos; ++i)
        sim.ctl("last mg 1");
    status = sim.ctl("status");
    EXPECT_NE(status.find("mg_process=gone\nmg0=stopped\nmg1=stopped\n"), std::string::npos) << status;
    EXPECT_FALSE(exists(box.path("/tmp/.ippui_cli0")));
    // The entry below the sandbox's proc must go with the process, or a search by name would still
    // find it.
    EXPECT_FALSE(exists(box.path("/proc/" + std::to_string(pid))));
    EXPECT_NE(sim.ctl("last mg 1").find("media process ended by signal 15"), std::string::npos);
    EXPECT_EQ(sim.ctl("mg 0 SVRD"), "ERR the media process of line 0 is stopped\n");

    // An empty reply is success; failures come back as text beginning with ERR.
    EXPECT_EQ(sim.ctl("mg start"), "");
    status = sim.ctl("status");
    EXPECT_NE(status.find("mg0=up\nmg1=up\n"), std::string::npos) << status;
    EXPECT_EQ(status.find("mg_process=gone"), std::string::npos) << status;
    EXPECT_TRUE(exists(box.path("/tmp/.ippui_cli1")));
    // Stopping one line removes that line's path and leaves the other line's in place.
    EXPECT_EQ(sim.ctl("mg stop 1"), "");
    EXPECT_FALSE(exists(box.path("/tmp/.ippui_cli1")));
    EXPECT_TRUE(exists(box.path("/tmp/.ippui_cli0")));
}

}  // namespace
