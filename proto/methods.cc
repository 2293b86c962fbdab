/*
 * Maps a request's method name to a typed Call and records, for each call, whether it writes.
 * kMethods is one table whose index is also the call's position. match_request finds a name
 * through a hash map built once from that table and runs the entry's builder on the params, while
 * is_write_method and method_name go from a Call's index back to the same entry. Builders differ
 * only in how they treat params: ignored, parsed into a record, kept as sent, read by a helper, or
 * given a default when null.
 */
#include "proto/methods.h"

#include <array>
#include <unordered_map>

namespace morvel::proto {
namespace {

using Build = Result<Call> (*)(std::string_view name, Json&& params);

// For calls that take no params, whatever the client sent is ignored and alternative C is built
// empty.
template <typename C>
Result<Call> nothing(std::string_view, Json&&) {
  return Call(std::in_place_type<C>);
}

template <typename C>
Result<Call> record(std::string_view name, Json&& params) {
  auto r = read_params<decltype(C::params)>(params);
  if (!r) return fail(params_error(name, r.error().text()));
  return Call(std::in_place_type<C>, C{std::move(*r)});
}

template <typename C>
Result<Call> as_sent(std::string_view, Json&& params) {
  return Call(std::in_place_type<C>, C{std::move(params)});
}

Result<Call> client(std::string_view, Json&& params) {
  // The value read_role returns goes straight into the call, with no failure path in this builder;
  // voice_start and pause_shortcuts work the same way with their own readers.
  return Call(call::Client{read_role(params)});
}

Result<Call> voice_start(std::string_view, Json&& params) {
  return Call(call::VoiceStart{read_voice_origin(params)});
}

Result<Call> pause_shortcuts(std::string_view, Json&& params) {
  return Call(call::PauseShortcuts{read_paused(params)});
}

// Three list methods have fixed records for null or missing params; note
// that tags without params lists more than tags with an empty object.
Result<Call> tags_call(std::string_view name, Json&& params) {
  // Null params skip read_params and get a limit of 200; any other value, an empty object
  // included, is parsed as a record.
  if (params.is_null()) return Call(call::Tags{WithLimit{200}});
  return record<call::Tags>(name, std::move(params));
}

Result<Call> history_call(std::string_view name, Json&& params) {
  // Null params here get a limit of 8.
  if (params.is_null()) return Call(call::History{WithLimit{8}});
  return record<call::History>(name, std::move(params));
}

Result<Call> timeline_call(std::string_view name, Json&& params) {
  // Null params here get a default WithFilter.
  if (params.is_null()) return Call(call::Timeline{WithFilter{}});
  return record<call::Timeline>(name, std::move(params));
}

// name is a string literal, so the map keys built from it stay valid. writes is set from 0 or 1 in
// the table, and only writes is read by is_write_method.
struct Method {
  std::string_view name;
  Build build;
  bool writes;
};

// In protocol order: entry i builds the call at position i.
constexpr std::array<Method, kMethodCount> kMethods = {{
    {"status", nothing<call::Status>, 0},  // 0
    {"quit", nothing<call::Quit>, 0},  // 1
    {"client", client, 0},  // 2
    {"openWindow", as_sent<call::OpenWindow>, 0},  // 3
    {"prepareWindow", nothing<call::PrepareWindow>, 0},  // 4
    {"boxClosed", nothing<call::BoxClosed>, 0},  // 5
    {"explainBox", nothing<call::ExplainBox>, 1},  // 6
    {"shortcuts", nothing<call::Shortcuts>, 0},  // 7
    {"setShortcuts", as_sent<call::SetShortcuts>, 1},  // 8
    {"shortcutsRegistered", as_sent<call::ShortcutsRegistered>, 0},  // 9
    {"pauseShortcuts", pause_shortcuts, 0},  // 10
    {"search", record<call::Search>, 0},  // 11
    {"timeline", timeline_call, 0},  // 12
    {"history", history_call, 0},  // 13
    {"rememberQuery", record<call::RememberQuery>, 1},  // 14
    {"forgetQuery", record<call::ForgetQuery>, 1},  // 15
    {"clearHistory", nothing<call::ClearHistory>, 1},  // 16
    {"savedSearches", nothing<call::SavedSearches>, 0},  // 17
    {"saveSearch", record<call::SaveSearch>, 1},  // 18
    {"forgetSavedSearch", record<call::ForgetSavedSearch>, 1},  // 19
    {"photo", record<call::Photo>, 0},  // 20
    {"photoDetails", record<call::PhotoDetails>, 0},  // 21
    {"tagPhoto", record<call::TagPhoto>, 1},  // 22
    {"untagPhoto", record<call::UntagPhoto>, 1},  // 23
    {"tags", tags_call, 0},  // 24
    {"collections", nothing<call::Collections>, 0},  // 25
    {"createCollection", record<call::CreateCollection>, 1},  // 26
    {"renameCollection", record<call::RenameCollection>, 1},  // 27
    {"forgetCollection", record<call::ForgetCollection>, 1},  // 28
    {"addToCollection", record<call::AddToCollection>, 1},  // 29
    {"removeFromCollection", record<call::RemoveFromCollection>, 1},  // 30
    {"setCollectionOrder", record<call::SetCollectionOrder>, 1},  // 31
    {"moveInCollection", record<call::MoveInCollection>, 1},  // 32
    {"people", nothing<call::People>, 0},  // 33
    {"namePerson", record<call::NamePerson>, 1},  // 34
    {"mergePeople", record<call::MergePeople>, 1},  // 35
    {"personFaces", record<call::PersonFaces>, 0},  // 36
    {"rejectFace", record<call::RejectFace>, 1},  // 37
    {"suggestions", nothing<call::Suggestions>, 0},  // 38
    {"dismissSuggestion", record<call::DismissSuggestion>, 1},  // 39
    {"folders", nothing<call::Folders>, 0},  // 40
    {"addFolder", record<call::AddFolder>, 1},  // 41
    {"removeFolder", record<call::RemoveFolder>, 1},  // 42
    {"library", nothing<call::Library>, 0},  // 43
    {"setThumbnailCap", record<call::SetThumbnailCap>, 1},  // 44
    {"setFaces", record<call::SetFaces>, 1},  // 45
    {"facesFound", nothing<call::FacesFound>, 0},  // 46
    {"compact", nothing<call::Compact>, 0},  // 47
    {"filterChoices", nothing<call::FilterChoices>, 0},  // 48
    {"rescan", nothing<call::Rescan>, 0},  // 49
    {"pause", nothing<call::Pause>, 0},  // 50
    {"resume", nothing<call::Resume>, 0},  // 51
    {"conditions", record<call::Conditions>, 0},  // 52
    {"fetchModels", record<call::FetchModels>, 0},  // 53
    {"thumbnail", record<call::Thumbnail>, 0},  // 54
    {"voiceStart", voice_start, 0},  // 55
    {"voiceStop", nothing<call::VoiceStop>, 0},  // 56
    {"voiceCancel", nothing<call::VoiceCancel>, 0},  // 57
    {"voiceSettings", nothing<call::VoiceSettings>, 0},  // 58
    {"setVoiceSettings", record<call::SetVoiceSettings>, 1},  // 59
    {"checkPhrase", record<call::CheckPhrase>, 0},  // 60
    {"voiceEnrol", record<call::VoiceEnrol>, 0},  // 61
    {"voiceEnrolCancel", nothing<call::VoiceEnrolCancel>, 0},  // 62
    {"voiceForget", record<call::VoiceForget>, 1},  // 63
    {"voiceSpeak", record<call::VoiceSpeak>, 0},  // 64
    {"voiceSpeakStop", nothing<call::VoiceSpeakStop>, 0},  // 65
    {"sound", nothing<call::Sound>, 0},  // 66
    {"unmuteMicrophone", nothing<call::UnmuteMicrophone>, 0},  // 67
    {"setSound", record<call::SetSound>, 1},  // 68
    {"testMicrophone", record<call::TestMicrophone>, 0},  // 69
    {"testSpeaker", nothing<call::TestSpeaker>, 0},  // 70
    {"account", nothing<call::Account>, 0},  // 71
    {"refreshAccount", nothing<call::RefreshAccount>, 0},  // 72
    {"signIn", nothing<call::SignIn>, 0},  // 73
    {"cancelSignIn", nothing<call::CancelSignIn>, 0},  // 74
    {"acceptTerms", record<call::AcceptTerms>, 0},  // 75
    {"signOut", nothing<call::SignOut>, 0},  // 76
    {"forgetDevice", record<call::ForgetDevice>, 0},  // 77
    {"renameDevice", record<call::RenameDevice>, 0},  // 78
    {"deleteAccount", nothing<call::DeleteAccount>, 0},  // 79
    {"syncStatus", nothing<call::SyncStatus>, 0},  // 80
    {"syncNow", nothing<call::SyncNow>, 0},  // 81
    {"approveDevice", record<call::ApproveDevice>, 0},  // 82
    {"rejectDevice", record<call::RejectDevice>, 0},  // 83
    {"startSyncOver", nothing<call::StartSyncOver>, 0},  // 84
    {"setSyncedSetting", record<call::SetSyncedSetting>, 1},  // 85
}};

const std::unordered_map<std::string_view, std::size_t>& positions() {
  // Built once on first use, through thread-safe function-local static initialisation. The map is
  // heap-allocated and never destroyed, so it stays usable during shutdown. If two entries shared
  // a name, emplace would keep the first.
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, std::size_t>;
    for (std::size_t i = 0; i < kMethods.size(); ++i) m->emplace(kMethods[i].name, i);
    return m;
  }();
  return *map;
}

}  // namespace

Result<Call> match_request(Request request) {
  // Lookup matches exact bytes, so case matters; an unknown name fails with that name in the text.
  auto it = positions().find(request.method);
  if (it == positions().end()) return fail("no such method: " + request.method);
  // it->second indexes kMethods, which is also the position of the Call alternative that the entry
  // builds.
  const Method& method = kMethods[it->second];
  // method.name, not request.method, goes to the builder, so error texts use the table's static
  // name; the params are moved in.
  return method.build(method.name, std::move(request.params));
}

bool is_write_method(std::size_t position) {
  // An out-of-range position, including variant_npos from a valueless Call, reads as not writing.
  return position < kMethods.size() && kMethods[position].writes;
}

// Relies on entry i of kMethods building the Call alternative at index i.
bool is_write_method(const Call& call) { return is_write_method(call.index()); }

std::string_view method_name(std::size_t position) {
  // An out-of-range position gives an empty view instead of failing.
  return position < kMethods.size() ? kMethods[position].name : std::string_view();
}

std::string_view method_name(const Call& call) { return method_name(call.index()); }

}  // namespace morvel::proto
