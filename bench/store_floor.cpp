// The floor of the daemon's memory: a C++ program built and linked as the daemon is, with the
// store open through SQLite (one connection, one setting read), doing nothing else. It prints
// "ready" once it has read, then waits for its standard input to close.
// Usage: bench_store_floor STORE.db
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STORE.db\n", argv[0]);
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", argv[1], db != nullptr ? sqlite3_errmsg(db) : "cannot open");
        return 1;
    }
    sqlite3_stmt* st = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, "SELECT value FROM syscfg WHERE key='TELPORT'", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    std::printf("ready %s\n", value.c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    sqlite3_close(db);
    return 0;
}
