// The secrets the store holds (the values of the settings rows marked secret), kept out of the
// texts the daemon logs, relays or sends back. They are read once and again only when the store
// may hold others (another program wrote it, or the daemon wrote a secret or reset the store),
// so masking a line costs no read of the store.
#pragma once

#include <string>
#include <string_view>

namespace ata {

// text with every stored secret replaced by SECRET_MASK (util/secret.hpp). A secret compared
// by its first N characters is also masked where only those stand.
std::string mask_stored_secrets(std::string_view text);
// Forgets what was read (tests).
void secrets_reset_for_tests();

}  // namespace ata
