// What the search methods use of the indexing service beyond upkeep. Every
// member may be unset while that service is not part of the build: then the
// faces pass counts as not ready, signatures are not loaded ahead and no text
// tower is loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "db/sqlite.h"

namespace morvel::search {
struct TextTower;
struct TextTowerSlot;
}  // namespace morvel::search

namespace morvel::agent {

struct SearchServices {
  // Whether the faces pass can run (its models present and finding faces on).
  std::function<bool(const std::filesystem::path& models, db::Connection& read_only)> faces_ready;
  // Starts loading the index's content signatures unless loaded or loading.
  std::function<void(const std::filesystem::path& index)> start_signature_loader;
  // The text tower from the models folder, or null when it cannot be had.
  std::function<std::shared_ptr<search::TextTower>(const std::filesystem::path& models)> load_text_tower;
  // Shared with the idle release, which empties it after a quiet spell.
  std::shared_ptr<search::TextTowerSlot> text_tower_slot;
};

}  // namespace morvel::agent
