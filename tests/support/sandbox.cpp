#include "sandbox.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device.hpp"
#include "platform/framework.hpp"
#include "platform/log.hpp"
#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"

namespace ata::test {
namespace {

constexpr int64_t kSandboxWallStart = 1767225600;  // 2026-01-01 00:00:00 UTC

void capture(void* ctx, int, const char* line) {
    static_cast<sandbox*>(ctx)->logs.emplace_back(line);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

sandbox::sandbox() {
    char tmpl[] = "/tmp/ata-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    root = tmpl;
    log_set_sink(capture, this);
    set_path_root(root);
    use_manual_clock(kSandboxWallStart);
    mkdirs("/etc");
    const char* error = nullptr;
    if (syscfg_open(path("/etc/syscfg.db").c_str(), &error) != 0)
        ADD_FAILURE() << "syscfg_open: " << (error != nullptr ? error : "?");
}

sandbox::~sandbox() {
    log_set_sink(nullptr, nullptr);
    syscfg_close();
    remove_device_doubles();
    set_path_root("");
    if (!root.empty()) nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string sandbox::path(std::string_view abs) const {
    std::string p = root;
    p.append(abs);
    return p;
}

void sandbox::mkdirs(std::string_view abs) const {
    std::string p = path(abs);
    for (size_t pos = root.size() + 1; pos <= p.size(); ++pos) {
        if (pos != p.size() && p[pos] != '/') continue;
        std::string dir = p.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            ADD_FAILURE() << "mkdir " << dir << ": " << std::strerror(errno);
    }
}

void sandbox::write_file(std::string_view abs, std::string_view bytes) const {
    const size_t slash = abs.rfind('/');
    if (slash != std::string_view::npos && slash > 0) mkdirs(abs.substr(0, slash));
    const std::string p = path(abs);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "open " << p << ": " << std::strerror(errno);
        return;
    }
    size_t done = 0;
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

int sandbox::count_logged(std::string_view needle) const {
    int n = 0;
    for (const std::string& line : logs)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

void sandbox::advance(int64_t ms) { advance_ms(ms); }

int sandbox::poll(int timeout_ms) { return app_poll(timeout_ms); }

}  // namespace ata::test
