/* SQLite with only what the store uses, from Debian's static archive (libsqlite3.a is built one
 * object per source file). The archive's core calls the initialisers of the extensions Debian
 * enables (full-text search 3/4 and 5, R*Tree, JSON, dbstat, the statement table) at every
 * open; defining them here as the no-ops a build without those extensions has keeps their
 * objects out of the link. The store's SQL (tables, indexes, upserts, pragmas, WAL) needs none
 * of them. Linked only into static builds, before the archive. */
typedef struct sqlite3 sqlite3;

static int ata_no_extension(sqlite3* db) {
    (void)db;
    return 0; /* SQLITE_OK */
}

int sqlite3Fts3Init(sqlite3* db) { return ata_no_extension(db); }
int sqlite3Fts5Init(sqlite3* db) { return ata_no_extension(db); }
int sqlite3RtreeInit(sqlite3* db) { return ata_no_extension(db); }
int sqlite3DbstatRegister(sqlite3* db) { return ata_no_extension(db); }
int sqlite3StmtVtabInit(sqlite3* db) { return ata_no_extension(db); }
int sqlite3JsonTableFunctions(sqlite3* db) { return ata_no_extension(db); }
void sqlite3RegisterJsonFunctions(void) {}
