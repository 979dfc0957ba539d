/*
 * Keeps a time-stamped list of what passed between "ata" and the simulated interfaces, and renders
 * it as plain text, a Mermaid sequence diagram or an SVG picture. add() is the way in: it stamps
 * the entry, stores it and then tells the listener. The renderers only read the list, in the order
 * of adding. Both diagrams skip entries whose diagram flag is off and take their columns from
 * participants(), while the transcript includes those entries too.
 */
#include "journal.hpp"

#include <cstdio>
#include <map>

#include "loop.hpp"

namespace sim {

// Works on unsigned bytes, so values from 0x80 up are escaped as \x80 to \xff instead of turning
// negative. A backslash in the input is not doubled, so the result is for reading and cannot be
// reliably turned back into the original bytes.
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

journal::journal() : start_(mono_ms()) {}

int64_t journal::now() const { return mono_ms() - start_; }

void journal::add(std::string iface, dir d, std::string kind, std::string value, std::string text,
                  bool diagram) {
    // The time is taken here, not passed in, so callers should add an entry when the event
    // happens.
    entries_.push_back({now(), std::move(iface), d, std::move(kind), std::move(value),
                        std::move(text), diagram});
    // Called after storing, so the listener already finds the entry in entries(). It gets a
    // reference into the vector, which a later add() may invalidate; copy what must be kept.
    if (listener_) listener_(entries_.back());
}

std::string journal::format(const entry& e) {
    char head[64];
    // Milliseconds are shown as seconds in a field of eight: 412 becomes "   0.412". The sides are
    // then padded to 16 characters so that the texts line up; a longer interface name pushes its
    // text to the right.
    std::snprintf(head, sizeof head, "%8.3f  ", static_cast<double>(e.t_ms) / 1000.0);
    std::string who;
    switch (e.direction) {
    case dir::to_sim:
        who = "ata -> " + e.iface;
        break;
    case dir::to_ata:
        who = e.iface + " -> ata";
        break;
    case dir::note:
        who = e.iface + " note";
        break;
    }
    while (who.size() < 16) who += ' ';
    return head + who + "  " + e.text;
}

std::string journal::transcript() const {
    std::string out;
    for (const auto& e : entries_) out += format(e) + "\n";
    return out;
}

namespace {

// Participants in order of first appearance, "ata" first.
std::vector<std::string> participants(const std::vector<entry>& entries) {
    std::vector<std::string> p{"ata"};
    for (const auto& e : entries) {
        // An interface with nothing but hidden entries gets no column.
        if (!e.diagram) continue;
        bool seen = false;
        for (const auto& q : p) seen = seen || q == e.iface;
        if (!seen) p.push_back(e.iface);
    }
    return p;
}

// Goes through printable() first, so a line break in a message cannot end the diagram statement
// early.
std::string mermaid_text(std::string_view s) {
    std::string out;
    for (char c : printable(s)) {
        // Mermaid reads these as syntax; entity codes keep them as text.
        if (c == ';') {
            out += "#59;";
        } else if (c == '#') {
            out += "#35;";
        } else if (c == ':') {
            out += "#58;";
        } else {
            out += c;
        }
    }
    // 67 characters plus three dots make exactly 70. The time that mermaid() puts in front is not
    // counted.
    if (out.size() > 70) out = out.substr(0, 67) + "...";
    return out;
}

std::string xml_text(std::string_view s) {
    std::string out;
    for (char c : printable(s)) {
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '"') {
            out += "&quot;";
        } else {
            out += c;
        }
    }
    if (out.size() > 60) out = out.substr(0, 57) + "...";
    return out;
}

}  // namespace

std::string journal::mermaid() const {
    std::string out = "sequenceDiagram\n";
    for (const auto& p : participants(entries_)) out += "    participant " + p + "\n";
    for (const auto& e : entries_) {
        if (!e.diagram) continue;
        char t[32];
        std::snprintf(t, sizeof t, "%.3f ", static_cast<double>(e.t_ms) / 1000.0);
        std::string label = t + mermaid_text(e.text);
        switch (e.direction) {
        case dir::to_sim:
            out += "    ata->>" + e.iface + ": " + label + "\n";
            break;
        case dir::to_ata:
            out += "    " + e.iface + "-->>ata: " + label + "\n";
            break;
        case dir::note:
            out += "    Note over " + e.iface + ": " + label + "\n";
            break;
        }
    }
    return out;
}

// Lays out one column per participant and one row per shown entry, with y growing downwards. The
// column map is filled from the same participants() list that the rows draw on, so the lookups in
// x_of do not add columns.
std::string journal::svg() const {
    auto parts = participants(entries_);
    std::map<std::string, int> col;
    for (size_t i = 0; i < parts.size(); ++i) col[parts[i]] = static_cast<int>(i);
    const int colw = 170, rowh = 22, top = 50, left = 90;
    int rows = 0;
    for (const auto& e : entries_) rows += e.diagram ? 1 : 0;
    int width = left + colw * static_cast<int>(parts.size());
    // The two spare rows leave 44 pixels under the last entry. With 3 rows the height is 50 + 22 *
    // 5 = 160 and the last entry sits at 50 + 66 = 116.
    int height = top + rowh * (rows + 2);
    std::string out;
    // Holds one element group at a time. snprintf cuts off what does not fit, which would leave
    // broken markup, so the 60-character cap in xml_text matters here; check the size when
    // lengthening a format.
    char b[512];
    std::snprintf(b, sizeof b,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                  "font-family=\"monospace\" font-size=\"11\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                  width, height);
    out += b;
    // Centre of a column: "ata" is column 0, at 90 + 85 = 175, and the next one is at 345. The 90
    // on the left is room for the times.
    auto x_of = [&](const std::string& p) { return left + col[p] * colw + colw / 2; };
    for (const auto& p : parts) {
        int x = x_of(p);
        std::snprintf(b, sizeof b,
                      "<rect x=\"%d\" y=\"10\" width=\"%d\" height=\"24\" fill=\"#eef\" "
                      "stroke=\"#336\"/><text x=\"%d\" y=\"26\" text-anchor=\"middle\" "
                      "font-weight=\"bold\">%s</text>\n"
                      "<line x1=\"%d\" y1=\"34\" x2=\"%d\" y2=\"%d\" stroke=\"#aaa\" "
                      "stroke-dasharray=\"4 3\"/>\n",
                      x - colw / 2 + 10, colw - 20, x, xml_text(p).c_str(), x, x, height - 10);
        out += b;
    }
    int y = top;
    for (const auto& e : entries_) {
        if (!e.diagram) continue;
        // Advanced before drawing, so the first entry is at 72, clear of the header boxes that end
        // at 34.
        y += rowh;
        std::snprintf(b, sizeof b, "<text x=\"4\" y=\"%d\" fill=\"#666\">%.3f</text>\n", y,
                      static_cast<double>(e.t_ms) / 1000.0);
        out += b;
        int xs = x_of(e.iface), xa = x_of("ata");
        // A note has no direction, so it is centred on its own column and needs no arrow.
        if (e.direction == dir::note) {
            std::snprintf(b, sizeof b,
                          "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" fill=\"#963\">"
                          "[%s]</text>\n",
                          xs, y, xml_text(e.text).c_str());
            out += b;
            continue;
        }
        int x1 = e.direction == dir::to_sim ? xa : xs;
        int x2 = e.direction == dir::to_sim ? xs : xa;
        const char* colour = e.direction == dir::to_sim ? "#036" : "#060";
        // Offset from the tip to the base of the arrowhead: an arrow to the right has its base 6
        // pixels left of x2, an arrow to the left has it 6 pixels right.
        int head = x2 > x1 ? -6 : 6;
        std::snprintf(b, sizeof b,
                      "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\"%s/>"
                      "<polygon points=\"%d,%d %d,%d %d,%d\" fill=\"%s\"/>\n"
                      "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" fill=\"%s\">%s</text>\n",
                      x1, y, x2, y, colour,
                      e.direction == dir::to_ata ? " stroke-dasharray=\"5 3\"" : "", x2, y,
                      x2 + head, y - 4, x2 + head, y + 4, colour, (x1 + x2) / 2, y - 3, colour,
                      xml_text(e.text).c_str());
        out += b;
    }
    out += "</svg>\n";
    return out;
}

}  // namespace sim
