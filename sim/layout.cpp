/*
 * Prepares the directory tree that stands in for the board's file system, and recognises played
 * audio by its content. make_root() comes first, because the functions that write prompts, the
 * reboot script and the FIFO do not create folders themselves. prompt_catalog then reads back what
 * lies under usr/au, so prompts placed there by other means are indexed too. Its scan() has to be
 * repeated after the files change, since find() looks only at the copy in memory.
 */
#include "layout.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "audio_gen.hpp"

namespace sim {

namespace fs = std::filesystem;

bool make_dirs(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // The result of create_directories is no use here, as it is false for a folder that already
    // exists; asking afterwards covers both cases.
    return fs::is_directory(path, ec);
}

// Errors are dropped, so a caller cannot tell whether anything was left behind.
void remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

bool make_root(const std::string& root, std::string* error) {
    if (root.empty() || root[0] != '/') {
        *error = "the root must be an absolute path";
        return false;
    }
    // Catches "//" and the like as well as "/".
    if (root.find_first_not_of('/') == std::string::npos) {
        *error = "the root cannot be / itself: atasim replaces files under it";
        return false;
    }
    // The longest socket under the root is ROOT/tmp/.ippui_cli7.
    if (root.size() + std::strlen("/tmp/.ippui_cli7") > 107) {
        *error = "root too long for Unix socket paths (keep it under 90 characters)";
        return false;
    }
    // The empty string stands for the root itself. Existing folders are accepted, so a root can be
    // used again.
    for (const char* d : {"", "/dev", "/tmp", "/etc", "/run", "/sbin", "/usr/au/digit", "/proc"}) {
        if (!make_dirs(root + d)) {
            *error = "cannot create " + root + d + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Built once on first use. write_prompts() derives pitch and seed from the position in this list,
// so inserting a name changes the audio of those after it.
const std::vector<std::string>& prompt_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v{"login_fail", "busy",  "not_found", "music",
                                   "passwd",     "enter", "wrong_pw"};
        for (char c = '0'; c <= '9'; ++c) v.push_back(std::string("digit/") + c);
        v.push_back("digit/dot");
        return v;
    }();
    return names;
}

int write_prompts(const std::string& root) {
    const char* suffixes[] = {"au", "en_US", "zh_CN"};
    int count = 0;
    uint32_t seed = 1;
    int i = 0;
    for (const auto& name : prompt_names()) {
        bool digit = name.rfind("digit/", 0) == 0;
        int ms = name == "music" ? 2000 : digit ? 400 : 1000;
        // Frequencies chosen so that 10 ms is never a whole number of periods.
        int hz = 403 + 37 * i;
        // Advances per name, not per suffix, so the three language files of a prompt share a pitch
        // and differ in seed. The 18 names run from 403 to 1032 Hz; the first multiple of 100
        // would come at i = 81, with 3400 Hz.
        ++i;
        for (const char* suffix : suffixes) {
            std::vector<uint8_t> bytes = prompt_samples(hz, ms, seed++);
            std::ofstream f(root + "/usr/au/" + name + "." + suffix, std::ios::binary);
            f.write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
            if (f) ++count;
        }
    }
    return count;
}

std::string reboot_log(const std::string& root) { return root + "/run/reboot.log"; }

bool write_reboot(const std::string& root) {
    std::string path = root + "/sbin/reboot";
    {
        // The inner block closes the stream, so the script is written out before chmod gives it
        // the execute bit that a new file lacks.
        std::ofstream f(path);
        f << "#!/bin/sh\n"
          << "# Simulated board: record the call instead of restarting.\n"
          << "echo \"reboot $*\" >> '" << reboot_log(root) << "'\n";
        if (!f) return false;
    }
    return ::chmod(path.c_str(), 0755) == 0;
}

bool make_fifo(const std::string& root) {
    std::string path = root + "/etc/ipin";
    struct stat st{};
    // lstat looks at a symbolic link itself, so a link is replaced even if it leads to a FIFO. A
    // directory of that name cannot be unlinked, and mkfifo then fails.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode)) return true;
        ::unlink(path.c_str());
    }
    return ::mkfifo(path.c_str(), 0666) == 0;
}

std::string prompt_base(std::string_view name) {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // The dot counts only in the last path part: "digit/5.au" loses its suffix, while "a.b/c"
    // stays whole.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        name = name.substr(0, dot);
    return std::string(name);
}

void prompt_catalog::scan(const std::string& root) {
    files_.clear();
    chunks_.clear();
    std::string base = root + "/usr/au";
    std::error_code ec;
    if (!fs::is_directory(base, ec)) return;
    for (auto it = fs::recursive_directory_iterator(base, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream f(it->path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                   std::istreambuf_iterator<char>());
        std::string name = it->path().string().substr(base.size() + 1);
        files_.push_back({name, std::move(bytes)});
    }
    // Directory order is unspecified, and chunks_ stores positions in files_, so sorting has to
    // come before indexing.
    std::sort(files_.begin(), files_.end(),
              [](const file& a, const file& b) { return a.name < b.name; });
    // Openings first, so that a start of playback is always told right.
    for (size_t i = 0; i < files_.size(); ++i) {
        const auto& b = files_[i].bytes;
        if (b.size() >= 80)
            chunks_.emplace(std::string(b.begin(), b.begin() + 80),
                            std::make_pair(static_cast<int>(i), size_t{0}));
    }
    for (size_t i = 0; i < files_.size(); ++i) {
        const auto& b = files_[i].bytes;
        // Starts at 80 because offset 0 was entered above. emplace keeps the existing entry for an
        // equal chunk, so openings win, then the earlier file by name. A tail shorter than 80
        // bytes is left out: 200 bytes give offsets 0 and 80.
        for (size_t off = 80; off + 80 <= b.size(); off += 80)
            chunks_.emplace(std::string(b.begin() + static_cast<long>(off),
                                        b.begin() + static_cast<long>(off + 80)),
                            std::make_pair(static_cast<int>(i), off));
    }
}

// chunk80 must point at 80 readable bytes. The match is exact, and index and offset are left alone
// when nothing is found.
bool prompt_catalog::find(const uint8_t* chunk80, int* index, size_t* offset) const {
    auto it = chunks_.find(std::string(reinterpret_cast<const char*>(chunk80), 80));
    if (it == chunks_.end()) return false;
    *index = it->second.first;
    *offset = it->second.second;
    return true;
}

bool fill_unix_addr(sockaddr_un* addr, const std::string& path) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    // Equal length is refused too, because the terminating zero needs a place: with Linux's 108
    // bytes the longest path is 107, the limit make_root() counts with.
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace sim
