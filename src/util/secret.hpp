// Secrets (the administrator's password, the lines' passwords): compared in time that does not
// depend on where they differ, and kept out of every text the daemon logs, relays or sends
// back: wherever one stands in such a text it is masked.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ata {

inline constexpr std::string_view SECRET_MASK = "****";

// Replaces every occurrence of each non-empty secret with SECRET_MASK, the longest secret
// first where two could match at the same place. Pure. (platform/secrets masks the stored ones.)
std::string mask_secrets(std::string_view text, std::span<const std::string> secrets);

}  // namespace ata

// Equal texts; walks the longer one whole, whatever the other holds.
bool secret_equal(std::string_view a, std::string_view b);
