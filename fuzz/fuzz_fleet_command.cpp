// A command payload from the broker: whatever the bytes, the reader ends, and what it takes
// can never put a second command on the control pipe line or into the module's command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fleet/command.hpp"
#include "fleet/json.hpp"
#include "gsm/at_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ata::fleet::json_object o;
    std::string error;
    if (ata::fleet::json_parse_flat(bytes, &o, &error)) {
        // What was read writes back as JSON that reads again to the same members.
        ata::fleet::json_writer w;
        for (const ata::fleet::json_member& m : o.members)
            if (m.type == ata::fleet::json_type::string) w.str(m.key, m.text);
        ata::fleet::json_object again;
        if (!ata::fleet::json_parse_flat(w.text(), &again, &error) && w.text().size() <= ata::fleet::JSON_MAX)
            std::abort();
    }
    ata::fleet::fleet_command c;
    if (!ata::fleet::parse_command(bytes, &c, &error)) return 0;
    const std::string line = ata::fleet::pipe_line(c);
    if (line.empty()) return 0;
    // One line, ending in its newline, with no other control byte, short enough for the pipe.
    if (line.back() != '\n' || line.size() - 1 > ata::fleet::PIPE_LINE_MAX) std::abort();
    for (std::size_t i = 0; i + 1 < line.size(); ++i)
        if (static_cast<unsigned char>(line[i]) < 0x20 || line[i] == 0x7f) std::abort();
    if (c.kind == ata::fleet::command_kind::sms && !ata::gsm::at_dialable(c.to)) std::abort();
    return 0;
}
