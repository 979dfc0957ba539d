// The module's byte stream: arbitrary bytes cut into reads of fuzzer-chosen sizes, lines out,
// each line read as a reply. Checks the bounds every line and field must keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "gsm/at_parse.hpp"
#include "util/log.hpp"

namespace {

struct sink_state {
    int lines = 0;
    bool pdu = false;
};

bool hex_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

void check_line(void* ctx, std::string_view line) {
    using namespace ata::gsm;
    auto* st = static_cast<sink_state*>(ctx);
    st->lines++;
    // Past the text-mode length only a PDU line of hex digits may come whole, in PDU mode.
    if (line.size() > TTY_LINE_MAX && (!st->pdu || !hex_line(line))) std::abort();
    if (line.size() > TTY_PDU_LINE_MAX) std::abort();
    if (line.find('\n') != std::string_view::npos) std::abort();
    // Zero bytes are dropped alone, never handed on.
    if (line.find('\0') != std::string_view::npos) std::abort();
    // A final result is one of the words, standing alone; only an error report carries more.
    at_final f = at_final_result(line);
    bool report = f == at_final::cme_error || f == at_final::cms_error;
    if (f != at_final::none && !report) {
        std::string_view word = line;
        while (!word.empty() && (word.back() == '\r' || word.back() == ' ')) word.remove_suffix(1);
        if (word.size() != std::strlen(at_final_text(f))) std::abort();
    }
    // The cursor reads fields in order and never beyond its line.
    at_cursor cur(line);
    int32_t n = 0;
    std::string_view q;
    for (int i = 0; i < 40 && !cur.at_end(); ++i) {
        if (cur.number(&n) || cur.quoted(&q)) {
            if (!q.empty() && (q.data() < line.data() || q.data() + q.size() > line.data() + line.size()))
                std::abort();
            continue;
        }
        if (!cur.skip()) break;
    }
    at_reply r = parse_at_line(line);
    if (r.has_field) {
        // A field is a view into its own line.
        if (!r.field.empty() &&
            (r.field.data() < line.data() ||
             r.field.data() + r.field.size() > line.data() + line.size()))
            std::abort();
        if (r.kind == at_kind::clip && r.field.find('"') != std::string_view::npos) std::abort();
    }
    if (r.kind == at_kind::none && (r.has_field || r.has_value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        ata::log_set_level(0);
        return true;
    }();
    (void)quiet;
    using namespace ata::gsm;
    tty_splitter s;
    sink_state st;
    std::size_t pos = 0;
    // The first byte's low bit: the module in PDU mode.
    if (size > 0) {
        st.pdu = s.pdu_lines = (data[0] & 1) != 0;
        ++pos;
    }
    // Each read: one byte gives its length (1..512), the bytes after it are the read.
    while (pos < size) {
        std::size_t want = static_cast<std::size_t>(data[pos++]) * 2 + 1;
        if (want > TTY_READ_MAX) want = TTY_READ_MAX;
        std::size_t n = size - pos < want ? size - pos : want;
        std::string_view chunk(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        int before = st.lines;
        int lines = tty_feed(s, chunk, check_line, &st);
        if (lines != st.lines - before) std::abort();
        std::size_t hold_max = st.pdu ? TTY_PDU_LINE_MAX : TTY_LINE_MAX;
        if (s.pre_len < 0 || static_cast<std::size_t>(s.pre_len) > hold_max) std::abort();
        if (!chunk.empty() && chunk.back() == '\n' && s.pre_len != 0) std::abort();
    }
    return 0;
}
