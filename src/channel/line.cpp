/*
 * Tells whether keys heard now belong to a password, from voip_auth or the state name.
 */
#include "channel/line.hpp"

#include <cstring>

bool fxo_keys_secret(const fxo_channel* channel) {
    if (channel == nullptr) return false;
    if (channel->voip_auth != 0) return true;
    return channel->state_name != nullptr && std::strcmp(channel->state_name, FXO_PSTN_AUTH) == 0;
}
