#include "mg/proc_name.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/path_root.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"

namespace ata::mg {
namespace {
std::string entry_dir;
}

bool answer_to_name(int argc, char** argv) {
    const std::string proc = root_path("/proc");
    struct statfs fs {};
    const bool real = statfs(proc.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
    if (!real) {
        std::error_code ec;
        entry_dir = proc + "/" + std::to_string(getpid());
        std::filesystem::create_directories(entry_dir, ec);
        std::ofstream f(entry_dir + "/cmdline", std::ios::binary | std::ios::trunc);
        f.write("/usr/bin/mg\0", 12);
        if (!f) {
            ATA_LOG(FAILED, "FAILED: cannot list atamg as mg under %s", proc.c_str());
            entry_dir.clear();
            return false;
        }
        return true;
    }
    if (argc < 1 || argv[0] == nullptr) return false;
    if (proc::program_name(argv[0]) == "mg") return true;
    // The command line lives in the argument area: its first word becomes "mg", the rest stays.
    const std::size_t room = std::strlen(argv[0]);
    if (room < 2) return false;
    std::memset(argv[0], 0, room);
    std::memcpy(argv[0], "mg", 2);
    return true;
}

void forget_name() {
    if (entry_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(entry_dir, ec);
    entry_dir.clear();
}

}  // namespace ata::mg
