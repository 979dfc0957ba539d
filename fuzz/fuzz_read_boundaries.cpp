// The module's byte stream read three ways: whole, in reads of one size, and in reads whose
// sizes the input chooses. The lines (and the overlong lines dropped) must be the same each
// time: where a read begins or ends never changes what the module said.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gsm/at_parse.hpp"

namespace {

struct seen {
    std::vector<std::string> lines;
    uint32_t dropped = 0;
    bool operator==(const seen&) const = default;
};

void collect(void* ctx, std::string_view line) {
    static_cast<std::vector<std::string>*>(ctx)->emplace_back(line);
}

template <typename Next>
seen read_in(std::string_view bytes, bool pdu, Next next_size) {
    ata::gsm::tty_splitter s;
    s.pdu_lines = pdu;
    seen out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t n = next_size();
        if (n == 0) n = 1;
        if (n > ata::gsm::TTY_READ_MAX) n = ata::gsm::TTY_READ_MAX;
        if (n > bytes.size() - pos) n = bytes.size() - pos;
        ata::gsm::tty_feed(s, bytes.substr(pos, n), collect, &out.lines);
        pos += n;
    }
    out.dropped = s.dropped;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // First byte: PDU mode and a fixed read size; second: the seed of the varying sizes.
    const bool pdu = (data[0] & 1) != 0;
    const std::size_t fixed = (data[0] >> 1) + 1;
    uint32_t seed = data[1];
    std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    const seen whole = read_in(bytes, pdu, [] { return ata::gsm::TTY_READ_MAX; });
    const seen fixed_reads = read_in(bytes, pdu, [&] { return fixed; });
    const seen varying = read_in(bytes, pdu, [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::size_t>((seed >> 16) % 600);
    });
    if (!(whole == fixed_reads) || !(whole == varying)) std::abort();
    for (const std::string& l : whole.lines) {
        if (l.find('\n') != std::string::npos || l.find('\0') != std::string::npos) std::abort();
        if (l.size() > (pdu ? ata::gsm::TTY_PDU_LINE_MAX : ata::gsm::TTY_LINE_MAX)) std::abort();
    }
    return 0;
}
