#include "platform/syscfg.hpp"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <deque>
#include <optional>
#include <unordered_map>

#include "platform/framework.hpp"
#include "platform/local_surface.hpp"
#include "util/log.hpp"

namespace ata {
namespace {

// The text of etc/factory.conf, generated into the build tree.
constexpr unsigned char kFactory[] = {
#include "factory_conf.inc"
};

// Another writer holds the lock for milliseconds; past this, a read gives no value.
constexpr int kBusyTimeoutMs = 1500;
// Keys whose last read is kept for a locked store; the daemon reads a few hundred at most.
constexpr size_t kLastReadMax = 512;

// SQLite's memory, fixed and counted: its page cache is kCachePages pages in a block of the
// program's own (a setting is read from two or three pages; other programs' writes empty the
// cache anyway), and its small allocations come from a lookaside of kLookaside slots of
// kLookasideBytes per connection. Only what is used of the block becomes resident.
constexpr int kPageBytes = 4096;  // SQLite's default page, the store's
constexpr int kPageHeaderMax = 512;
constexpr int kCachePages = 8;
constexpr int kLookasideBytes = 128;
constexpr int kLookaside = 64;
alignas(16) unsigned char g_page_cache[kCachePages * (kPageBytes + kPageHeaderMax)];

// A write kept for retry: a value stored, a key removed, or the factory reset.
struct pending_write {
    enum class op : uint8_t { set, unset, reset };
    op what = op::set;
    std::string key;
    std::string value;
};

struct store {
    sqlite3* db = nullptr;
    sqlite3_stmt* get = nullptr;
    sqlite3_stmt* set = nullptr;
    sqlite3_stmt* unset = nullptr;
    std::string value;       // the one buffer handed out by getsyscfg
    char error[512] = "";

    // The daemon's mode (see the header).
    bool defer = false;
    std::deque<pending_write> pending;  // oldest first
    timer_handle retry = nullptr;
    bool write_episode = false;  // a kept write was logged; cleared when all have landed
    bool full_logged = false;    // a write refused for a full list was logged this episode
    unsigned landed = 0;         // kept writes that landed in this episode
    bool read_episode = false;   // a refused read was logged; cleared by the next good read
    // Last successful read per key: the value, or no value.
    std::unordered_map<std::string, std::optional<std::string>> last_read;
    std::deque<std::string> last_read_order;

    // What owners of values read from the store look at (see the header).
    uint32_t opens = 0;             // opens and closes
    uint32_t own_commits = 0;
    uint32_t own_logged = 0;        // own commits that wrote to the log (each moves wal_change)
    uint64_t own_writes = 0;        // writes asked for, and kept writes given up
    uint64_t database_reads = 0;
    // The commit counter in the header of the log's shared index, which every connection's
    // commit moves by one; null without a log (then the data version stands in).
    const volatile uint32_t* wal_change = nullptr;
    syscfg_write_hook write_hook = nullptr;
};

store& S() {
    static store s;
    return s;
}

// Every commit of this connection moves SQLite's data version by one; so does every commit of
// another connection that a later transaction of this one sees.
uint32_t data_version() {
    unsigned v = 0;
    if (S().db != nullptr) sqlite3_file_control(S().db, "main", SQLITE_FCNTL_DATA_VERSION, &v);
    return v;
}

void note_commit() { ++S().own_commits; }

void tell_write(const char* key) {
    ++S().own_writes;
    if (S().write_hook != nullptr) S().write_hook(key);
}

// SQLite's page of the log's shared index and the place of the commit counter in its header
// (the documented layout of the index: iVersion, unused, iChange).
constexpr int kWalIndexPage = 32768;
constexpr int kWalChangeWord = 2;
// SQLite checkpoints the log at this many pages; the hook below replaces its own.
constexpr int kWalAutoCheckpoint = 1000;

// Called after each commit of the daemon's connection that wrote pages to the log (a write
// that changed nothing writes none and moves no counter), with the log's length.
int on_logged_commit(void*, sqlite3* db, const char* name, int pages) {
    ++S().own_logged;
    if (pages >= kWalAutoCheckpoint) sqlite3_wal_checkpoint(db, name);
    return SQLITE_OK;
}

// The commit counter of the open log's shared index, already mapped by the reads of the open;
// null when the store has no log. Reading it is a load from shared memory, no system call.
const volatile uint32_t* map_wal_change(sqlite3* db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr)
        return nullptr;
    volatile void* page = nullptr;
    if (file->pMethods->xShmMap(file, 0, kWalIndexPage, 0, &page) != SQLITE_OK || page == nullptr)
        return nullptr;
    return static_cast<const volatile uint32_t*>(page) + kWalChangeWord;
}

// Before SQLite's first use in the process; later calls (another connection was opened
// first, as tests do) change nothing.
void fix_sqlite_memory() {
    static bool tried = false;
    if (tried) return;
    tried = true;
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK || header > kPageHeaderMax)
        return;
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, g_page_cache, kPageBytes + header, kCachePages);
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, kLookasideBytes, kLookaside);
}

void finalize_all() {
    store& s = S();
    // The index is unmapped with the connection.
    s.wal_change = nullptr;
    sqlite3_finalize(s.get);
    sqlite3_finalize(s.set);
    sqlite3_finalize(s.unset);
    s.get = s.set = s.unset = nullptr;
    if (s.db != nullptr) sqlite3_close_v2(s.db);
    s.db = nullptr;
}

void forget_last_reads();

int fail_open(const char** error, const char* path, const char* what) {
    store& s = S();
    std::snprintf(s.error, sizeof s.error, "%s: %s", path, what);
    finalize_all();
    if (error != nullptr) *error = s.error;
    return -1;
}

bool exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(S().db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    ATA_LOG(FAILED, "FAILED: %s: %s", sql, msg != nullptr ? msg : sqlite3_errmsg(S().db));
    sqlite3_free(msg);
    return false;
}

// Runs a one-value query; *out is its first column ("" when no row). False on an error.
bool query_text(const char* sql, std::string* out) {
    sqlite3_stmt* st = nullptr;
    out->clear();
    if (sqlite3_prepare_v2(S().db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
        out->assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// True when the file holds the table. The call records (the call log's table, in the same
// file) hold callers' numbers: a factory reset takes them with the settings.
bool table_exists(const char* name) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(S().db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                           -1, &st, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    const bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
}

// mkdir -p of the folder holding path.
int make_parent_dirs(const std::string& path) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

// Writes the factory rows inside the caller's transaction.
bool insert_factory() {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(S().db, "INSERT OR IGNORE INTO syscfg(key, value) VALUES(?1, ?2)", -1,
                           &st, nullptr) != SQLITE_OK)
        return false;
    bool ok = true;
    for (const auto& [k, v] : parse_settings_text(factory_settings_text())) {
        sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) ok = false;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    return ok;
}

std::string interface_ipv4(std::string_view ifname) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        ATA_LOG(SYS_ERROR, "SYS ERROR: %m");
        return {};
    }
    std::string out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if (ifname != a->ifa_name) continue;
        char buf[INET_ADDRSTRLEN] = "";
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) out = buf;
        break;
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

std::string_view factory_settings_text() {
    return {reinterpret_cast<const char*>(kFactory), sizeof kFactory - 1};
}

std::vector<std::pair<std::string, std::string>> parse_settings_text(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line[start] == '#') continue;
        const size_t eq = line.find('=', start);
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(start, eq - start);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        if (key.empty() || key.find('\0') != std::string_view::npos) continue;
        std::string_view value = line.substr(eq + 1);
        if (value.find('\0') != std::string_view::npos) continue;
        out.emplace_back(std::string(key), std::string(value));
    }
    return out;
}

std::string syscfg_live_value(std::string_view key) {
    if (key == "@version") return ATA_VERSION;
    if (key.size() > 4 && key.front() == '@' && key.substr(key.size() - 3) == "_ip")
        return interface_ipv4(key.substr(1, key.size() - 4));
    return {};
}

int syscfg_open(const char* path, const char** error, store_create create) {
    if (S().db != nullptr) syscfg_close();
    if (path == nullptr || *path == '\0') return fail_open(error, "(none)", "no database path");
    const std::string p = path;
    struct stat st {};
    const bool exists = stat(path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return fail_open(error, path, "not a regular file");
    if (!exists && create == store_create::never) return fail_open(error, path, "no such store");
    if (!exists && create == store_create::file_only) {
        const size_t slash = p.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        struct stat ds {};
        if (stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode))
            return fail_open(error, path, ("folder " + dir + " does not exist").c_str());
    }
    if (!exists && create == store_create::with_folder && make_parent_dirs(p) != 0)
        return fail_open(error, path, "cannot create its folder");

    // Every secret of the device is in here: a store others may read is mended once, and said.
    if (exists) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            mode_t was = 0;
            if (ata::mend_private_mode(p + suffix, &was))
                ATA_LOG(FAILED,
                    "store file %s%s was open to other users (mode %03o): made 0600", path,
                        suffix, static_cast<unsigned>(was));
        }
    }

    store& s = S();
    fix_sqlite_memory();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                      (create == store_create::never ? 0 : SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(path, &s.db, flags, nullptr) != SQLITE_OK)
        return fail_open(error, path, s.db != nullptr ? sqlite3_errmsg(s.db) : "cannot open");
    sqlite3_busy_timeout(s.db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(s.db, 1);
    char cache[48];
    std::snprintf(cache, sizeof cache, "PRAGMA cache_size=%d", kCachePages);
    exec(cache);

    // WAL: readers never wait for a writer and never see half a transaction. FULL: a setting
    // that was reported stored survives a power cut, not only a crash.
    std::string mode;
    if (!query_text("PRAGMA journal_mode", &mode)) return fail_open(error, path, sqlite3_errmsg(s.db));
    if (mode != "wal" && !query_text("PRAGMA journal_mode=WAL", &mode))
        return fail_open(error, path, sqlite3_errmsg(s.db));
    exec("PRAGMA synchronous=FULL");
    // Whatever umask the opener had: a new store and its -wal/-shm are for this user alone.
    for (const char* suffix : {"", "-wal", "-shm"}) ata::mend_private_mode(p + suffix, nullptr);

    // An existing store is only read here: taking the write lock at every open would make a
    // start-up wait behind another program that is busy writing.
    std::string seeded;
    if (!query_text("SELECT value FROM syscfg_meta WHERE name='seeded'", &seeded)) {
        const int code = sqlite3_errcode(s.db);
        if (code != SQLITE_ERROR) return fail_open(error, path, sqlite3_errmsg(s.db));
        seeded.clear();  // no such table yet: a new store
    }
    if (seeded.empty()) {
        // Created and filled with the factory settings in one transaction, so that two
        // programs creating the store at once cannot both fill it or leave it half filled.
        char* msg = nullptr;
        if (sqlite3_exec(s.db,
                         "BEGIN IMMEDIATE;"
                         "CREATE TABLE IF NOT EXISTS syscfg(key TEXT PRIMARY KEY NOT NULL,"
                         " value TEXT NOT NULL) WITHOUT ROWID;"
                         "CREATE TABLE IF NOT EXISTS syscfg_meta(name TEXT PRIMARY KEY NOT NULL,"
                         " value TEXT NOT NULL) WITHOUT ROWID;",
                         nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string why = msg != nullptr ? msg : sqlite3_errmsg(s.db);
            sqlite3_free(msg);
            exec("ROLLBACK");
            return fail_open(error, path, why.c_str());
        }
        seeded.clear();
        query_text("SELECT value FROM syscfg_meta WHERE name='seeded'", &seeded);
        if (seeded.empty() &&
            (!insert_factory() ||
             !exec("INSERT OR REPLACE INTO syscfg_meta(name, value) VALUES('seeded', '1')"))) {
            exec("ROLLBACK");
            return fail_open(error, path, "cannot write the factory settings");
        }
        if (!exec("COMMIT")) {
            exec("ROLLBACK");
            return fail_open(error, path, "cannot commit");
        }
    }
    sqlite3_stmt* q = nullptr;
    // A damaged file can pass the steps above; the check reads every page (the store is small).
    if (sqlite3_prepare_v2(s.db, "PRAGMA quick_check", -1, &q, nullptr) != SQLITE_OK)
        return fail_open(error, path, sqlite3_errmsg(s.db));
    const bool healthy = sqlite3_step(q) == SQLITE_ROW &&
                         std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                                     "ok") == 0;
    sqlite3_finalize(q);
    if (!healthy) return fail_open(error, path, "database is corrupt");

    const unsigned keep = SQLITE_PREPARE_PERSISTENT;
    if (sqlite3_prepare_v3(s.db, "SELECT value FROM syscfg WHERE key=?1", -1, keep, &s.get,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(s.db,
                           "INSERT INTO syscfg(key, value) VALUES(?1, ?2)"
                           " ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                           -1, keep, &s.set, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(s.db, "DELETE FROM syscfg WHERE key=?1", -1, keep, &s.unset,
                           nullptr) != SQLITE_OK)
        return fail_open(error, path, sqlite3_errmsg(s.db));
    if (s.defer) sqlite3_busy_timeout(s.db, kSyscfgLoopBusyMs);
    // SQLite keeps the index mapped while the connection lives; never map one without a log.
    if (mode == "wal") {
        sqlite3_wal_hook(s.db, on_logged_commit, nullptr);
        s.wal_change = map_wal_change(s.db);
    }
    ++s.opens;
    if (error != nullptr) *error = nullptr;
    return 0;
}

void syscfg_close() {
    store& s = S();
    if (s.db != nullptr && !s.pending.empty() && syscfg_flush() != 0)
        ATA_LOG(FAILED, "FAILED: store closed, %u kept writes not stored",
                static_cast<unsigned>(s.pending.size()));
    // Kept writes and remembered reads belong to this store, not to the next one opened.
    s.pending.clear();
    s.write_episode = s.full_logged = s.read_episode = false;
    s.landed = 0;
    if (s.retry != nullptr) stop_timer(s.retry);
    forget_last_reads();
    if (s.db != nullptr) ++s.opens;
    finalize_all();
}

int syscfg_list(syscfg_row_fn fn, void* ctx) {
    store& s = S();
    if (s.db == nullptr || fn == nullptr) return -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(s.db, "SELECT key, value FROM syscfg ORDER BY key", -1, &st,
                           nullptr) != SQLITE_OK) {
        ATA_LOG(FAILED, "FAILED: list: %s", sqlite3_errmsg(s.db));
        return -1;
    }
    // Collected first so that a callback may call into the store.
    std::vector<std::pair<std::string, std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        ATA_LOG(FAILED, "FAILED: list: %s", sqlite3_errmsg(s.db));
        return -1;
    }
    for (const auto& [k, v] : rows) fn(ctx, k.c_str(), v.c_str());
    return 0;
}

void syscfg_limit_pages(unsigned pages) {
    if (S().db == nullptr) return;
    // The largest count SQLite takes stands for no cap.
    char sql[64];
    std::snprintf(sql, sizeof sql, "PRAGMA max_page_count=%u", pages != 0 ? pages : 0x7ffffffeu);
    std::string ignored;
    query_text(sql, &ignored);
}

namespace {

// Refusals that pass: another writer, a lock, no room. Anything else is a real failure.
bool transient(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_FULL;
}

// One attempt at a write; SQLITE_DONE when it landed, else SQLite's code. Logs nothing.
int try_set(const char* key, const char* value) {
    store& s = S();
    sqlite3_bind_text(s.set, 1, key, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s.set, 2, value, -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s.set);
    sqlite3_reset(s.set);
    sqlite3_clear_bindings(s.set);
    if (rc == SQLITE_DONE) note_commit();
    return rc;
}

int try_unset(const char* key) {
    store& s = S();
    sqlite3_bind_text(s.unset, 1, key, -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s.unset);
    sqlite3_reset(s.unset);
    sqlite3_clear_bindings(s.unset);
    if (rc == SQLITE_DONE) note_commit();
    return rc;
}

int quiet_exec(const char* sql) { return sqlite3_exec(S().db, sql, nullptr, nullptr, nullptr); }

// The factory reset in one transaction; SQLITE_DONE when it landed. Logs nothing.
int try_reset() {
    sqlite3* db = S().db;
    int rc = quiet_exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    rc = quiet_exec("DELETE FROM syscfg");
    if (rc == SQLITE_OK && table_exists("call_log")) rc = quiet_exec("DELETE FROM call_log");
    if (rc == SQLITE_OK && !insert_factory()) {
        rc = sqlite3_extended_errcode(db);
        if (rc == SQLITE_OK) rc = SQLITE_ERROR;
    }
    if (rc == SQLITE_OK && (rc = quiet_exec("COMMIT")) == SQLITE_OK) note_commit();
    if (!sqlite3_get_autocommit(db)) quiet_exec("ROLLBACK");
    return rc == SQLITE_OK ? SQLITE_DONE : rc;
}

int try_pending(const pending_write& w) {
    switch (w.what) {
    case pending_write::op::set: return try_set(w.key.c_str(), w.value.c_str());
    case pending_write::op::unset: return try_unset(w.key.c_str());
    case pending_write::op::reset: return try_reset();
    }
    return SQLITE_MISUSE;
}

const char* pending_name(const pending_write& w) {
    return w.what == pending_write::op::reset ? "(factory reset)" : w.key.c_str();
}

void forget_last_reads() {
    store& s = S();
    s.last_read.clear();
    s.last_read_order.clear();
}

// Writes the kept writes in order, each waiting as the connection's busy timeout says; stops
// at the first that is refused again. Returns the number still kept.
unsigned drain_pending() {
    store& s = S();
    while (!s.pending.empty() && s.db != nullptr) {
        const pending_write& w = s.pending.front();
        const int rc = try_pending(w);
        if (rc != SQLITE_DONE && transient(rc)) break;
        if (rc == SQLITE_DONE) {
            ++s.landed;
        } else {
            // Given up: the daemon's reads no longer give the value it asked for.
            ATA_LOG(FAILED, "FAILED: write \"%s\": %s", pending_name(w), sqlite3_errmsg(s.db));
            tell_write(w.what == pending_write::op::reset ? nullptr : w.key.c_str());
        }
        s.pending.pop_front();
    }
    if (s.pending.empty() && s.write_episode) {
        ATA_LOG(INFO, "store writable again, %u kept writes stored", s.landed);
        s.write_episode = false;
        s.full_logged = false;
        s.landed = 0;
    }
    return static_cast<unsigned>(s.pending.size());
}

int on_retry(void*) {
    if (drain_pending() != 0) start_timer(S().retry, 1);
    return 0;
}

void arm_retry() {
    store& s = S();
    if (s.retry == nullptr) s.retry = create_timer(kSyscfgRetryMs, nullptr, on_retry);
    if (!timer_is_running(s.retry)) start_timer(s.retry, 1);
}

// Keeps a write for retry: the waiting write of the same key (every waiting write, for a
// reset) gives way to it. 0, or -1 when the list is full.
int keep(pending_write w, int rc) {
    store& s = S();
    if (w.what == pending_write::op::reset) {
        s.pending.clear();
    } else {
        for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
            if (it->what != pending_write::op::reset && it->key == w.key) {
                s.pending.erase(it);
                break;
            }
        }
    }
    if (s.pending.size() >= kSyscfgPendingMax) {
        if (!s.full_logged)
            ATA_LOG(FAILED, "FAILED: write \"%s\": %s, %u writes already waiting", pending_name(w),
                    sqlite3_errstr(rc), kSyscfgPendingMax);
        s.full_logged = true;
        return -1;
    }
    if (!s.write_episode)
        ATA_LOG(FAILED, "FAILED: write \"%s\": %s, kept for retry", pending_name(w),
                sqlite3_errstr(rc));
    s.write_episode = true;
    s.pending.push_back(std::move(w));
    arm_retry();
    return 0;
}

// A write in the daemon's mode: behind kept writes it waits its turn; refused, it is kept.
int deferred_write(pending_write w) {
    store& s = S();
    if (!s.pending.empty()) return keep(std::move(w), SQLITE_BUSY);
    const int rc = try_pending(w);
    if (rc == SQLITE_DONE) return 0;
    if (transient(rc)) return keep(std::move(w), rc);
    ATA_LOG(FAILED, "FAILED: write \"%s\": %s", pending_name(w), sqlite3_errmsg(s.db));
    return -1;
}

// The daemon's own write still waiting for this key, if any: *out is its value (null for a
// removal).
bool pending_value(const char* key, const char** out) {
    const store& s = S();
    for (auto it = s.pending.rbegin(); it != s.pending.rend(); ++it) {
        if (it->what == pending_write::op::reset) {
            for (const auto& [k, v] : parse_settings_text(factory_settings_text())) {
                if (k != key) continue;
                S().value = v;
                *out = S().value.c_str();
                return true;
            }
            *out = nullptr;
            return true;
        }
        if (it->key != key) continue;
        if (it->what == pending_write::op::unset) {
            *out = nullptr;
        } else {
            S().value = it->value;
            *out = S().value.c_str();
        }
        return true;
    }
    return false;
}

void remember_read(const char* key, const char* result) {
    store& s = S();
    auto it = s.last_read.find(key);
    if (it == s.last_read.end()) {
        if (s.last_read.size() >= kLastReadMax) {
            s.last_read.erase(s.last_read_order.front());
            s.last_read_order.pop_front();
        }
        it = s.last_read.emplace(key, std::nullopt).first;
        s.last_read_order.emplace_back(key);
    }
    if (result != nullptr) it->second = result;
    else it->second.reset();
}

}  // namespace

void syscfg_defer_writes(bool on) {
    store& s = S();
    s.defer = on;
    if (s.db != nullptr) sqlite3_busy_timeout(s.db, on ? kSyscfgLoopBusyMs : kBusyTimeoutMs);
    if (!on) forget_last_reads();
}

uint64_t syscfg_change_mark() {
    const store& s = S();
    const uint64_t store_of = static_cast<uint64_t>(s.opens) << 32;
    if (s.wal_change == nullptr)
        return store_of | static_cast<uint32_t>(data_version() - s.own_commits);
    const uint32_t commits = __atomic_load_n(s.wal_change, __ATOMIC_ACQUIRE);
    return store_of | static_cast<uint32_t>(commits - s.own_logged);
}

bool syscfg_change_mark_is_live() { return S().wal_change != nullptr; }

uint64_t syscfg_own_writes() { return S().own_writes; }

void syscfg_set_write_hook(syscfg_write_hook hook) { S().write_hook = hook; }

int syscfg_own_transaction(int (*fn)(sqlite3* db, void* ctx), void* ctx, int patient_ms) {
    store& s = S();
    if (s.db == nullptr || fn == nullptr) return SQLITE_MISUSE;
    const int usual = s.defer ? kSyscfgLoopBusyMs : kBusyTimeoutMs;
    if (patient_ms > usual) sqlite3_busy_timeout(s.db, patient_ms);
    // The settings' FULL stays theirs: these rows may be lost to a power cut.
    quiet_exec("PRAGMA synchronous=NORMAL");
    int rc = quiet_exec("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) rc = fn(s.db, ctx);
    if (rc == SQLITE_OK && (rc = quiet_exec("COMMIT")) == SQLITE_OK) note_commit();
    if (!sqlite3_get_autocommit(s.db)) quiet_exec("ROLLBACK");
    quiet_exec("PRAGMA synchronous=FULL");
    if (patient_ms > usual) sqlite3_busy_timeout(s.db, usual);
    return rc;
}

uint64_t syscfg_database_reads() { return S().database_reads; }

unsigned syscfg_pending_writes() { return static_cast<unsigned>(S().pending.size()); }

unsigned syscfg_flush() {
    store& s = S();
    if (s.db == nullptr || s.pending.empty()) return static_cast<unsigned>(s.pending.size());
    sqlite3_busy_timeout(s.db, kBusyTimeoutMs);
    const unsigned left = drain_pending();
    sqlite3_busy_timeout(s.db, s.defer ? kSyscfgLoopBusyMs : kBusyTimeoutMs);
    return left;
}

}  // namespace ata

using ata::S;

const char* getsyscfg(const char* key) {
    ata::store& s = S();
    if (key == nullptr) return nullptr;
    if (s.db == nullptr) {
        ATA_LOG(FAILED, "FAILED: store not open, \"%s\" has no value", key);
        return nullptr;
    }
    const char* mine = nullptr;
    if (s.defer && ata::pending_value(key, &mine)) return mine;
    sqlite3_bind_text(s.get, 1, key, -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s.get);
    ++s.database_reads;
    bool found = false;
    if (rc == SQLITE_ROW) {
        const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(s.get, 0));
        s.value.assign(v != nullptr ? v : "");
        found = true;
    }
    // Reset at once: a statement left open would hold a read snapshot and stale later reads.
    sqlite3_reset(s.get);
    sqlite3_clear_bindings(s.get);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        if (!s.defer) {
            ATA_LOG(FAILED, "FAILED: read \"%s\": %s", key, sqlite3_errmsg(s.db));
            return nullptr;
        }
        if (!s.read_episode)
            ATA_LOG(FAILED, "FAILED: read \"%s\": %s%s", key, sqlite3_errmsg(s.db),
                    ata::transient(rc) ? ", last values read stand in" : "");
        s.read_episode = true;
        if (!ata::transient(rc)) return nullptr;
        const auto it = s.last_read.find(key);
        if (it == s.last_read.end() || !it->second) return nullptr;
        s.value = *it->second;
        return s.value.c_str();
    }
    const char* result = nullptr;
    if (found) {
        result = s.value.c_str();
    } else if (key[0] == '@') {
        s.value = ata::syscfg_live_value(key);
        if (!s.value.empty()) result = s.value.c_str();
    }
    if (s.defer) {
        if (s.read_episode) ATA_LOG(INFO, "store readable again");
        s.read_episode = false;
        ata::remember_read(key, result);
    }
    return result;
}

int setsyscfg(const char* key, const char* value) {
    ata::store& s = S();
    if (key == nullptr || *key == '\0' || value == nullptr) {
        ATA_LOG(FAILED, "FAILED: set \"%s\": no key or no value", key != nullptr ? key : "(null)");
        return -1;
    }
    if (s.db == nullptr) {
        ATA_LOG(FAILED, "FAILED: store not open, \"%s\" not written", key);
        return -1;
    }
    if (s.defer) {
        const int kept = ata::deferred_write({ata::pending_write::op::set, key, value});
        ata::tell_write(key);
        return kept;
    }
    const int rc = ata::try_set(key, value);
    if (rc != SQLITE_DONE) ATA_LOG(FAILED, "FAILED: write \"%s\": %s", key, sqlite3_errmsg(s.db));
    ata::tell_write(key);
    return rc == SQLITE_DONE ? 0 : -1;
}

int unsetsyscfg(const char* key) {
    ata::store& s = S();
    if (key == nullptr || s.db == nullptr) return -1;
    if (s.defer) {
        const int kept = ata::deferred_write({ata::pending_write::op::unset, key, {}});
        ata::tell_write(key);
        return kept;
    }
    const int rc = ata::try_unset(key);
    if (rc != SQLITE_DONE) ATA_LOG(FAILED, "FAILED: remove \"%s\": %s", key, sqlite3_errmsg(s.db));
    ata::tell_write(key);
    return rc == SQLITE_DONE ? 0 : -1;
}

int syscfg_reset() {
    ata::store& s = S();
    if (s.db == nullptr) return -1;
    if (s.defer) {
        const int rc = ata::deferred_write({ata::pending_write::op::reset, {}, {}});
        ata::tell_write(nullptr);
        if (rc != 0) return -1;
        ATA_LOG(INFO, "configuration reset to factory settings");
        return 0;
    }
    if (!ata::exec("BEGIN IMMEDIATE")) return -1;
    if (!ata::exec("DELETE FROM syscfg") ||
        (ata::table_exists("call_log") && !ata::exec("DELETE FROM call_log")) ||
        !ata::insert_factory()) {
        ata::exec("ROLLBACK");
        ATA_LOG(FAILED, "FAILED: factory reset, settings unchanged");
        return -1;
    }
    if (!ata::exec("COMMIT")) {
        ata::exec("ROLLBACK");
        ata::tell_write(nullptr);
        return -1;
    }
    ata::note_commit();
    ata::tell_write(nullptr);
    ATA_LOG(INFO, "configuration reset to factory settings");
    return 0;
}

const char* get_syscfg(const char* format, ...) {
    char key[256];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(key, sizeof key, format, ap);
    va_end(ap);
    if (n < 0) return nullptr;
    return getsyscfg(key);
}

int32_t syscfg_number(const char* key) {
    const char* v = getsyscfg(key);
    if (v == nullptr) return 0;
    long long n = std::strtoll(v, nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
}
