// Star commands keyed on a line: the gateway reads its own network address out on the line.
//   "*00" WAN address, Chinese prompts   "*01" WAN address, English prompts
//   "*02" "@eth1_ip", Chinese prompts
// The WAN address is "@ppp0_ip", else "@<LAN_PORT_DEV>_ip", else "0".
#pragma once

#include <string_view>

struct fxo_channel;

// 2 when number is one of the codes (the read-out has started), else 0 (dial it normally).
int handle_star_cmd(fxo_channel* channel, std::string_view number);
// Reads the address named by key ("@eth0_ip" = the WAN choice) and starts its read-out in lang
// (null: the setting "LANG"). The language stays in the line's audio record.
void get_ip_addr(fxo_channel* channel, const char* key, const char* lang);
