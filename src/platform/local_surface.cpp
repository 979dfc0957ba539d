#include "platform/local_surface.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path_root.hpp"
#include "util/log.hpp"

namespace ata {

void harden_process() {
    ::umask(077);
    rlimit none{0, 0};
    // A core limit of 0 that the process cannot raise: no core file, and a piped core handler
    // (systemd-coredump) honours it too. Not PR_SET_DUMPABLE: it would hide the process's
    // /proc entries from its own user, whose supervisor and tests count its descriptors there.
    if (::setrlimit(RLIMIT_CORE, &none) != 0) ATA_LOG(FAILED, "FAILED: no core limit: %m");
}

int private_run_dir() {
    const std::string dir = root_path(PRIVATE_RUN_DIR);
    // The parents are the system's (ROOT/run): made as they would be, only when missing.
    for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        const std::string part = dir.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) break;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ATA_LOG(FAILED, "FAILED: cannot make %s: %m", dir.c_str());
        return -1;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        ATA_LOG(FAILED, "FAILED: %s is not a directory of this user: its sockets are not used",
                dir.c_str());
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        if (::chmod(dir.c_str(), 0700) != 0) {
            ATA_LOG(FAILED, "FAILED: cannot make %s private: %m", dir.c_str());
            return -1;
        }
        ATA_LOG(FAILED, "%s was open to other users (mode %03o): made 0700", dir.c_str(),
                static_cast<unsigned>(st.st_mode & 0777));
    }
    return 0;
}

bool trusted_uid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool trusted_file(const std::string& path, uid_t* owner) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (owner != nullptr) *owner = st.st_uid;
    return trusted_uid(st.st_uid);
}

bool mend_private_mode(const std::string& path, mode_t* was) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return false;
    if (was != nullptr) *was = st.st_mode & 0777;
    return ::chmod(path.c_str(), 0600) == 0;
}

}  // namespace ata
