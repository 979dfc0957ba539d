// fleet_commands through the bridge on its fake link, each with its exact reply: those carried out
// (the control pipe a real FIFO under the test root, read back byte for byte), those refused
// by their reader, by the bridge's rules (another gateway, a retained one, a setting not
// open to MQTT) and forged or malformed ones; nothing refused leaves a trace in the store or
// the pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_link.hpp"
#include "fleet/bridge.hpp"
#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

using namespace ata::fleet;
using ata::fleet::test::fake_link;
using ata::fleet::test::published;

// The daemon's end of the control pipe: a FIFO the test reads without waiting.
struct control_pipe {
    int fd = -1;
    explicit control_pipe(const ata::test::sandbox& sb) {
        sb.mkdirs("/etc");
        const std::string path = sb.path("/etc/ipin");
        if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~control_pipe() {
        if (fd >= 0) ::close(fd);
    }
    std::string take() {
        std::string out;
        char buf[1024];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

struct fleet_commands : ::testing::Test {
    ata::test::sandbox sb;
    std::unique_ptr<bridge> b;
    fake_link* link = nullptr;
    void SetUp() override {
        setsyscfg("FLEET_BROKER", "127.0.0.1:1883");
        setsyscfg("FLEET_ID", "gw1");
        setsyscfg("TELPORT", "2");
        setsyscfg("L1_FW_NUM_TO_VOIP", "801");
        b = std::make_unique<bridge>(ata::fleet::test::make_fake);
        link = ata::fleet::test::last_link;
        ASSERT_EQ(b->start(), 0);
        link->connect();
    }
    void TearDown() override { b.reset(); }
    // The replies to one message on the command topic.
    std::vector<std::string> send(const std::string& payload, bool retain = false) {
        link->out.clear();
        mqtt_message m;
        m.topic = "ata/gw1/cmd";
        m.payload = payload;
        m.retain = retain;
        b->on_message(m);
        std::vector<std::string> out;
        for (const published& p : link->on("ata/gw1/reply")) out.push_back(p.payload);
        return out;
    }
};

TEST_F(fleet_commands, carried_out_commands_and_their_exact_replies) {
    control_pipe pipe(sb);
    struct row {
        const char* label;
        std::string payload;
        std::string reply;
        const char* pipe_line;  // what the daemon reads from its control pipe
    };
    const row rows[] = {
        {"sms", R"({"cmd":"sms","token":"a1","to":"+4917012345","text":"Hi"})",
         R"({"token":"a1","cmd":"sms","ok":true,"result":"passed to the daemon"})", "SMS +4917012345 Hi\n"},
        {"sms with UTF-8, no token", R"({"cmd":"sms","to":"*100#","text":"Gr\u00fc\u00dfe \ud83d\ude00"})",
         R"({"token":null,"cmd":"sms","ok":true,"result":"passed to the daemon"})",
         "SMS *100# Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80\n"},
        {"ussd", R"({"cmd":"ussd","token":"u","code":"*101#"})",
         R"({"token":"u","cmd":"ussd","ok":true,"result":"passed to the daemon"})", "USSD *101#\n"},
        {"set a setting open to MQTT", R"({"cmd":"set","token":"s","key":"L1_FW_NUM_TO_VOIP","value":"802"})",
         R"({"token":"s","cmd":"set","ok":true,"result":"stored L1_FW_NUM_TO_VOIP"})", ""},
        {"own id given", R"({"cmd":"set","id":"gw1","key":"SMS_FW_NUM","value":"+4917000"})",
         R"({"token":null,"cmd":"set","ok":true,"result":"stored SMS_FW_NUM"})", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        const std::vector<std::string> replies = send(r.payload);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], r.reply);
        EXPECT_EQ(pipe.take(), r.pipe_line);
    }
    EXPECT_STREQ(getsyscfg("L1_FW_NUM_TO_VOIP"), "802");
    EXPECT_STREQ(getsyscfg("SMS_FW_NUM"), "+4917000");
    EXPECT_EQ(b->numbers().sms_passed, 2u);
    EXPECT_EQ(b->numbers().commands_refused, 0u);
}

TEST_F(fleet_commands, refused_commands_and_their_exact_replies) {
    control_pipe pipe(sb);
    const std::string long_text(250, 'x');
    struct row {
        const char* label;
        std::string payload;
        std::string reply;  // exact; or, ending in '*', the start of it (the JSON library's own words)
    };
    const row rows[] = {
        // What the reader refuses.
        {"not a command word", R"({"cmd":"at","token":"t1","text":"ATD112;"})",
         R"({"token":"t1","cmd":"at","ok":false,"error":"unknown command"})"},
        {"no word", R"({"token":"t2"})", R"({"token":"t2","cmd":"","ok":false,"error":"no \"cmd\""})"},
        {"a word too long to hand back", R"({"cmd":"sms-sms-sms-sms-sms","token":"t3"})",
         R"({"token":"t3","cmd":"","ok":false,"error":"unknown command"})"},
        {"an AT command in the number", R"({"cmd":"sms","token":"t4","to":"1;ATD112","text":"x"})",
         R"({"token":"t4","cmd":"sms","ok":false,"error":"\"to\" must be a dialable number"})"},
        {"Ctrl-Z in the text", R"({"cmd":"sms","token":"t5","to":"1","text":"a\u001aATD112;"})",
         R"({"token":"t5","cmd":"sms","ok":false,"error":"\"text\" may not hold control characters"})"},
        {"a new pipe line in the text", R"({"cmd":"sms","token":"t6","to":"1","text":"a\nUSSD *1#"})",
         R"({"token":"t6","cmd":"sms","ok":false,"error":"\"text\" may not hold control characters"})"},
        {"a text past the pipe's line", R"({"cmd":"sms","token":"t7","to":"5551234","text":")" + long_text + "\"}",
         R"({"token":"t7","cmd":"sms","ok":false,"error":"\"text\" is too long"})"},
        {"a USSD code with a line end", R"({"cmd":"ussd","token":"t8","code":"*100#\r\nATD1"})",
         R"({"token":"t8","cmd":"ussd","ok":false,"error":"\"code\" must be 1 to 32 of 0-9, * and #"})"},
        {"a time as a text", R"({"cmd":"status","token":"t9","ts":"now"})",
         R"({"token":"t9","cmd":"status","ok":false,"error":"\"ts\" must be the time sent, in seconds since the epoch"})"},
        {"a token that is no text", R"({"cmd":"status","token":7})",
         R"({"token":null,"cmd":"","ok":false,"error":"token must be a text of at most 64 characters"})"},
        {"a token with a line end", R"({"cmd":"status","token":"a\nb"})",
         R"({"token":null,"cmd":"","ok":false,"error":"token must be a text of at most 64 characters"})"},
        {"an id that is no text", R"({"cmd":"status","token":"t10","id":1})",
         R"({"token":"t10","cmd":"status","ok":false,"error":"id must be a text"})"},
        // What the bridge's rules refuse.
        {"for another gateway", R"({"cmd":"reboot","token":"t11","id":"gw2"})",
         R"({"token":"t11","cmd":"reboot","ok":false,"error":"for another gateway"})"},
        {"a secret", R"({"cmd":"set","token":"t12","key":"SIP_PASSWORD","value":"x"})",
         R"x({"token":"t12","cmd":"set","ok":false,"error":"SIP_PASSWORD may not be set over MQTT (only with syscfg on the gateway)"})x"},
        {"the bridge's own broker", R"({"cmd":"set","token":"t13","key":"FLEET_BROKER","value":"evil:1883"})",
         R"x({"token":"t13","cmd":"set","ok":false,"error":"FLEET_BROKER may not be set over MQTT (only with syscfg on the gateway)"})x"},
        {"an unknown setting", R"({"cmd":"set","token":"t14","key":"TELPROT","value":"2"})",
         R"x({"token":"t14","cmd":"set","ok":false,"error":"unknown setting TELPROT (did you mean TELPORT?); the settings are listed in docs/settings.md, --force stores it anyway"})x"},
        // Malformed: the library's reason after ours.
        {"not JSON", "hello", R"({"token":null,"cmd":"","ok":false,"error":"*)"},
        {"an array", R"(["cmd","reboot"])", R"({"token":null,"cmd":"","ok":false,"error":"not an object"})"},
        {"a second word after the first", R"({"cmd":"status","token":"t15","cmd":"reboot"})",
         R"({"token":null,"cmd":"","ok":false,"error":"duplicate key: *)"},
        {"an escaped NUL", R"({"cmd":"sms","to":"1","text":"a\u0000b"})",
         R"({"token":null,"cmd":"","ok":false,"error":"*)"},
        {"bytes that are no UTF-8", "{\"cmd\":\"sms\",\"to\":\"1\",\"text\":\"\xc3\x28\"}",
         R"({"token":null,"cmd":"","ok":false,"error":"not UTF-8: *)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        const std::vector<std::string> replies = send(r.payload);
        ASSERT_EQ(replies.size(), 1u);
        if (r.reply.ends_with("*")) {
            EXPECT_EQ(replies[0].substr(0, r.reply.size() - 1), r.reply.substr(0, r.reply.size() - 1)) << replies[0];
        } else {
            EXPECT_EQ(replies[0], r.reply);
        }
        EXPECT_EQ(pipe.take(), "");
    }
    EXPECT_STREQ(getsyscfg("L1_FW_NUM_TO_VOIP"), "801");
    EXPECT_STREQ(getsyscfg("FLEET_BROKER"), "127.0.0.1:1883");
    EXPECT_EQ(getsyscfg("SIP_PASSWORD") == nullptr || std::string(getsyscfg("SIP_PASSWORD")) != "x", true);
    const std::size_t n = std::size(rows);
    EXPECT_EQ(b->numbers().commands, n);
    EXPECT_EQ(b->numbers().commands_refused, n);
    EXPECT_EQ(b->numbers().sms_refused, 4u);  // those whose word could be read as "sms"
    // Every refusal is in the log, rate-limited as outside input is.
    EXPECT_GE(sb.count_logged("FAILED: command refused: "), 1);
}

TEST_F(fleet_commands, a_pipe_nobody_reads_or_that_is_not_there_is_said_so) {
    // No FIFO at all.
    EXPECT_EQ(send(R"({"cmd":"ussd","token":"p1","code":"*100#"})"),
              std::vector<std::string>{R"({"token":"p1","cmd":"ussd","ok":false,"error":"control pipe: No such file or directory"})"});
    // A FIFO with no reader: the daemon is not running.
    const std::string path = sb.path("/etc/ipin");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(send(R"({"cmd":"sms","token":"p2","to":"1","text":"x"})"),
              std::vector<std::string>{R"({"token":"p2","cmd":"sms","ok":false,"error":"the daemon does not read its control pipe"})"});
    EXPECT_EQ(b->numbers().sms_refused, 1u);
    // The answer is remembered with its token: the same command is not tried again.
    EXPECT_EQ(send(R"({"cmd":"sms","token":"p2","to":"1","text":"x"})"),
              std::vector<std::string>{R"({"token":"p2","cmd":"sms","ok":false,"error":"the daemon does not read its control pipe"})"});
    EXPECT_EQ(b->numbers().commands_repeated, 1u);
}

// Forged: on another topic, retained, with a response topic that is no topic, with correlation
// data longer than we hand back.
TEST_F(fleet_commands, forged_deliveries) {
    control_pipe pipe(sb);
    const std::string set = R"({"cmd":"set","token":"f1","key":"L1_FW_NUM_TO_VOIP","value":"666"})";
    for (const char* topic : {"ata/gw2/cmd", "ata/gw1/cmd/", "ata/gw1/reply", "ata/+/cmd", "ata/gw1/CMD", "ata//gw1/cmd"}) {
        SCOPED_TRACE(topic);
        link->out.clear();
        b->on_message(topic, set);
        EXPECT_TRUE(link->out.empty());
    }
    EXPECT_EQ(b->numbers().commands, 0u);
    // Retained: refused, and cleared at the broker with an empty retained message.
    EXPECT_EQ(send(set, true),
              std::vector<std::string>{R"({"token":"f1","cmd":"set","ok":false,"error":"a retained command is not carried out: publish commands without the retain flag"})"});
    EXPECT_STREQ(getsyscfg("L1_FW_NUM_TO_VOIP"), "801");
    // The token of a refused command is not spent: sent properly it is carried out.
    EXPECT_EQ(send(set), std::vector<std::string>{R"({"token":"f1","cmd":"set","ok":true,"result":"stored L1_FW_NUM_TO_VOIP"})"});
    // A response topic the bridge may not publish to: the usual reply topic.
    for (const char* bad : {"ops/#", "ops/+/r", "", "a\nb"}) {
        SCOPED_TRACE(bad);
        link->out.clear();
        mqtt_message m;
        m.topic = "ata/gw1/cmd";
        m.payload = R"({"cmd":"status"})";
        m.response_topic = bad;
        m.correlation = "c";
        b->on_message(m);
        ASSERT_EQ(link->on("ata/gw1/reply").size(), 1u);
        EXPECT_EQ(link->on("ata/gw1/reply")[0].correlation, "");
    }
    link->out.clear();
    mqtt_message m;
    m.topic = "ata/gw1/cmd";
    m.payload = R"({"cmd":"status"})";
    m.response_topic = "ops/r/1";
    const std::string corr(300, 'k');
    m.correlation = corr;
    b->on_message(m);
    ASSERT_EQ(link->on("ops/r/1").size(), 1u);
    EXPECT_EQ(link->on("ops/r/1")[0].correlation, corr.substr(0, CORRELATION_MAX));
    EXPECT_EQ(pipe.take(), "");
}

}  // namespace
