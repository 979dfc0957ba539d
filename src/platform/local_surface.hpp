// What other users of the same machine may reach of a program that holds secrets: the modes of
// what it creates, its core dumps, the directory of its own sockets, and the owners and senders
// of the names the board's programs share in /tmp.
#pragma once

#include <sys/types.h>

#include <string>

namespace ata {

// ROOT/run/ata: the sockets and pipes that are the daemon's and its own programs' alone.
inline constexpr const char PRIVATE_RUN_DIR[] = "/run/ata";

// umask 077 for whatever the process creates, and no core dump (nor a debugger's attach by
// another user): a dump would hold every password read from the store.
void harden_process();
// Makes ROOT/run/ata (and its parents) when missing, and mends it to mode 0700 when it is
// more open (logged). 0, or -1 (logged) when it is not a directory of ours.
int private_run_dir();
// Whether uid may speak to this process over the shared names: itself or root.
bool trusted_uid(uid_t uid);
// Whether the file at path (resolved already) belongs to a trusted user; false when missing.
// *owner is set to its owner when it exists.
bool trusted_file(const std::string& path, uid_t* owner);
// Mends a file of ours that others may read or write to mode 0600; true when it was mended.
// *was is set to the mode it had.
bool mend_private_mode(const std::string& path, mode_t* was);

}  // namespace ata
