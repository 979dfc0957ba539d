// docs/gsm-states.md, built from the catalogue of the module's state tables.
#include <string_view>

#include "gsm/gsm.hpp"

// Puts a fixed Markdown introduction in front of what state_tables_doc makes of the two
// catalogues, and returns the whole document as a string; writing it to disk is left to the
// caller. The introduction is plain prose that nothing derives from the tables, so a change to the
// behaviour it describes has to be carried into it by hand.
std::string gsm_states_doc() {
    static constexpr std::string_view intro =
        "# States of the GSM module\n"
        "\n"
        "Generated from the state tables in src/gsm/gsm.cpp (`gsm_states_doc()`); a unit test\n"
        "fails when this file differs from them. Rewrite it with\n"
        "`ATA_UPDATE_DOCS=1 build/<dir>/tests/test_gsm`.\n"
        "\n"
        "Each node is one table. An arrow is a row whose handler may load the table it points\n"
        "to; a row that keeps the state without reloading it has no arrow and is listed below.\n"
        "Events without a row in the current state are ignored. The idle state is loaded with a\n"
        "20 s limit that every heartbeat restarts; its \"OnTimedOut\" is the disconnect.\n"
        "\n"
        "Every module family (docs/modules.md) runs on these same tables: a family changes the\n"
        "commands a row queues and the lines that raise an event, never a state or a row. Any\n"
        "answer to \"AT+CGMM\" raises \"ATCGMM\". A ring (\"RING\", \"+CRING\") raises\n"
        "\"GSMInCall\" at its \"+CLIP\", or once \"GSM_CLIP_WAIT\" is over without one; a ring or\n"
        "\"+CCWA\" while a call is up (answered or connected) is a waiting call and raises nothing.\n"
        "Every family's call end (\"NO CARRIER\", \"BUSY\", \"NO ANSWER\", \"VOICE CALL: END\",\n"
        "\"^CEND\", the call gone from \"+CLCC\", \"+CPAS: 0\" while it is up, a failed final\n"
        "result to \"ATD\") raises \"GSMOutCall\". From a ring until the final result of its\n"
        "\"ATA\" (or the call's end) the queue starts no housekeeping command.\n"
        "\n";
    // The tables and handlers come in through the catalogues, so a row or handler reaches the
    // document only as far as they list it. The name given here is text, not a reference: renaming
    // the table gsm_init_state would not change it.
    return state_tables_doc(intro, "gsm_init_state", gsm_state_catalogue(), gsm_handler_catalogue());
}
