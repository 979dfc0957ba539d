// The temporary root of the fuzz targets that need a store: made once, with its store open,
// and removed with everything in it when the program exits.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/path_root.hpp"
#include "platform/syscfg.hpp"

namespace fuzz_support {

inline std::string& temp_root() {
    static std::string root;
    return root;
}

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

inline void remove_temp_root() {
    ata::syscfg_close();
    if (!temp_root().empty()) nftw(temp_root().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Makes /tmp/ata-fuzz-XXXXXX, sets it as the path root and opens ROOT/etc/syscfg.db; aborts
// when any of it fails.
inline void make_temp_root() {
    char root[] = "/tmp/ata-fuzz-XXXXXX";
    if (mkdtemp(root) == nullptr) abort();
    temp_root() = root;
    atexit(remove_temp_root);
    ata::set_path_root(root);
    const char* error = nullptr;
    if (ata::syscfg_open((std::string(root) + "/etc/syscfg.db").c_str(), &error) != 0) abort();
}

}  // namespace fuzz_support
