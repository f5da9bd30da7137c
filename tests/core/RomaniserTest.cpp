/*
 * Checks Romanise against a reference: a transliterator that ICU builds from a compound ID
 * chaining script-to-Latin, Latin-to-ASCII, mark removal and removal of what is still non-ASCII.
 * The checks cover fixed names; every assigned character of eleven scripts, in runs of neighbours
 * and in seeded random mixtures; the kana rule sets cut down to a name's characters; and ICU's
 * registry of rule-based transliterator IDs, which must be unique even ignoring case. ReadPlainSet
 * is also checked: it must either give the same set ICU parses from a pattern or decline the
 * pattern.
 */
#include "core/Romaniser.h"

#include <gtest/gtest.h>

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/ures.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/PropertySets.h"
#include "core/TextConversion.h"

using namespace OrvaneMIMEEngineCommon;
using OrvaneStringUtilities::UTF8ToWString;
using OrvaneStringUtilities::WStringToUTF8;

namespace {

// The reference: ICU's own instance of the chain Romanise follows.
std::wstring ThroughICUsChain(const std::wstring& name) {
  // Built once per process. If ICU reports an error, the pointer stays null and each later call
  // records a failure and returns an empty string, so no call goes through an unbuilt chain.
  static const std::unique_ptr<icu::Transliterator> chain = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString rules =
        icu::UnicodeString::fromUTF8("Any-Latin; Latin-ASCII; NFD; [:Nonspacing Mark:] Remove; NFC; [:^Ascii:] Remove;");
    std::unique_ptr<icu::Transliterator> made(icu::Transliterator::createInstance(rules, UTRANS_FORWARD, status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  if (!chain) {
    ADD_FAILURE() << "ICU cannot build the chain";
    return std::wstring();
  }
  // ICU works on UnicodeString, so the name passes through UTF-8 on the way in and on the way out.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(WStringToUTF8(name));
  chain->transliterate(text);
  std::string utf8;
  text.toUTF8String(utf8);
  return UTF8ToWString(utf8);
}

TEST(Romanise, NamesMatchICUsOwnChain) {
  struct Row {
    std::wstring in, out;
  };
  const Row rows[] = {
      {L"Outlook \u30C7\u30FC\u30BF \u30D5\u30A1\u30A4\u30EB\u306E\u30C8\u30C3\u30D7", L"Outlook deta fairunotoppu"},
      {L"\u524A\u9664\u6E08\u307F\u30A2\u30A4\u30C6\u30E0", L"xue chu jimiaitemu"},
      {L"\u53D7\u4FE1\u30C8\u30EC\u30A4", L"shou xintorei"},
      {L"\u3072\u3089\u304C\u306A \u30AB\u30BF\u30AB\u30CA \uFF76\uFF80\uFF76\uFF85", L"hiragana katakana katakana"},
      {L"\u304D\u3063\u3077 \u30B3\u30FC\u30D2\u30FC \u3093\u3042", L"kippu kohi n'a"},
      {L"\u65E5\u672C\u8A9E Non Unicode \u30BF\u30A4\u30C8\u30EB", L"ri ben yu Non Unicode taitoru"},
      {L"\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440! \u0429\u0451\u0442\u043A\u0430", L"Privet, mir! Setka"},
      {L"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC \u03C8\u03C5\u03C7\u03AE", L"Ellenika psyche"},
      {L"R\u00E9sum\u00E9 na\u00EFve \u00C6sir \u0141\u00F3d\u017A Stra\u00DFe", L"Resume naive AEsir Lodz Strasse"},
      {L"\uD55C\uAD6D\uC5B4 \uD3B8\uC9C0\uD568", L"hangug-eo pyeonjiham"},
      {L"\u0645\u0631\u062D\u0628\u0627 \u05E9\u05DC\u05D5\u05DD", L"mrhba slwm"},
      {L"Mixed: \u65E5\u672C Caf\u00E9 \u041C\u043E\u0441\u043A\u0432\u0430 \u03B1\u03B2\u03B3 \u30C6\u30B9\u30C8 \u2013 \u201Cq\u201D",
       L"Mixed: ri ben Cafe Moskva abg tesuto - \"q\""},
      {L"\uFF26\uFF55\uFF4C\uFF4C\u3000\uFF37\uFF49\uFF44\uFF54\uFF48 \u2460 \u00BD \u2603", L"Full Width   1/2 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(WStringToUTF8(row.in));
    // Each of these names must take the direct path, so this compares the direct code against ICU
    // rather than the fallback against itself.
    EXPECT_TRUE(romaniser_detail::RomanisesDirectly(row.in));
    EXPECT_EQ(Romanise(row.in), row.out);
    EXPECT_EQ(Romanise(row.in), ThroughICUsChain(row.in));
  }
}

// Every character of the scripts romanised without ICU's registry, in runs of
// neighbours (so rules with context see other characters of their script) and
// in random mixtures (script changes), comes out as ICU's own chain makes it.
TEST(Romanise, EveryCharacterOfTheDirectScriptsMatchesICUsOwnChain) {
  const UScriptCode scripts[] = {USCRIPT_COMMON,   USCRIPT_INHERITED, USCRIPT_LATIN,  USCRIPT_HIRAGANA,
                                 USCRIPT_KATAKANA, USCRIPT_HAN,       USCRIPT_HANGUL, USCRIPT_CYRILLIC,
                                 USCRIPT_GREEK,    USCRIPT_ARABIC,    USCRIPT_HEBREW};
  // Only the first 20 mismatches are reported, to keep the output bounded. The final check on the
  // count still fails if there is any mismatch at all.
  std::size_t differences = 0;
  auto check = [&](const std::wstring& text) {
    EXPECT_TRUE(romaniser_detail::RomanisesDirectly(text)) << WStringToUTF8(text);
    const std::wstring direct = Romanise(text);
    const std::wstring expected = ThroughICUsChain(text);
    if (direct != expected && ++differences <= 20)
      ADD_FAILURE() << WStringToUTF8(text) << " -> " << WStringToUTF8(direct) << ", ICU: " << WStringToUTF8(expected);
  };
  std::vector<std::wstring> runs(std::size(scripts));
  std::vector<wchar_t> all;
  // Surrogates, unassigned code points and private-use code points are skipped, so only real
  // characters reach the comparison.
  for (UChar32 c = 0x80; c < 0x32400; ++c) {
    if (U_IS_SURROGATE(c) || u_charType(c) == U_UNASSIGNED || u_charType(c) == U_PRIVATE_USE_CHAR) continue;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    for (std::size_t i = 0; i < std::size(scripts); ++i) {
      if (scripts[i] != script) continue;
      all.push_back(static_cast<wchar_t>(c));
      runs[i] += static_cast<wchar_t>(c);
      // Each script's run is checked and cleared once it reaches 12 characters. Partial runs left
      // at the end are checked after the loop.
      if (runs[i].size() == 12) {
        check(runs[i]);
        runs[i].clear();
      }
    }
  }
  for (const auto& run : runs)
    if (!run.empty()) check(run);
  // A fixed seed makes the 20000 mixtures the same on every run, so a failure can be reproduced.
  std::mt19937 rng(24);
  for (int n = 0; n < 20000; ++n) {
    std::wstring mixed;
    for (int i = 0; i < 6; ++i) {
      mixed += all[rng() % all.size()];
      // One time in three, one of the four characters of the literal is added after a character,
      // putting a letter, a blank or a hyphen between scripts.
      if (rng() % 3 == 0) mixed += L"a \u3000-"[rng() % 4];
    }
    check(mixed);
  }
  EXPECT_EQ(differences, 0u);
}

// The romaniser looks transliterator IDs up as written before it indexes them
// without regard to case, which finds the same entry only while no two IDs
// differ in case alone.
TEST(Romanise, ICUsTransliteratorIDsDifferInMoreThanCase) {
  UErrorCode status = U_ZERO_ERROR;
  // Opens the root bundle of ICU's transliteration data directly, where the rule-based IDs are
  // listed under one key.
  UResourceBundle* root = ures_openDirect(U_ICUDATA_NAME "-translit", "root", &status);
  UResourceBundle* ids = ures_getByKey(root, "RuleBasedTransliteratorIDs", nullptr, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::set<std::string> lower;
  UResourceBundle* entry = nullptr;
  for (int32_t i = 0; i < ures_getSize(ids); ++i) {
    entry = ures_getByIndex(ids, i, entry, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::string key = ures_getKey(entry);
    // The char is cast to unsigned char before tolower, because passing a negative char value is
    // undefined.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // If the insert finds the key already present, two IDs differ only in case, and a lookup that
    // ignores case could then find the wrong entry.
    EXPECT_TRUE(lower.insert(key).second) << key;
  }
  // The check needs more than 100 IDs, so an empty or wrong bundle cannot pass without testing
  // anything.
  EXPECT_GT(lower.size(), 100u);
  // ures_getByIndex reuses entry as its fill-in bundle, so closing it once releases every item
  // read in the loop.
  ures_close(entry);
  ures_close(ids);
  ures_close(root);
}

TEST(Romanise, OtherScriptsGoThroughICUsOwnChain) {
  const std::wstring thai = L"\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22";
  // This name is outside the direct scripts, so Romanise must send it through the fallback and
  // still match the reference. ASCII must come out unchanged.
  EXPECT_FALSE(romaniser_detail::RomanisesDirectly(thai));
  EXPECT_EQ(Romanise(thai), ThroughICUsChain(thai));
  EXPECT_EQ(Romanise(L"plain ASCII"), L"plain ASCII");
}

// The kana rule sets cut down to a name's characters romanise it as ICU's own
// chain does: kana in runs and random mixtures, with the characters their
// rules look at around them (small kana, long vowel and sokuon marks, n before
// vowels, iteration marks, voice marks alone, halfwidth forms, circled and
// squared kana, kanji, Latin and blanks).
TEST(Romanise, KanaRuleSetsCutToANameMatchICUsOwnChain) {
  std::vector<wchar_t> kana;
  // These ranges are the hiragana and katakana letters from their Unicode blocks.
  for (wchar_t c = 0x3041; c <= 0x3096; ++c) kana.push_back(c);
  for (wchar_t c = 0x30A1; c <= 0x30FA; ++c) kana.push_back(c);
  const std::wstring around = L"\u30FC\u30C3\u3063\u30F3\u3093\u30E3\u30E5\u30E7\u30A1\u30A3\u30FD\u30FE\u309D\u309E"
                              L"\u3099\u309A\u309B\u309C\uFF76\uFF9E\uFF6F\uFF70\u32D0\U0001F200\u3000\u3001\u3002"
                              L"\u65E5a n'-";
  std::size_t differences = 0;
  auto check = [&](const std::wstring& text) {
    const std::wstring cut = romaniser_detail::RomaniseWithRulesFor(text);
    const std::wstring expected = ThroughICUsChain(text);
    if (cut != expected && ++differences <= 20)
      ADD_FAILURE() << WStringToUTF8(text) << " -> " << WStringToUTF8(cut) << ", ICU: " << WStringToUTF8(expected);
  };
  // The kana are checked in consecutive chunks of 8, with the last chunk shorter, so each kana is
  // seen beside its neighbours.
  for (std::size_t i = 0; i < kana.size(); i += 8) check(std::wstring(kana.begin() + i, kana.begin() + std::min(i + 8, kana.size())));
  std::mt19937 rng(7);
  for (int n = 0; n < 1500; ++n) {
    std::wstring name;
    // Names are 1 to 7 characters long. About one character in three is drawn from around, so
    // context-sensitive rules meet their triggers.
    const int length = 1 + static_cast<int>(rng() % 7);
    for (int i = 0; i < length; ++i)
      name += rng() % 3 == 0 ? around[rng() % around.size()] : kana[rng() % kana.size()];
    check(name);
  }
  EXPECT_EQ(differences, 0u);
}

TEST(Romanise, PlainSetPatternsReadAsICUReadsThem) {
  const char16_t* const plain[] = {u"[a-c[x-z]-[b]]", u"[\\u0041-\\u0043 d \\x{1F600}]", u"[[a-z]-[aeiou][0-9]]",
                                   u"[ -~]", u"[\\U0001F200-\\U0001F202 ぁ-ゖ]", u"[[ᄀ-ᄒ←-↓][,.A-Za-z]]", u"[]"};
  std::vector<icu::UnicodeString> patterns(std::begin(plain), std::end(plain));
  // The pattern of every property set is added to the hand-written ones.
  for (std::size_t i = 0; i < property_sets::kPatternSetCount; ++i)
    patterns.emplace_back(property_sets::kPatternSets[i].ranges);
  std::size_t read = 0;
  for (const icu::UnicodeString& pattern : patterns) {
    std::string text;
    SCOPED_TRACE(pattern.toUTF8String(text).substr(0, 80));
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeSet expected(pattern, status);
    ASSERT_TRUE(U_SUCCESS(status));
    icu::UnicodeSet set;
    // ReadPlainSet may decline a pattern, but any set it does produce must equal the one ICU
    // parsed.
    if (!romaniser_detail::ReadPlainSet(pattern, set)) continue;
    ++read;
    EXPECT_TRUE(set == expected);
  }
  // Declining is limited: every hand-written plain pattern and at least half of the property-set
  // patterns must be read, or the comparison would prove little.
  EXPECT_GE(read, std::size(plain) + property_sets::kPatternSetCount / 2);
  // Each of these uses a syntax ReadPlainSet must decline: negation, a trailing dash, properties,
  // strings, operators, variables, an unclosed bracket, a reversed range or quoting.
  for (const char16_t* other : {u"[^a]", u"[a-]", u"[[:Latin:]]", u"[{ab}]", u"[a&b]", u"[$v]", u"[a", u"[z-a]", u"['a']"}) {
    icu::UnicodeSet set;
    // The message gives the code of the second character, which identifies which pattern was
    // accepted.
    EXPECT_FALSE(romaniser_detail::ReadPlainSet(other, set)) << static_cast<int>(other[1]);
  }
}

}  // namespace
