// docs/settings.md is generated from the settings table; this test keeps the two equal.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "settings/table.hpp"
#include "platform/settings.hpp"
#include "sandbox.hpp"

namespace {

// The daemon's table, as its composition root installs it.
[[maybe_unused]] const bool kTableInstalled = (install_all_settings(), true);

// Makes a text fit one cell of a Markdown table. A bare pipe would end the cell, so "one of A|B"
// becomes "one of A\|B", and a line break would end the row, so it becomes a space.
std::string cell(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '|') out += "\\|";
        else if (*p == '\n') out += ' ';
        else out += *p;
    }
    return out;
}

// An empty text, such as a missing default, shows as (none), since a pair of backticks with
// nothing between them is not a code span.
std::string code(const char* text) { return *text == '\0' ? "(none)" : "`" + cell(text) + "`"; }

// The effect of a row of the installed table (the daemon's: all_settings_table()).
const char* effect_of(const ata::setting_def& s) {
    // The effects lie in an array parallel to the rows, and the row's distance from the first one
    // is the index: the third row gives 2. So s must be a reference into the installed table; a
    // copy of a row would give a meaningless index.
    const std::span<const ata::setting_def> rows = all_settings_table();
    return all_settings_effects()[static_cast<std::size_t>(&s - rows.data())];
}

std::string generate() {
    std::string out(ata::settings_doc_header());
    std::vector<std::string> order;
    for (const ata::setting_def& s : ata::settings_table()) {
        bool known = false;
        // The list is searched by hand to keep the subsystems in the order of their first row,
        // where a std::set would sort them.
        for (const std::string& o : order) known = known || o == s.subsystem;
        if (!known) order.emplace_back(s.subsystem);
    }
    // One pass over the table for each subsystem gathers its rows under one heading even if they
    // are scattered. Within a section they keep the table's order, so moving a row can change the
    // document.
    for (const std::string& sub : order) {
        out += "\n## " + sub + "\n\n| key | type | default | effect |\n|---|---|---|---|\n";
        for (const ata::setting_def& s : ata::settings_table())
            if (sub == s.subsystem)
                out += "| " + code(s.key) + " | " + cell(s.type) + (s.secret ? " (secret)" : "") + (s.remote ? " (remote)" : "") +
                       " | " + code(s.fallback) + " | " +
                       cell(effect_of(s)) + " |\n";
    }
    return out;
}

TEST(settings_table, every_key_is_listed_once_with_an_effect) {
    std::set<std::string> seen;
    for (const ata::setting_def& s : ata::settings_table()) {
        SCOPED_TRACE(s.key);
        // insert reports false in second when the key is already there.
        EXPECT_TRUE(seen.insert(s.key).second) << "listed twice (again in " << s.subsystem << ")";
        EXPECT_NE(*s.key, '\0');
        EXPECT_NE(*effect_of(s), '\0');
        // The addresses are compared: the lookup must return this very row, not just one with an
        // equal key.
        EXPECT_EQ(ata::find_setting(s.key), &s);
        EXPECT_TRUE(ata::setting_type_known(s.type)) << "type \"" << s.type << "\"";
        // Masking reads every secret by its key: a password row must be one, with a plain key.
        if (std::string(s.key).find("PASSW") != std::string::npos) {
            // PASSW is the part that PASSWORD and PASSWD have in common, so both spellings are
            // caught.
            EXPECT_TRUE(s.secret);
        }
        if (s.secret) {
            EXPECT_EQ(std::string(s.key).find('%'), std::string::npos);
        }
        // Over MQTT: never a secret, never the bridge's own connection, never the stream.
        if (s.remote) {
            EXPECT_FALSE(s.secret);
            EXPECT_NE(std::string(s.subsystem), "fleet");
            EXPECT_NE(std::string(s.key), "EVENT_STREAM");
        }
        // An empty default passes whatever the type, even where the type refuses an empty stored
        // value.
        std::string why;
        EXPECT_TRUE(*s.fallback == '\0' || ata::setting_value_ok(s, s.fallback, &why))
            << "the default \"" << s.fallback << "\" is not of type " << s.type << ": " << why;
    }
    EXPECT_EQ(ata::find_setting("NO SUCH SETTING"), nullptr);
}

TEST(settings_table, docs_settings_md_matches_the_table) {
    const std::string path = std::string(ATA_SOURCE_DIR) + "/docs/settings.md";
    const std::string want = generate();
    // Without a committed text the comparison is made with an empty string, which fails because
    // the wanted text has at least the section headings.
    EXPECT_EQ(ata::test::committed_doc(path, want).value_or(""), want)
        << path << " is out of date with the settings table (src/*/settings.def).\n"
        << "Regenerate it with: ATA_UPDATE_DOCS=1 " << ATA_BINARY_DIR
        << "/tests/test_platform --gtest_filter='settings_table.*'";
}

}  // namespace
