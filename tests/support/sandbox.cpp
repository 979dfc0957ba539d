#include "sandbox.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/table.hpp"
#include "app/wiring.hpp"
#include "channel/fxo.hpp"
#include "channel/coordinator.hpp"
#include "device/gpio.hpp"
#include "device/led.hpp"
#include "dialplan/dial_plan.hpp"
#include "group/cli.hpp"
#include "group/svr.hpp"
#include "gsm/voice.hpp"
#include "gsm/console.hpp"
#include "gsm/gsm.hpp"
#include "gsm/sim.hpp"
#include "gsm/sms.hpp"
#include "gsm/sms_in.hpp"
#include "gsm/ussd.hpp"
#include "events/events.hpp"
#include "gsm/imei.hpp"
#include "media/audio.hpp"
#include "media/dtmf_detect.hpp"
#include "platform/device.hpp"
#include "platform/framework.hpp"
#include "platform/log_input.hpp"
#include "platform/path_root.hpp"
#include "platform/secrets.hpp"
#include "platform/syscfg.hpp"
#include "util/log.hpp"

gsm_module* gsm = nullptr;

namespace ata::test {
namespace {

constexpr int64_t kSandboxWallStart = 1767225600;  // 2026-01-01 00:00:00 UTC

// The context is the sandbox given to log_set_sink, so the sink must be gone before that object
// dies.
void capture(void* ctx, int, const char* line) {
    static_cast<sandbox*>(ctx)->logs.emplace_back(line);
}

// Returning 0 keeps the walk going even when one entry could not be removed.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

sandbox::sandbox() {
    char tmpl[] = "/tmp/ata-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        // root stays empty here, which tells the destructor that there is no tree to delete.
        return;
    }
    root = tmpl;
    install_all_settings();
    log_set_sink(capture, this);
    set_path_root(root);
    use_manual_clock(kSandboxWallStart);
    // The store's directory has to exist before the store file can be created in it.
    mkdirs("/etc");
    const char* error = nullptr;
    if (syscfg_open(path("/etc/syscfg.db").c_str(), &error) != 0)
        ADD_FAILURE() << "syscfg_open: " << (error != nullptr ? error : "?");
}

// Units are reset while the store and the path root are still in place, and the tree is deleted
// last, after the store is closed.
sandbox::~sandbox() {
    framework_reset();
    use_real_clock();
    reset_units();
    log_set_sink(nullptr, nullptr);
    syscfg_close();
    remove_device_doubles();
    set_path_root("");
    // FTW_DEPTH visits a directory's contents before the directory, which must be empty to be
    // removed; FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (!root.empty()) nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string sandbox::path(std::string_view abs) const {
    std::string p = root;
    p.append(abs);
    return p;
}

void sandbox::mkdirs(std::string_view abs) const {
    std::string p = path(abs);
    // Starts past the slash that follows the root, then stops at every later slash and at the end:
    // "/etc/a" makes ROOT/etc, then ROOT/etc/a.
    for (size_t pos = root.size() + 1; pos <= p.size(); ++pos) {
        if (pos != p.size() && p[pos] != '/') continue;
        std::string dir = p.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            ADD_FAILURE() << "mkdir " << dir << ": " << std::strerror(errno);
    }
}

void sandbox::write_file(std::string_view abs, std::string_view bytes) const {
    const size_t slash = abs.rfind('/');
    // "/etc/x.conf" first makes "/etc"; a file directly under the root needs no directory.
    if (slash != std::string_view::npos && slash > 0) mkdirs(abs.substr(0, slash));
    const std::string p = path(abs);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "open " << p << ": " << std::strerror(errno);
        return;
    }
    size_t done = 0;
    // write may take only part of the bytes, so the rest is offered again from where it stopped.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ADD_FAILURE() << "write " << p << ": " << std::strerror(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

bool sandbox::logged(std::string_view needle) const { return count_logged(needle) > 0; }

// Counts lines, not occurrences: a line holding the needle twice adds one.
int sandbox::count_logged(std::string_view needle) const {
    int n = 0;
    for (const std::string& line : logs)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

void sandbox::advance(int64_t ms) { advance_ms(ms); }

int sandbox::poll(int timeout_ms) { return app_poll(timeout_ms); }

gsm_module* make_module(ata_state_machine* line, int32_t mic_fd) {
    if (::gsm == nullptr) {
        ::gsm = gsm_init(line, mic_fd, app_gsm_services());
        ata::app::give_module(::gsm);
        if (::gsm != nullptr) ata::gsm::start(*::gsm);
    }
    return ::gsm;
}

void reset_units() {
    gsm_sim_reset();
    ata::events::reset_for_tests();
    imei_reset_for_tests();
    ussd_reset_for_tests();
    // The module's readers go while it still is, and nobody holds it afterwards.
    gsm_reset_for_tests(::gsm);
    ::gsm = nullptr;
    gsm_voice_reset_for_tests();
    sms_reset_for_tests();
    sms_in_reset_for_tests();
    cli_reset_for_tests();
    svr_reset_for_tests();
    gpio_reset_for_tests();
    led_reset_for_tests();
    dtmf_detect_reset_for_tests();
    fxo_reset_for_tests();
    coordinator_init();
    ata::app::give_module(nullptr);  // once the registry is empty: the fixture freed its lines
    audio_dev_init();
    reset_digit_map();
    log_input_reset();
    secrets_reset_for_tests();
}

}  // namespace ata::test

// ---- running programs ----

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace ata::test {
namespace {

// The emulator command of a cross build, words separated by blanks; empty on the host.
std::vector<std::string> emulator_prefix() {
    std::vector<std::string> out;
#ifdef ATA_TEST_EMULATOR
    std::string_view list = ATA_TEST_EMULATOR;
    while (!list.empty()) {
        // Without a further blank, substr takes the whole rest and the list is emptied below;
        // doubled blanks give empty items, which are skipped.
        const size_t blank = list.find(' ');
        std::string_view item = list.substr(0, blank);
        if (!item.empty()) out.emplace_back(item);
        list.remove_prefix(blank == std::string_view::npos ? list.size() : blank + 1);
    }
#endif
    return out;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string read_file(const std::string& p) {
    std::string s;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
}

}  // namespace

// Does not wait: the caller has to reap the returned pid, as run() does.
int spawn(const std::vector<std::string>& argv, int out_fd, int err_fd,
          const std::vector<std::string>& extra_env) {
    if (argv.empty()) return -1;
    std::vector<std::string> all = emulator_prefix();
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    // The pointers lead into the strings of all, which must neither change nor go away before the
    // spawn call.
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    // Extra entries come before the inherited ones, so a lookup that takes the first match finds
    // the test's value when a name occurs twice.
    std::vector<std::string> env_store = extra_env;
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        // posix_spawnp returns its error number, so the text comes from rc and not from errno.
        ADD_FAILURE() << "spawn " << all[0] << ": " << std::strerror(rc);
        return -1;
    }
    return pid;
}

// Output goes to temporary files rather than pipes, so a program that writes a lot cannot block
// while this function only waits for its end.
run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    run_result r;
    char out_tmpl[] = "/tmp/ata-out-XXXXXX";
    char err_tmpl[] = "/tmp/ata-err-XXXXXX";
    const int out = mkstemp(out_tmpl);
    const int err = mkstemp(err_tmpl);
    const int pid = out >= 0 && err >= 0 ? spawn(argv, out, err, extra_env) : -1;
    if (pid > 0) {
        int status = 0;
        // A signal may interrupt the wait before the child has ended; only then is it repeated.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    // Reopening by name reads from the start, whatever offset the child left in the shared
    // descriptor.
    r.out = read_file(out_tmpl);
    r.err = read_file(err_tmpl);
    ::unlink(out_tmpl);
    ::unlink(err_tmpl);
    return r;
}

std::string self_exe() {
    char buf[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The temporary stream closes at the end of its statement, so the read below already sees the
// rewritten page. The comparison with want is left to the caller.
std::optional<std::string> committed_doc(const std::string& path, const std::string& want) {
    const char* update = std::getenv("ATA_UPDATE_DOCS");
    if (update != nullptr && std::string(update) == "1")
        std::ofstream(path, std::ios::binary | std::ios::trunc) << want;
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) return std::nullopt;
    std::stringstream have;
    have << in.rdbuf();
    return have.str();
}

}  // namespace ata::test
