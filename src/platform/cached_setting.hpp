// A setting read on a busy path (every state change, every event): the value of its last
// read, read again only when the store may hold another one, so that it always gives what
// getsyscfg gives and costs no system call while nothing changed. "May hold another": another
// program committed (seen at once in the store's shared log index), the daemon asked for a
// write or gave one up, or a store was opened or closed. A store whose other programs' commits
// cannot be seen without a read, and the live "@" keys, are read at every get.
#pragma once

#include <cstdint>
#include <string>

namespace ata {

class cached_setting {
public:
    explicit cached_setting(const char* key) : key_(key) {}
    // The value or null, as getsyscfg(key); valid until the next get.
    const char* get();
    // True when the value is "1" (what an on/off setting reads as on).
    bool is_on();

private:
    const char* key_;
    bool known_ = false;
    bool has_value_ = false;
    uint64_t mark_ = 0;
    uint64_t writes_ = 0;
    std::string value_;
};

}  // namespace ata
