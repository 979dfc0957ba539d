/*
 * Finds modules by asking serial ports, then works out where each one carries its voice and writes
 * the report. run_probe handles the ports one after another and folds those with the same IMEI
 * into one module, whose first answering port stays its AT port. The voice search runs only after
 * that loop, because it needs to know of every port whether it answered as a modem, and needs the
 * sound cards as well. Results hold device paths without the root; root_path is applied where a
 * file is opened or a link target is printed.
 */
#include "probe/probe.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/path_root.hpp"
#include "probe/port.hpp"

namespace ata::probe {
namespace {

namespace fs = std::filesystem;

// Where a family's module carries its voice: rows, not branches. The interface is the USB
// interface number of its PCM port (the n of ttyUSBn when it is the machine's only module).
struct family {
    // Must be written in upper case, because family_of compares it with upper-cased answers.
    const char* match;  // in the maker's or the model's answer, case ignored
    const char* voice_mode;
    int voice_interface;
};
// The first matching row wins, and the maker and the model are both tried against a row before the
// next one. A maker "Quectel" with model "EC25" therefore stops at the QUECTEL row; the EC25 row
// serves an answer that lacks the maker's name.
constexpr family kFamilies[] = {
    {"SIMCOM", "serial", 4},
    {"QUECTEL", "serial", 1},
    {"EC25", "serial", 1},
    {"EC21", "serial", 1},
    {"EG25", "serial", 1},
};

// The commands asked once a port answered like a modem, in this order.
constexpr const char* kAt = "AT";

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char above 127 can be, hence the
    // cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const family* family_of(const module_info& m) {
    const std::string maker = upper(m.maker), model = upper(m.model);
    for (const family& f : kFamilies)
        if (maker.find(f.match) != std::string::npos || model.find(f.match) != std::string::npos) return &f;
    return nullptr;
}

// "ttyUSB12" -> ("ttyUSB", 12); names without a number sort after.
std::pair<std::string, long> split_name(const std::string& name) {
    std::size_t i = name.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
    // -1 marks a name without a number and cannot be confused with a real 0 as in "ttyS0".
    // serial_ports drops such names.
    if (i == name.size()) return {name, -1};
    return {name.substr(0, i), std::stol(name.substr(i))};
}

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

// The port's USB device and interface number from the root's sysfs; false without them.
bool usb_interface(const std::string& port, std::string* device, int* number) {
    std::error_code ec;
    const fs::path link = root_path("/sys/class/tty/" + base_name(port) + "/device");
    // Resolving the symbolic link first makes the climb below follow the real device tree instead
    // of the /sys/class/tty path. A port without a device entry fails here and gives false.
    const fs::path dir = fs::canonical(link, ec);
    if (ec) return false;
    // A USB serial driver's device is a child of the interface (ttyUSB), or the interface itself (ttyACM).
    for (fs::path d = dir; !d.empty() && d != d.root_path(); d = d.parent_path()) {
        // The nearest directory upwards that has this file is the USB interface. The number in it
        // is hexadecimal, so "0a" becomes 10, and its parent directory is the USB device, which
        // all ports of one module share.
        std::ifstream f(d / "bInterfaceNumber");
        std::string hex;
        if (f >> hex) {
            *number = static_cast<int>(std::strtol(hex.c_str(), nullptr, 16));
            *device = d.parent_path().string();
            return true;
        }
    }
    return false;
}

// ok tells only whether the file could be opened, so an empty file counts as read and gives an
// empty string.
std::string read_file(const std::string& path, bool* ok) {
    std::ifstream f(path);
    *ok = static_cast<bool>(f);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Tries the surest evidence first: the family's interface number on the same USB device, then the
// port name alone when sysfs says nothing, then a USB sound card. When all fail, only voice_why is
// set, to the reason.
void find_voice(module_info& m, const probe_result& r) {
    const family* f = family_of(m);
    if (f != nullptr && std::string(f->voice_mode) == "serial") {
        std::string at_dev;
        int at_if = -1;
        if (usb_interface(m.at_port, &at_dev, &at_if)) {
            for (const port_result& p : r.ports) {
                std::string dev;
                int n = -1;
                // Equal device paths keep two modules of the same family apart, and a port that
                // answered AT cannot be the voice port. For a SIMCOM module this picks the port
                // with interface 4 on the device that holds its AT port.
                if (!p.modem && usb_interface(p.path, &dev, &n) && dev == at_dev && n == f->voice_interface) {
                    m.voice_mode = "serial";
                    m.voice_port = p.path;
                    m.voice_why = "the module's USB interface " + std::to_string(n) + " (" + f->match + ")";
                    return;
                }
            }
        } else if (r.modules.size() == 1) {
            // Without sysfs the number in the name stands in for the interface number, which holds
            // only while a single module is present: SIMCOM's 4 gives /dev/ttyUSB4. The port must
            // also have been probed, so with --port it has to be among those named.
            const std::string want = "/dev/ttyUSB" + std::to_string(f->voice_interface);
            for (const port_result& p : r.ports) {
                if (p.path == want && !p.modem) {
                    m.voice_mode = "serial";
                    m.voice_port = p.path;
                    m.voice_why = std::string("the voice interface of ") + f->match +
                                  " modules, silent to AT (no sysfs to tell the module's ports)";
                    return;
                }
            }
        }
    }
    // Also reached by a serial family whose voice port was not found. The first card with the
    // USB-Audio driver is taken, and it is named by its id rather than its number: an id "Device"
    // gives "plughw:CARD=Device,DEV=0".
    for (const sound_card& c : r.cards) {
        if (c.driver != "USB-Audio") continue;
        m.voice_mode = "usb-audio";
        m.voice_port = "plughw:CARD=" + c.id + ",DEV=0";
        m.voice_why = "the USB sound card " + c.id + (c.name.empty() ? "" : " (" + c.name + ")");
        return;
    }
    m.voice_why = f == nullptr ? "not found: a model this finder does not know (its manual names the PCM port)"
                               : "not found: no silent port at the module's voice interface";
}

// Drops the reason for a failure: once a port has proved to be a modem, a failed question only
// leaves its field unset. True also covers a timeout, so the parsers may be handed a reply without
// a final result.
bool ask(serial_port& p, const char* cmd, int timeout_ms, reply* r) {
    std::string why;
    return p.ask(cmd, timeout_ms, r, &why);
}

}  // namespace

std::vector<std::string> serial_ports() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code, a /dev that cannot be opened yields an empty list instead of an
    // exception.
    for (const fs::directory_entry& e : fs::directory_iterator(root_path("/dev"), ec)) {
        const std::string n = e.path().filename().string();
        const auto [prefix, number] = split_name(n);
        if (number < 0) continue;
        if (prefix == "ttyUSB" || prefix == "ttyACM" || prefix == "ttyS") names.push_back(n);
    }
    // Sorting by prefix and number puts ttyUSB2 before ttyUSB10, which plain text order would
    // reverse. The prefixes come out as ttyACM, ttyS, ttyUSB, and this order also decides how
    // modules are numbered.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return split_name(a) < split_name(b);
    });
    std::vector<std::string> out;
    for (const std::string& n : names) out.push_back("/dev/" + n);
    return out;
}

probe_result run_probe(const probe_options& opt) {
    probe_result r;
    // Ports named by the caller are taken as they are, with no check of the name and no sorting.
    const std::vector<std::string> ports = opt.ports.empty() ? serial_ports() : opt.ports;
    for (const std::string& path : ports) {
        port_result pr;
        pr.path = path;
        // Declared inside the loop so that its destructor closes each port before the next one is
        // opened.
        serial_port port;
        std::string why;
        if (!port.open(root_path(path), &why)) {
            pr.outcome = "cannot be opened: " + why;
            r.ports.push_back(pr);
            continue;
        }
        // Only "AT" until the port answered like a modem; a second try for a first one that
        // met a half-typed line or a port waking up.
        reply at;
        bool alive = port.ask(kAt, opt.timeout_ms, &at, &why);
        // Only a port that gave a final result gets the second try. One without any has already
        // used up the full timeout, so the many unused ports of a machine cost one wait each, not
        // two.
        if (alive && !answered_like_modem(at) && at.final != gsm::at_final::none)
            alive = port.ask(kAt, opt.timeout_ms, &at, &why);
        // Tested before the reply is judged, because a port that hung up may leave a partial one.
        if (!alive) {
            pr.outcome = "gone while asked: " + why;
        } else if (!answered_like_modem(at)) {
            // Silent means neither a line nor a final result. Stray lines without a final result
            // count as an answer that is not a modem's.
            pr.outcome = at.final == gsm::at_final::none && at.lines.empty() ? "silent to AT"
                                                                             : "answers, but not like a modem";
        } else {
            pr.modem = true;
            module_info m;
            m.at_port = path;
            reply x;
            // Errors with their codes (the SIM's absence is one); the setting lasts until the
            // module restarts, and the daemon sets its own at its start.
            ask(port, "AT+CMEE=1", opt.timeout_ms, &x);
            // x can be reused for each question because serial_port::ask clears it before writing.
            if (ask(port, "AT+CGMI", opt.timeout_ms, &x)) m.maker = identity_of(x);
            if (ask(port, "AT+CGMM", opt.timeout_ms, &x)) m.model = identity_of(x);
            if (ask(port, "AT+CGSN", opt.timeout_ms, &x)) m.imei = imei_of(x);
            if (ask(port, "AT+CPIN?", opt.timeout_ms, &x)) m.sim = sim_of(x);
            if (ask(port, "AT+CREG?", opt.timeout_ms, &x)) m.cs = registration_of(x, "+CREG:");
            if (ask(port, "AT+CGREG?", opt.timeout_ms, &x)) m.ps = registration_of(x, "+CGREG:");
            if (ask(port, "AT+CEREG?", opt.timeout_ms, &x)) m.eps = registration_of(x, "+CEREG:");
            if (ask(port, "AT+CSQ", opt.timeout_ms, &x)) m.rssi = signal_of(x);
            // A module shows several AT ports: the same serial number is the same module.
            auto same = std::find_if(r.modules.begin(), r.modules.end(), [&](const module_info& o) {
                // An empty IMEI matches nothing; otherwise two modules that both withheld theirs
                // would be merged into one.
                return !m.imei.empty() && o.imei == m.imei;
            });
            if (same != r.modules.end()) {
                // Module numbers start at 1 to agree with the report, so index 0 is module 1. The
                // answers collected on this further port are dropped.
                pr.module = static_cast<int>(same - r.modules.begin()) + 1;
                pr.outcome = "another AT port of module " + std::to_string(pr.module);
            } else {
                r.modules.push_back(m);
                pr.module = static_cast<int>(r.modules.size());
                pr.outcome = "AT port of module " + std::to_string(pr.module);
            }
        }
        r.ports.push_back(pr);
    }
    bool ok = false;
    const std::string cards = read_file(root_path("/proc/asound/cards"), &ok);
    if (ok) {
        r.cards = parse_sound_cards(cards);
    } else {
        r.cards_why = "no /proc/asound/cards (no ALSA here)";
    }
    // m is an element of the r passed with it, so find_voice may change m but must never add or
    // remove modules.
    for (module_info& m : r.modules) find_voice(m, r);
    return r;
}

std::string report_text(const probe_result& r) {
    std::ostringstream o;
    o << "serial ports:\n";
    if (r.ports.empty()) o << "  none\n";
    for (const port_result& p : r.ports) o << "  " << p.path << ": " << p.outcome << "\n";
    o << "sound cards:\n";
    // A reason why the cards could not be read takes the place of "none", which is kept for a list
    // that was read and is empty.
    if (!r.cards_why.empty()) o << "  " << r.cards_why << "\n";
    else if (r.cards.empty()) o << "  none\n";
    for (const sound_card& c : r.cards)
        o << "  " << c.number << " " << c.id << ": " << c.driver << (c.name.empty() ? "" : " - " + c.name) << "\n";
    // Without a module there are no settings to print; main turns the same empty list into exit
    // status 1.
    if (r.modules.empty()) {
        o << "no module found: no port answered AT like a modem\n";
        return o.str();
    }
    const auto or_none = [](const std::string& s) { return s.empty() ? std::string("(no answer)") : s; };
    for (std::size_t i = 0; i < r.modules.size(); ++i) {
        const module_info& m = r.modules[i];
        const std::size_t n = i + 1;
        o << "\nmodule " << n << ":\n"
          << "  maker:      " << or_none(m.maker) << "\n"
          << "  model:      " << or_none(m.model) << "\n"
          << "  IMEI:       " << or_none(m.imei) << "\n"
          << "  SIM:        " << or_none(m.sim) << "\n"
          << "  circuit-switched (CREG):  " << registration_text(m.cs) << "\n"
          << "  packet-switched (CGREG):  " << registration_text(m.ps) << "\n"
          << "  LTE (CEREG):              " << registration_text(m.eps) << "\n"
          << "  signal:     " << signal_text(m.rssi) << "\n"
          << "  AT port:    " << m.at_port << "\n"
          << "  voice port: " << (m.voice_port.empty() ? "" : m.voice_port + ", ") << m.voice_why << "\n";
        // Each module gets its own root so that its AT port can be called ttyS0 there: module 2 is
        // linked as /srv/gw2/dev/ttyS0. The link target includes the probing root, so it points at
        // the device that was really asked.
        o << "\nsettings of a gateway with module " << n << " (R: a folder of its own, one per module):\n"
          << "  R=/srv/gw" << n << "; mkdir -p $R/dev $R/tmp $R/etc\n"
          << "  ln -sf " << root_path(m.at_port) << " $R/dev/ttyS0\n"
          << "  syscfg --root $R set TELPORT 1\n";
        if (m.voice_mode == "serial") {
            // The link keeps the device's own name, so the GSM_VOICE_PORT value printed below
            // resolves inside the new root: /dev/ttyUSB4 becomes $R/dev/ttyUSB4.
            o << "  ln -sf " << root_path(m.voice_port) << " $R" << m.voice_port << "\n"
              << "  syscfg --root $R set GSM_VOICE serial\n"
              << "  syscfg --root $R set GSM_VOICE_PORT " << m.voice_port << "\n";
        } else if (m.voice_mode == "usb-audio") {
            // No link here, because the port is an ALSA device name and not a path.
            o << "  syscfg --root $R set GSM_VOICE usb-audio\n"
              << "  syscfg --root $R set GSM_VOICE_PORT " << m.voice_port << "\n";
        } else {
            o << "  # GSM_VOICE and GSM_VOICE_PORT: the module's PCM port, from its manual\n";
        }
        // Only the exact state "PIN" adds this line; the dots are for the user to fill in.
        if (m.sim == "PIN") o << "  syscfg --root $R set SIM_PIN ....   # the SIM waits for its PIN\n";
    }
    return o.str();
}

}  // namespace ata::probe
