// Every way a call ends leaves one call record, written through the real call states and read
// back from the real store table.
#include <functional>

#include "channel/call_rec.hpp"
#include "line_fixture.hpp"
#include "platform/call_log.hpp"
#include "platform/framework.hpp"

namespace callstate {
namespace {

// Adds an open call log to the line fixture; all cases share one line and one store.
struct call_records : line {
    std::string db;
    void SetUp() override {
        line::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so this one has to stop
        // by itself.
        if (HasFatalFailure()) return;
        db = box.path("/etc/syscfg.db");  // the daemon writes into its store
        ASSERT_EQ(ata::call_log_open(), 0);
    }
    void TearDown() override {
        ata::call_log_close();
        line::TearDown();
    }
    // Moves the clock past the gathering delay first; without that, the call just ended might not
    // be in the table yet. Reading also costs test time, so it comes after the call's own checks.
    std::vector<ata::call_record> rows() {
        advance(ata::CALL_LOG_GATHER_MS);  // ended calls are written together, a little later
        std::vector<ata::call_record> out;
        std::string error;
        EXPECT_EQ(ata::call_log_read(db.c_str(), 0, &out, &error), 0) << error;
        return out;
    }
    // Starts a call from the VoIP side: the gateway's ring goes through the loop before the
    // module's answer about its activity is fed in.
    void ring_voip(const char* cpas) {
        mg.say("rg");
        pump();
        from_modem(cpas);
    }
};

TEST_F(call_records, OneRecordForEachWayACallEnds) {
    using ata::call_direction;
    using ata::call_end;
    // One scenario: the settings it needs, the events that drive the call to its end, and the
    // record expected afterwards. duration is in whole seconds.
    struct row {
        const char* name;
        std::vector<std::pair<const char*, const char*>> settings;
        std::function<void(call_records&)> call;
        call_direction direction;
        const char* caller;
        const char* called;
        call_end end;
        bool answered;
        int duration;
    };
    // A GSM ring with its caller number, then the wait of GSM_CALL_IN_MS; the number is what the
    // records expect as caller.
    auto forwarded_ring = [](call_records& t) {
        t.from_modem("RING");
        t.from_modem("+CLIP: \"5551234\",129");
        t.advance(GSM_CALL_IN_MS);
    };
    const row cases[] = {
        {"forwarded, answered by VoIP, hung up by GSM",
         {{"L1_FW_NUM_TO_VOIP", "801"}},
         [&](call_records& t) {
             // 2 s of ringing and 5 s of talk give the expected 7, so the duration runs from the
             // start of the call, not from the answer.
             forwarded_ring(t);
             t.advance(2000);
             t.mg.say("CONNECTED");
             t.pump();
             t.advance(5000);
             t.from_modem("NO CARRIER");
         },
         call_direction::gsm_to_voip, "5551234", "801", call_end::answered, true, 7},
        {"forwarded, VoIP busy",
         {{"L1_FW_NUM_TO_VOIP", "801"}, {"PSTN_FW_FAIL", "0"}},
         [&](call_records& t) {
             // PSTN_FW_FAIL is set to "0" for this case; the busy reply comes with no further time
             // passed, hence duration 0.
             forwarded_ring(t);
             t.mg.say("bz");
             t.pump();
         },
         call_direction::gsm_to_voip, "5551234", "801", call_end::busy, false, 0},
        {"forwarded, never answered",
         {{"L1_FW_NUM_TO_VOIP", "801"}},
         [&](call_records& t) {
             // Nobody replies, and the line gives up by itself within these 6 s, the expected
             // duration.
             forwarded_ring(t);
             t.advance(6000);
         },
         call_direction::gsm_to_voip, "5551234", "801", call_end::no_answer, false, 6},
        {"forwarded, GSM caller gives up",
         {{"L1_FW_NUM_TO_VOIP", "801"}},
         [&](call_records& t) {
             // The module reports the end after 1 s without an answer, so the release is put down
             // to the GSM side.
             forwarded_ring(t);
             t.advance(1000);
             t.from_modem("NO CARRIER");
         },
         call_direction::gsm_to_voip, "5551234", "801", call_end::released_gsm, false, 1},
        {"forwarded, VoIP side goes idle",
         {{"L1_FW_NUM_TO_VOIP", "801"}},
         [&](call_records& t) {
             // Here the VoIP side ends the call before any answer, so the same ring is recorded as
             // released_voip.
             forwarded_ring(t);
             t.mg.say("idle");
             t.pump();
         },
         call_direction::gsm_to_voip, "5551234", "801", call_end::released_voip, false, 0},
        {"GSM caller keys a wrong line password",
         {{"L1_FW_TO_VOIP_PASSWD", "9876"}},
         [&](call_records& t) {
             // "1111" does not match the password "9876". No number was called yet, so called
             // stays empty, and the 2 s that follow are part of the duration.
             forwarded_ring(t);
             t.keys("1111#");
             t.advance(2000);
         },
         call_direction::gsm_to_voip, "5551234", "", call_end::password_failed, false, 2},
        {"VoIP call, module busy",
         {},
         [&](call_records& t) { t.ring_voip("+CPAS: 3"); },
         call_direction::voip_to_gsm, "", "", call_end::busy, false, 0},
        {"VoIP call, calls out disabled",
         {{"L1_DISABLE_OUT", "1"}},
         [&](call_records& t) { t.ring_voip("+CPAS: 0"); },
         call_direction::voip_to_gsm, "", "", call_end::refused, false, 0},
        {"VoIP call, wrong password",
         {{"L1_FW_TO_PSTN_PASSWD", "9876"}},
         [&](call_records& t) {
             // The wrong key comes after 600 ms, less than a full second, so the duration is 0.
             t.ring_voip("+CPAS: 0");
             t.advance(600);
             t.keys("1#");
         },
         call_direction::voip_to_gsm, "", "", call_end::password_failed, false, 0},
        {"VoIP call answered on GSM, hung up by GSM",
         {{"L1_FW_NUM_TO_PSTN", "888"}},
         [&](call_records& t) {
             // "+CPAS: 0" lets the call go out and "+CPAS: 4" marks the answer after 3 s; 4 more
             // seconds make 7.
             t.ring_voip("+CPAS: 0");
             t.advance(3000);
             t.from_modem("+CPAS: 4");
             t.advance(4000);
             t.from_modem("NO CARRIER");
         },
         call_direction::voip_to_gsm, "", "888", call_end::answered, true, 7},
        {"VoIP call to GSM, VoIP caller hangs up first",
         {{"L1_FW_NUM_TO_PSTN", "888"}},
         [&](call_records& t) {
             // Only 1 s passes and no answer is reported, so the record has duration 1 and no
             // answer time.
             t.ring_voip("+CPAS: 0");
             t.advance(1000);
             t.mg.say("idle");
             t.pump();
         },
         call_direction::voip_to_gsm, "", "888", call_end::released_voip, false, 1},
    };
    std::size_t seen = 0;
    for (const row& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store, so a setting left from the case before would change how this
        // call runs.
        for (const char* k : {"L1_FW_NUM_TO_VOIP", "PSTN_FW_FAIL", "L1_FW_TO_VOIP_PASSWD",
                              "L1_DISABLE_OUT", "L1_FW_TO_PSTN_PASSWD", "L1_FW_NUM_TO_PSTN"})
            unsetsyscfg(k);
        for (const auto& [k, v] : c.settings) set(k, v);
        mg.take();  // a full socket would log the line out
        ASSERT_EQ(ch->login, 1);
        // Taken before the call, since the record's start is compared with it.
        int64_t before = ata::wall_time();
        c.call(*this);
        // A fatal check, because the next case can only begin on an idle line.
        ASSERT_STREQ(ch->state_name, "FXO IDLE STATE");
        advance(3000);  // let the hang-up go out before the next call
        mg.take();
        std::vector<ata::call_record> all = rows();
        // Rows of earlier cases stay in the table, so the count grows by one per case and the
        // newest record is the last.
        ASSERT_EQ(all.size(), seen + 1) << "one record per call";
        seen = all.size();
        const ata::call_record& r = all.back();
        EXPECT_EQ(r.line, 0);
        EXPECT_NEAR(r.start, before, 1);  // the ring is announced a moment later
        EXPECT_EQ(r.direction, c.direction);
        EXPECT_EQ(r.caller.view(), c.caller);
        EXPECT_EQ(r.called.view(), c.called);
        EXPECT_EQ(r.end, c.end) << ata::call_end_text(r.end);
        // A negative answer time marks a call that was never answered.
        EXPECT_EQ(r.answered >= 0, c.answered);
        if (c.answered) {
            // Strictly later, as the answered cases let at least 2 s pass before the answer.
            EXPECT_GT(r.answered, r.start);
        }
        EXPECT_EQ(r.duration, c.duration);
    }
}

}  // namespace
}  // namespace callstate
