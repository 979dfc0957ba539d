/*
 * Keeps one process-wide root prefix and puts it in front of absolute paths.
 */
#include "platform/path_root.hpp"

namespace ata {
namespace {
std::string g_root;
}

void set_path_root(std::string_view root) {
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    // "/" is stripped to nothing and so means no prefix; "/mnt/" is kept as "/mnt", which makes
    // "/dev/x" into "/mnt/dev/x".
    g_root.assign(root);
}

const std::string& path_root() { return g_root; }

std::string root_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::string(path);
    std::string out;
    out.reserve(g_root.size() + path.size());
    out.append(g_root).append(path);
    return out;
}

}  // namespace ata
