// The stored secrets: the values of the table's secret rows, masked in texts that leave the
// daemon, read once and again only when the store may hold others.
#include "platform/secrets.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "platform/syscfg.hpp"
#include "sandbox.hpp"

namespace {

// Another program's write, on a connection of its own.
void outside_set(const std::string& db, const char* key, const char* value) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "INSERT OR REPLACE INTO syscfg(key, value) VALUES(?1, ?2)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, value, -1, SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(other);
}

TEST(Secrets, TheStoredPasswordsAreTheSecrets) {
    ata::test::sandbox sb;
    EXPECT_EQ(ata::mask_stored_secrets("s3cret 4711 0815"), "s3cret 4711 0815");
    ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", "s3cret"), 0);
    ASSERT_EQ(setsyscfg("L1_FW_TO_PSTN_PASSWD", "4711"), 0);
    ASSERT_EQ(setsyscfg("L1_FW_TO_VOIP_PASSWD", "0815"), 0);
    EXPECT_EQ(ata::mask_stored_secrets("s3cret 4711 0815 1234"), "**** **** **** 1234");
    // A line password counts by its first 31 characters: those alone are masked too.
    const std::string long_pw(40, '9');
    ASSERT_EQ(setsyscfg("L1_FW_TO_VOIP_PASSWD", long_pw.c_str()), 0);
    EXPECT_EQ(ata::mask_stored_secrets("x" + long_pw + "x"), "x****x");
    EXPECT_EQ(ata::mask_stored_secrets("x" + long_pw.substr(0, 31) + "x"), "x****x");
    ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", ""), 0);
    EXPECT_EQ(ata::mask_stored_secrets("s3cret"), "s3cret");
}

TEST(Secrets, MaskingLinesReadsTheStoreOnce) {
    ata::test::sandbox sb;
    ata::syscfg_defer_writes(true);
    ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", "s3cret"), 0);
    EXPECT_EQ(ata::mask_stored_secrets("a s3cret"), "a ****");
    const uint64_t reads = ata::syscfg_database_reads();
    // The daemon's own writes of other keys change nothing that is masked.
    ASSERT_EQ(setsyscfg("GSM_SIGNAL", "20"), 0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ata::mask_stored_secrets("+CSQ: 20,99 s3cret"), "+CSQ: 20,99 ****");
    EXPECT_EQ(ata::syscfg_database_reads(), reads);
    ata::syscfg_defer_writes(false);
}

TEST(Secrets, TheDaemonsOwnWritesOfASecretCountAtOnce) {
    ata::test::sandbox sb;
    ata::syscfg_defer_writes(true);
    ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", "old"), 0);
    EXPECT_EQ(ata::mask_stored_secrets("old new"), "**** new");
    ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", "new"), 0);
    EXPECT_EQ(ata::mask_stored_secrets("old new"), "old ****");
    ASSERT_EQ(unsetsyscfg("ADMIN_PASSWORD"), 0);
    EXPECT_EQ(ata::mask_stored_secrets("old new"), "old new");
    ASSERT_EQ(setsyscfg("L1_FW_TO_PSTN_PASSWD", "4711"), 0);
    EXPECT_EQ(ata::mask_stored_secrets("4711"), "****");
    // The factory reset has no line password.
    ASSERT_EQ(syscfg_reset(), 0);
    EXPECT_EQ(ata::mask_stored_secrets("4711"), "4711");
    ata::syscfg_defer_writes(false);
}

TEST(Secrets, AnotherProgramsWriteIsSeenAtTheNextLine) {
    ata::test::sandbox sb;
    ata::syscfg_defer_writes(true);
    ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", "old"), 0);
    EXPECT_EQ(ata::mask_stored_secrets("old new"), "**** new");
    outside_set(sb.path("/etc/syscfg.db"), "ADMIN_PASSWORD", "new");
    // No other read of the daemon's brings the change to light first.
    EXPECT_EQ(ata::mask_stored_secrets("old new"), "old ****");
    // Another program writing something else costs one more read of the secrets, no more.
    outside_set(sb.path("/etc/syscfg.db"), "GSM_BAND", "1");
    const uint64_t reads = ata::syscfg_database_reads();
    EXPECT_EQ(ata::mask_stored_secrets("new"), "****");
    const uint64_t after = ata::syscfg_database_reads();
    EXPECT_GT(after, reads);
    EXPECT_EQ(ata::mask_stored_secrets("new"), "****");
    EXPECT_EQ(ata::syscfg_database_reads(), after);
    ata::syscfg_defer_writes(false);
}

TEST(Secrets, AnotherStoreHasItsOwnSecrets) {
    ata::test::sandbox sb;
    ASSERT_EQ(setsyscfg("ADMIN_PASSWORD", "first"), 0);
    EXPECT_EQ(ata::mask_stored_secrets("first"), "****");
    const std::string second = sb.path("/etc/second.db");
    const char* error = nullptr;
    ASSERT_EQ(ata::syscfg_open(second.c_str(), &error), 0);
    EXPECT_EQ(ata::mask_stored_secrets("first"), "first");
}

}  // namespace
