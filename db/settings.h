// The person's settings, kept in the index's `setting` table so they are
// encrypted with the library and travel with it. Values are always text; a key
// with no row is absent, which differs from a row holding the empty text.
//
//   MORVEL_TRY(auto cap, db::get_setting(conn, db::kThumbnailsCap));
//
// None of these opens a transaction: inside a caller's transaction they take
// part in it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace morvel::db {

inline constexpr std::string_view kVoiceListen = "voice.listen";
inline constexpr std::string_view kVoiceSpeak = "voice.speak";
inline constexpr std::string_view kVoicePhrases = "voice.phrases";
inline constexpr std::string_view kVoiceEnrolment = "voice.enrolment";
inline constexpr std::string_view kVoiceInput = "voice.input";
inline constexpr std::string_view kVoiceOutput = "voice.output";
inline constexpr std::string_view kShortcutSearch = "shortcut.search";
inline constexpr std::string_view kShortcutVoice = "shortcut.voice";
inline constexpr std::string_view kThumbnailsCap = "thumbnails.cap";
inline constexpr std::string_view kFacesFind = "faces.find";
inline constexpr std::string_view kPlacesBuild = "places.build";
inline constexpr std::string_view kIndexCleanup = "index.cleanup";
inline constexpr std::string_view kPicturesHashedThrough = "pictures.hashed_through";
inline constexpr std::string_view kBoxExplained = "box.explained";
inline constexpr std::string_view kAppearanceTheme = "appearance.theme";
inline constexpr std::string_view kAppearanceContrast = "appearance.contrast";
inline constexpr std::string_view kAppearanceTextScale = "appearance.text_scale";

// The keys that travel between the person's computers, in this order.
inline constexpr std::array<std::string_view, 5> kSyncedSettingKeys = {
    kVoicePhrases, kVoiceSpeak, kAppearanceTheme, kAppearanceContrast, kAppearanceTextScale};
// The keys the window may set through setSyncedSetting.
inline constexpr std::array<std::string_view, 3> kWindowSettingKeys = {
    kAppearanceTheme, kAppearanceContrast, kAppearanceTextScale};

// The value, or nothing when the key has no row. Errors are SQLite's.
Result<std::optional<std::string>> get_setting(Connection& conn, std::string_view key);
// Inserts the row or replaces its value.
Result<void> set_setting(Connection& conn, std::string_view key, std::string_view value);
// Removes the key's row (nothing when it has none).
Result<void> delete_setting(Connection& conn, std::string_view key);

// Whether faces are to be found: the stored "faces.find" is exactly "1";
// absent, whether any photo has already been through the faces pass (so an
// older library keeps finding faces and a fresh one waits to be asked).
Result<bool> faces_find_enabled(Connection& conn);

// An unsigned 64-bit decimal as settings store it: an optional leading "+",
// then digits only, no overflow. Anything else is nothing.
std::optional<uint64_t> parse_setting_u64(std::string_view text);

// The thumbnail cache cap in bytes: 0 when absent or not such a number.
Result<uint64_t> thumbnail_cap(Connection& conn);

}  // namespace morvel::db
