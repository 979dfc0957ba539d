// The module finder: lists the machine's serial ports and sound cards, asks each port "AT" and
// nothing else until it answered like a modem, then asks the modem who it is, its SIM, its
// registration in every domain and its signal; names each module's AT port and voice port
// and prints the settings that set a gateway up with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "probe/reply.hpp"

namespace ata::probe {

struct probe_options {
    std::vector<std::string> ports;  // given ports (paths as the root sees them); empty: scan
    int timeout_ms = 1000;           // per command
};

// What became of one port.
struct port_result {
    std::string path;     // "/dev/ttyUSB2", as under the root
    std::string outcome;  // "AT port of module 1", "silent to AT", "cannot be opened: ..."
    bool modem = false;   // answered "AT" like a modem
    int module = 0;       // the module it belongs to (1...), 0 none
};

// A module: its answers and its ports.
struct module_info {
    std::string at_port;
    std::string maker, model, imei, sim;
    int32_t cs = -1, ps = -1, eps = -1;  // CREG, CGREG, CEREG status; -1 not supported
    int32_t rssi = -1;
    std::string voice_mode;  // "serial", "usb-audio" or "" (none found)
    std::string voice_port;  // a serial port as under the root, or an ALSA device
    std::string voice_why;   // how it was told
};

struct probe_result {
    std::vector<port_result> ports;
    std::vector<sound_card> cards;
    std::string cards_why;  // why no card list ("no /proc/asound/cards")
    std::vector<module_info> modules;
};

// The serial ports under the root's /dev (ttyUSB*, ttyACM*, ttyS*), in their numbers' order.
std::vector<std::string> serial_ports();

// Probes every port and card.
probe_result run_probe(const probe_options& opt);

// The report and the settings, as printed.
std::string report_text(const probe_result& r);

}  // namespace ata::probe
