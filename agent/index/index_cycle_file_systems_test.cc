// Drives told by their file systems' UUIDs, whatever device number they
// show: a card back at another place in another reader, a card beside a
// block copy of itself on each other's devices, a btrfs snapshot beside its
// subvolume mounted in the other order, two subvolumes of one btrfs swapping
// their mount points, a second mount of a card taken away, and a card away
// when a new release first starts on the index its previous release left.
// Real ext4 and btrfs images on loop devices the test attaches itself, so
// it chooses which device number each shows. The rows are steps of the
// reach table (agent/index/reach_fixture.h): each photo's content and tag,
// and the memory's order, after each step, with the agent running or
// stopped and started again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/index/reach_fixture.h"
#include "platform/testing/ext4_image.h"
#include "platform/testing/file_access.h"
#include "scan/testing/images.h"
#include "scan/walk.h"

namespace morvel::agent {
namespace {

using namespace reach;

// Every photo listed, in the order the table lists them: by absolute path,
// those at one path oldest first (as given).
std::vector<Want> by_path(std::vector<Want> want) {
  const fs::path lib = "/lib";
  std::ranges::stable_sort(want, {}, [&](const Want& w) { return (lib / w.path).lexically_normal().string(); });
  return want;
}

void run_btrfs(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/btrfs");
  scan::testing::run_program(std::move(args));
}

// ---- A card away when a new release first starts.

// Card A, holding b.jpg and c.jpg (images 1 and 2), at `at` (relative to
// the library folder), beside the library's a.jpg; card B holds pictures
// of its own (4 and 5) under the same names. The card is out when the new
// release first opens the index the previous one left, B is put in its
// place, then A is back. `at_a_library_folder`: the card's mount point is
// a library folder of its own.
std::vector<Step> upgraded_while_the_card_was_away(const std::string& at, bool at_a_library_folder) {
  const auto where = [at](ReachTest& t) { return (t.lib / at).lexically_normal(); };
  const std::vector<Want> kept =
      by_path({{"a.jpg", 0, "pic0"}, {at + "/b.jpg", 1, "pic1"}, {at + "/c.jpg", 2, "pic2"}});
  const std::vector<Want> both = by_path({{"a.jpg", 0, "pic0"},
                                          {at + "/b.jpg", 1, "pic1"},
                                          {at + "/b.jpg", 4, ""},
                                          {at + "/c.jpg", 2, "pic2"},
                                          {at + "/c.jpg", 5, ""}});
  return {{.name = "the card out when the new release first starts",
           .act = [where](ReachTest& t) {
             t.eject_card(where(t));
             t.leave_index_as_previous_release();
           },
           .want = kept,
           .memory = {0, 1, 2},
           .upgraded = true},
          // A library folder away since the start is not watched: the
          // cycle finds it back, with no change reported.
          {.name = "another card of the same names in its place",
           .act = [where](ReachTest& t) { t.insert_card("B", where(t)); },
           .want = both,
           .memory = {0, 1, 2},
           .reported = at_a_library_folder ? std::nullopt : std::optional(at)},
          {.name = "the first card back",
           .act = [where](ReachTest& t) {
             t.eject_card(where(t));
             t.insert_card("A", where(t));
           },
           .want = both,
           .memory = {0, 1, 2},
           .reported = at},
          {.name = "a photo deleted on it",
           .act = [where](ReachTest& t) { fs::remove(where(t) / "c.jpg"); },
           .want = by_path({{"a.jpg", 0, "pic0"}, {at + "/b.jpg", 1, "pic1"}, {at + "/b.jpg", 4, ""},
                            {at + "/c.jpg", 5, ""}}),
           .memory = {0, 1}}};
}

void card_b_filled(ReachTest& t) { t.fill_card("B", {{"b.jpg", 4}, {"c.jpg", 5}}); }

// ---- A card and its block copy on each other's devices.

// The two images each attached to the loop device the other had, as after
// a reboot or with the readers plugged in the other order.
void swap_readers(ReachTest& t, const fs::path& first_at, const fs::path& second_at) {
  t.eject_card(first_at);
  t.eject_card(second_at);
  platform::testing::LoopDevice& first = t.readers[t.readers.size() - 2];
  platform::testing::LoopDevice& second = t.readers.back();
  const int first_number = first.number();
  const int second_number = second.number();
  ASSERT_TRUE(first.detach());
  ASSERT_TRUE(second.detach());
  auto card = platform::testing::LoopDevice::attach(t.card_image("card"), second_number);
  auto copy = platform::testing::LoopDevice::attach(t.card_image("copy"), first_number);
  if (!card || !copy) GTEST_SKIP() << "another test took a loop device meanwhile";
  t.readers.push_back(std::move(*card));
  t.insert_in(&t.readers.back(), first_at);
  t.readers.push_back(std::move(*copy));
  t.insert_in(&t.readers.back(), second_at);
}

const std::vector<Want> kCardAndEditedCopy = {{"card/b.jpg", 1, "pic1"}, {"card/c.jpg", 2, "pic2"},
                                              {"card/d.jpg", 3, "pic3"}, {"copy/b.jpg", 1, ""},
                                              {"copy/c.jpg", 4, ""},     {"copy/d.jpg", 3, ""}};
const std::vector<Want> kCardAlone = {{"card/b.jpg", 1, "pic1"}, {"card/c.jpg", 2, "pic2"}, {"card/d.jpg", 3, "pic3"}};

const std::vector<Step> kCardAndItsCopy = {
    {.name = "a block copy of it put in beside it",
     .act = [](ReachTest& t) {
       t.eject_card(t.lib / "card");
       fs::copy_file(t.card_image("card"), t.card_image("copy"));
       t.insert_in(&t.readers.back(), t.lib / "card");
       t.insert_in(t.reader_for("copy"), t.lib / "copy");
     },
     .want = {{"card/b.jpg", 1, "pic1"}, {"card/c.jpg", 2, "pic2"}, {"card/d.jpg", 3, "pic3"},
              {"copy/b.jpg", 1, ""}, {"copy/c.jpg", 2, ""}, {"copy/d.jpg", 3, ""}},
     .memory = {1, 2, 3},
     .reported = "copy"},
    {.name = "a photo edited on the copy",
     .act = [](ReachTest& t) { t.put("copy/c.jpg", 4); },
     .want = kCardAndEditedCopy,
     .memory = {1, 2, 3}},
    {.name = "the two on each other's devices",
     .act = [](ReachTest& t) {
       const int64_t card_was = t.device_at(t.lib / "card");
       swap_readers(t, t.lib / "card", t.lib / "copy");
       if (t.HasFatalFailure() || t.IsSkipped()) return;
       ASSERT_EQ(t.device_at(t.lib / "copy"), card_was);
     },
     .want = kCardAndEditedCopy,
     .memory = {1, 2, 3},
     .reported = "copy"},
    {.name = "the copy put away for good",
     .act = [](ReachTest& t) { t.eject_card(t.lib / "copy"); },
     .want = kCardAlone,
     .memory = {1, 2, 3},
     .reported = "copy"}};

// ---- A btrfs file system: its top level, where subvolumes are made, is
// mounted at "top" beside the library for a moment.

void with_top_level(ReachTest& t, const std::function<void(const fs::path&)>& work) {
  const fs::path top = t.dir.path() / "top";
  ASSERT_FALSE(t.readers.empty());
  t.insert_in(&t.readers.front(), top);
  if (t.HasFatalFailure() || t.IsSkipped()) return;
  work(top);
  t.eject_card(top);
}

void btrfs_disk(ReachTest& t) {
  t.card_format = platform::testing::format_btrfs_image;
  t.format_card("disk");
  if (t.IsSkipped()) return;
  t.reader_for("disk");
}

// Subvolume "photos" at lib/photos; its read-only snapshot "snap" beside it.
void photos_subvolume(ReachTest& t) {
  btrfs_disk(t);
  if (t.HasFatalFailure() || t.IsSkipped()) return;
  with_top_level(t, [](const fs::path& top) { run_btrfs({"subvolume", "create", (top / "photos").string()}); });
  t.insert_in(&t.readers.front(), t.lib / "photos", "subvol=photos");
}

// Both unmounted, then mounted snapshot first: the file system's subvolumes
// take the lowest free device numbers in the order they are mounted, so the
// snapshot takes the number the subvolume had. Tried again while another
// test took a number meanwhile; each try in the first order gives the
// subvolume the lowest number free then.
void snapshot_mounted_first(ReachTest& t) {
  for (int tries = 0; tries < 20; ++tries) {
    const int64_t photos_was = t.device_at(t.lib / "photos");
    t.eject_card(t.lib / "photos");
    t.eject_card(t.lib / "snap");
    t.insert_in(&t.readers.front(), t.lib / "snap", "subvol=snap");
    t.insert_in(&t.readers.front(), t.lib / "photos", "subvol=photos");
    if (t.HasFatalFailure() || t.IsSkipped() || t.device_at(t.lib / "snap") == photos_was) return;
    t.eject_card(t.lib / "snap");
    t.eject_card(t.lib / "photos");
    t.insert_in(&t.readers.front(), t.lib / "photos", "subvol=photos");
    t.insert_in(&t.readers.front(), t.lib / "snap", "subvol=snap");
  }
  GTEST_SKIP() << "other tests took the device numbers meanwhile";
}

const std::vector<Want> kSubvolumeEditedBesideItsSnapshot = {
    {"photos/b.jpg", 1, "pic1"}, {"photos/c.jpg", 4, "pic2"}, {"photos/d.jpg", 3, "pic3"},
    {"snap/b.jpg", 1, ""},       {"snap/c.jpg", 2, ""},       {"snap/d.jpg", 3, ""}};

const std::vector<Step> kSnapshotBesideItsSubvolume = {
    {.name = "a read-only snapshot of it mounted beside it",
     .act = [](ReachTest& t) {
       with_top_level(t, [](const fs::path& top) {
         run_btrfs({"subvolume", "snapshot", "-r", (top / "photos").string(), (top / "snap").string()});
       });
       t.insert_in(&t.readers.front(), t.lib / "snap", "subvol=snap");
     },
     .want = {{"photos/b.jpg", 1, "pic1"}, {"photos/c.jpg", 2, "pic2"}, {"photos/d.jpg", 3, "pic3"},
              {"snap/b.jpg", 1, ""}, {"snap/c.jpg", 2, ""}, {"snap/d.jpg", 3, ""}},
     .memory = {1, 2, 3},
     .reported = "snap"},
    {.name = "a photo edited in the subvolume",
     .act = [](ReachTest& t) { t.put("photos/c.jpg", 4); },
     .want = kSubvolumeEditedBesideItsSnapshot,
     .memory = {1, 4, 3}},
    {.name = "the two mounted in the other order",
     .act = snapshot_mounted_first,
     .want = kSubvolumeEditedBesideItsSnapshot,
     .memory = {1, 4, 3},
     .reported = "photos"},
    {.name = "the snapshot deleted",
     .act = [](ReachTest& t) {
       t.eject_card(t.lib / "snap");
       with_top_level(t, [](const fs::path& top) { run_btrfs({"subvolume", "delete", (top / "snap").string()}); });
     },
     .want = {{"photos/b.jpg", 1, "pic1"}, {"photos/c.jpg", 4, "pic2"}, {"photos/d.jpg", 3, "pic3"}},
     .memory = {1, 4, 3},
     .reported = "snap"}};

// Subvolumes "sa" at lib/A and "sb" at lib/B, each holding b.jpg and then
// c.jpg: the same inode numbers, born in later ticks of the file system's
// clock in "sb" (files made within one tick share a birth time).
void two_subvolumes(ReachTest& t) {
  btrfs_disk(t);
  if (t.HasFatalFailure() || t.IsSkipped()) return;
  with_top_level(t, [](const fs::path& top) {
    for (const char* subvolume : {"sa", "sb"}) {
      run_btrfs({"subvolume", "create", (top / subvolume).string()});
      for (const char* name : {"b.jpg", "c.jpg"}) std::ofstream(top / subvolume / name) << "x";
    }
    const auto born = [](const fs::path& p) { return (*scan::stat_photo_file(p))->born_ns.value_or(0); };
    while (born(top / "sb/b.jpg") <= born(top / "sa/c.jpg")) {
      for (const char* name : {"b.jpg", "c.jpg"}) {
        fs::remove(top / "sb" / name);
        std::ofstream(top / "sb" / name) << "x";
      }
    }
  });
  t.insert_in(&t.readers.front(), t.lib / "A", "subvol=sa");
  t.insert_in(&t.readers.front(), t.lib / "B", "subvol=sb");
}

void mount_subvolumes(ReachTest& t, const char* at_a, const char* at_b) {
  t.eject_card(t.lib / "A");
  t.eject_card(t.lib / "B");
  t.insert_in(&t.readers.front(), t.lib / "A", std::string("subvol=") + at_a);
  t.insert_in(&t.readers.front(), t.lib / "B", std::string("subvol=") + at_b);
}

const std::vector<Row> kFileSystemRows = {
    {.name = "ACardAwayWhenTheNewReleaseFirstStarts",
     .initial = {{"a.jpg", 0}, {"card/b.jpg", 1}, {"card/c.jpg", 2}},
     .setup = [](ReachTest& t) {
       card_b_filled(t);
       t.insert_card("A", t.lib / "card");
     },
     .steps = upgraded_while_the_card_was_away("card", false),
     .modes = {Mode::Restarted, Mode::Running}},
    {.name = "ACardAwayWhenTheNewReleaseFirstStartsAtTheLibraryFolder",
     .initial = {{"a.jpg", 0}, {"../card/b.jpg", 1}, {"../card/c.jpg", 2}},
     .setup = [](ReachTest& t) {
       ASSERT_TRUE(db::add_folder(t.conn, t.dir.path() / "card"));
       card_b_filled(t);
       t.insert_card("A", t.dir.path() / "card");
     },
     .steps = upgraded_while_the_card_was_away("../card", true),
     .modes = {Mode::Restarted, Mode::Running}},
    // The same pictures under the same names on another card in the card's
    // place, as when it was copied file by file onto a larger one: the
    // same photos. The new release starts (so in either mode) once.
    {.name = "ACardCopiedOntoAnotherInItsPlaceWhenTheNewReleaseFirstStarts",
     .initial = {{"a.jpg", 0}, {"card/b.jpg", 1}, {"card/c.jpg", 2}},
     .setup = [](ReachTest& t) {
       t.fill_card("B", {{"b.jpg", 1}, {"c.jpg", 2}});
       t.insert_card("A", t.lib / "card");
     },
     .steps = {{.name = "its copy in its place when the new release first starts",
                .act = [](ReachTest& t) {
                  t.eject_card(t.lib / "card");
                  t.leave_index_as_previous_release();
                  t.insert_card("B", t.lib / "card");
                },
                .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", 1, "pic1"}, {"card/c.jpg", 2, "pic2"}},
                .memory = {0, 1, 2},
                .upgraded = true}},
     .modes = {Mode::Restarted}},
    // A desktop mounts a card at a folder named after its label, and at
    // LABEL1 while that one is taken.
    {.name = "ACardBackAtAnotherPlaceInAnotherReader",
     .initial = {{"a.jpg", 0}, {"CARD/b.jpg", 1}, {"CARD/c.jpg", 2}},
     .setup = [](ReachTest& t) {
       t.format_card("A");
       t.insert_in(t.reader_for("A"), t.lib / "CARD");
     },
     .steps = {{.name = "out, and back at CARD1 in the same reader",
                .act = [](ReachTest& t) {
                  t.eject_card(t.lib / "CARD");
                  fs::remove(t.lib / "CARD");
                  t.insert_in(&t.readers.front(), t.lib / "CARD1");
                },
                .want = {{"CARD1/b.jpg", 1, "pic1"}, {"CARD1/c.jpg", 2, "pic2"}, {"a.jpg", 0, "pic0"}},
                .memory = {0, 1, 2},
                .reported = "CARD1"},
               {.name = "out, and back at CARD in another reader",
                .act = [](ReachTest& t) {
                  t.eject_card(t.lib / "CARD1");
                  fs::remove(t.lib / "CARD1");
                  t.insert_in(t.reader_for("A"), t.lib / "CARD");
                },
                .want = {{"CARD/b.jpg", 1, "pic1"}, {"CARD/c.jpg", 2, "pic2"}, {"a.jpg", 0, "pic0"}},
                .memory = {0, 1, 2},
                .reported = "CARD"}},
     .modes = {Mode::Restarted, Mode::Running}},
    {.name = "ACardAndItsBlockCopyOnEachOthersDevices",
     .initial = {{"card/b.jpg", 1}, {"card/c.jpg", 2}, {"card/d.jpg", 3}},
     .setup = [](ReachTest& t) {
       t.format_card("card");
       t.insert_in(t.reader_for("card"), t.lib / "card");
     },
     .steps = kCardAndItsCopy,
     .modes = {Mode::Restarted, Mode::Running}},
    // The copy's photos recorded before the card's, so that a lookup by
    // the file's identity meets the copy's row first.
    {.name = "APhotoRenamedOnACardWhoseBlockCopyWentAway",
     .initial = {{"card/b.jpg", 1}, {"card/c.jpg", 2}},
     .setup = [](ReachTest& t) {
       t.fill_card("card", {{"b.jpg", 1}, {"c.jpg", 2}});
       if (t.HasFatalFailure() || t.IsSkipped()) return;
       fs::copy_file(t.card_image("card"), t.card_image("copy"));
       t.insert_card("copy", t.lib / "copy");
       if (t.HasFatalFailure() || t.IsSkipped()) return;
       t.run_cycle(true);
       for (const char* photo : {"copy/b.jpg", "copy/c.jpg"}) t.tag(photo, "copy");
       t.insert_card("card", t.lib / "card");
     },
     .steps = {{.name = "the copy put away for good and a photo renamed on the card",
                .act = [](ReachTest& t) {
                  t.eject_card(t.lib / "copy");
                  fs::rename(t.lib / "card/b.jpg", t.lib / "card/e.jpg");
                },
                .want = {{"card/c.jpg", 2, "pic2"}, {"card/e.jpg", 1, "pic1"}},
                .memory = {1, 2},
                .reported = "copy"}},
     .modes = {Mode::Restarted, Mode::Running}},
    {.name = "ABtrfsSnapshotBesideItsSubvolume",
     .initial = {{"photos/b.jpg", 1}, {"photos/c.jpg", 2}, {"photos/d.jpg", 3}},
     .setup = photos_subvolume,
     .steps = kSnapshotBesideItsSubvolume,
     .modes = {Mode::Restarted, Mode::Running}},
    {.name = "TwoSubvolumesOfOneBtrfsSwappingMountPoints",
     .initial = {{"A/b.jpg", 1}, {"A/c.jpg", 2}, {"B/b.jpg", 3}, {"B/c.jpg", 4}},
     .setup = two_subvolumes,
     .steps = {{.name = "their mount points swapped",
                .act = [](ReachTest& t) { mount_subvolumes(t, "sb", "sa"); },
                .want = {{"A/b.jpg", 3, "pic3"}, {"A/c.jpg", 4, "pic4"}, {"B/b.jpg", 1, "pic1"},
                         {"B/c.jpg", 2, "pic2"}},
                .memory = {1, 2, 3, 4},
                .reported = "B"},
               {.name = "swapped back",
                .act = [](ReachTest& t) { mount_subvolumes(t, "sa", "sb"); },
                .want = {{"A/b.jpg", 1, "pic1"}, {"A/c.jpg", 2, "pic2"}, {"B/b.jpg", 3, "pic3"},
                         {"B/c.jpg", 4, "pic4"}},
                .memory = {1, 2, 3, 4},
                .reported = "B"}},
     .modes = {Mode::Restarted, Mode::Running}},
    {.name = "ASecondMountOfACardTakenAway",
     .initial = {{"card/b.jpg", 1}, {"card/c.jpg", 2}},
     .setup = [](ReachTest& t) { t.insert_card("A", t.lib / "card"); },
     .steps = {{.name = "the card mounted a second time inside the library",
                .act = [](ReachTest& t) {
                  fs::create_directories(t.lib / "again");
                  ASSERT_TRUE(platform::testing::bind_mount(t.lib / "card", t.lib / "again"));
                  t.mounted.insert(t.mounted.begin(), t.lib / "again");
                },
                .want = {{"again/b.jpg", 1, ""}, {"again/c.jpg", 2, ""}, {"card/b.jpg", 1, "pic1"},
                         {"card/c.jpg", 2, "pic2"}},
                .memory = {1, 2},
                .reported = "again"},
               {.name = "the second mount taken away",
                .act = [](ReachTest& t) { t.eject_card(t.lib / "again"); },
                .want = {{"card/b.jpg", 1, "pic1"}, {"card/c.jpg", 2, "pic2"}},
                .memory = {1, 2},
                .reported = "again"}},
     .modes = {Mode::Restarted, Mode::Running}},
};

std::vector<std::tuple<Row, Mode>> file_system_cases() {
  std::vector<std::tuple<Row, Mode>> out;
  for (const Row& row : kFileSystemRows)
    for (Mode mode : row.modes) out.emplace_back(row, mode);
  return out;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ReachTest, ::testing::ValuesIn(file_system_cases()),
                         [](const ::testing::TestParamInfo<ReachTest::ParamType>& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == Mode::Restarted ? "Restarted" : "Running");
                         });

}  // namespace
}  // namespace morvel::agent
