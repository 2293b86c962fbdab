/*
 * Maps words between their British and American spellings. A constexpr table of pairs is turned
 * once into a hash map keyed both ways, whose string_views point at the table's literals.
 * spelling_variant looks the whole word up first; failing that, it strips each suffix in order and
 * looks up the stem, and for suffixes starting with a vowel it retries with a final 'e' put back.
 * Matching is byte for byte, so upper case never matches.
 */
#include "search/spelling.h"

#include <array>
#include <unordered_map>
#include <utility>

namespace morvel::search {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// British spelling, American spelling. No word occurs twice.
constexpr std::array<Pair, 161> kPairs{{
    {"arbour", "arbor"},
    {"ardour", "ardor"},
    {"armour", "armor"},
    {"behaviour", "behavior"},
    {"candour", "candor"},
    {"clamour", "clamor"},
    {"colour", "color"},
    {"demeanour", "demeanor"},
    {"endeavour", "endeavor"},
    {"favour", "favor"},
    {"favourite", "favorite"},
    {"fervour", "fervor"},
    {"flavour", "flavor"},
    {"harbour", "harbor"},
    {"honour", "honor"},
    {"humour", "humor"},
    {"labour", "labor"},
    {"neighbour", "neighbor"},
    {"neighbourhood", "neighborhood"},
    {"odour", "odor"},
    {"parlour", "parlor"},
    {"rancour", "rancor"},
    {"rigour", "rigor"},
    {"rumour", "rumor"},
    {"saviour", "savior"},
    {"savour", "savor"},
    {"savoury", "savory"},
    {"splendour", "splendor"},
    {"tumour", "tumor"},
    {"valour", "valor"},
    {"vapour", "vapor"},
    {"vigour", "vigor"},
    {"calibre", "caliber"},
    {"centre", "center"},
    {"centimetre", "centimeter"},
    {"fibre", "fiber"},
    {"goitre", "goiter"},
    {"kilometre", "kilometer"},
    {"litre", "liter"},
    {"lustre", "luster"},
    {"manoeuvre", "maneuver"},
    {"meagre", "meager"},
    {"metre", "meter"},
    {"millimetre", "millimeter"},
    {"ochre", "ocher"},
    {"sabre", "saber"},
    {"sceptre", "scepter"},
    {"sepulchre", "sepulcher"},
    {"sombre", "somber"},
    {"spectre", "specter"},
    {"theatre", "theater"},
    {"analyse", "analyze"},
    {"apologise", "apologize"},
    {"capsise", "capsize"},
    {"catalyse", "catalyze"},
    {"categorise", "categorize"},
    {"civilise", "civilize"},
    {"criticise", "criticize"},
    {"customise", "customize"},
    {"emphasise", "emphasize"},
    {"energise", "energize"},
    {"finalise", "finalize"},
    {"harmonise", "harmonize"},
    {"hospitalise", "hospitalize"},
    {"idolise", "idolize"},
    {"memorise", "memorize"},
    {"mesmerise", "mesmerize"},
    {"modernise", "modernize"},
    {"organise", "organize"},
    {"organisation", "organization"},
    {"paralyse", "paralyze"},
    {"personalise", "personalize"},
    {"prioritise", "prioritize"},
    {"realise", "realize"},
    {"recognise", "recognize"},
    {"sanitise", "sanitize"},
    {"socialise", "socialize"},
    {"specialise", "specialize"},
    {"standardise", "standardize"},
    {"sterilise", "sterilize"},
    {"summarise", "summarize"},
    {"sympathise", "sympathize"},
    {"visualise", "visualize"},
    {"analogue", "analog"},
    {"catalogue", "catalog"},
    {"dialogue", "dialog"},
    {"epilogue", "epilog"},
    {"monologue", "monolog"},
    {"prologue", "prolog"},
    {"defence", "defense"},
    {"licence", "license"},
    {"offence", "offense"},
    {"pretence", "pretense"},
    {"cancelled", "canceled"},
    {"cancelling", "canceling"},
    {"counsellor", "counselor"},
    {"enrol", "enroll"},
    {"enrolment", "enrollment"},
    {"fuelled", "fueled"},
    {"fulfil", "fulfill"},
    {"fulfilment", "fulfillment"},
    {"instalment", "installment"},
    {"jewellery", "jewelry"},
    {"jeweller", "jeweler"},
    {"labelled", "labeled"},
    {"labelling", "labeling"},
    {"marvellous", "marvelous"},
    {"modelling", "modeling"},
    {"modelled", "modeled"},
    {"quarrelled", "quarreled"},
    {"signalling", "signaling"},
    {"skilful", "skillful"},
    {"snorkelling", "snorkeling"},
    {"travelled", "traveled"},
    {"traveller", "traveler"},
    {"travelling", "traveling"},
    {"tunnelling", "tunneling"},
    {"woollen", "woolen"},
    {"wilful", "willful"},
    {"aeon", "eon"},
    {"aesthetic", "esthetic"},
    {"anaemia", "anemia"},
    {"anaesthetic", "anesthetic"},
    {"archaeology", "archeology"},
    {"caesarean", "cesarean"},
    {"encyclopaedia", "encyclopedia"},
    {"foetus", "fetus"},
    {"gynaecology", "gynecology"},
    {"haemorrhage", "hemorrhage"},
    {"leukaemia", "leukemia"},
    {"manoeuvring", "maneuvering"},
    {"oesophagus", "esophagus"},
    {"oestrogen", "estrogen"},
    {"orthopaedic", "orthopedic"},
    {"paediatric", "pediatric"},
    {"paediatrician", "pediatrician"},
    {"aeroplane", "airplane"},
    {"aluminium", "aluminum"},
    {"barbecue", "barbeque"},
    {"chilli", "chili"},
    {"cosy", "cozy"},
    {"doughnut", "donut"},
    {"grey", "gray"},
    {"kerb", "curb"},
    {"mould", "mold"},
    {"moustache", "mustache"},
    {"mum", "mom"},
    {"mummy", "mommy"},
    {"omelette", "omelet"},
    {"plough", "plow"},
    {"programme", "program"},
    {"pyjamas", "pajamas"},
    {"sceptic", "skeptic"},
    {"sceptical", "skeptical"},
    {"smoulder", "smolder"},
    {"sulphur", "sulfur"},
    {"whisky", "whiskey"},
    {"yoghurt", "yogurt"},
    {"ageing", "aging"},
    {"judgement", "judgment"},
    {"acknowledgement", "acknowledgment"},
}};

// Tried in this order; the first that gives a variant wins, so 'realised'
// reads as 'realise' + 'd'.
constexpr std::array<std::string_view, 13> kSuffixes = {"s",   "es",    "d",      "ed",  "ing",  "er", "ers",
                                                        "ful", "ation", "ations", "ist", "ists", "ly"};

// Each spelling to its counterpart, both ways; built on first use, then only read.
const std::unordered_map<std::string_view, std::string_view>& spelling_map() {
  // A function-local static is built once, and C++ makes that first initialisation thread-safe;
  // the views stay valid because they point at string literals.
  static const std::unordered_map<std::string_view, std::string_view> map = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    // Each pair adds two keys. emplace keeps the first entry for a repeated key, so a word listed
    // twice would leave fewer than twice the pairs.
    m.reserve(kPairs.size() * 2);
    for (const auto& [british, american] : kPairs) {
      m.emplace(british, american);
      m.emplace(american, british);
    }
    return m;
  }();
  return map;
}

}  // namespace

// Counts both directions: 161 pairs give 322 entries.
size_t spelling_count() { return spelling_map().size(); }

std::optional<std::string> spelling_variant(std::string_view word) {
  const auto& map = spelling_map();
  // The whole word is tried first, so a table word that ends like a suffix, such as "pyjamas", is
  // not cut down to a stem.
  if (auto it = map.find(word); it != map.end()) return std::string(it->second);
  for (std::string_view suffix : kSuffixes) {
    // ends_with is checked first, so the subtraction cannot underflow. At least 3 bytes must
    // remain: "mums" leaves "mum", but "ly" leaves nothing.
    if (!word.ends_with(suffix) || word.size() - suffix.size() < 3) continue;
    const std::string_view stem = word.substr(0, word.size() - suffix.size());
    // The counterpart takes the same suffix: "colours" gives stem "colour", which becomes "color"
    // plus "s"; "organisations" gives "organisation" plus "s".
    if (auto it = map.find(stem); it != map.end()) return std::string(it->second) + std::string(suffix);
    // 'organis' + 'ing': the stem lost the final 'e' of 'organise'.
    if (suffix.starts_with('i') || suffix.starts_with('a') || suffix.starts_with('e')) {
      // The counterpart must also end in 'e', which is dropped before the suffix: "organizers"
      // gives stem "organiz", then "organize", then "organise", and finally "organis" plus "ers".
      if (auto it = map.find(std::string(stem) + "e"); it != map.end() && it->second.ends_with('e')) {
        return std::string(it->second.substr(0, it->second.size() - 1)) + std::string(suffix);
      }
    }
  }
  // Nothing found: "travels" fails because only inflected forms such as "travelled" are in the
  // table, not "travel".
  return std::nullopt;
}

}  // namespace morvel::search
