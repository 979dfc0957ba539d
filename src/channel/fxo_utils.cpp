#include "channel/fxo_utils.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "channel/line.hpp"
#include "platform/syscfg.hpp"
#include "util/text.hpp"

namespace {

// Null counts as no match, so with "ENDPOINT_TYPE" at "SIP" and "SIP_183" missing, have_183()
// gives 1.
bool is(const char* value, const char* want) {
    return value != nullptr && std::strcmp(value, want) == 0;
}


const char* passwd_into(ata::text<32>& buf, const char* key) {
    const char* v = getsyscfg(key);
    if (v == nullptr || v[0] == '\0') return nullptr;
    buf.assign(v);
    return buf.c_str();
}

}  // namespace

int32_t cid_fw_mode() {
    if (is(getsyscfg("ENDPOINT_TYPE"), "H323")) return is(getsyscfg("H323_CID_FW"), "0") ? 0 : 1;
    return is(getsyscfg("SIP_CID_FW_MODE"), "DISABLE") ? 0 : 1;
}

int32_t have_183() {
    if (!is(getsyscfg("ENDPOINT_TYPE"), "SIP")) return 0;
    return is(getsyscfg("SIP_183"), "1") ? 0 : 1;
}

int32_t dial_at_fwfail() { return is(getsyscfg("DIAL_AT_FWFAIL"), "1") ? 1 : 0; }

int32_t disable_out() { return syscfg_number("L1_DISABLE_OUT"); }

const char* voip_auth_passwd() {
    static ata::text<32> buf;
    return passwd_into(buf, "L1_FW_TO_PSTN_PASSWD");
}

const char* pstn_auth_passwd() {
    static ata::text<32> buf;
    return passwd_into(buf, "L1_FW_TO_VOIP_PASSWD");
}

unreg_call unreg_call_mode(const fxo_channel* channel) {
    const char* v = get_syscfg("L%d_UNREG_CALL", channel->id + 1);
    if (v == nullptr) return unreg_call::prompt;
    if (std::strcmp(v, "1") == 0) return unreg_call::refuse;
    if (std::strcmp(v, "2") == 0) return unreg_call::ring;
    return unreg_call::prompt;
}

void get_fxo_io_params(fxo_channel* channel) {
    const char* v = get_syscfg("O_L%d_LED", channel->id + 1);
    if (v == nullptr) return;
    // Base 0 accepts "0x10" as 16 and "010" as 8; the result is cut to eight bits, so "256"
    // becomes 0.
    channel->led_gpio = static_cast<uint8_t>(std::strtoul(v, nullptr, 0));
}
