/*
 * Prints a ringing line's state at 200 and 201 ms, then the captured log lines.
 */
#include "line_fixture.hpp"
namespace callstate {
TEST_F(line, Dbg) {
    ring();
    advance(200); printf("after200 state=%s\n", ch->state_name); advance(1); printf("after201 state=%s\n", ch->state_name);
    printf("state=%s gsm=%s\n", ch->state_name, gsm_state());
    for (auto& l : box.logs) printf("LOG %s\n", l.c_str());
}
}
