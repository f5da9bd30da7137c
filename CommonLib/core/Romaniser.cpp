#include "core/Romaniser.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uniset.h>
#include <unicode/ures.h>
#include <unicode/uscript.h>
#include <unicode/utypes.h>
#include <unicode/uversion.h>

#include "core/PropertySets.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

namespace {

const char kRules[] = "Any-Latin; Latin-ASCII; NFD; [:Nonspacing Mark:] Remove; NFC; [:^Ascii:] Remove;";

// Scripts whose rule sets are built here; each was checked character by
// character against ICU's own chain. Any other script goes through ICU's chain.
constexpr UScriptCode kDirectScripts[] = {USCRIPT_HIRAGANA, USCRIPT_KATAKANA, USCRIPT_HAN,    USCRIPT_HANGUL,
                                          USCRIPT_CYRILLIC, USCRIPT_GREEK,    USCRIPT_ARABIC, USCRIPT_HEBREW};

// A rule set this file cannot build the way ICU's registry would.
struct Unsupported : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Shared = std::shared_ptr<icu::Transliterator>;

// Steps applied in turn to the same range, as ICU's compound transliterator does.
class Sequence : public icu::Transliterator {
 public:
  Sequence(std::vector<Shared> steps, icu::UnicodeFilter* filter)
      : icu::Transliterator(icu::UnicodeString(u"Sequence"), filter), steps_(std::move(steps)) {}
  Sequence* clone() const override { return new Sequence(*this); }
  UClassID getDynamicClassID() const override { return &classId_; }

 protected:
  void handleTransliterate(icu::Replaceable& text, UTransPosition& index, UBool) const override {
    const int32_t start = index.start;
    for (const Shared& step : steps_) {
      index.start = start;
      if (index.start == index.limit) break;
      step->finishTransliteration(text, index);
    }
    index.start = index.limit;
  }

 private:
  Sequence(const Sequence&) = default;
  std::vector<Shared> steps_;
  static inline char classId_ = 0;
};

// Normalisation of the range segment by segment, as ICU's normalising transliterators do.
class Normalizing : public icu::Transliterator {
 public:
  explicit Normalizing(const icu::Normalizer2& normalizer)
      : icu::Transliterator(icu::UnicodeString(u"Normalizing"), nullptr), normalizer_(normalizer) {}
  Normalizing* clone() const override { return new Normalizing(*this); }
  UClassID getDynamicClassID() const override { return &classId_; }

 protected:
  void handleTransliterate(icu::Replaceable& text, UTransPosition& offsets, UBool) const override {
    int32_t start = offsets.start;
    int32_t limit = offsets.limit;
    if (start >= limit) return;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString segment, normalized;
    UChar32 c = text.char32At(start);
    do {
      const int32_t prev = start;
      segment.remove();
      do {
        segment.append(c);
        start += U16_LENGTH(c);
      } while (start < limit && !normalizer_.hasBoundaryBefore(c = text.char32At(start)));
      normalizer_.normalize(segment, normalized, status);
      if (U_FAILURE(status)) throw Unsupported("normalisation failed");
      if (segment != normalized) {
        text.handleReplaceBetween(prev, start, normalized);
        const int32_t delta = normalized.length() - (start - prev);
        start += delta;
        limit += delta;
      }
    } while (start < limit);
    offsets.start = start;
    offsets.contextLimit += limit - offsets.limit;
    offsets.limit = limit;
  }

 private:
  Normalizing(const Normalizing&) = default;
  const icu::Normalizer2& normalizer_;
  static inline char classId_ = 0;
};

// A copy of part of `s` (not an alias into it).
icu::UnicodeString Sub(const icu::UnicodeString& s, int32_t begin, int32_t end = INT32_MAX) {
  return icu::UnicodeString(s, begin, std::min(end, s.length()) - begin);
}

// Without the white space rule syntax skips (not U+3000 and its like, which
// rules may map).
icu::UnicodeString Trimmed(const icu::UnicodeString& s) {
  auto blank = [&](int32_t i) { return u_hasBinaryProperty(s.charAt(i), UCHAR_PATTERN_WHITE_SPACE); };
  int32_t begin = 0, end = s.length();
  while (begin < end && blank(begin)) ++begin;
  while (end > begin && blank(end - 1)) --end;
  return Sub(s, begin, end);
}

// IDs are matched without regard to case, as ICU's registry matches them.
std::string LowerKey(std::string key) {
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

std::string LowerKey(const icu::UnicodeString& id) {
  std::string key;
  Trimmed(id).toUTF8String(key);
  return LowerKey(std::move(key));
}

using Alphabet = std::set<char16_t>;
bool MayMatch(const icu::UnicodeString& s, int32_t from, int32_t to, UTransDirection direction,
              const Alphabet& alphabet);

// Splits rule text at the semicolons that end statements (not those quoted,
// escaped or inside a set). With an alphabet, without the statements that
// cannot take part (see MayMatch).
std::vector<icu::UnicodeString> SplitStatements(const icu::UnicodeString& rules,
                                                UTransDirection direction = UTRANS_FORWARD,
                                                const Alphabet* alphabet = nullptr) {
  std::vector<icu::UnicodeString> statements;
  int32_t begin = 0, depth = 0;
  bool quoted = false;
  const char16_t* text = rules.getBuffer();  // rule texts run to tens of thousands of units
  const int32_t length = rules.length();
  for (int32_t i = 0; i < length; ++i) {
    const char16_t c = text[i];
    if (c == u'\\' && !quoted) {  // within quotes a backslash stands for itself
      ++i;
    } else if (c == u'\'' && depth == 0) {
      quoted = !quoted;
    } else if (!quoted && c == u'[') {
      ++depth;
    } else if (!quoted && c == u']' && depth > 0) {
      --depth;
    } else if (!quoted && depth == 0 && c == u';') {
      if (alphabet == nullptr || MayMatch(rules, begin, i, direction, *alphabet))
        statements.push_back(Sub(rules, begin, i));
      begin = i + 1;
    }
  }
  if (!Trimmed(Sub(rules, begin)).isEmpty()) throw Unsupported("unterminated statement");
  return statements;
}

// End of the set starting at `pos` (a '['), past its closing bracket.
int32_t SetEnd(const icu::UnicodeString& s, int32_t pos) {
  int32_t depth = 0;
  for (int32_t i = pos; i < s.length(); ++i) {
    const char16_t c = s.charAt(i);
    if (c == u'\\')
      ++i;
    else if (c == u'[')
      ++depth;
    else if (c == u']' && --depth == 0)
      return i + 1;
  }
  throw Unsupported("unclosed set");
}

// "[filter] ID" of one direction of a "::" statement.
struct IdPart {
  icu::UnicodeString filter, id;
};

IdPart ParseIdPart(const icu::UnicodeString& text) {
  IdPart part;
  const icu::UnicodeString s = Trimmed(text);
  int32_t pos = 0;
  if (s.startsWith(u"[")) {
    pos = SetEnd(s, 0);
    part.filter = Sub(s, 0, pos);
  }
  part.id = Trimmed(Sub(s, pos));
  for (const char16_t c : {u'[', u'(', u')', u';', u'&', u'$', u'\'', u'\\'})
    if (part.id.indexOf(c) >= 0) throw Unsupported("unexpected ID syntax");
  return part;
}

// A "::" statement: "[filter] ID (reverse [filter] ID)".
struct IdStatement {
  IdPart forward, reverse;
  bool hasReverse = false;
};

IdStatement ParseIdStatement(const icu::UnicodeString& body) {
  IdStatement statement;
  const icu::UnicodeString s = Trimmed(body);
  // The parenthesis outside any set opens the reverse part.
  int32_t open = -1;
  for (int32_t i = 0; i < s.length(); ++i) {
    if (s.charAt(i) == u'[') {
      i = SetEnd(s, i) - 1;
    } else if (s.charAt(i) == u'(') {
      open = i;
      break;
    }
  }
  if (open < 0) {
    statement.forward = ParseIdPart(s);
    return statement;
  }
  if (!s.endsWith(u")")) throw Unsupported("text after the reverse part");
  statement.forward = ParseIdPart(Sub(s, 0, open));
  statement.reverse = ParseIdPart(Sub(s, open + 1, s.length() - 1));
  statement.hasReverse = true;
  return statement;
}

// The explicit ranges of a property set pattern, or null.
const char16_t* ExplicitSet(const icu::UnicodeString& pattern) {
  static const bool sameICU = [] {
    UVersionInfo version;
    u_getVersion(version);
    char text[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(version, text);
    return std::strcmp(text, property_sets::kICUVersion) == 0;
  }();
  if (!sameICU) return nullptr;
  for (std::size_t i = 0; i < property_sets::kPatternSetCount; ++i)
    if (pattern == property_sets::kPatternSets[i].pattern) return property_sets::kPatternSets[i].ranges;
  return nullptr;
}

// Rule or set text with its property sets ("[:Katakana:]") and its "." written
// out as the characters they stand for: the same sets, without ICU building them
// from its property data. Quoted and escaped text is left as it is, and "."
// within a set is the character itself.
icu::UnicodeString WithExplicitSets(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  int32_t copied = 0, depth = 0;
  bool quoted = false;
  auto replace = [&](int32_t begin, int32_t end, const char16_t* ranges) {
    out.append(text, copied, begin - copied).append(ranges);
    copied = end;
  };
  const char16_t* units = text.getBuffer();
  const int32_t length = text.length();
  for (int32_t i = 0; i < length; ++i) {
    const char16_t c = units[i];
    if (c == u'\\' && !quoted) {
      ++i;
    } else if (c == u'\'' && depth == 0) {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == u'.' && depth == 0) {
      if (const char16_t* ranges = ExplicitSet(icu::UnicodeString(u"."))) replace(i, i + 1, ranges);
    } else if (c == u'[') {
      const int32_t end = i + 1 < length && units[i + 1] == u':' ? text.indexOf(u":]", i + 2) : -1;
      const char16_t* ranges = end < 0 ? nullptr : ExplicitSet(Sub(text, i, end + 2));
      if (ranges == nullptr) {
        ++depth;
        continue;
      }
      replace(i, end + 2, ranges);
      i = end + 1;
    } else if (c == u']' && depth > 0) {
      --depth;
    }
  }
  if (copied == 0) return text;
  return out.append(text, copied, text.length() - copied);
}

// Characters of the Japanese blocks (CJK symbols, kana, half- and fullwidth
// forms): the kana rule sets are cut down to the rules a name's characters of
// these blocks can match.
// Unicode's Pattern_White_Space (fixed by its stability policy), which rule
// and set syntax skips.
bool PatternSpace(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0x200E || c == 0x200F || c == 0x2028 ||
         c == 0x2029;
}

bool Prunable(UChar32 c) { return (c >= 0x3000 && c <= 0x30FF) || (c >= 0xFF00 && c <= 0xFFEF); }

// The characters of those blocks that can be in the text any kana rule set sees
// for a name: its own, the compatibility decompositions of all its characters,
// each kana's counterpart in the other kana and its voiced forms. None when
// the name has width forms, or voice or iteration marks standing alone (rules
// that make characters of these blocks from others).
std::optional<Alphabet> KanaAlphabet(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  std::vector<UChar32> work;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    work.push_back(c);
    icu::UnicodeString decomposed;
    if (!nfkd->getDecomposition(c, decomposed)) continue;
    for (int32_t j = 0; j < decomposed.length();) {
      const UChar32 d = decomposed.char32At(j);
      j += U16_LENGTH(d);
      work.push_back(d);
    }
  }
  Alphabet alphabet;
  while (!work.empty()) {
    const UChar32 c = work.back();
    work.pop_back();
    if (!Prunable(c) || !alphabet.insert(static_cast<char16_t>(c)).second) continue;
    if ((c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x309B && c <= 0x309F) || (c >= 0x30FD && c <= 0x30FF))
      return std::nullopt;
    if (c >= 0x3041 && c <= 0x3096) work.push_back(c + 0x60);
    if (c >= 0x30A1 && c <= 0x30F6) work.push_back(c - 0x60);
    icu::UnicodeString decomposed;
    if (nfkd->getDecomposition(c, decomposed))
      for (int32_t j = 0; j < decomposed.length(); ++j) work.push_back(decomposed.charAt(j));
    for (const UChar32 mark : {0x3099, 0x309A})
      if (const UChar32 voiced = nfc->composePair(c, mark); voiced >= 0) work.push_back(voiced);
  }
  return alphabet;
}

// Whether a statement of rule text can take part in a run in the direction on
// text whose characters of the Japanese blocks are all in the alphabet: not
// when it is a rule of the other direction, or its pattern needs a character
// of those blocks the alphabet lacks (one outside sets and segments, not
// followed by a quantifier). Anything else is kept.
bool MayMatch(const icu::UnicodeString& s, int32_t from, int32_t to, UTransDirection direction,
              const Alphabet& alphabet) {
  const char16_t* text = s.getBuffer();  // [from, to) lies within s
  while (from < to && PatternSpace(text[from])) ++from;
  if (from + 1 < to && text[from] == u':' && text[from + 1] == u':') return true;
  int32_t op = -1, opEnd = -1, depth = 0;
  char kind = 0;  // 'b'oth directions, 'f'orward, 'r'everse, '=' a definition
  bool quoted = false;
  for (int32_t i = from; i < to && op < 0; ++i) {
    const char16_t c = text[i];
    if (c == u'\\' && !quoted) {
      ++i;
    } else if (c == u'\'' && depth == 0) {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == u'[') {
      ++depth;
    } else if (c == u']' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      const char16_t next = i + 1 < to ? text[i + 1] : 0;
      if (c == u'\u2194' || (c == u'<' && next == u'>')) kind = 'b';
      else if (c == u'\u2192' || c == u'>') kind = 'f';
      else if (c == u'\u2190' || c == u'<') kind = 'r';
      else if (c == u'=') kind = '=';
      else continue;
      op = i;
      opEnd = i + (c == u'<' && next == u'>' ? 2 : 1);
    }
  }
  if (op < 0 || kind == '=' || quoted || depth != 0) return true;
  const bool forward = direction == UTRANS_FORWARD;
  if ((kind == 'f' && !forward) || (kind == 'r' && forward)) return false;
  const int32_t begin = forward ? from : opEnd, end = forward ? op : to;
  auto quantified = [&](int32_t after) {
    while (after < end && PatternSpace(text[after])) ++after;
    return after < end && (text[after] == u'*' || text[after] == u'?' || text[after] == u'+');
  };
  int32_t segments = 0, quoteStart = -1;
  for (int32_t i = begin; i < end; ++i) {
    const char16_t c = text[i];
    if (quoteStart >= 0) {
      if (c != u'\'') continue;
      if (i + 1 < end && text[i + 1] == u'\'') {  // '' within quotes
        ++i;
        continue;
      }
      if (segments == 0 && !quantified(i + 1))
        for (int32_t j = quoteStart; j < i; ++j)
          if (Prunable(text[j]) && !alphabet.contains(text[j])) return false;
      quoteStart = -1;
    } else if (c == u'\\') {
      ++i;
    } else if (c == u'\'') {
      quoteStart = i + 1;
    } else if (c == u'[') {
      ++depth;
    } else if (c == u']') {
      if (--depth < 0) return true;
    } else if (depth > 0) {
      continue;
    } else if (c == u'(') {
      ++segments;
    } else if (c == u')') {
      --segments;
    } else if (c == u'$') {
      while (i + 1 < end && (u_isalnum(text[i + 1]) || text[i + 1] == u'_')) ++i;
    } else if (segments == 0 && Prunable(c) && !alphabet.contains(c) && !quantified(i + 1)) {
      return false;
    }
  }
  return true;
}

// A set pattern made only of characters, ranges, escaped code points, nested
// sets (their union) and differences of nested sets, as rule texts write their
// filters: read here as ICU's pattern parser reads it, for a fraction of its
// cost (ranges added in order). False for any other syntax.
bool ReadPlainSet(const icu::UnicodeString& p, int32_t& i, icu::UnicodeSet& out) {
  if (i >= p.length() || p.charAt(i) != u'[') return false;
  ++i;
  std::vector<std::pair<UChar32, UChar32>> ranges;
  icu::UnicodeSet result;
  auto flush = [&] {
    std::sort(ranges.begin(), ranges.end());
    icu::UnicodeSet added;
    for (std::size_t k = 0; k < ranges.size();) {
      UChar32 start = ranges[k].first, end = ranges[k].second;
      for (++k; k < ranges.size() && ranges[k].first <= end + 1; ++k) end = std::max(end, ranges[k].second);
      added.add(start, end);
    }
    result.addAll(added);
    ranges.clear();
  };
  UChar32 last = -1;  // a character a '-' may follow
  bool range = false, first = true, afterSet = false;
  while (i < p.length()) {
    UChar32 c = p.char32At(i);
    if (PatternSpace(c)) {
      i += U16_LENGTH(c);
      continue;
    }
    if (c == u']') {
      if (range) return false;
      ++i;
      flush();
      out.addAll(result);
      return true;
    }
    if (c == u'[') {
      if (range) return false;
      icu::UnicodeSet nested;
      if (!ReadPlainSet(p, i, nested)) return false;
      flush();
      result.addAll(nested);
      last = -1;
      first = false;
      afterSet = true;
      continue;
    }
    if (c == u'-') {
      if (afterSet) {  // a difference: "[...]-[...]"
        ++i;
        while (i < p.length() && PatternSpace(p.charAt(i))) ++i;
        icu::UnicodeSet removed;
        if (!ReadPlainSet(p, i, removed)) return false;
        flush();
        result.removeAll(removed);
        continue;
      }
      if (last < 0 || range) return false;
      range = true;
      ++i;
      continue;
    }
    afterSet = false;
    if ((c == u'^' && first) || c == u'&' || c == u'{' || c == u'}' || c == u'$' || c == u':' || c == u'\'')
      return false;
    if (c == u'\\') {
      const int32_t at = i + 1;
      if (at >= p.length()) return false;
      const char16_t kind = p.charAt(at);
      int32_t digitsBegin = at + 1, digitsEnd = 0;
      if (kind == u'x' && at + 1 < p.length() && p.charAt(at + 1) == u'{') {
        digitsBegin = at + 2;
        digitsEnd = p.indexOf(u'}', digitsBegin);
        if (digitsEnd < 0) return false;
        i = digitsEnd + 1;
      } else if (kind == u'u' || kind == u'U') {
        digitsEnd = digitsBegin + (kind == u'u' ? 4 : 8);
        if (digitsEnd > p.length()) return false;
        i = digitsEnd;
      } else {
        return false;
      }
      if (digitsEnd - digitsBegin < 1 || digitsEnd - digitsBegin > 8) return false;
      c = 0;
      for (int32_t k = digitsBegin; k < digitsEnd; ++k) {
        const int digit = u_digit(p.charAt(k), 16);
        if (digit < 0) return false;
        c = c * 16 + digit;
      }
      if (c > 0x10FFFF) return false;
    } else {
      i += U16_LENGTH(c);
    }
    if (range) {
      if (c < last) return false;
      ranges.back().second = c;
      range = false;
      last = -1;
    } else {
      ranges.emplace_back(c, c);
      last = c;
    }
    first = false;
  }
  return false;
}

using Resource = std::unique_ptr<UResourceBundle, decltype(&ures_close)>;

// Makes transliterators from the rule texts in ICU's data, as its registry
// would, without building the registry.
class Builder {
 public:
  Builder() {
    UErrorCode status = U_ZERO_ERROR;
    root_.reset(ures_openDirect(U_ICUDATA_NAME "-translit", "root", &status));
    ids_.reset(ures_getByKey(root_.get(), "RuleBasedTransliteratorIDs", nullptr, &status));
    if (U_FAILURE(status)) ids_.reset();
  }

  // The same, with rule sets cut down to the rules text of the alphabet can
  // match (built apart from the whole ones, and not kept).
  Shared ResolvePruned(const icu::UnicodeString& id, const Alphabet& alphabet) {
    if (alphabet != prunedFor_) {
      prunedCache_.clear();
      prunedFor_ = alphabet;
    }
    cache_.swap(prunedCache_);
    alphabet_ = &prunedFor_;
    struct Restore {
      Builder& b;
      ~Restore() {
        b.cache_.swap(b.prunedCache_);
        b.alphabet_ = nullptr;
      }
    } restore{*this};
    return Resolve(id);
  }

  // The transliterator an ID names, as ICU's registry would make it.
  Shared Resolve(const icu::UnicodeString& id, int depth = 0) {
    if (depth > 8) throw Unsupported("aliases too deep");
    const std::string key = LowerKey(id);
    if (auto found = cache_.find(key); found != cache_.end()) return found->second;
    std::string exact;
    Trimmed(id).toUTF8String(exact);
    Shared made = Make(key, exact, depth);
    cache_.emplace(key, made);
    return made;
  }

 private:
  // The data entry of an ID, found without regard to case. IDs are looked up
  // as written, then with capitals ("halfwidth-fullwidth" as
  // "Halfwidth-Fullwidth"), before all are indexed: no two of ICU's IDs differ
  // in case alone, and indexing them costs more than a small conversion's
  // other lookups.
  Resource Entry(const std::string& key, const std::string& exact) {
    if (!ids_) return Resource(nullptr, ures_close);
    std::string capitals = exact;
    for (std::size_t i = 0; i < capitals.size(); ++i)
      if ((i == 0 || capitals[i - 1] == '-' || capitals[i - 1] == '/') && capitals[i] >= 'a' && capitals[i] <= 'z')
        capitals[i] = static_cast<char>(capitals[i] - 'a' + 'A');
    Resource entry(nullptr, ures_close);
    for (const std::string* id : {&exact, static_cast<const std::string*>(&capitals)}) {
      UErrorCode status = U_ZERO_ERROR;
      entry.reset(ures_getByKey(ids_.get(), id->c_str(), entry.release(), &status));
      if (U_SUCCESS(status)) return entry;
    }
    if (!indexed_) {
      indexed_ = true;
      const int32_t count = ures_getSize(ids_.get());
      for (int32_t i = 0; i < count; ++i) {
        UErrorCode s = U_ZERO_ERROR;
        entry.reset(ures_getByIndex(ids_.get(), i, entry.release(), &s));  // one bundle object, refilled
        if (U_FAILURE(s)) continue;
        index_.emplace(LowerKey(std::string(ures_getKey(entry.get()))), i);
      }
    }
    const auto found = index_.find(key);
    if (found == index_.end()) return Resource(nullptr, ures_close);
    UErrorCode status = U_ZERO_ERROR;
    entry.reset(ures_getByIndex(ids_.get(), found->second, entry.release(), &status));
    if (U_FAILURE(status)) entry.reset();
    return entry;
  }

  Shared Make(const std::string& key, const std::string& exact, int depth) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string builtIn = key.starts_with("any-") ? key.substr(4) : key;
    if (builtIn == "nfd") return std::make_shared<Normalizing>(*icu::Normalizer2::getNFDInstance(status));
    if (builtIn == "nfc") return std::make_shared<Normalizing>(*icu::Normalizer2::getNFCInstance(status));
    if (builtIn == "nfkd") return std::make_shared<Normalizing>(*icu::Normalizer2::getNFKDInstance(status));
    if (builtIn == "nfkc") return std::make_shared<Normalizing>(*icu::Normalizer2::getNFKCInstance(status));
    if (builtIn == "null") return std::make_shared<Sequence>(std::vector<Shared>{}, nullptr);
    const Resource entry = Entry(key, exact);
    if (!entry) throw Unsupported("unknown transliterator " + key);
    const Resource kind(ures_getByIndex(entry.get(), 0, nullptr, &status), ures_close);
    if (U_FAILURE(status) || ures_getSize(entry.get()) != 1) throw Unsupported("unreadable entry " + key);
    const std::string type = ures_getKey(kind.get());
    int32_t length = 0;
    if (type == "alias") {
      const char16_t* alias = ures_getString(kind.get(), &length, &status);
      if (U_FAILURE(status)) throw Unsupported("unreadable alias " + key);
      return Resolve(icu::UnicodeString(true, alias, length), depth + 1);
    }
    if (type != "file" && type != "internal") throw Unsupported("unknown entry type " + type);
    const char16_t* rules = ures_getStringByKey(kind.get(), "resource", &length, &status);
    int32_t directionLength = 0;
    const char16_t* direction = ures_getStringByKey(kind.get(), "direction", &directionLength, &status);
    if (U_FAILURE(status) || directionLength < 1) throw Unsupported("unreadable rules " + key);
    return Build(icu::UnicodeString(true, rules, length), direction[0] == u'F' ? UTRANS_FORWARD : UTRANS_REVERSE,
                 depth);
  }

  // A rule text: its "::" statements name further transliterators, the rules
  // between them make rule-based passes.
  Shared Build(const icu::UnicodeString& rules, UTransDirection direction, int depth) {
    struct Item {
      bool isId;
      icu::UnicodeString text;  // the data rules, or the "::" statement's body
    };
    std::vector<Item> items;
    for (const icu::UnicodeString& statement : SplitStatements(rules, direction, alphabet_)) {
      const icu::UnicodeString s = Trimmed(statement);
      if (s.isEmpty()) continue;
      if (s.startsWith(u"#")) throw Unsupported("comment in rules");
      if (s.startsWith(u"::")) {
        items.push_back({true, Sub(s, 2)});
      } else if (!items.empty() && !items.back().isId) {
        items.back().text.append(statement).append(u';');
      } else {
        items.push_back({false, icu::UnicodeString(statement).append(u';')});
      }
    }
    const bool forward = direction == UTRANS_FORWARD;
    if (!forward) std::reverse(items.begin(), items.end());
    std::vector<Shared> steps;
    std::unique_ptr<icu::UnicodeSet> globalFilter;
    bool hasData = false;
    // Consecutive "::" statements make one compound ID, and ICU's parser of
    // compound IDs also filters the whole of it by the first ID's filter.
    std::vector<Shared> block;
    icu::UnicodeString blockFilter;
    std::size_t blocks = 0;
    auto endBlock = [&] {
      if (block.size() > 1 && !blockFilter.isEmpty())
        steps.push_back(std::make_shared<Sequence>(std::move(block), MakeSet(blockFilter).release()));
      else
        steps.insert(steps.end(), block.begin(), block.end());
      blocks += block.empty() ? 0 : 1;
      block.clear();
    };
    for (const Item& item : items) {
      if (!item.isId) {
        endBlock();
        UParseError error;
        UErrorCode status = U_ZERO_ERROR;
        Shared data(icu::Transliterator::createFromRules(icu::UnicodeString(u"Rules"), WithExplicitSets(item.text),
                                                         direction, error, status));
        if (U_FAILURE(status) || !data) throw Unsupported("rules do not parse");
        steps.push_back(std::move(data));
        hasData = true;
        continue;
      }
      const IdStatement statement = ParseIdStatement(item.text);
      // "::[set];" filters the whole rule text run forward, "::([set]);" run in reverse.
      const bool forwardFilter = !statement.hasReverse && statement.forward.id.isEmpty();
      const bool reverseFilter = statement.hasReverse && statement.forward.id.isEmpty() &&
                                 statement.forward.filter.isEmpty() && statement.reverse.id.isEmpty();
      if (forwardFilter || reverseFilter) {
        if (forwardFilter != forward) continue;
        if (globalFilter) throw Unsupported("two filters");
        globalFilter = MakeSet(forward ? statement.forward.filter : statement.reverse.filter);
        continue;
      }
      // Without an explicit reverse part, a reverse run would take the ID's inverse.
      if (!forward && !statement.hasReverse) throw Unsupported("implicit inverse");
      const IdPart& part = forward ? statement.forward : statement.reverse;
      if (part.id.isEmpty()) {
        if (!part.filter.isEmpty()) throw Unsupported("filter without an ID");
        continue;
      }
      Shared step = Resolve(part.id, depth + 1);
      if (!part.filter.isEmpty()) {
        // A filter written with the ID takes the place of the transliterator's own.
        step.reset(step->clone());
        step->adoptFilter(MakeSet(part.filter).release());
      }
      if (block.empty()) blockFilter = part.filter;
      block.push_back(std::move(step));
    }
    const bool firstFiltered = !block.empty() && !blockFilter.isEmpty();
    endBlock();
    // The registry keeps no filter of the whole for a lone rule pass, and for
    // a lone compound ID lets it replace the filter of the ID's first step:
    // cases left to it.
    if (globalFilter && (blocks == 0 || (!hasData && firstFiltered))) throw Unsupported("filter of the whole");
    return std::make_shared<Sequence>(std::move(steps), globalFilter.release());
  }

  static std::unique_ptr<icu::UnicodeSet> MakeSet(const icu::UnicodeString& pattern) {
    const icu::UnicodeString explicitSets = WithExplicitSets(pattern);
    auto plain = std::make_unique<icu::UnicodeSet>();
    int32_t end = 0;
    if (ReadPlainSet(explicitSets, end, *plain) && Trimmed(Sub(explicitSets, end)).isEmpty()) {
      plain->freeze();
      return plain;
    }
    UErrorCode status = U_ZERO_ERROR;
    auto set = std::make_unique<icu::UnicodeSet>(explicitSets, status);
    if (U_FAILURE(status)) throw Unsupported("bad set");
    set->freeze();
    return set;
  }

  Resource root_{nullptr, ures_close};
  Resource ids_{nullptr, ures_close};
  bool indexed_ = false;
  const Alphabet* alphabet_ = nullptr;  // while a pruned rule set is built
  Alphabet prunedFor_;
  std::unordered_map<std::string, Shared> prunedCache_;  // the rule sets built for prunedFor_
  std::unordered_map<std::string, int32_t> index_;
  std::unordered_map<std::string, Shared> cache_;
};

bool IsDirectScript(UScriptCode script) {
  return script == USCRIPT_COMMON || script == USCRIPT_INHERITED || script == USCRIPT_LATIN ||
         std::find(std::begin(kDirectScripts), std::end(kDirectScripts), script) != std::end(kDirectScripts);
}

bool AllScriptsDirect(const icu::UnicodeString& text) {
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    UErrorCode status = U_ZERO_ERROR;
    if (!IsDirectScript(uscript_getScript(c, &status)) || U_FAILURE(status)) return false;
    i += U16_LENGTH(c);
  }
  return true;
}

bool OnlyASCIIAndMarks(const icu::UnicodeString& text) {
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (c >= 0x80 && u_charType(c) != U_NON_SPACING_MARK) return false;
    i += U16_LENGTH(c);
  }
  return true;
}

// The maximal runs of one script, with the common and inherited characters on
// either side, as ICU's Any- transliterators see them.
class ScriptRuns {
 public:
  ScriptRuns(const icu::Replaceable& text, int32_t start, int32_t limit)
      : text_(text), textStart_(start), textLimit_(limit), limit_(start) {}

  bool Next() {
    script_ = USCRIPT_INVALID_CODE;
    start_ = limit_;
    if (start_ == textLimit_) return false;
    UErrorCode status = U_ZERO_ERROR;
    while (start_ > textStart_) {
      const UScriptCode s = uscript_getScript(text_.char32At(start_ - 1), &status);
      if (s != USCRIPT_COMMON && s != USCRIPT_INHERITED) break;
      --start_;
    }
    while (limit_ < textLimit_) {
      const UScriptCode s = uscript_getScript(text_.char32At(limit_), &status);
      if (s != USCRIPT_COMMON && s != USCRIPT_INHERITED) {
        if (script_ == USCRIPT_INVALID_CODE)
          script_ = s;
        else if (s != script_)
          break;
      }
      ++limit_;
    }
    return true;
  }
  void AdjustLimit(int32_t delta) {
    limit_ += delta;
    textLimit_ += delta;
  }
  int32_t start() const { return start_; }
  int32_t limit() const { return limit_; }
  UScriptCode script() const { return script_; }

 private:
  const icu::Replaceable& text_;
  int32_t textStart_, textLimit_;
  int32_t start_ = 0, limit_;
  UScriptCode script_ = USCRIPT_INVALID_CODE;
};

class DirectRomaniser {
 public:
  // With pruned false, the kana rule sets are built whole.
  explicit DirectRomaniser(bool pruned = true) : pruned_(pruned) {}

  // Throws Unsupported when a rule set cannot be built here.
  void Romanise(icu::UnicodeString& text) {
    alphabet_.reset();
    alphabetMade_ = false;
    ToLatin(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2& nfd = *icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString decomposed = nfd.normalize(text, status);
    // Latin-ASCII maps no ASCII character and no mark alone, and the marks
    // go in the next step anyway: text that decomposes to those alone (as
    // romanised kana with long vowels) does without building its rules.
    if (!OnlyASCIIAndMarks(decomposed)) {
      if (!latinAscii_) latinAscii_ = Remembered(icu::UnicodeString(u"Latin-ASCII"));
      UTransPosition all{0, text.length(), 0, text.length()};
      latinAscii_->finishTransliteration(text, all);
      decomposed = nfd.normalize(text, status);
    }
    icu::UnicodeString unmarked;
    for (int32_t i = 0; i < decomposed.length();) {
      const UChar32 c = decomposed.char32At(i);
      if (u_charType(c) != U_NON_SPACING_MARK) unmarked.append(c);
      i += U16_LENGTH(c);
    }
    const icu::UnicodeString composed = icu::Normalizer2::getNFCInstance(status)->normalize(unmarked, status);
    if (U_FAILURE(status)) throw Unsupported("normalisation failed");
    text.remove();
    for (int32_t i = 0; i < composed.length(); ++i)
      if (composed.charAt(i) < 0x80) text.append(composed.charAt(i));
  }

 private:
  // ICU's "Any-Latin" step.
  void ToLatin(icu::UnicodeString& text) {
    UTransPosition pos{0, text.length(), 0, text.length()};
    const int32_t allStart = pos.start;
    int32_t allLimit = pos.limit;
    ScriptRuns run(text, pos.contextStart, pos.contextLimit);
    while (run.Next()) {
      if (run.limit() <= allStart) continue;
      icu::Transliterator* t = ForScript(run.script(), text);
      if (t == nullptr) {
        pos.start = run.limit();
        continue;
      }
      pos.start = std::max(allStart, run.start());
      pos.limit = std::min(allLimit, run.limit());
      const int32_t limit = pos.limit;
      t->finishTransliteration(text, pos);
      const int32_t delta = pos.limit - limit;
      allLimit += delta;
      run.AdjustLimit(delta);
      if (run.limit() >= allLimit) break;
    }
  }

  icu::Transliterator* ForScript(UScriptCode script, const icu::UnicodeString& text) {
    if (script == USCRIPT_LATIN || script == USCRIPT_INVALID_CODE) return nullptr;
    if (!IsDirectScript(script)) throw Unsupported("script not checked");
    const icu::UnicodeString id = icu::UnicodeString(uscript_getShortName(script), -1, US_INV) + u"-Latn";
    ScriptRules& rules = scripts_[script];
    if (rules.whole) return rules.whole.get();
    // Building the whole kana rule sets costs more than converting a small
    // file, and a name needs few of their rules: they are built for the
    // characters met so far, and whole once that did not last.
    if (pruned_ && (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA)) {
      if (!alphabetMade_) {
        alphabet_ = KanaAlphabet(text);
        alphabetMade_ = true;
      }
      if (alphabet_ && rules.pruned &&
          std::includes(rules.covered.begin(), rules.covered.end(), alphabet_->begin(), alphabet_->end()))
        return rules.pruned.get();
      if (alphabet_ && rules.prunedBuilds < kPrunedBuilds) {
        Alphabet wider = rules.covered;
        wider.insert(alphabet_->begin(), alphabet_->end());
        try {
          rules.pruned = builder_.ResolvePruned(id, wider);
          rules.covered = std::move(wider);
          ++rules.prunedBuilds;
          return rules.pruned.get();
        } catch (const Unsupported&) {
          // the whole rule sets, as for any other script
        }
      }
    }
    rules.whole = Remembered(id);
    return rules.whole.get();
  }

  // A failed build is not tried again.
  Shared Remembered(const icu::UnicodeString& id) {
    std::string key;
    id.toUTF8String(key);
    if (failed_.contains(key)) throw Unsupported("failed before: " + key);
    try {
      return builder_.Resolve(id);
    } catch (const Unsupported&) {
      failed_.insert(key);
      throw;
    }
  }

  struct ScriptRules {
    Shared whole;
    Shared pruned;
    Alphabet covered;  // the characters the pruned rule sets were built for
    int prunedBuilds = 0;
  };
  static constexpr int kPrunedBuilds = 3;

  bool pruned_;
  std::optional<Alphabet> alphabet_;  // of the name being romanised
  bool alphabetMade_ = false;
  Builder builder_;
  Shared latinAscii_;
  std::map<UScriptCode, ScriptRules> scripts_;
  std::set<std::string> failed_;
};

// ICU transliterators are not safe for concurrent use: one shared set behind a mutex.
struct Romanisers {
  std::mutex mutex;
  DirectRomaniser direct;
  std::unique_ptr<icu::Transliterator> registry;
  bool registryTried = false;

  icu::Transliterator* Registry() {
    if (!registryTried) {
      registryTried = true;
      UErrorCode status = U_ZERO_ERROR;
      registry.reset(icu::Transliterator::createInstance(icu::UnicodeString(kRules, -1, US_INV), UTRANS_FORWARD,
                                                         status));
      if (U_FAILURE(status)) registry.reset();
    }
    return registry.get();
  }
};

Romanisers& TheRomanisers() {
  static Romanisers* romanisers = new Romanisers;  // kept to exit: other threads may still clean names
  return *romanisers;
}

// ICU's own instance of the chain. Its first use builds ICU's whole
// transliterator registry, which costs more than converting a small file:
// Romanise comes here only for scripts it has not been checked against.
std::wstring ThroughRegistry(Romanisers& r, const icu::UnicodeString& original, const std::wstring& name) {
  icu::Transliterator* t = r.Registry();
  if (t == nullptr) {
    std::wstring ascii;  // no ICU data: keep what is already ASCII
    for (wchar_t c : name)
      if (static_cast<std::uint32_t>(c) < 0x80) ascii += c;
    return ascii;
  }
  icu::UnicodeString text(original);
  t->transliterate(text);
  std::string utf8;
  text.toUTF8String(utf8);
  return UTF8ToWString(utf8);
}

bool IsASCII(const std::wstring& name) {
  return std::all_of(name.begin(), name.end(), [](wchar_t c) { return static_cast<std::uint32_t>(c) < 0x80; });
}

}  // namespace

std::wstring Romanise(const std::wstring& name) {
  // The rule chain leaves ASCII text as it is: most names never need it.
  if (IsASCII(name)) return name;
  const icu::UnicodeString original = icu::UnicodeString::fromUTF8(WStringToUTF8(name));
  Romanisers& r = TheRomanisers();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (AllScriptsDirect(original)) {
    icu::UnicodeString text(original);
    try {
      r.direct.Romanise(text);
      std::string utf8;
      text.toUTF8String(utf8);
      return UTF8ToWString(utf8);
    } catch (const Unsupported&) {
      // e.g. ICU's rule data laid out differently: its own chain
    }
  }
  return ThroughRegistry(r, original, name);
}

namespace romaniser_detail {

std::wstring RomaniseWithWholeRules(const std::wstring& name) {
  if (IsASCII(name)) return name;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(WStringToUTF8(name));
  DirectRomaniser whole(false);
  whole.Romanise(text);
  std::string utf8;
  text.toUTF8String(utf8);
  return UTF8ToWString(utf8);
}

std::wstring RomaniseWithRulesFor(const std::wstring& name) {
  if (IsASCII(name)) return name;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(WStringToUTF8(name));
  DirectRomaniser fresh;
  fresh.Romanise(text);
  std::string utf8;
  text.toUTF8String(utf8);
  return UTF8ToWString(utf8);
}

bool ReadPlainSet(const icu::UnicodeString& pattern, icu::UnicodeSet& set) {
  int32_t end = 0;
  return OrvaneMIMEEngineCommon::ReadPlainSet(pattern, end, set) && Trimmed(Sub(pattern, end)).isEmpty();
}

bool RomanisesDirectly(const std::wstring& name) {
  if (IsASCII(name)) return true;
  const icu::UnicodeString original = icu::UnicodeString::fromUTF8(WStringToUTF8(name));
  Romanisers& r = TheRomanisers();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!AllScriptsDirect(original)) return false;
  icu::UnicodeString text(original);
  try {
    r.direct.Romanise(text);
    return true;
  } catch (const Unsupported&) {
    return false;
  }
}

}  // namespace romaniser_detail

}  // namespace OrvaneMIMEEngineCommon
