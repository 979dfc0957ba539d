// Every absolute path the daemon uses ("/dev/...", "/tmp/.ippui%d", "/etc/ipin", "/usr/au/...",
// "/tmp/digit_map", "/proc", "/sbin/reboot", the store) is resolved here, under --root.
#pragma once

#include <string>
#include <string_view>

namespace ata {

// Sets the root (empty: the real file system). The root is stored without a trailing '/'.
void set_path_root(std::string_view root);
const std::string& path_root();

// ROOT + path for an absolute path; a relative path is returned unchanged.
std::string root_path(std::string_view path);

}  // namespace ata
