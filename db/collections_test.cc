/*
 * Tests the memory and tag functions against a freshly migrated index from IndexTest, checking
 * their results, their error texts and, through raw SQL counts, the rows left in collection_photo,
 * tag and photo_tag. Memories adds a create helper. MemoryOrder builds a four-photo memory whose
 * own order is A, B, C, D, so that move and sort cases can be written as letters. Tags seeds two
 * photos, a and b, and can insert a tag row with source 1, which tags_of_photo reports as read
 * from the file.
 */
#include "db/collections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "db/content_fixture.h"
#include "db/folders.h"
#include "db/tags.h"

namespace morvel::db {
namespace {

using ::testing::ElementsAre;
using testing::IndexTest;

class Memories : public IndexTest {
 protected:
  // Creates a memory stamped at time 100 and turns an error into a failed expectation. It returns
  // -1 on failure, so the test carries on and later checks on that id fail instead of crashing.
  int64_t create(const std::string& name) {
    auto id = create_collection(conn, name, 100);
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(-1);
  }
};

TEST_F(Memories, NamesAreNormalisedLimitedAndUniqueIgnoringCase) {
  // Leading, trailing and repeated inner spaces collapse to single spaces, as the listed name
  // shows.
  int64_t summer = create("  Summer   2024 ");
  auto listed = list_collections(conn).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Summer 2024");

  // A no-break space and another case still clash, so the check folds both case and spacing. The
  // error quotes the folded name, not the stored one.
  auto clash = create_collection(conn, "summer \u00A0 2024", 101);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "there is already a memory called summer 2024");
  // Renaming a memory to its own name in another case is allowed, and the call returns the new
  // stored name.
  EXPECT_EQ(*rename_collection(conn, summer, "SUMMER 2024"), "SUMMER 2024");

  int64_t winter = create("Winter");
  // Renaming a second memory onto a name that folds alike is refused with the same text that
  // creating gives.
  auto taken = rename_collection(conn, winter, " summer 2024");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "there is already a memory called summer 2024");
  // Case beyond ASCII makes a different name.
  EXPECT_TRUE(create_collection(conn, "\u00C9t\u00E9", 1));
  // Both creations succeed, unlike tags, whose fold lower-cases these letters too.
  EXPECT_TRUE(create_collection(conn, "\u00E9t\u00E9", 1));

  std::string emoji80;
  // Eighty four-byte characters make 320 bytes and pass, so the limit counts characters, not
  // bytes; an 81st character is refused.
  for (int i = 0; i < 80; ++i) emoji80 += "\U0001F600";
  struct Case {
    std::string name, error;
  };
  // Each name is tried both as a new memory and as a rename of winter. An empty error means the
  // create must succeed.
  for (const Case& c : std::vector<Case>{
           {std::string(80, 'a'), ""},
           {std::string(81, 'b'), "a memory's name is at most 80 characters"},
           {emoji80, ""},
           {emoji80 + "!", "a memory's name is at most 80 characters"},
           {" \t\u3000", "a memory needs a name"},
           {std::string("a\0b", 3), "a memory's name holds a NUL character; remove it and name it again"},
       }) {
    auto r = create_collection(conn, c.name, 1);
    EXPECT_EQ(r.has_value(), c.error.empty());
    if (!r) EXPECT_EQ(r.error().text(), c.error);
    auto renamed = rename_collection(conn, winter, c.name);
    // The rename is checked only for refused names, because a valid name was just taken by the
    // create above and would clash.
    if (!c.error.empty()) EXPECT_EQ(renamed.error().text(), c.error);
  }
  // An id that was never created gives "no such memory" instead of a database error.
  auto missing = rename_collection(conn, 999, "Nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such memory");
  // Lookup by name uses the same fold, so extra spaces and another case still find summer. An
  // unknown name is a successful empty optional.
  EXPECT_EQ(*collection_id_by_name(conn, "  summer  2024"), summer);
  EXPECT_FALSE(collection_id_by_name(conn, "autumn")->has_value());
}

// A client that still holds a forgotten memory's id must not reach the memory
// made after it: that id is never given again.
TEST_F(Memories, AnIdOnceGivenIsNeverGivenAgain) {
  const int64_t holiday = create("Holiday 2019");
  EXPECT_EQ(*delete_collection(conn, holiday), 1);
  const int64_t kids = create("Kids");
  // The new id is larger than the deleted one, so ids grow and are not reused.
  EXPECT_GT(kids, holiday);
  auto stale = rename_collection(conn, holiday, "Renamed");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "no such memory");
  // Deleting a memory that is already gone answers 0 rows instead of an error.
  EXPECT_EQ(*delete_collection(conn, holiday), 0);
  // Kids was created with a capital and is still found by its lower-case name.
  EXPECT_EQ(*collection_id_by_name(conn, "kids"), kids);
}

TEST_F(Memories, AddRemoveAndListWithCover) {
  int64_t folder = add_folder("/lib");
  int64_t old_photo = add_photo(folder, "/lib/old.jpg", 1000);
  int64_t new_photo = add_photo(folder, "/lib/new.jpg", 5000);
  int64_t undated = add_photo(folder, "/lib/undated.jpg");  // file time 0
  int64_t id = create("Trip");
  int64_t empty = create("again");

  // The duplicate of old_photo and the unknown 9999 are dropped, so of these four ids only old and
  // new are added: 2.
  std::vector<int64_t> ids{old_photo, new_photo, old_photo, 9999};
  EXPECT_EQ(*add_to_collection(conn, id, ids, 200), 2);
  std::vector<int64_t> more{undated, new_photo};
  // new_photo is already in the memory, so only undated is added (1). It takes position 3 after
  // the first two, and new_photo keeps the added_at of 200 from its first add.
  EXPECT_EQ(*add_to_collection(conn, id, more, 300), 1);
  EXPECT_EQ(count("SELECT position FROM collection_photo WHERE photo_id = ?1", {undated}), 3);
  EXPECT_EQ(count("SELECT added_at FROM collection_photo WHERE photo_id = ?1", {new_photo}), 200);

  auto listed = list_collections(conn).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "again");  // by name without regard to case
  EXPECT_EQ(listed[0].photo_count, 0);
  // A memory with no photos has no cover.
  EXPECT_FALSE(listed[0].cover);
  EXPECT_EQ(listed[1].photo_count, 3);
  // The cover is new_photo, captured at 5000, ahead of old at 1000 and undated with no capture
  // time. A new memory sorts newest first.
  EXPECT_EQ(listed[1].cover, new_photo);
  EXPECT_EQ(listed[1].sort, CollectionSort::Newest);
  EXPECT_EQ(listed[1].created_at, 100);
  // collections_of_photo answers pairs of memory id and stored name.
  EXPECT_THAT(*collections_of_photo(conn, new_photo), ElementsAre(std::pair<int64_t, std::string>{id, "Trip"}));

  std::vector<int64_t> gone{new_photo, 9999};
  // Only new_photo was in the memory and 9999 is skipped, so 1 photo is removed.
  EXPECT_EQ(*remove_from_collection(conn, id, gone), 1);
  // Removing from an unknown memory answers 0 and is not an error, unlike adding to one.
  EXPECT_EQ(*remove_from_collection(conn, 4242, gone), 0);
  EXPECT_EQ(*delete_collection(conn, id), 1);
  EXPECT_EQ(*delete_collection(conn, id), 0);
  // Deleting the memory also deleted its collection_photo rows.
  EXPECT_EQ(count("SELECT count(*) FROM collection_photo"), 0);
  auto deleted = add_to_collection(conn, id, ids, 1);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text(), "no such memory");
  // An empty list of photos is a successful add of 0.
  EXPECT_EQ(*add_to_collection(conn, empty, std::vector<int64_t>{}, 1), 0);
}

// From the moment a folder's removal is asked for, its photos leave each
// memory's count and cover, as they leave search, though their rows stay
// until housekeeping deletes them.
TEST_F(Memories, ThePhotosOfAFolderBeingRemovedLeaveTheCountAndTheCover) {
  const int64_t kept = add_folder("/kept");
  const int64_t going = add_folder("/going");
  const int64_t old_photo = add_photo(kept, "/kept/old.jpg", 1000);
  const int64_t new_photo = add_photo(going, "/going/new.jpg", 5000);
  const int64_t trip = create("Trip");
  const int64_t gone = create("Gone");
  EXPECT_EQ(*add_to_collection(conn, trip, std::vector<int64_t>{old_photo, new_photo}, 200), 2);
  EXPECT_EQ(*add_to_collection(conn, gone, std::vector<int64_t>{new_photo}, 200), 1);

  ASSERT_TRUE(*remove_folder(conn, going));
  auto listed = list_collections(conn).value();
  ASSERT_EQ(listed.size(), 2u);
  // Gone sorts before Trip by name. Its only photo lies in the folder being removed, so it counts
  // 0 and has no cover.
  EXPECT_EQ(listed[0].name, "Gone");
  EXPECT_EQ(listed[0].photo_count, 0);
  EXPECT_FALSE(listed[0].cover);
  EXPECT_EQ(listed[1].photo_count, 1);
  EXPECT_EQ(listed[1].cover, old_photo);
  // All three rows remain, Trip's two and Gone's one, even though only one is counted.
  EXPECT_EQ(count("SELECT count(*) FROM collection_photo"), 3);
}

TEST_F(Memories, AddIsAllOrNothing) {
  int64_t folder = add_folder("/lib");
  int64_t a = add_photo(folder, "/lib/a.jpg");
  int64_t b = add_photo(folder, "/lib/b.jpg");
  int64_t id = create("Trip");
  // A trigger aborts the insert of b. A count of 0 afterwards shows that the row for a was rolled
  // back too, so the whole add commits or nothing does.
  ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON collection_photo WHEN new.photo_id = " +
                        std::to_string(b) + " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_FALSE(add_to_collection(conn, id, std::vector<int64_t>{a, b}, 1));
  EXPECT_EQ(count("SELECT count(*) FROM collection_photo"), 0);
}

TEST_F(Memories, OrderWordsAndStoredSorts) {
  EXPECT_EQ(parse_collection_order("newest"), CollectionSort::Newest);
  EXPECT_EQ(parse_collection_order("oldest"), CollectionSort::Oldest);
  EXPECT_EQ(parse_collection_order("own"), CollectionSort::Own);
  // Parsing is exact: another case, surrounding space, an empty word or an unknown word is
  // refused.
  for (auto word : {"Newest", " own", "own ", "", "first"}) EXPECT_FALSE(parse_collection_order(word)) << word;
  // collection_sort_word and parse_collection_order round-trip for each of the three sorts.
  for (auto sort : {CollectionSort::Newest, CollectionSort::Oldest, CollectionSort::Own})
    EXPECT_EQ(parse_collection_order(collection_sort_word(sort)), sort);
  EXPECT_EQ(collection_sort_from_stored("own"), CollectionSort::Own);
  EXPECT_EQ(collection_sort_from_stored("oldest"), CollectionSort::Oldest);
  // A stored word that is not an exact match falls back to Newest instead of failing.
  EXPECT_EQ(collection_sort_from_stored("OWN"), CollectionSort::Newest);
}

class MemoryOrder : public Memories {
 protected:
  void SetUp() override {
    Memories::SetUp();
    int64_t folder = add_folder("/lib");
    // Captured in the order A, B, C, D, so newest first is D, C, B, A.
    for (int i = 0; i < 4; ++i) photo[i] = add_photo(folder, "/lib/" + std::string(1, char('A' + i)), 1000 + i);
    id = create("Trip");
    std::vector<int64_t> all{photo[0], photo[1], photo[2], photo[3]};
    ASSERT_TRUE(add_to_collection(conn, id, all, 1));
    // Choosing Own while Oldest is shown takes the own positions from the oldest-first order.
    // Because capture times rise from A to D, the own order is A, B, C, D.
    ASSERT_TRUE(set_collection_order(conn, id, CollectionSort::Oldest));
    ASSERT_TRUE(set_collection_order(conn, id, CollectionSort::Own));  // A, B, C, D
  }
  // Maps ids back to letters in the given order and drops any id that is not one of the four
  // photos.
  std::string letters(const std::vector<int64_t>& ids) {
    std::string out;
    for (int64_t x : ids)
      for (int i = 0; i < 4; ++i)
        if (photo[i] == x) out += char('A' + i);
    return out;
  }
  std::vector<int64_t> pick(const std::string& which) {
    std::vector<int64_t> out;
    // '?' picks 9999, a photo that is not in the memory.
    for (char c : which) out.push_back(c == '?' ? 9999 : photo[c - 'A']);
    return out;
  }
  int64_t photo[4] = {};
  int64_t id = 0;
};

TEST_F(MemoryOrder, MovesFollowTheMemorysOrder) {
  struct Case {
    std::string moving;
    MovePosition to;
    std::string want;
  };
  // The moved photos come out as one block in the memory's order and go one place earlier or later
  // among the rest, clamped at the ends, or to the start or end. For B Later, the rest are A, C,
  // D; B moves past C, which gives ACBD.
  for (const Case& c : std::vector<Case>{
           {"B", MovePosition::Later, "ACBD"},
           {"C", MovePosition::Earlier, "ACBD"},
           {"BD", MovePosition::Later, "ACBD"},  // clamped to the end of the rest
           {"DB", MovePosition::Later, "ACBD"},  // given order does not matter
           {"A", MovePosition::Earlier, "ABCD"},
           {"D", MovePosition::Later, "ABCD"},
           {"C", MovePosition::Start, "CABD"},
           {"B", MovePosition::End, "ACDB"},
           {"AC", MovePosition::End, "BDAC"},
           {"BD", MovePosition::Start, "BDAC"},
           {"CD", MovePosition::Earlier, "ACDB"},
           {"?", MovePosition::Start, "ABCD"},
           {"", MovePosition::End, "ABCD"},
       }) {
    // Every case starts again from A, B, C, D, so the cases do not depend on one another.
    ASSERT_TRUE(write_collection_positions(conn, id, pick("ABCD")));
    auto moved = move_in_collection(conn, id, pick(c.moving), c.to);
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(letters(*moved), c.want) << c.moving << " " << int(c.to);
    // The order read back with Own equals the one the move returned, so the move was stored.
    EXPECT_EQ(letters(*collection_order_ids(conn, id, CollectionSort::Own)), c.want);
  }
}

TEST_F(MemoryOrder, MovingSwitchesToOwnAndSortsKeepTheOwnOrder) {
  ASSERT_TRUE(set_collection_order(conn, id, CollectionSort::Newest));
  // Moving nothing that is in the memory still switches it to its own order.
  ASSERT_TRUE(move_in_collection(conn, id, pick("?"), MovePosition::Start));
  EXPECT_EQ(collection_sort(conn, id)->value(), CollectionSort::Own);
  // The own positions come from the newest-first order shown before the move, D C B A.
  EXPECT_EQ(letters(*collection_order_ids(conn, id, CollectionSort::Own)), "DCBA");

  ASSERT_TRUE(set_collection_order(conn, id, CollectionSort::Newest));
  EXPECT_EQ(letters(*collection_order_ids(conn, id, CollectionSort::Newest)), "DCBA");
  // Switching from newest to own starts from exactly what was shown.
  ASSERT_TRUE(set_collection_order(conn, id, CollectionSort::Own));
  EXPECT_EQ(letters(*collection_order_ids(conn, id, CollectionSort::Own)), "DCBA");
  auto positions = conn.query_text(
      "SELECT group_concat(position, ',') FROM (SELECT position FROM collection_photo ORDER BY position)");
  // Choosing own renumbers the positions densely from 1.
  EXPECT_EQ(positions->value(), "1,2,3,4");

  // Away from own, the positions stay until own is chosen again, which
  // starts from the order then shown.
  ASSERT_TRUE(move_in_collection(conn, id, pick("A"), MovePosition::Start));  // ADCB
  ASSERT_TRUE(set_collection_order(conn, id, CollectionSort::Oldest));
  EXPECT_EQ(letters(*collection_order_ids(conn, id, CollectionSort::Oldest)), "ABCD");
  // Reading with Own while the memory shows Oldest still returns the kept positions.
  EXPECT_EQ(letters(*collection_order_ids(conn, id, CollectionSort::Own)), "ADCB");
  ASSERT_TRUE(set_collection_order(conn, id, CollectionSort::Own));
  EXPECT_EQ(letters(*collection_order_ids(conn, id, CollectionSort::Own)), "ABCD");
  // Choosing own while already own keeps the order.
  ASSERT_TRUE(move_in_collection(conn, id, pick("D"), MovePosition::Start));  // DABC
  ASSERT_TRUE(set_collection_order(conn, id, CollectionSort::Own));
  EXPECT_EQ(letters(*collection_order_ids(conn, id, CollectionSort::Own)), "DABC");

  auto missing = set_collection_order(conn, 999, CollectionSort::Own);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such memory");
  auto nowhere = move_in_collection(conn, 999, pick("A"), MovePosition::End);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(), "no such memory");
  // An unknown memory has no sort: the result succeeds and holds an empty optional.
  EXPECT_FALSE(collection_sort(conn, 999)->has_value());
}

// ---- tags ----

class Tags : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    folder = add_folder("/lib");
    a = add_photo(folder, "/lib/a.jpg");
    b = add_photo(folder, "/lib/b.jpg");
  }
  // Returns the tag's stored display text. It gives nullopt both when tagging fails, which is also
  // a failed expectation, and when the text was blank.
  std::optional<std::string> tag(int64_t photo, std::string_view text) {
    auto r = tag_photo(conn, photo, text);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }
  // Writes the photo_tag row directly with source 1, without tag_photo. tag_id_for must find or
  // create the tag's id, and it creates harbour in a later test.
  void xmp_tag(int64_t photo, std::string_view text) {
    auto id = tag_id_for(conn, text);
    ASSERT_TRUE(id && *id);
    ASSERT_TRUE(conn.execute("INSERT INTO photo_tag (photo_id, tag_id, source) VALUES (?1, ?2, 1)",
                             std::vector<SqlValue>{photo, **id}));
  }
  int64_t folder = 0, a = 0, b = 0;
};

TEST_F(Tags, TagsDifferingOnlyInCaseAreOneTag) {
  // The first spelling tagged becomes the stored display text, and later spellings that fold alike
  // return it.
  EXPECT_EQ(tag(a, "  Beach  "), "Beach");
  EXPECT_EQ(tag(a, "beach"), "Beach");
  EXPECT_EQ(tag(b, "BEACH"), "Beach");
  EXPECT_EQ(tag(a, "sea   view"), "sea view");
  // Full lower-casing beyond ASCII: these fold alike.
  EXPECT_EQ(tag(a, "\u00C9T\u00C9"), "\u00C9T\u00C9");
  EXPECT_EQ(tag(b, "\u00E9t\u00E9"), "\u00C9T\u00C9");
  EXPECT_EQ(tag(a, "\u039F\u0394\u039F\u03A3"), "\u039F\u0394\u039F\u03A3");
  EXPECT_EQ(tag(b, "\u03BF\u03B4\u03BF\u03C2"), "\u039F\u0394\u039F\u03A3");
  // Four tags over seven rows: a carries Beach, sea view and the two non-ASCII tags, and b carries
  // Beach and the two non-ASCII tags.
  EXPECT_EQ(count("SELECT count(*) FROM tag"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM photo_tag"), 7);
  // sea view, on one photo, comes after the tags on two. The limit caps how many are listed.
  EXPECT_THAT(*top_tags(conn, 10), ElementsAre("Beach", "\u00C9T\u00C9", "\u039F\u0394\u039F\u03A3", "sea view"));
  EXPECT_THAT(*top_tags(conn, 1), ElementsAre("Beach"));
  // A blank text is not an error: nothing is tagged, no tag row is made, and the result is
  // nullopt.
  EXPECT_EQ(tag(a, " \t\u00A0 "), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM tag"), 4);
  // tag_fold trims and lower-cases but keeps inner runs of spaces, so the two spaces stay. The
  // collapse seen when tagging happens before the fold.
  EXPECT_EQ(tag_fold("  Sea  VIEW \u3000"), "sea  view");
  // A blank text has no tag id, which is an empty optional, not an error.
  EXPECT_FALSE(tag_id_for(conn, "\u2003")->has_value());
}

TEST_F(Tags, LengthLimitAndFailuresLeaveNothing) {
  std::string accents64;
  // Sixty-four two-byte characters make 128 bytes and fit; a 65th character is refused.
  for (int i = 0; i < 64; ++i) accents64 += "\u00E9";
  EXPECT_EQ(tag(a, accents64), accents64);
  auto longer = tag_photo(conn, a, accents64 + "x");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().text(), "a tag is at most 64 characters");
  // The index would read the name only up to the NUL: "a" would find it.
  for (const std::string& held : {std::string("a\0b", 3), std::string(1, '\0'), std::string("beach\0", 6)}) {
    auto nul = tag_photo(conn, a, held);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().text(), "a tag holds a NUL character; remove it and tag again");
  }
  // A photo that does not exist: the new tag row goes with the failed change.
  ASSERT_FALSE(tag_photo(conn, 9999, "ghost"));
  EXPECT_EQ(count("SELECT count(*) FROM tag WHERE fold = 'ghost'"), 0);
}

// Tagging a photo that is gone, or whose folder is being removed, says so
// plainly and writes nothing; adding it to a memory adds nothing.
TEST_F(Tags, APhotoGoneOrBeingRemovedIsNoSuchPhoto) {
  auto gone = tag_photo(conn, 9999, "ghost");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "no such photo");

  // After remove_folder, photo a still has its row but is refused as missing, and no tag row is
  // left behind.
  ASSERT_TRUE(*remove_folder(conn, folder));
  auto going = tag_photo(conn, a, "Beach");
  ASSERT_FALSE(going);
  EXPECT_EQ(going.error().text(), "no such photo");
  EXPECT_EQ(count("SELECT count(*) FROM tag"), 0);
  const int64_t memory = *create_collection(conn, "Trip", 1);
  const int64_t ids[] = {a, b};
  // Neither photo of the folder being removed is added, which answers 0, not an error.
  EXPECT_EQ(*add_to_collection(conn, memory, ids, 1), 0);
}

TEST_F(Tags, UntagRemovesOnlyThePersonsTagAndXmpTagsSurvive) {
  tag(a, "Beach");
  xmp_tag(b, "beach");
  EXPECT_EQ(*untag_photo(conn, b, "BEACH"), 0);  // from the file: stays
  EXPECT_THAT(*tags_of_photo(conn, b), ElementsAre(PhotoTag{"Beach", TagSource::Xmp}));
  EXPECT_EQ(*untag_photo(conn, a, "BEACH"), 1);
  EXPECT_TRUE(tags_of_photo(conn, a)->empty());
  EXPECT_EQ(count("SELECT count(*) FROM tag"), 1);  // b still carries it

  // Tagging by hand takes over a tag read from the file; then it can go.
  EXPECT_EQ(tag(b, "beach"), "Beach");
  // The same single row now has the User source, so untagging can remove it.
  EXPECT_THAT(*tags_of_photo(conn, b), ElementsAre(PhotoTag{"Beach", TagSource::User}));
  EXPECT_EQ(*untag_photo(conn, b, " beach "), 1);
  // Untagging a tag's last photo deletes the tag row too. Deleting a photo instead leaves its tags
  // for prune_tags.
  EXPECT_EQ(count("SELECT count(*) FROM tag"), 0);
  EXPECT_TRUE(tag_counts(conn)->empty());

  // Inner spacing is part of the fold when untagging.
  tag(a, "sea view");
  EXPECT_EQ(*untag_photo(conn, a, "sea  view"), 0);
  EXPECT_EQ(*untag_photo(conn, a, "Sea View"), 1);
}

TEST_F(Tags, CountsListsAndPruning) {
  tag(a, "beach");
  tag(b, "beach");
  tag(a, "Zebra");
  xmp_tag(a, "harbour");
  // Listed by fold, so beach, harbour, zebra, while Zebra keeps its capital in the display text.
  EXPECT_THAT(*tags_of_photo(conn, a), ElementsAre(PhotoTag{"beach", TagSource::User},
                                                   PhotoTag{"harbour", TagSource::Xmp},
                                                   PhotoTag{"Zebra", TagSource::User}));
  // The photo leaves the library: its tags are left without photos.
  ASSERT_TRUE(conn.execute("DELETE FROM photo WHERE id = ?1", std::vector<SqlValue>{a}));
  // tag_counts reports folds, not display texts, and keeps tags left with no photos at 0. The
  // result is sorted here so the check does not depend on its order.
  auto counts = *tag_counts(conn);
  std::sort(counts.begin(), counts.end());
  EXPECT_THAT(counts, ElementsAre(std::pair<std::string, int64_t>{"beach", 1},
                                  std::pair<std::string, int64_t>{"harbour", 0},
                                  std::pair<std::string, int64_t>{"zebra", 0}));
  // top_tags leaves out tags that have no photos.
  EXPECT_THAT(*top_tags(conn, 10), ElementsAre("beach"));
  // prune_tags deletes the two tags left without photos and answers how many it deleted.
  EXPECT_EQ(*prune_tags(conn), 2);
  EXPECT_EQ(tag_counts(conn)->size(), 1u);
}

// Every photo_tag row carries its photo's number of tags, whichever way the
// rows come and go.
TEST_F(Tags, EveryRowCountsItsPhotosTagsThroughEveryChange) {
  // Compares every row's stored tag_count with a live count of its photo's rows.
  auto counts_hold = [&] {
    return count("SELECT count(*) FROM photo_tag pt WHERE tag_count !="
                 " (SELECT count(*) FROM photo_tag x WHERE x.photo_id = pt.photo_id)") == 0;
  };
  auto count_of = [&](int64_t photo) {
    return count("SELECT min(tag_count) FROM photo_tag WHERE photo_id = " + std::to_string(photo));
  };
  const int64_t c = add_photo(folder, "/lib/c.jpg");
  tag(a, "beach");
  tag(a, "sunset");
  xmp_tag(a, "harbour");
  tag(b, "beach");
  tag(c, "dog");
  tag(c, "beach");
  tag(c, "kite");
  EXPECT_EQ(count_of(a), 3);
  EXPECT_EQ(count_of(b), 1);
  EXPECT_EQ(count_of(c), 3);
  EXPECT_TRUE(counts_hold());

  tag(a, "HARBOUR");  // taken over from the file: no new row
  EXPECT_EQ(count_of(a), 3);
  EXPECT_EQ(*untag_photo(conn, a, "sunset"), 1);
  EXPECT_EQ(count_of(a), 2);
  ASSERT_TRUE(conn.execute("DELETE FROM tag WHERE fold = 'dog'"));  // the tag's rows go by cascade
  EXPECT_EQ(count_of(c), 2);
  // Moving the kite row from c to b must update both photos' counts: b goes from 1 to 2 and c from
  // 2 to 1.
  ASSERT_TRUE(conn.execute("UPDATE photo_tag SET photo_id = ?1 WHERE photo_id = ?2"
                           " AND tag_id = (SELECT id FROM tag WHERE fold = 'kite')",
                           std::vector<SqlValue>{b, c}));
  EXPECT_EQ(count_of(b), 2);
  EXPECT_EQ(count_of(c), 1);
  EXPECT_TRUE(counts_hold());
  ASSERT_TRUE(conn.execute("DELETE FROM photo WHERE id = ?1", std::vector<SqlValue>{a}));  // by cascade
  EXPECT_TRUE(counts_hold());
  // a's rows go with it, leaving b's two rows (beach, kite) and c's one (beach).
  EXPECT_EQ(count("SELECT count(*) FROM photo_tag"), 3);
}

TEST_F(Tags, FoldsByIdAndPhotosOfOneTag) {
  tag(a, "Beach");
  tag(b, "beach");
  tag(a, "Zebra");
  // Listed as id and fold in id order. The ids are 1 and 2 because the index is fresh and beach
  // was created first.
  EXPECT_THAT(*tag_folds(conn), ElementsAre(TagFold{1, "beach"}, TagFold{2, "zebra"}));
  EXPECT_EQ(*tag_photo_count(conn, 1), 2);
  EXPECT_EQ(*tag_photo_count(conn, 2), 1);
  // An unknown tag id counts 0 instead of failing.
  EXPECT_EQ(*tag_photo_count(conn, 99), 0);
}

}  // namespace
}  // namespace morvel::db
