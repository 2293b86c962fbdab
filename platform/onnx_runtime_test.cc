/*
 * Exercises the runtime loader and sessions against the real library named by
 * MORVEL_ONNXRUNTIME_LIBRARY. Loading sets telemetry off, answers a repeat call from the same
 * folder with the same table, and refuses other folders, missing files and non-libraries. Folders
 * or libraries the account does not own or control are refused before they are opened. A session
 * over a small model reports its inputs, runs with caller-owned tensors, and turns a missing input
 * or a missing model file into an error rather than a crash.
 */
#include "platform/onnx_runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>

#include "core/testing/temp_dir.h"
#include "platform/testing/file_access.h"

namespace morvel::platform::onnx {
namespace {

using morvel::testing::TempDir;

// The folder holding the built library, so that load_runtime finds libonnxruntime.so inside it.
const std::filesystem::path kRuntime = std::filesystem::path(MORVEL_ONNXRUNTIME_LIBRARY).parent_path();

TEST(OnnxRuntime, LoadsOnceWithTelemetryOff) {
  ::unsetenv("ORT_DISABLE_TELEMETRY");
  Result<const OrtApi*> api = load_runtime(kRuntime);
  ASSERT_TRUE(api) << api.error().text();
  EXPECT_STREQ(::getenv("ORT_DISABLE_TELEMETRY"), "1");
  Result<const OrtApi*> again = load_runtime(kRuntime);
  ASSERT_TRUE(again);
  // The second call must return the very same OrtApi pointer, since one process holds one runtime.
  EXPECT_EQ(*again, *api);
  // An empty folder is refused here because a different runtime is loaded already; the message
  // names both the library asked for and the one in use.
  TempDir other;
  Result<const OrtApi*> elsewhere = load_runtime(other.path());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().phrase(), "loading " + (other.path() / "libonnxruntime.so").string() + ": the runtime at " +
                                            (kRuntime / "libonnxruntime.so").string() + " is loaded already");
}

TEST(OnnxRuntime, FolderWithoutARuntime) {
  TempDir dir;
  Result<const OrtApi*> missing = load_runtime(dir.path());
  ASSERT_FALSE(missing);
  // Only the "loading <library>: " prefix is checked, because the reason after it is not fixed by
  // this code.
  EXPECT_TRUE(missing.error().text().starts_with("loading " + dir.file("libonnxruntime.so") + ": "))
      << missing.error().text();
  { std::ofstream(dir.file("libonnxruntime.so")) << "not a library"; }
  Result<const OrtApi*> junk = load_runtime(dir.path());
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("loading " + dir.file("libonnxruntime.so") + ": ")) << junk.error().text();
}

// A runtime another account planted, or can change, would run as this
// account: it is refused before it is opened, whatever it holds.
TEST(OnnxRuntime, ARuntimeThatIsNotTheAccountsOwnIsNeverOpened) {
  namespace fs = std::filesystem;
  // Each row plants one kind of file the account does not fully control, and names the path and
  // reason the refusal must give.
  struct Row {
    const char* name;
    bool needs_root;  // to make an entry another account's
    // Changes the fresh folders and returns the path that the error is expected to name.
    std::function<fs::path(const fs::path& runtime, const fs::path& outside)> plant;  // gives the path refused
    const char* why;
  };
  const auto library_of = [](const fs::path& folder) { return folder / "libonnxruntime.so"; };
  const Row rows[] = {
      {"a runtime folder another account made", true,
       [&](const fs::path& runtime, const fs::path&) {
         // Both library and folder go to the other account, yet the error names the folder, so the
         // folder is judged before the file inside it.
         testing::give_to_another_account(library_of(runtime));
         testing::give_to_another_account(runtime);
         return runtime;
       },
       "it belongs to another account (uid 65534)"},
      {"a link to another account's folder", true,
       [&](const fs::path& runtime, const fs::path& outside) {
         fs::remove_all(runtime);
         // The runtime name becomes a link to another account's folder; the error names the link's
         // path, not its target.
         fs::create_symlink(outside, runtime);
         testing::give_to_another_account(outside);
         return runtime;
       },
       "it belongs to another account (uid 65534)"},
      {"a library another account made", true,
       [&](const fs::path& runtime, const fs::path&) {
         testing::give_to_another_account(library_of(runtime));
         return library_of(runtime);
       },
       "it belongs to another account (uid 65534)"},
      {"a library reached through a link", false,
       [&](const fs::path& runtime, const fs::path& outside) {
         fs::remove(library_of(runtime));
         // Even a link to a library of the account's own is refused, so this row runs without
         // root.
         fs::create_symlink(library_of(outside), library_of(runtime));
         return library_of(runtime);
       },
       "it is a symbolic link"},
      {"a folder others can write", false,
       [&](const fs::path& runtime, const fs::path&) {
         // Making the folder writable by every account is enough for refusal, though the account
         // still owns it.
         fs::permissions(runtime, fs::perms::all);
         return runtime;
       },
       "other accounts can write to it"},
      {"a library a group of other accounts can write", true,
       [&](const fs::path& runtime, const fs::path&) {
         // Only the group-write bit is added; once the file sits in a group other accounts share,
         // that bit is what gets it refused.
         fs::permissions(library_of(runtime), fs::perms::owner_all | fs::perms::group_write);
         testing::give_to_a_shared_group(library_of(runtime));
         return library_of(runtime);
       },
       "other accounts can write to it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    TempDir dir;
    // Every row gets fresh runtime and outside folders, each 0700 with a 0600 library holding
    // text, so that only the planted change can explain the refusal.
    const fs::path runtime = dir.path() / "models" / "runtime", outside = dir.path() / "outside";
    for (const fs::path& folder : {runtime, outside}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all);
      std::ofstream(library_of(folder)) << "planted";
      fs::permissions(library_of(folder), fs::perms::owner_read | fs::perms::owner_write);
    }
    const fs::path refused = row.plant(runtime, outside);
    Result<const OrtApi*> loaded = load_runtime(runtime);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(),
              "the inference runtime is not the account's own file: " + refused.string() + ": " + row.why);
  }
}

TEST(OnnxRuntime, SessionDescribesAndRunsAModel) {
  ASSERT_TRUE(load_runtime(kRuntime));
  // Loads again rather than relying on the earlier test having run; a load from the same folder
  // answers at once.
  Result<Session> session = Session::open(MORVEL_SILERO_VAD_LEGACY, {.intra_op_threads = 1});
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_EQ(session->inputs().size(), 4u);
  const TensorInfo* sr = session->input("sr");
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  EXPECT_TRUE(sr->shape.empty());
  const TensorInfo* h = session->input("h");
  ASSERT_TRUE(h);
  // The -1 is a dimension the model leaves open: fits accepts {2,1,64} because the rank matches
  // and the fixed 2 and 64 agree, and least_elements counts the open one as 1, giving 2*1*64 =
  // 128.
  EXPECT_EQ(h->shape, (std::vector<int64_t>{2, -1, 64}));
  const int64_t state[] = {2, 1, 64};
  EXPECT_TRUE(h->fits(state));
  EXPECT_EQ(h->least_elements(), 128);

  // These buffers must outlive every run below, as Value::tensor requires; hv and cv hold 128
  // floats to match {2,1,64}.
  std::vector<float> x(512, 0.0f), hv(128, 0.0f), cv(128, 0.0f);
  std::vector<int64_t> rate{16000};
  auto xi = Value::tensor(x, {1, 512});
  auto hi = Value::tensor(hv, {2, 1, 64});
  auto ci = Value::tensor(cv, {2, 1, 64});
  // An empty shape makes a scalar tensor, matching the empty shape reported for sr.
  auto ri = Value::tensor(rate, {});
  ASSERT_TRUE(xi && hi && ci && ri);
  // Names and values pair up by position, not in the model's declared order; the outputs return in
  // the order asked, so out[0] is output and out[1] is hn.
  auto out = session->run({"input", "sr", "h", "c"}, {xi->get(), ri->get(), hi->get(), ci->get()}, {"output", "hn"});
  ASSERT_TRUE(out) << out.error().text();
  auto p = (*out)[0].floats();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_LT((*p)[0], 0.5f) << "silence";
  EXPECT_EQ((*out)[1].floats()->size(), 128u);

  // sr is left out, so the runtime must report an error.
  auto wrong = session->run({"input", "h", "c"}, {xi->get(), hi->get(), ci->get()}, {"output"});
  EXPECT_FALSE(wrong) << "a missing input is the runtime's error, not a crash";

  Result<Session> missing = Session::open("/nonexistent/model.onnx", {});
  ASSERT_FALSE(missing);
  // With no role set, the phrase is "loading <model>" alone.
  EXPECT_EQ(missing.error().phrase(), "loading /nonexistent/model.onnx");
}

}  // namespace
}  // namespace morvel::platform::onnx
