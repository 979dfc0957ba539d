/*
 * Caches the secret values of the store and masks them in a text. mask_stored_secrets refreshes
 * the cache through read_secrets when it is out of date, then leaves the replacing to
 * mask_secrets. Two signals make it stale: the write hook clears known, and a changed syscfg mark
 * shows a write the hook did not see. The cache is shared without a lock.
 */
#include "platform/secrets.hpp"

#include <cstring>
#include <vector>

#include "platform/settings.hpp"
#include "platform/syscfg.hpp"
#include "util/secret.hpp"

namespace ata {
namespace {

struct stored_secrets {
    bool known = false;
    uint64_t mark = 0;
    std::vector<std::string> values;  // the values, then the significant prefixes of long ones
};

// A function-local static is built on first use, so the cache does not depend on the order in
// which globals are initialised.
stored_secrets& K() {
    static stored_secrets k;
    return k;
}

// A null key drops the cache whatever it holds. Otherwise match_setting is used rather than an
// exact lookup, so that an instance such as "L2_X" finds its row "L%d_X".
void on_write(const char* key) {
    if (key == nullptr) {
        K().known = false;
        return;
    }
    const setting_def* def = match_setting(key);
    if (def != nullptr && def->secret) K().known = false;
}

void read_values() {
    stored_secrets& k = K();
    k.values.clear();
    for (const setting_def& row : settings_table()) {
        // A key with '%' is a pattern, not a stored key, so there is no single value to fetch.
        if (!row.secret || std::strchr(row.key, '%') != nullptr) continue;
        const char* v = getsyscfg(row.key);
        if (v == nullptr || v[0] == '\0') continue;
        k.values.emplace_back(v);
        const std::string& value = k.values.back();
        // With significant = 8 the value "abcdefghij" adds "abcdefgh" as well, since that part
        // alone is enough to match.
        if (row.significant != 0 && value.size() > row.significant)
            k.values.push_back(value.substr(0, row.significant));
    }
}

// Read again when another program's write showed during the reads: the values read before it
// may be older than the mark.
void read_secrets() {
    stored_secrets& k = K();
    syscfg_set_write_hook(on_write);
    // The number of passes is bounded so that a program writing constantly cannot hold up the
    // caller. A mark that is equal before and after proves the values belong to it.
    for (int pass = 0; pass < 3; ++pass) {
        const uint64_t before = syscfg_change_mark();
        read_values();
        k.mark = syscfg_change_mark();
        if (k.mark == before) break;
    }
    k.known = true;
}

}  // namespace

std::string mask_stored_secrets(std::string_view text) {
    stored_secrets& k = K();
    if (!k.known || k.mark != syscfg_change_mark()) read_secrets();
    return mask_secrets(text, k.values);
}

void secrets_reset_for_tests() {
    // The hook goes too; read_secrets installs it again at the next masking.
    K() = stored_secrets{};
    syscfg_set_write_hook(nullptr);
}

}  // namespace ata
