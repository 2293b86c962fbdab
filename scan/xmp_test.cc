#include "scan/xmp.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace morvel::scan {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

std::string packet(const std::string& inner) {
  return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:lr='http://ns.adobe.com/lightroom/1.0/'>" +
         inner + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}
std::string subject(const std::string& items) { return "<dc:subject><rdf:Bag>" + items + "</rdf:Bag></dc:subject>"; }
std::string hierarchy(const std::string& items) {
  return "<lr:hierarchicalSubject><rdf:Bag>" + items + "</rdf:Bag></lr:hierarchicalSubject>";
}
std::string li(const std::string& text) { return "<rdf:li>" + text + "</rdf:li>"; }

TEST(XmpParseTest, KeywordsFollowTheReadingRules) {
  const std::pair<std::string, Words> cases[] = {
      {packet(subject(li("Beach") + li("beach") + li("  Sunset  "))), {"Beach", "Sunset"}},
      {packet(hierarchy(li("Places|Europe|France"))), {"Places", "Europe", "France"}},
      {packet(subject(li("Europe")) + hierarchy(li("Places|Europe|France"))), {"Europe", "Places", "France"}},
      {packet(subject(li("Cats &amp; dogs") + li("caf&#233;") + li("&#x1F600;!"))),
       {"Cats & dogs", "caf\u00e9", "\U0001F600!"}},
      {packet(subject("<rdf:li/>" + li("   ") + li("kept"))), {"kept"}},
      {packet(subject(li("one") + li("two") + "</rdf:Seq>" + li("three"))), {"one", "two"}},
      {packet(li("outside") + subject(li("inside"))), {"inside"}},
      {packet(subject(li("a&unknown;b") + li("x&#1;y") + li("&#xD800;z") + li("&#;w"))), {"ab", "xy", "z", "w"}},
      {packet(subject(li("<![CDATA[hidden]]>shown"))), {"shown"}},
      {packet(subject(li("A<rdf:li/>B"))), {"AB"}},
      {packet(hierarchy("<dc:subject/>" + li("A|B"))), {"A", "B"}},
      {packet(subject(li("<rdf:Alt><rdf:li xml:lang='x-default'>nested</rdf:li></rdf:Alt>"))), {"nested"}},
      {"\xEF\xBB\xBF" + packet(subject(li("bom"))), {"bom"}},
      {"<!DOCTYPE x [<!ENTITY e 'expanded'>]>" + packet(subject(li("&e;plain"))), {"plain"}},
      {"not xml at all", {}},
  };
  for (const auto& [xml, want] : cases) EXPECT_EQ(parse_xmp_keywords(xml), want) << xml;
}

TEST(XmpParseTest, LocalNamesDropTheirFirstPrefix) {
  EXPECT_EQ(xml_local_name("dc:subject"), "subject");
  EXPECT_EQ(xml_local_name("subject"), "subject");
  EXPECT_EQ(xml_local_name("a:b:c"), "b:c");
  EXPECT_EQ(xml_local_name("x:\xFF"), "\uFFFD");
}

class XmpFileTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& content) {
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    return dir.path() / name;
  }
  morvel::testing::TempDir dir;
};

TEST_F(XmpFileTest, TheSidecarNamedAfterTheWholeNameComesFirstThenThePacket) {
  const fs::path photo = write("IMG_1.JPG", "\xFF\xD8 junk " + packet(subject(li("embedded"))) + " more");
  write("IMG_1.xmp", packet(subject(li("short sidecar"))));
  EXPECT_EQ(photo_xmp_keywords(photo), Words{"short sidecar"}) << "B while A is missing";
  write("IMG_1.JPG.xmp", packet(subject(li("long sidecar"))));
  EXPECT_EQ(photo_xmp_keywords(photo), Words{"long sidecar"});
  write("IMG_1.JPG.xmp", packet(""));
  EXPECT_EQ(photo_xmp_keywords(photo), Words{"embedded"}) << "A without keywords: the packet, not B";
  write("IMG_1.JPG.xmp", "\xFF\xFE not utf-8 " + packet(subject(li("bad"))));
  EXPECT_EQ(photo_xmp_keywords(photo), Words{"embedded"});

  fs::remove(dir.path() / "IMG_1.JPG.xmp");
  fs::create_directory(dir.path() / "IMG_1.JPG.xmp");
  EXPECT_EQ(photo_xmp_keywords(photo), Words{"short sidecar"}) << "A is no regular file";
}

TEST_F(XmpFileTest, OnlyThePhotosFirstHalfMebibyteIsSearched) {
  const std::string p = packet(subject(li("found")));
  const fs::path inside = write("inside.jpg", std::string(kXmpSearchBytes - p.size(), 'x') + p);
  EXPECT_EQ(photo_xmp_keywords(inside), Words{"found"});
  const fs::path across = write("across.jpg", std::string(524'000, 'x') + p);
  EXPECT_TRUE(photo_xmp_keywords(across).empty());
  // The same from bytes the caller already holds.
  const std::string bytes = std::string(524'000, 'x') + p;
  EXPECT_TRUE(photo_xmp_keywords(across, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())).empty());
}

TEST_F(XmpFileTest, AnOversizedSidecarIsPassedOver) {
  const fs::path photo = write("big.png", packet(subject(li("embedded"))));
  std::string huge = packet(subject(li("sidecar")));
  huge += std::string(kLargestSidecar + 1 - huge.size(), ' ');
  write("big.png.xmp", huge);
  EXPECT_EQ(photo_xmp_keywords(photo), Words{"embedded"});
  EXPECT_TRUE(photo_xmp_keywords(dir.path() / "missing.jpg").empty());
}

}  // namespace
}  // namespace morvel::scan
