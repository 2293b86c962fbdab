/*
 * Runs the two one-shot modes over the raw argument list. Each mode finds the first copy of its
 * flag and takes the next argument as its value. It turns an index or logs path into a key folder
 * with parent_folder, then calls the vault or the log reader.
 */
#include "agent/startup/one_shot_modes.h"

#include <algorithm>
#include <filesystem>

#include "agent/log/read_logs.h"
#include "agent/startup/options.h"
#include "vault/library_key.h"
#include "vault/vault_store.h"

namespace morvel::agent {
namespace {

// A lone "/" is kept as it is, while "/a/b/" becomes "/a/b", so its parent is "/a" and not "/a/b".
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p;
}

}  // namespace

std::string parent_folder(const std::string& path) {
  std::filesystem::path p(strip_trailing_slashes(path));
  if (p.empty() || p == p.root_path()) return ".";
  std::filesystem::path parent = p.parent_path();
  return parent.empty() ? "." : parent.string();
}

std::string read_logs_key_folder(const std::vector<std::string>& args, const std::string& logs_folder) {
  auto it = std::ranges::find(args, std::string("--index"));
  // When "--index" is the last argument and has no value, it is ignored and the logs folder
  // decides.
  if (it != args.end() && it + 1 != args.end()) return parent_folder(*(it + 1));
  return parent_folder(logs_folder);
}

Result<void> run_read_logs(const std::vector<std::string>& args) {
  auto it = std::ranges::find(args, std::string("--read-logs"));
  if (it == args.end() || it + 1 == args.end()) return fail(read_logs_needs_folder());
  const std::string& logs_folder = *(it + 1);
  auto store = vault::new_vault_store(read_logs_key_folder(args, logs_folder));
  return read_logs(logs_folder, *store);
}

Result<void> run_forget_key(const std::vector<std::string>& args) {
  auto it = std::ranges::find(args, std::string("--index"));
  if (it == args.end() || it + 1 == args.end()) return fail(forget_key_needs_index());
  return vault::forget_all_keys(parent_folder(*(it + 1)));
}

}  // namespace morvel::agent
