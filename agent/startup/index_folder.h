// The folder that holds the index, and the files the agent keeps in it: the
// library key, the secrets, the index with its -wal, -shm and -journal and
// the copy made while encrypting. Whoever can put a file there could hand the agent
// a key of their own, a link to follow or a FIFO to wait on for good; so
// before any of them is read, each must be this account's alone.
//
//   MORVEL_TRY_VOID(check_index_folder(options));
#pragma once

#include "agent/startup/options.h"
#include "core/error.h"

namespace morvel::agent {

// Makes the index's folder when it is not there (owner-only); one already
// there keeps its mode, and is refused when another account owns it or can
// write to it (a link to it too). Every one of the files above that is there
// must be a regular file of this account's with one name that no other
// account can write; nothing is followed, opened or changed to tell. Fails
// with "the index's folder is refused: <folder>: <why>; …" or "a file beside
// the index is refused: <path>: <why>; nothing was read or changed: <what
// to do>, and start again" (for a file of this account's that others can
// write, "make it this account's alone (chmod 600 <path>)", which keeps the
// library): start-up stops before anything is read, set aside or made.
Result<void> check_index_folder(const AgentOptions& options);

}  // namespace morvel::agent
