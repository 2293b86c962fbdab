// Photos in places the agent cannot always reach: a drive mounted on a
// folder inside a library folder, plugged out and in, cards taking turns at
// one place (each an ext4 file system of its own, with its own UUID), and
// folders that could not be read when the agent started, and drives taken
// out or swapped before their photos were read. Each row makes
// real photos (ImageMagick, each with a capture date of its own written by
// exiftool), tags them and puts them in a memory, then takes steps: each changes the
// folders and brings the index up to date as the agent would, stopped
// meanwhile and started again (a new watcher, a walk of every folder) or
// running (the watcher's changes), and checks every photo listed: its
// content, tag and capture date, or that it was not read yet, and the
// memory's order.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/index/reach_fixture.h"
#include "platform/testing/file_access.h"
#include "scan/runner.h"

namespace morvel::agent {
namespace {

using namespace reach;

TEST_P(ReachTest, ThePersonsDataWaitsForWhatCannotBeReached) {
  if (row().setup) {
    row().setup(*this);
    if (HasFatalFailure() || IsSkipped()) return;
  }
  for (const auto& [relative, k] : row().initial) put(relative, k);
  run_cycle(true);
  tag_and_remember();
  for (const Step& step : row().steps) {
    SCOPED_TRACE(step.name);
    take(step);
    if (HasFatalFailure() || IsSkipped()) return;
    EXPECT_EQ(listed(), step.want);
    EXPECT_EQ(memory_images(), step.memory);
  }
  EXPECT_EQ(count("SELECT count(*) FROM scan_error"), 0);
}

// A drive at lib/usb holding b.jpg and in/c.jpg, beside lib/a.jpg.
const std::vector<std::pair<std::string, int>> kOnTheDrive = {{"a.jpg", 0}, {"usb/b.jpg", 1}, {"usb/in/c.jpg", 2}};
const std::vector<Want> kAllKept = {{"a.jpg", 0, "pic0"}, {"usb/b.jpg", 1, "pic1"}, {"usb/in/c.jpg", 2, "pic2"}};

void drive_at_usb(ReachTest& t) { t.plug("usb"); }
const Step kPluggedOut = {
    .name = "plugged out", .act = [](ReachTest& t) { t.unplug("usb"); }, .want = kAllKept, .memory = {0, 1, 2}};

// A drive at the library's folder `at` holding more photos than a batch
// of the index pass (test image 1, named as they sort), put in and walked
// but not read, taken out as x.jpg is added, and put in again: x.jpg is
// read while the drive is out, and the drive's photos once it is back.
constexpr int kManyPhotos = static_cast<int>(scan::kBatchSize) + 1;
std::string many_name(int i) { return (i < 10 ? "p0" : "p") + std::to_string(i) + ".jpg"; }
std::vector<std::pair<std::string, int>> many_photos(const std::string& in) {
  std::vector<std::pair<std::string, int>> out;
  for (int i = 0; i < kManyPhotos; ++i) out.emplace_back(in + many_name(i), 1);
  return out;
}
std::vector<Step> out_before_read(const std::string& at, const std::function<void(ReachTest&)>& put_in,
                                  const std::function<void(ReachTest&)>& take_out) {
  // a.jpg, the drive's photos showing `image`, and x.jpg when `added`.
  auto listed = [&at](int image, bool added) {
    std::vector<Want> out = {{"a.jpg", 0, "pic0"}};
    for (int i = 0; i < kManyPhotos; ++i) out.push_back({at + "/" + many_name(i), image, ""});
    if (added) out.push_back({"x.jpg", 2, ""});
    return out;
  };
  return {{.name = "put in, walked and not read",
           .act = put_in,
           .want = listed(-1, false),
           .memory = {0},
           .gives_way = true,
           .reported = at},
          {.name = "taken out, a photo added",
           .act = [take_out](ReachTest& t) {
             take_out(t);
             t.put("x.jpg", 2);
           },
           .want = listed(-1, true),
           .memory = {0},
           .reported = at},
          {.name = "put in again", .act = put_in, .want = listed(1, true), .memory = {0}, .reported = at}};
}

const std::vector<Row> kRows = {
    {.name = "ADriveOnASubfolderPluggedOutAndIn",
     .initial = kOnTheDrive,
     .setup = drive_at_usb,
     .steps = {kPluggedOut,
               {.name = "changed elsewhere, and plugged in again",
                .act = [](ReachTest& t) {
                  fs::remove(t.parked / "usb/in/c.jpg");
                  t.put(t.parked / "usb/d.jpg", 3);
                  t.plug("usb");
                },
                .want = {{"a.jpg", 0, "pic0"}, {"usb/b.jpg", 1, "pic1"}, {"usb/d.jpg", 3, ""}},
                .memory = {0, 1},
                .reported = "usb"},
               {.name = "changed while plugged in",
                .act = [](ReachTest& t) {
                  fs::remove(t.lib / "usb/b.jpg");
                  t.put("usb/in/e.jpg", 4);
                },
                .want = {{"a.jpg", 0, "pic0"}, {"usb/d.jpg", 3, ""}, {"usb/in/e.jpg", 4, ""}},
                .memory = {0}}},
     .modes = {Mode::Restarted, Mode::Running}},
    {.name = "ADriveOnASubfolderWhoseMountPointHoldsAFile",
     .initial = kOnTheDrive,
     .setup = [](ReachTest& t) {
       fs::create_directories(t.lib / "usb");
       std::ofstream(t.lib / "usb/NOT MOUNTED.txt") << "plug the drive in";
       drive_at_usb(t);
     },
     .steps = {kPluggedOut,
               {.name = "plugged in again",
                .act = drive_at_usb,
                .want = kAllKept,
                .memory = {0, 1, 2},
                .reported = "usb"}},
     .modes = {Mode::Restarted, Mode::Running}},
    {.name = "ADriveGoneForGoodWithItsMountPoint",
     .initial = kOnTheDrive,
     .setup = drive_at_usb,
     .steps = {kPluggedOut,
               {.name = "its mount point removed",
                .act = [](ReachTest& t) { fs::remove(t.lib / "usb"); },
                .want = {{"a.jpg", 0, "pic0"}},
                .memory = {0}}},
     .modes = {Mode::Restarted, Mode::Running}},
    // Two cards taking turns in one reader, each at a folder of its own:
    // the second gets the device number the first had.
    {.name = "TwoDrivesTakingTurnsUnderOneDeviceNumber",
     .initial = {{"a.jpg", 0}, {"cardA/b.jpg", 1}},
     .setup = [](ReachTest& t) {
       t.put(t.parked / "cardB/c.jpg", 2);
       t.put(t.parked / "cardB/d.jpg", 3);
       fs::create_directories(t.lib / "cardB");
       t.plug("cardA");
     },
     .steps = {{.name = "the first card out, the second in",
                .act = [](ReachTest& t) {
                  t.unplug("cardA", true);
                  t.plug("cardB");
                  struct stat st {};
                  ASSERT_EQ(::stat((t.lib / "cardB").c_str(), &st), 0);
                  if (t.count("SELECT dev FROM photo WHERE name = 'b.jpg'") != static_cast<int64_t>(st.st_dev))
                    GTEST_SKIP() << "another file system took the first card's device number meanwhile";
                },
                .want = {{"a.jpg", 0, "pic0"}, {"cardA/b.jpg", 1, "pic1"}, {"cardB/c.jpg", 2, ""},
                         {"cardB/d.jpg", 3, ""}},
                .memory = {0, 1},
                .reported = "cardB"},
               {.name = "a photo deleted on the second",
                .act = [](ReachTest& t) { fs::remove(t.lib / "cardB/d.jpg"); },
                .want = {{"a.jpg", 0, "pic0"}, {"cardA/b.jpg", 1, "pic1"}, {"cardB/c.jpg", 2, ""}},
                .memory = {0, 1}}},
     .modes = {Mode::Restarted, Mode::Running}},
    // A drive plugged out before more of its photos than a batch of the
    // index pass were read.
    {.name = "ADrivePluggedOutBeforeMorePhotosThanABatchWereRead",
     .initial = {{"a.jpg", 0}},
     .setup = [](ReachTest& t) {
       for (const auto& [path, k] : many_photos("usb/")) t.put(t.parked / path, k);
       fs::create_directories(t.lib / "usb");
     },
     .steps = out_before_read("usb", drive_at_usb, [](ReachTest& t) { t.unplug("usb"); }),
     .modes = {Mode::Restarted, Mode::Running}},
    {.name = "ADrivePluggedIntoASubfolder",
     .initial = {{"a.jpg", 0}},
     .setup = [](ReachTest& t) {
       // A name the mount table has to escape.
       t.put(t.parked / "my drive/x.jpg", 1);
       fs::create_directories(t.lib / "my drive");
     },
     .steps = {{.name = "plugged in",
                .act = [](ReachTest& t) { t.plug("my drive"); },
                .want = {{"a.jpg", 0, "pic0"}, {"my drive/x.jpg", 1, ""}},
                .memory = {0},
                .reported = "my drive"},
               {.name = "a photo added on it",
                .act = [](ReachTest& t) { t.put("my drive/y.jpg", 2); },
                .want = {{"a.jpg", 0, "pic0"}, {"my drive/x.jpg", 1, ""}, {"my drive/y.jpg", 2, ""}},
                .memory = {0}}},
     .modes = {Mode::Running}},
    {.name = "ALibraryFolderAddedWhileItsDriveWasOut",
     .setup = [](ReachTest& t) { t.put(t.parked / "x.jpg", 1); },
     .steps = {{.name = "plugged in",
                .act = [](ReachTest& t) { t.plug(""); },
                .want = {{"x.jpg", 1, ""}},
                .reported = ""},
               {.name = "a photo added on it",
                .act = [](ReachTest& t) { t.put("y.jpg", 2); },
                .want = {{"x.jpg", 1, ""}, {"y.jpg", 2, ""}}}},
     .modes = {Mode::Running}},
    {.name = "AFolderUnreadableWhenTheAgentStarted",
     .initial = {{"a.jpg", 0}, {"album/b.jpg", 1}, {"album/c.jpg", 2}},
     .steps = {{.name = "unreadable at the start",
                .act = [](ReachTest& t) { t.lock(t.lib / "album"); },
                .want = {{"a.jpg", 0, "pic0"}, {"album/b.jpg", 1, "pic1"}, {"album/c.jpg", 2, "pic2"}},
                .memory = {0, 1, 2},
                .restart = true},
               {.name = "readable again, a photo added",
                .act = [](ReachTest& t) {
                  t.unlock(t.lib / "album");
                  t.put("album/new.jpg", 3);
                },
                .want = {{"a.jpg", 0, "pic0"}, {"album/b.jpg", 1, "pic1"}, {"album/c.jpg", 2, "pic2"},
                         {"album/new.jpg", 3, ""}},
                .memory = {0, 1, 2},
                .reported = "album"},
               {.name = "a photo added and one deleted there",
                .act = [](ReachTest& t) {
                  t.put("album/new2.jpg", 4);
                  fs::remove(t.lib / "album/b.jpg");
                },
                .want = {{"a.jpg", 0, "pic0"}, {"album/c.jpg", 2, "pic2"}, {"album/new.jpg", 3, ""},
                         {"album/new2.jpg", 4, ""}},
                .memory = {0, 2}}},
     .modes = {Mode::Running}},
    {.name = "TheLibraryFolderUnreadableWhenTheAgentStarted",
     .initial = {{"a.jpg", 0}, {"sub/b.jpg", 1}},
     .steps = {{.name = "unreadable at the start",
                .act = [](ReachTest& t) { t.lock(t.lib); },
                .want = {{"a.jpg", 0, "pic0"}, {"sub/b.jpg", 1, "pic1"}},
                .memory = {0, 1},
                .restart = true},
               {.name = "readable again, a photo added",
                .act = [](ReachTest& t) {
                  t.unlock(t.lib);
                  t.put("new.jpg", 2);
                },
                .want = {{"a.jpg", 0, "pic0"}, {"new.jpg", 2, ""}, {"sub/b.jpg", 1, "pic1"}},
                .memory = {0, 1},
                .reported = ""},
               {.name = "a photo added and one deleted",
                .act = [](ReachTest& t) {
                  t.put("sub/new2.jpg", 3);
                  fs::remove(t.lib / "a.jpg");
                },
                .want = {{"new.jpg", 2, ""}, {"sub/b.jpg", 1, "pic1"}, {"sub/new2.jpg", 3, ""}},
                .memory = {1}}},
     .modes = {Mode::Running}},
};

// Cards of one camera take turns at one place, each a file system of its
// own with a UUID of its own, most often under one device number (the
// loop device the card before had).
void card_a_at_card(ReachTest& t) { t.insert_card("A", t.lib / "card"); }
void card_out_card_in(ReachTest& t, const std::string& in, const fs::path& where) {
  t.eject_card(where);
  t.insert_card(in, where);
}
const std::vector<std::pair<std::string, int>> kOnCardA = {{"a.jpg", 0}, {"card/b.jpg", 1}, {"card/c.jpg", 2}};

// Card B holds a picture of its own under a name card A has too.
const std::vector<std::pair<std::string, int>> kCardAWithFourPhotos = {
    {"a.jpg", 0}, {"card/b.jpg", 1}, {"card/c.jpg", 2}, {"card/d.jpg", 3}};
void card_b_filled_and_card_a_at_card(ReachTest& t) {
  t.fill_card("B", {{"b.jpg", 4}, {"e.jpg", 5}});
  card_a_at_card(t);
}
const std::vector<Step> kCardsTakingTurns = {
    {.name = "the card out, another in",
     .act = [](ReachTest& t) { card_out_card_in(t, "B", t.lib / "card"); },
     .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", 1, "pic1"}, {"card/b.jpg", 4, ""},
              {"card/c.jpg", 2, "pic2"}, {"card/d.jpg", 3, "pic3"}, {"card/e.jpg", 5, ""}},
     .memory = {0, 1, 2, 3},
     .reported = "card"},
    {.name = "the first card back",
     .act = [](ReachTest& t) { card_out_card_in(t, "A", t.lib / "card"); },
     .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", 1, "pic1"}, {"card/b.jpg", 4, ""},
              {"card/c.jpg", 2, "pic2"}, {"card/d.jpg", 3, "pic3"}, {"card/e.jpg", 5, ""}},
     .memory = {0, 1, 2, 3},
     .reported = "card"},
    {.name = "a photo deleted on it",
     .act = [](ReachTest& t) { fs::remove(t.lib / "card/c.jpg"); },
     .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", 1, "pic1"}, {"card/b.jpg", 4, ""},
              {"card/d.jpg", 3, "pic3"}, {"card/e.jpg", 5, ""}},
     .memory = {0, 1, 3}}};

// Card A, holding b.jpg, put in at lib/card and walked, its photo not read.
const Step kCardInNotRead = {.name = "the card in, walked and not read",
                             .act = card_a_at_card,
                             .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", -1, ""}},
                             .memory = {0},
                             .gives_way = true,
                             .reported = "card"};

const std::vector<Row> kCardRows = {
    {.name = "CardsTakingTurnsAtOneMountPoint",
     .initial = kCardAWithFourPhotos,
     .setup = card_b_filled_and_card_a_at_card,
     .steps = kCardsTakingTurns,
     .modes = {Mode::Restarted, Mode::Running}},
    // The same with cards whose files show a device number of no device
    // node (btrfs): the UUID is read from the disk their mount names.
    {.name = "CardsWhoseFilesShowNoDiskTakingTurnsAtOneMountPoint",
     .initial = kCardAWithFourPhotos,
     .setup = [](ReachTest& t) {
       t.card_format = platform::testing::format_btrfs_image;
       card_b_filled_and_card_a_at_card(t);
     },
     .steps = kCardsTakingTurns,
     .modes = {Mode::Restarted, Mode::Running}},
    // The library folder on a disk of its own, whose folder "card", where
    // the card goes, holds a photo.
    {.name = "ACardTakenOutShowsTheFolderBeneath",
     .initial = kOnCardA,
     .setup = [](ReachTest& t) {
       t.insert_card("disk", t.lib);
       t.put("card/beneath.jpg", 6);
       card_a_at_card(t);
     },
     .steps = {{.name = "the card out",
                .act = [](ReachTest& t) { t.eject_card(t.lib / "card"); },
                .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", 1, "pic1"}, {"card/beneath.jpg", 6, ""},
                         {"card/c.jpg", 2, "pic2"}},
                .memory = {0, 1, 2},
                .reported = "card"},
               {.name = "the card back",
                .act = card_a_at_card,
                .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", 1, "pic1"}, {"card/beneath.jpg", 6, ""},
                         {"card/c.jpg", 2, "pic2"}},
                .memory = {0, 1, 2},
                .reported = "card"}},
     .modes = {Mode::Restarted, Mode::Running}},
    {.name = "TheLibraryFolderIsTheCardsMountPoint",
     .initial = {{"a.jpg", 0}, {"../card/b.jpg", 1}, {"../card/c.jpg", 2}},
     .setup = [](ReachTest& t) {
       ASSERT_TRUE(db::add_folder(t.conn, t.dir.path() / "card"));
       t.fill_card("B", {{"b.jpg", 4}});
       t.insert_card("A", t.dir.path() / "card");
     },
     .steps = {{.name = "the card out, another in",
                .act = [](ReachTest& t) { card_out_card_in(t, "B", t.dir.path() / "card"); },
                .want = {{"../card/b.jpg", 1, "pic1"}, {"../card/b.jpg", 4, ""}, {"../card/c.jpg", 2, "pic2"},
                         {"a.jpg", 0, "pic0"}},
                .memory = {0, 1, 2},
                .reported = "../card"},
               {.name = "the first card back",
                .act = [](ReachTest& t) { card_out_card_in(t, "A", t.dir.path() / "card"); },
                .want = {{"../card/b.jpg", 1, "pic1"}, {"../card/b.jpg", 4, ""}, {"../card/c.jpg", 2, "pic2"},
                         {"a.jpg", 0, "pic0"}},
                .memory = {0, 1, 2},
                .reported = "../card"}},
     .modes = {Mode::Restarted, Mode::Running}},
    // A new file system, a new UUID: its photos are new, whatever their names.
    {.name = "ACardFormattedAndFilledAgainUnderTheSameNames",
     .initial = kOnCardA,
     .setup = card_a_at_card,
     .steps = {{.name = "formatted and filled again",
                .act = [](ReachTest& t) {
                  t.eject_card(t.lib / "card");
                  t.format_card("A");
                  t.fill_card("A", {{"b.jpg", 3}});
                  card_a_at_card(t);
                },
                .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", 1, "pic1"}, {"card/b.jpg", 3, ""},
                         {"card/c.jpg", 2, "pic2"}},
                .memory = {0, 1, 2},
                .reported = "card"}},
     .modes = {Mode::Restarted, Mode::Running}},
    // The same pictures under the same names on a new card, as when a card
    // is copied onto a larger one: the same photos.
    {.name = "ACardCopiedOntoAnotherPutInInItsPlace",
     .initial = kOnCardA,
     .setup = [](ReachTest& t) {
       t.fill_card("B", {{"b.jpg", 1}, {"c.jpg", 2}});
       card_a_at_card(t);
     },
     .steps = {{.name = "the card out, its copy in",
                .act = [](ReachTest& t) { card_out_card_in(t, "B", t.lib / "card"); },
                .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", 1, "pic1"}, {"card/c.jpg", 2, "pic2"}},
                .memory = {0, 1, 2},
                .reported = "card"}},
     .modes = {Mode::Restarted, Mode::Running}},
    // The same with a card.
    {.name = "ACardTakenOutBeforeMorePhotosThanABatchWereRead",
     .initial = {{"a.jpg", 0}},
     .setup = [](ReachTest& t) {
       t.fill_card("A", many_photos(""));
       fs::create_directories(t.lib / "card");
     },
     .steps = out_before_read("card", card_a_at_card, [](ReachTest& t) { t.eject_card(t.lib / "card"); }),
     .modes = {Mode::Restarted, Mode::Running}},
    // A card swapped for another that holds a picture of its own under the
    // same name before the first card's photo was read: neither picture is
    // read into the other card's photo.
    {.name = "ACardSwappedForAnotherOfTheSameNamesBeforeItsPhotoWasRead",
     .initial = {{"a.jpg", 0}},
     .setup = [](ReachTest& t) {
       t.fill_card("A", {{"b.jpg", 1}});
       t.fill_card("B", {{"b.jpg", 4}});
       fs::create_directories(t.lib / "card");
     },
     .steps = {kCardInNotRead,
               {.name = "its photo tagged, and the card swapped for the other",
                .act = [](ReachTest& t) {
                  t.tag("card/b.jpg", "pic1");
                  card_out_card_in(t, "B", t.lib / "card");
                },
                .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", -1, "pic1"}, {"card/b.jpg", 4, ""}},
                .memory = {0},
                .reported = "card"},
               {.name = "the first card back",
                .act = [](ReachTest& t) { card_out_card_in(t, "A", t.lib / "card"); },
                .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", 1, "pic1"}, {"card/b.jpg", 4, ""}},
                .memory = {0},
                .reported = "card"}},
     .modes = {Mode::Restarted, Mode::Running}},
    // The same with a drive whose file system keeps no UUID in the card's
    // place: its file takes the card's photo by its name, as such drives
    // always did, and is read; the card's own picture when it is back.
    {.name = "ACardSwappedForADriveWithoutAUuidBeforeItsPhotoWasRead",
     .initial = {{"a.jpg", 0}},
     .setup = [](ReachTest& t) {
       t.fill_card("A", {{"b.jpg", 1}});
       t.put(t.parked / "card/b.jpg", 4);
       fs::create_directories(t.lib / "card");
     },
     .steps = {kCardInNotRead,
               {.name = "its photo tagged, and the card swapped for the drive",
                .act = [](ReachTest& t) {
                  t.tag("card/b.jpg", "pic1");
                  t.eject_card(t.lib / "card");
                  t.plug("card");
                },
                .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", 4, "pic1"}},
                .memory = {0},
                .reported = "card"},
               {.name = "the card back",
                .act = [](ReachTest& t) {
                  t.unplug("card");
                  card_a_at_card(t);
                },
                .want = {{"a.jpg", 0, "pic0"}, {"card/b.jpg", 1, "pic1"}},
                .memory = {0},
                .reported = "card"}},
     .modes = {Mode::Restarted, Mode::Running}},
};

std::vector<std::tuple<Row, Mode>> cases() {
  std::vector<std::tuple<Row, Mode>> out;
  for (const auto* rows : {&kRows, &kCardRows})
    for (const Row& row : *rows)
      for (Mode mode : row.modes) out.emplace_back(row, mode);
  return out;
}

std::string case_name(const ::testing::TestParamInfo<ReachTest::ParamType>& info) {
  return std::get<0>(info.param).name + (std::get<1>(info.param) == Mode::Restarted ? "Restarted" : "Running");
}

INSTANTIATE_TEST_SUITE_P(Reach, ReachTest, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace morvel::agent
