// The two global shortcuts as the request loop found them at start, and the
// shell's last report of registering them; shared with the shortcut methods
// under the lock "shortcuts".
#pragma once

#include <mutex>
#include <string>

#include "db/sqlite.h"
#include "proto/message.h"

namespace morvel::agent {

inline constexpr const char* kDefaultSearchShortcut = "control+super+KeyB";
inline constexpr const char* kDefaultVoiceShortcut = "super+shift+Space";

struct ShortcutState {
  std::mutex lock;  // "shortcuts"
  std::string search = kDefaultSearchShortcut;
  std::string voice = kDefaultVoiceShortcut;
  proto::Json report;  // the shell's registration report; null until it sends one
};

// Reads "shortcut.search" and "shortcut.voice"; an absent, empty or
// unreadable setting gives that shortcut's default.
void load_shortcuts(ShortcutState& state, db::Connection& rw);

}  // namespace morvel::agent
