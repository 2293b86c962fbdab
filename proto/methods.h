// The 86 client methods: their names and order, what each reads from its
// params, which of them write to the index, and the matcher that turns a
// decoded request into a typed call.
//
//   Result<Call> call = match_request(std::move(request));
//   if (!call) reply_error(call.error().text());   // "no such method: x", ...
//   else if (is_write_method(*call)) ...
//
// A call's position in the `Call` variant is the method's position in the
// protocol (status is 0, setSyncedSetting 85); the write table and the
// handler's dispatch are indexed by it, so the order must never change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "proto/message.h"
#include "proto/params.h"
#include "proto/request.h"

namespace morvel::proto {

// One record per method, named as the method; each carries what its method
// reads from params: its parameter record, a loose value, the params value as
// sent, or nothing.
namespace call {

struct Status {};
struct Quit {};
struct Client {
  std::string role;  // empty when none was given
};
struct OpenWindow {
  Json params;  // as sent; null when absent
};
struct PrepareWindow {};
struct BoxClosed {};
struct ExplainBox {};
struct Shortcuts {};
struct SetShortcuts {
  Json params;  // as sent; null when absent
};
struct ShortcutsRegistered {
  Json params;  // as sent; null when absent
};
struct PauseShortcuts {
  bool paused = false;
};
struct Search {
  SearchParams params;
};
struct Timeline {
  WithFilter params;
};
struct History {
  WithLimit params;
};
struct RememberQuery {
  WithQuery params;
};
struct ForgetQuery {
  WithQuery params;
};
struct ClearHistory {};
struct SavedSearches {};
struct SaveSearch {
  WithSearch params;
};
struct ForgetSavedSearch {
  WithName params;
};
struct Photo {
  WithId params;
};
struct PhotoDetails {
  WithId params;
};
struct TagPhoto {
  WithIdAndName params;
};
struct UntagPhoto {
  WithIdAndName params;
};
struct Tags {
  WithLimit params;
};
struct Collections {};
struct CreateCollection {
  WithNewCollection params;
};
struct RenameCollection {
  WithIdAndName params;
};
struct ForgetCollection {
  WithId params;
};
struct AddToCollection {
  WithCollection params;
};
struct RemoveFromCollection {
  WithCollection params;
};
struct SetCollectionOrder {
  WithOrder params;
};
struct MoveInCollection {
  WithMove params;
};
struct People {};
struct NamePerson {
  WithIdAndName params;
};
struct MergePeople {
  WithMerge params;
};
struct PersonFaces {
  WithId params;
};
struct RejectFace {
  WithFace params;
};
struct Suggestions {};
struct DismissSuggestion {
  WithKey params;
};
struct Folders {};
struct AddFolder {
  WithPath params;
};
struct RemoveFolder {
  WithId params;
};
struct Library {};
struct SetThumbnailCap {
  WithBytes params;
};
struct SetFaces {
  FacesParams params;
};
struct FacesFound {};
struct Compact {};
struct FilterChoices {};
struct Rescan {};
struct Pause {};
struct Resume {};
struct Conditions {
  WithConditions params;
};
struct FetchModels {
  WithBundle params;
};
struct Thumbnail {
  WithIdAndWidth params;
};
struct VoiceStart {
  VoiceOrigin from = VoiceOrigin::None;
};
struct VoiceStop {};
struct VoiceCancel {};
struct VoiceSettings {};
struct SetVoiceSettings {
  VoiceSettingsParams params;
};
struct CheckPhrase {
  WithPhrase params;
};
struct VoiceEnrol {
  WithPhrase params;
};
struct VoiceEnrolCancel {};
struct VoiceForget {
  WithPhrase params;
};
struct VoiceSpeak {
  WithText params;
};
struct VoiceSpeakStop {};
struct Sound {};
struct UnmuteMicrophone {};
struct SetSound {
  WithDevices params;
};
struct TestMicrophone {
  WithOn params;
};
struct TestSpeaker {};
struct Account {};
struct RefreshAccount {};
struct SignIn {};
struct CancelSignIn {};
struct AcceptTerms {
  WithVersion params;
};
struct SignOut {};
struct ForgetDevice {
  WithDevice params;
};
struct RenameDevice {
  WithName params;
};
struct DeleteAccount {};
struct SyncStatus {};
struct SyncNow {};
struct ApproveDevice {
  WithDevice params;
};
struct RejectDevice {
  WithDevice params;
};
struct StartSyncOver {};
struct SetSyncedSetting {
  WithKeyValue params;
};

}  // namespace call

using Call = std::variant<
    call::Status,
    call::Quit,
    call::Client,
    call::OpenWindow,
    call::PrepareWindow,
    call::BoxClosed,
    call::ExplainBox,
    call::Shortcuts,
    call::SetShortcuts,
    call::ShortcutsRegistered,
    call::PauseShortcuts,
    call::Search,
    call::Timeline,
    call::History,
    call::RememberQuery,
    call::ForgetQuery,
    call::ClearHistory,
    call::SavedSearches,
    call::SaveSearch,
    call::ForgetSavedSearch,
    call::Photo,
    call::PhotoDetails,
    call::TagPhoto,
    call::UntagPhoto,
    call::Tags,
    call::Collections,
    call::CreateCollection,
    call::RenameCollection,
    call::ForgetCollection,
    call::AddToCollection,
    call::RemoveFromCollection,
    call::SetCollectionOrder,
    call::MoveInCollection,
    call::People,
    call::NamePerson,
    call::MergePeople,
    call::PersonFaces,
    call::RejectFace,
    call::Suggestions,
    call::DismissSuggestion,
    call::Folders,
    call::AddFolder,
    call::RemoveFolder,
    call::Library,
    call::SetThumbnailCap,
    call::SetFaces,
    call::FacesFound,
    call::Compact,
    call::FilterChoices,
    call::Rescan,
    call::Pause,
    call::Resume,
    call::Conditions,
    call::FetchModels,
    call::Thumbnail,
    call::VoiceStart,
    call::VoiceStop,
    call::VoiceCancel,
    call::VoiceSettings,
    call::SetVoiceSettings,
    call::CheckPhrase,
    call::VoiceEnrol,
    call::VoiceEnrolCancel,
    call::VoiceForget,
    call::VoiceSpeak,
    call::VoiceSpeakStop,
    call::Sound,
    call::UnmuteMicrophone,
    call::SetSound,
    call::TestMicrophone,
    call::TestSpeaker,
    call::Account,
    call::RefreshAccount,
    call::SignIn,
    call::CancelSignIn,
    call::AcceptTerms,
    call::SignOut,
    call::ForgetDevice,
    call::RenameDevice,
    call::DeleteAccount,
    call::SyncStatus,
    call::SyncNow,
    call::ApproveDevice,
    call::RejectDevice,
    call::StartSyncOver,
    call::SetSyncedSetting>;

inline constexpr std::size_t kMethodCount = 86;
static_assert(std::variant_size_v<Call> == kMethodCount);

// Turns a request into its call. The method name is compared exactly (case
// matters, no trimming). Fails with "no such method: <name>" or with
// "<name> needs different parameters: <reading failure>".
Result<Call> match_request(Request request);

// Whether the call's method writes to the index: such calls are held while
// compacting runs, and the sync worker hears of each one that succeeds.
bool is_write_method(const Call& call);
bool is_write_method(std::size_t position);

// The method's name as clients write it.
std::string_view method_name(const Call& call);
std::string_view method_name(std::size_t position);

}  // namespace morvel::proto
