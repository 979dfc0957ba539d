// The root directory of a simulated board: folders, prompt files, /sbin/reboot, /etc/ipin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sockaddr_un;

namespace sim {

// Fills a Unix socket address; false when the path does not fit (it would name another socket).
bool fill_unix_addr(sockaddr_un* addr, const std::string& path);

// Makes ROOT and ROOT/{dev,tmp,etc,run,sbin,usr/au/digit}; false with a message.
bool make_root(const std::string& root, std::string* error);
// mkdir -p; true when the folder exists afterwards.
bool make_dirs(const std::string& path);
// Removes a tree (the simulator's own temporary roots only).
void remove_tree(const std::string& path);

// Writes the generated prompts under ROOT/usr/au; returns the number of files.
int write_prompts(const std::string& root);
// ROOT/sbin/reboot: appends a line to ROOT/run/reboot.log each time it runs.
bool write_reboot(const std::string& root);
std::string reboot_log(const std::string& root);
// ROOT/etc/ipin as a FIFO (an existing FIFO is kept).
bool make_fifo(const std::string& root);

// The prompts that the daemon plays, by name under /usr/au (without language suffix).
const std::vector<std::string>& prompt_names();

// Every file under ROOT/usr/au, indexed so that an 80-byte playback chunk tells which file and
// offset it came from.
class prompt_catalog {
public:
    void scan(const std::string& root);
    struct file {
        std::string name;   // "busy.en_US", "digit/5.au"
        std::vector<uint8_t> bytes;
    };
    const std::vector<file>& files() const { return files_; }
    // The file whose chunk at some multiple of 80 equals these 80 bytes: index and offset.
    bool find(const uint8_t* chunk80, int* index, size_t* offset) const;

private:
    std::vector<file> files_;
    std::unordered_map<std::string, std::pair<int, size_t>> chunks_;
};

// "busy.en_US" -> "busy"; "digit/5.au" -> "digit/5".
std::string prompt_base(std::string_view name);

}  // namespace sim
