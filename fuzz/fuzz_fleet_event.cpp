// A datagram on the event stream: the reader ends whatever the bytes, and an event it takes
// makes a JSON payload that reads back as a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fleet/event_read.hpp"
#include "fleet/json.hpp"
#include "fleet/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ata::fleet::stream_event e;
    if (!ata::fleet::read_event(bytes, &e)) return 0;
    const ata::fleet::message m = ata::fleet::event_message(e, 0);
    ata::fleet::json_object o;
    std::string error;
    // Payloads can be larger than a command may be; only their form counts here.
    if (m.payload.size() <= ata::fleet::JSON_MAX &&
        !ata::fleet::json_parse_flat(m.payload, &o, &error, ata::fleet::EVENT_FIELDS_MAX + 3)) {
        std::fprintf(stderr, "payload does not read back (%s): %s\n", error.c_str(), m.payload.c_str());
        std::abort();
    }
    return 0;
}
