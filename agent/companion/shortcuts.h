// The two global shortcuts (search and voice search): the grammar of a key
// combination and its canonical form, storing them as settings, and the
// record every client receives. The shell registers them with the system; the
// agent owns the combinations and keeps the shell's last report.
//
//   MORVEL_TRY(Json record, set_shortcuts(state, rw, params));   // setShortcuts
//   Json record = shortcuts_registered(state, params);           // shortcutsRegistered
//
// The state lives behind its lock "shortcuts" (agent/shortcut_state.h);
// set_shortcuts holds it across both setting writes so no reader sees one
// shortcut changed and not the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/companion/shortcut_state.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "proto/message.h"

namespace morvel::agent {

// In canonical order.
enum class Modifier { Control, Super, Alt, Shift };

// "control"/"ctrl", "super"/"cmd"/"command"/"meta", "alt"/"option", "shift",
// ASCII letters compared without regard to case.
std::optional<Modifier> modifier_from_name(std::string_view name);

// Reads `member` of `params` as a key combination: nothing when params is not
// an object or has no such member; `default_combination` for null; else the
// canonical form ("super+shift+KeyB"), or the reason it is refused.
Result<std::optional<std::string>> parse_key_combination(const proto::Json& params, std::string_view member,
                                                         std::string_view default_combination);

// setShortcuts: checks both members, then stores and applies them together.
// A refusal changes neither the state nor the settings.
Result<proto::Json> set_shortcuts(ShortcutState& state, db::Connection& rw, const proto::Json& params);

// shortcutsRegistered: keeps the shell's report whole (warning for each
// shortcut it could not register) and gives the new record.
proto::Json shortcuts_registered(ShortcutState& state, const proto::Json& params);

// The record for clients: {"defaults", "registered", "search", "voice"}.
proto::Json shortcuts_json(ShortcutState& state);

}  // namespace morvel::agent
