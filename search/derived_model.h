// A model's optimised copy in the runtime's own format, kept in a private
// folder of the agent's so that later sessions are made by mapping it
// rather than by parsing the model and copying its weights (for the text
// model, milliseconds instead of seconds).
//
//   MORVEL_TRY(onnx::Session s, open_with_optimised_copy(models / "m.onnx", cache / "derived-models", settings));
//
// The copy "m-{16 hex}.ort" sits beside a record "m-{16 hex}.ort.source" of
// what it was made from: the model's path, size, modification and change
// times, device and inode, a digest of its first and last 64 KiB, and the
// runtime's version; the hex digits begin the digest of that record, so a
// copy is only ever found beside the record it was made under, whatever
// other agent shares the folder. A model whose bytes were changed, even
// with its size and modification time kept (cp -p, rsync -a, a restore),
// is another file or was written since, and so records otherwise. A copy
// whose record differs, or that will not load, is made again. Making it
// costs several times what loading the model costs (the runtime copies every
// weight a few times over to write it), once per model and runtime, off the
// caller's path; a model that changed while it was being made is not kept.
// Once a copy is kept, the copies the same model path left before go. Both
// files are owner-only (0600) in an owner-only folder (0700) and appear
// under their names only by a rename, whole; the record is removed before a
// new copy is made and written after it is in place, so it never vouches
// for a copy it did not describe. The copy is trusted as far as the model it
// was made from: neither is checked against a digest when it loads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/onnx_runtime.h"

namespace morvel::search {

// What a copy made now from `model` would be recorded as made from; an
// error when the model cannot be read.
Result<std::string> optimised_copy_source(const std::filesystem::path& model);

// Where the copy of `model` recorded as `source` is kept in `folder`; its
// record is that path with ".source" added.
std::filesystem::path optimised_copy_path(const std::filesystem::path& model, const std::filesystem::path& folder,
                                          std::string_view source);

// A session of `model` with `settings`: from its copy in `folder` when the
// copy is fit, else from the model itself, as without a folder. In the
// second case the copy is made afterwards on a thread of its own
// ("model-copy"; one at a time in the process, none while one is being
// made): a session of the model that writes it, let go once written. The
// copy is a convenience and never the error: a copy that will not load is
// deleted (WARN "the optimised copy of a model would not load, making it
// again" {path, error}); one that cannot be made or kept is logged (WARN
// "the optimised copy of a model could not be kept" {path, error}) and not
// tried again while the process lives; INFO "optimised copy of a model
// made" {path, bytes, took_ms} once one is kept.
Result<platform::onnx::Session> open_with_optimised_copy(const std::filesystem::path& model,
                                                         const std::filesystem::path& folder,
                                                         const platform::onnx::SessionSettings& settings);

// Returns once no copy is being made (for tests and benchmarks).
void wait_for_optimised_copy();

}  // namespace morvel::search
