// What the daemon costs the board beside its floors, in one run: memory (RSS and private pages
// of `ata` with 8 lines, against a program with the store open through SQLite), the system
// calls from a VoIP "rg" to its "hu" and their latency (module not registered, so the call is
// refused at once; against a bare Unix-datagram echo), the store's system calls per call, and
// those per logged line of the module while idle, and the loop's idle wake-ups against those
// its inputs need. The bench itself is the media process of
// every line; atasim serves the rest. System calls are counted with strace when it is there.
//
// Usage: bench_footprint [--build DIR] [--calls N] [--keep]   (default: the directory of this
// program's build, 2000 calls; --keep leaves the root and the traces). Needs DIR/ata, DIR/atasim and bench_store_floor beside this program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kLines = 8;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_footprint: %s\n", why.c_str());
    std::exit(2);
}

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

pid_t start(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die(argv[0] + ": " + std::strerror(rc));
    return pid;
}

int run(const std::vector<std::string>& argv) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = start(argv, -1, null, null);
    ::close(null);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

// A line the child writes on the pipe, within ms.
std::string read_line(int fd, int ms) {
    std::string line;
    const int64_t until = now_ns() + static_cast<int64_t>(ms) * 1000000;
    while (now_ns() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

int bound_socket(const std::string& path) {
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) die(path + ": path too long");
    std::memcpy(a.sun_path, path.c_str(), path.size());
    ::unlink(path.c_str());
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die(path + ": " + std::strerror(errno));
    return s;
}

void send_to(int s, const std::string& path, const char* text) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    if (::sendto(s, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        die("send to " + path + ": " + std::strerror(errno));
}

// Waits for a datagram starting with want; false after ms.
bool await(int s, const char* want, int ms) {
    const int64_t until = now_ns() + static_cast<int64_t>(ms) * 1000000;
    char buf[2048];
    while (now_ns() < until) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(s, buf, sizeof buf - 1, 0);
        if (n <= 0) continue;
        buf[n] = '\0';
        if (std::strncmp(buf, want, std::strlen(want)) == 0) return true;
    }
    return false;
}

void drain(int s) {
    char buf[2048];
    while (::recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

struct memory {
    long rss_kb = 0, private_kb = 0;
};

memory memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    memory m;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key;
        long kb = 0;
        if (!(words >> key >> kb)) continue;
        if (key == "Rss:") m.rss_kb = kb;
        if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_kb += kb;
    }
    return m;
}

memory median_memory(std::vector<memory> v) {
    auto mid = [&v](long memory::*field) {
        std::vector<long> x;
        for (const memory& m : v) x.push_back(m.*field);
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    memory out;
    out.rss_kb = mid(&memory::rss_kb);
    out.private_kb = mid(&memory::private_kb);
    return out;
}

// The echo floor: a child that sends back every datagram, with nothing else to do.
pid_t start_echo(const std::string& path) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int s = bound_socket(path);
    char buf[2048];
    for (;;) {
        sockaddr_un from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        ::sendto(s, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool have(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string which(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (have(std::string(dir) + name)) return std::string(dir) + name;
    return {};
}

// The daemon's descriptors whose link names what: "syscfg.db" (the database, its log and its
// shared index), "[timerfd]".
std::vector<int> fds_naming(pid_t pid, const char* what) {
    std::vector<int> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 256; ++fd) {
        char target[512];
        const ssize_t n = ::readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strstr(target, what) != nullptr) out.push_back(fd);
    }
    return out;
}

// The descriptors an epoll_wait line reports ready ("data={u32=FD, ..."); none when it timed out.
std::vector<int> ready_fds(const std::string& line) {
    std::vector<int> out;
    for (size_t at = line.find("u32="); at != std::string::npos; at = line.find("u32=", at + 4))
        out.push_back(std::atoi(line.c_str() + at + 4));
    return out;
}

// One traced system call: its name and first argument when that is a descriptor.
struct traced {
    std::string name;
    int fd = -1;
    std::string text;
};

std::vector<traced> read_trace(const std::string& path) {
    std::vector<traced> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t paren = line.find('(');
        if (paren == std::string::npos || line.compare(0, 3, "+++") == 0 || line.compare(0, 3, "---") == 0)
            continue;
        size_t start = line.rfind(' ', paren);
        start = start == std::string::npos ? 0 : start + 1;
        traced t;
        t.name = line.substr(start, paren - start);
        if (t.name.empty() || !std::isalpha(static_cast<unsigned char>(t.name[0]))) continue;
        t.fd = std::atoi(line.c_str() + paren + 1);
        if (!std::isdigit(static_cast<unsigned char>(line[paren + 1]))) t.fd = -1;
        t.text = line;
        out.push_back(t);
    }
    return out;
}

struct tracer {
    pid_t pid = -1;
    std::string file;
    void begin(const std::string& strace, pid_t target, const std::string& out) {
        file = out;
        pid = start({strace, "-qq", "-s", "48", "-o", out, "-p", std::to_string(target)}, -1, -1, -1);
        sleep_ms(500);  // attached
    }
    void end() {
        if (pid <= 0) return;
        kill(pid, SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
};

void row(const char* figure, const std::string& floor, const std::string& ata, const std::string& ratio,
         const char* goal) {
    std::printf("%-46s %12s %12s %7s  %s\n", figure, floor.c_str(), ata.c_str(), ratio.c_str(), goal);
}

std::string num(double v, const char* fmt) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::string self_dir = argv[0];
    self_dir = self_dir.find('/') == std::string::npos ? "." : self_dir.substr(0, self_dir.rfind('/'));
    std::string build = self_dir + "/..";
    int calls = 2000;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keep") keep = true;
        else if (a == "--build" && i + 1 < argc) build = argv[++i];
        else if (a == "--calls" && i + 1 < argc) calls = std::max(50, std::atoi(argv[++i]));
        else die("usage: bench_footprint [--build DIR] [--calls N] [--keep]");
    }
    const std::string ata = build + "/ata", atasim = build + "/atasim";
    const std::string floor_prog = self_dir + "/bench_store_floor";
    for (const std::string& p : {ata, atasim, floor_prog})
        if (!have(p)) die(p + " missing (build the preset \"bench\" first)");
    signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/ata-fp-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    const std::string root = tmpl;

    // The simulator: every stand-in but the media process, which this program is.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t sim = start({atasim, "--root", root, "--lines", std::to_string(kLines), "--quiet",
                             "--no-mg"},
                            -1, null, null);
    if (run({atasim, "wait", "--root", root, "--timeout", "20s"}) != 0) die("atasim did not come up");
    run({atasim, "ctl", "--root", root, "set", "TELPORT", std::to_string(kLines)});
    run({atasim, "ctl", "--root", root, "creg", "0"});  // the module never registers

    std::vector<int> mg;
    for (int i = 0; i < kLines; ++i) mg.push_back(bound_socket(root + "/tmp/.ippui_cli" + std::to_string(i)));
    const pid_t daemon = start({ata, "--root", root}, -1, null, null);
    if (!await(mg[0], "hu", 20000)) die("the daemon did not serve line 0");
    sleep_ms(3000);  // set-up of the module and the lines done
    for (int s : mg) drain(s);

    // Memory, against the floor program on the same store: each the median of three, the
    // daemon's taken while a floor runs beside it (the pages of the libraries that only one of
    // them maps count as its private ones).
    std::vector<memory> ms, fs;
    for (int i = 0; i < 3; ++i) {
        int floor_in[2], floor_out[2];
        if (pipe2(floor_in, O_CLOEXEC) != 0 || pipe2(floor_out, O_CLOEXEC) != 0) die("pipe");
        const pid_t floor_pid =
            start({floor_prog, root + "/etc/syscfg.db"}, floor_in[0], floor_out[1], null);
        ::close(floor_in[0]);
        ::close(floor_out[1]);
        if (read_line(floor_out[0], 10000).rfind("ready", 0) != 0) die("the floor program did not start");
        ::close(floor_out[0]);
        sleep_ms(200);
        ms.push_back(memory_of(daemon));
        fs.push_back(memory_of(floor_pid));
        ::close(floor_in[1]);
        waitpid(floor_pid, nullptr, 0);
    }
    const memory m = median_memory(ms), f = median_memory(fs);

    // Latency of a refused VoIP call, interleaved with the echo's.
    const std::string link0 = root + "/tmp/.ippui0";
    const std::string echo_path = root + "/tmp/echo";
    const pid_t echo = start_echo(echo_path);
    const int client = bound_socket(root + "/tmp/echo_cli");
    sleep_ms(100);
    std::vector<double> ata_us, echo_us;
    for (int i = 0; i < calls; ++i) {
        int64_t t0 = now_ns();
        send_to(mg[0], link0, "rg");
        if (!await(mg[0], "hu", 2000)) die("no \"hu\" for \"rg\" " + std::to_string(i));
        ata_us.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
        t0 = now_ns();
        send_to(client, echo_path, "rg");
        if (!await(client, "rg", 2000)) die("the echo did not answer");
        echo_us.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
    }
    stop(echo);
    drain(mg[0]);

    // System calls, traced: a run of calls (and the record's write after it), then idle.
    const std::string strace = which("strace");
    double window_median = -1, store_per_call = -1, store_idle = -1;
    int idle_lines = -1, idle_wakes = -1, input_wakes = -1;
    const int traced_calls = std::min(calls, 200);
    if (!strace.empty()) {
        const std::vector<int> sfds = fds_naming(daemon, "syscfg.db");
        const std::vector<int> tfds = fds_naming(daemon, "[timerfd]");
        auto is_store = [&](const traced& t) {
            return std::find(sfds.begin(), sfds.end(), t.fd) != sfds.end();
        };
        tracer tr;
        tr.begin(strace, daemon, root + "/calls.trace");
        for (int i = 0; i < traced_calls; ++i) {
            send_to(mg[0], link0, "rg");
            if (!await(mg[0], "hu", 5000)) die("no \"hu\" while traced");
        }
        sleep_ms(2500);  // the batch of records is written
        tr.end();
        const std::vector<traced> t = read_trace(tr.file);
        std::vector<double> per_call;
        int link_fd = -1, in_window = -1, store_calls = 0;
        for (const traced& s : t) {
            if (is_store(s)) ++store_calls;
            if (s.name == "recvfrom" && s.text.find(", \"rg") != std::string::npos) {
                link_fd = s.fd;
                in_window = 0;
            }
            if (in_window >= 0) ++in_window;
            if (in_window >= 0 && s.fd == link_fd && s.name.rfind("send", 0) == 0 &&
                s.text.find("\"hu\"") != std::string::npos) {
                per_call.push_back(in_window);
                in_window = -1;
            }
        }
        window_median = median(per_call);
        store_per_call = static_cast<double>(store_calls) / traced_calls;

        tr.begin(strace, daemon, root + "/idle.trace");
        sleep_ms(12000);
        tr.end();
        idle_lines = 0;
        store_idle = 0;
        idle_wakes = 0;
        input_wakes = 0;
        for (const traced& s : read_trace(tr.file)) {
            if (is_store(s)) ++store_idle;
            // A wake-up of the loop; the floor wakes only when an input (not a timer) is ready.
            if (s.name == "epoll_wait") {
                const std::vector<int> ready = ready_fds(s.text);
                if (!ready.empty()) ++idle_wakes;
                if (std::any_of(ready.begin(), ready.end(), [&](int fd) {
                        return std::find(tfds.begin(), tfds.end(), fd) == tfds.end();
                    }))
                    ++input_wakes;
            }
            if (s.name == "write" && s.fd == 2 &&
                (s.text.find("parse_tty_info(") != std::string::npos ||
                 s.text.find("gsm_write(") != std::string::npos))
                ++idle_lines;
        }
    }

    stop(daemon);
    for (int s : mg) ::close(s);
    ::close(client);
    stop(sim);
    ::close(null);
    if (keep) std::printf("root kept: %s (the traces: calls.trace, idle.trace)\n", root.c_str());
    else run({"/bin/rm", "-rf", root});

    char host[128] = "";
    std::ifstream cpu("/proc/cpuinfo");
    for (std::string line; std::getline(cpu, line);)
        if (line.rfind("model name", 0) == 0) {
            std::snprintf(host, sizeof host, "%s", line.substr(line.find(':') + 2).c_str());
            break;
        }
    std::printf("footprint of %s, %d lines, beside its floors in one run (%s, %ld cores)\n",
                ata.c_str(), kLines, host, sysconf(_SC_NPROCESSORS_ONLN));
    row("figure", "floor", "ata", "ratio", "goal");
    row("RSS (kB)", std::to_string(f.rss_kb), std::to_string(m.rss_kb),
        num(static_cast<double>(m.rss_kb) / static_cast<double>(f.rss_kb), "%.2f"), "at most 1.10");
    row("private memory (kB)", std::to_string(f.private_kb), std::to_string(m.private_kb),
        num(static_cast<double>(m.private_kb) / static_cast<double>(f.private_kb), "%.2f"),
        "at most 1.50");
    const double a50 = median(ata_us), e50 = median(echo_us);
    row("\"rg\" to \"hu\" p50, against a datagram echo (us)", num(e50, "%.1f"), num(a50, "%.1f"),
        num(a50 / e50, "%.2f"), "at most 1.20");
    if (window_median < 0) {
        std::printf("(strace not found: system calls not counted)\n");
        return 0;
    }
    row("system calls from \"rg\" to \"hu\" (median)", "2", num(window_median, "%.0f"), "",
        "at most 4");
    row("store system calls per call (records batched)", "0", num(store_per_call, "%.2f"), "",
        "");
    row("wake-ups in 12 s idle (floor: those for input)", std::to_string(input_wakes),
        std::to_string(idle_wakes),
        num(static_cast<double>(idle_wakes) / std::max(1, input_wakes), "%.2f"), "");
    row("store system calls in 12 s idle", "0", num(store_idle, "%.0f"), "", "");
    row("  module lines logged in those 12 s", "", std::to_string(idle_lines), "",
        "store calls not per line");
    return 0;
}
