// docs/call-states.md is generated from the tables; these tests keep it from drifting.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "channel/fxo_state.hpp"
#include "sandbox.hpp"

namespace {

// Checks the call-state tables against the committed diagram and against the catalogues that
// describe them, then checks the comparison of keyed secrets. The diagram tests render the text
// afresh with fxo_call_states_doc and compare it whole or search it for single arrows. The
// catalogue test works in both directions: a handler's targets must name known tables, and a
// table's rows must use known handlers.
const std::string doc_path = std::string(ATA_SOURCE_DIR) + "/docs/call-states.md";

TEST(CallStateDoc, CommittedDocMatchesTables) {
    const std::string want = fxo_call_states_doc();
    const std::optional<std::string> have = ata::test::committed_doc(doc_path, want);
    // Has to be fatal: the next check dereferences the optional.
    ASSERT_TRUE(have) << doc_path << " is missing; run with ATA_UPDATE_DOCS=1";
    EXPECT_EQ(*have, want) << doc_path << " differs from the tables; run with ATA_UPDATE_DOCS=1";
}

// A row whose handler the catalogue does not know would drop out of the diagram unnoticed.
TEST(CallStateDoc, EveryRowIsCatalogued) {
    std::set<std::string> tables;
    for (const fxo_state_info& s : fxo_state_catalogue()) tables.insert(s.table);
    EXPECT_EQ(tables.size(), 12u);  // the eleven call states and the one of a line waiting for its nodes
    for (const fxo_handler_info& h : fxo_handler_catalogue()) {
        std::istringstream targets(h.targets);
        std::string t;
        while (targets >> t) EXPECT_TRUE(tables.count(t)) << h.name << " names " << t;
    }
    for (const fxo_state_info& s : fxo_state_catalogue()) {
        for (const state_entry* row = s.rows; row->event != nullptr; ++row) {
            bool known = false;
            for (const fxo_handler_info& h : fxo_handler_catalogue())
                known = known || h.handler == row->handler;
            EXPECT_TRUE(known) << s.table << " row " << row->event;
        }
    }
}

TEST(CallStateDoc, DiagramShowsRowsAsArrows) {
    // The search is for substrings, so event order within a label counts, but further events after
    // the listed ones would still match.
    std::string doc = fxo_call_states_doc();
    // A few arrows that the tables must produce, merged per target in row order.
    for (const char* arrow : {
             "fxo_idle_state --> fxo_waiting_answer_state : GSMIncoming",
             "fxo_waiting_answer_state --> fxo_idle_state : GSMDropCall, OnTimedOut, "
             "IPPINFO_BZ_TONE, IPPINFO_IDLE",
             "fxo_dial2_state --> fxo_idle_state : OnTimedOut, IPPINFO_BZ_TONE, GSMDropCall",
             "star_cmd_state --> fxo_idle_state : IPPINFO_BZ_TONE, IPPINFO_IDLE, GSMDropCall",
         })
        EXPECT_NE(doc.find(arrow), std::string::npos) << arrow;
    // The second dialling table has no row for the media process's "idle".
    EXPECT_EQ(doc.find("fxo_dial2_state --> fxo_idle_state : OnTimedOut, IPPINFO_BZ_TONE, "
                       "IPPINFO_IDLE"),
              std::string::npos);
}

TEST(CallStateSecrets, ConstantTimeCompareIsAnEquality) {
    struct row {
        const char* keyed;
        const char* expected;
        bool equal;
    };
    // "471" and "47111" against "4711" catch a comparison that stops at the shorter length.
    const row cases[] = {
        {"4711", "4711", true},   {"", "", true},          {"471", "4711", false},
        {"47111", "4711", false}, {"4712", "4711", false}, {"", "4711", false},
        {"4711", "", false},      {"*12", "*12", true},    {"a", "A", false},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(std::string(c.keyed) + " vs " + c.expected);
        EXPECT_EQ(fxo_secret_equal(c.keyed, c.expected), c.equal);
    }
    // Null equals nothing here, whereas two empty strings are equal.
    EXPECT_FALSE(fxo_secret_equal(nullptr, "1"));
    EXPECT_FALSE(fxo_secret_equal("1", nullptr));
}

}  // namespace
