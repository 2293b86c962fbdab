/*
 * Builds an HttpError from a refused answer's body and renders each kind of HttpError as the text
 * users and logs see.
 */
#include "cloud/http_error.h"

#include <nlohmann/json.hpp>

namespace morvel::cloud {
namespace {

// A missing member and a member that is not a string both give nullopt, so {"minVersion":3} leaves
// min_version empty.
std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// True only for a Refused whose status and error code both match; every other kind gives false.
bool HttpError::is_refusal(uint16_t status, std::string_view error) const {
  const Refused* r = refused();
  return r && r->status == status && r->error == error;
}

HttpError server_error_from(uint16_t status, std::string_view body) {
  // With exceptions off, malformed JSON yields a discarded value rather than throwing. That value
  // and any non-object body become an empty object, so every member reads as absent.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) doc = nlohmann::json::object();
  // 426 is checked first, and its error and message members are ignored.
  if (status == 426) return {HttpError::UpdateRequired{text_member(doc, "minVersion")}};
  auto message = text_member(doc, "message");
  if (!message) message = text_member(doc, "error_description");
  return {HttpError::Refused{text_member(doc, "error").value_or("unknown"), std::move(message), status}};
}

std::string http_error_text(const HttpError& error) {
  struct Text {
    std::string operator()(const HttpError::UpdateRequired& e) const {
      if (!e.min_version) return "Morvel needs updating to reach the server";
      return "Morvel needs updating to reach the server (minimum " + *e.min_version + ")";
    }
    std::string operator()(const HttpError::Refused& e) const {
      return "the server refused: " + std::to_string(e.status) + " " + e.error;
    }
    std::string operator()(const HttpError::Unreachable& e) const {
      return "the server could not be reached: " + e.text;
    }
    std::string operator()(const HttpError::Unreadable& e) const {
      return "the server's answer could not be read: " + e.text;
    }
    std::string operator()(const HttpError::Message& e) const { return e.text; }
  };
  return std::visit(Text{}, error.value);
}

}  // namespace morvel::cloud
