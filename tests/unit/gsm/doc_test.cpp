// docs/gsm-states.md is generated from the module's tables; these tests keep it from drifting.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "gsm/gsm.hpp"
#include "sandbox.hpp"

namespace {

const std::string doc_path = std::string(ATA_SOURCE_DIR) + "/docs/gsm-states.md";

TEST(GsmStateDoc, CommittedDocMatchesTables) {
    const std::string want = gsm_states_doc();
    const std::optional<std::string> have = ata::test::committed_doc(doc_path, want);
    ASSERT_TRUE(have) << doc_path << " is missing; run with ATA_UPDATE_DOCS=1";
    EXPECT_EQ(*have, want) << doc_path << " differs from the tables; run with ATA_UPDATE_DOCS=1";
}

// A row whose handler the catalogue does not know would drop out of the diagram unnoticed, and
// a state name written apart from its constant would be a second name for one state.
TEST(GsmStateDoc, EveryRowIsCataloguedAndEveryStateNamedOnce) {
    std::set<std::string> tables, names;
    for (const gsm_state_info& s : gsm_state_catalogue()) {
        tables.insert(s.table);
        names.insert(s.name);
    }
    EXPECT_EQ(tables.size(), 4u);
    EXPECT_EQ(names, (std::set<std::string>{GSM_INIT, GSM_IDLE, GSM_PRE_IN_CALL, GSM_IN_CALL}));
    for (const gsm_handler_info& h : gsm_handler_catalogue()) {
        std::istringstream targets(h.targets);
        std::string t;
        while (targets >> t) EXPECT_TRUE(tables.count(t)) << h.name << " names " << t;
    }
    for (const gsm_state_info& s : gsm_state_catalogue()) {
        for (const state_entry* row = s.rows; row->event != nullptr; ++row) {
            bool known = false;
            for (const gsm_handler_info& h : gsm_handler_catalogue())
                known = known || h.handler == row->handler;
            EXPECT_TRUE(known) << s.table << " row " << row->event;
        }
    }
}

TEST(GsmStateDoc, DiagramShowsRowsAsArrows) {
    std::string doc = gsm_states_doc();
    for (const char* arrow : {
             "gsm_init_state --> gsm_idle_state : ATCGMM, GSMPWL",
             "gsm_idle_state --> gsm_init_state : OnTimedOut, GSMDiscnt",
             "gsm_idle_state --> gsm_pre_incall_state : GSMInCall",
             "gsm_pre_incall_state --> gsm_incall_state : GSMAnswer",
             "gsm_incall_state --> gsm_idle_state : GSMOutCall, GSMReject",
         })
        EXPECT_NE(doc.find(arrow), std::string::npos) << arrow;
}

}  // namespace
