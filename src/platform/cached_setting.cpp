#include "platform/cached_setting.hpp"

#include <cstring>

#include "platform/syscfg.hpp"

namespace ata {

const char* cached_setting::get() {
    if (key_[0] == '@' || !syscfg_change_mark_is_live()) return getsyscfg(key_);
    const uint64_t mark = syscfg_change_mark();
    const uint64_t writes = syscfg_own_writes();
    if (known_ && mark == mark_ && writes == writes_) return has_value_ ? value_.c_str() : nullptr;
    const char* v = getsyscfg(key_);
    has_value_ = v != nullptr;
    value_.assign(has_value_ ? v : "");
    // The mark taken before the read: a commit that lands during it shows at the next get.
    mark_ = mark;
    writes_ = writes;
    known_ = true;
    return has_value_ ? value_.c_str() : nullptr;
}

bool cached_setting::is_on() {
    const char* v = get();
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace ata
