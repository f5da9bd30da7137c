/*
 * Checks mboxrd quoting of From lines through two interfaces: the MboxrdQuoter class, fed by Put
 * and closed by Finish, and the chunked WriteMBOXQuotedChunk with its MBOXQuoteState. Both must
 * give the same bytes however the input is cut, since the start of a line split across pieces may
 * still turn out to be a From line. Expected output comes from fixed tables, from a regex
 * reference quoter and from undoing the quoting with UnquoteMboxrd. The random test uses a fixed
 * seed, so every run checks the same texts.
 */
#include "mime/MboxrdQuoter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <sstream>

#include "EncoderTestSupport.h"

namespace OrvaneMIMEEngineCommon {
namespace {

using encodertest::NormaliseLineEnds;
using encodertest::SplitLines;
using encodertest::UnquoteMboxrd;

// One Put with the whole text, then Finish, which must follow so that a line start still held back
// is written out.
std::string QuoteWhole(std::string_view text) {
  std::ostringstream out;
  MboxrdQuoter quoter;
  quoter.Put(text, out);
  quoter.Finish(out);
  return out.str();
}

// ">From there" gains a second '>'. "From:" has no space after From and stays as it is. " From"
// and "xFrom" do not start their line. The final "From " has no line end but is still quoted.
TEST(MboxrdQuoterTest, QuotesWholeLines) {
  EXPECT_EQ(QuoteWhole("From here\n>From there\nFrom: header\n From no\nxFrom x\nFrom "),
            ">From here\n>>From there\nFrom: header\n From no\nxFrom x\n>From ");
}

// The streaming quoter gives the same bytes wherever the text is cut, and
// holds nothing back once finished.
TEST(MboxrdQuoterTest, PiecesMatchTheWholeText) {
  const std::string texts[] = {
      "From here\n>From there\nFrom: header\n From no\nxFrom x\nFrom ",
      ">>>\n>\n\nFro\nFrom\n>>From >From \n>From",
      "",
  };
  for (const auto& text : texts) {
    const std::string whole = QuoteWhole(text);
    // Every pair of cut points a <= b, from 0 to the full size, is tried, so empty first, middle
    // and last pieces are covered too.
    for (std::size_t a = 0; a <= text.size(); ++a) {
      for (std::size_t b = a; b <= text.size(); ++b) {
        SCOPED_TRACE(text + " cut at " + std::to_string(a) + ", " + std::to_string(b));
        std::ostringstream out;
        MboxrdQuoter quoter;
        const std::string_view view(text);
        quoter.Put(view.substr(0, a), out);
        quoter.Put(view.substr(a, b - a), out);
        quoter.Put(view.substr(b), out);
        quoter.Finish(out);
        ASSERT_EQ(out.str(), whole);
      }
    }
  }
}

// The mboxrd quoting of whole lines, written the simple way.
std::string ReferenceMboxrd(const std::string& text) {
  // Line ends become LF first, so the regex sees one line per LF-separated piece and any count of
  // leading '>' before "From " earns exactly one more.
  std::string normal = NormaliseLineEnds(text);
  static const std::regex fromLine("^>*From ");
  std::string out;
  for (const std::string& line : SplitLines(normal, "\n")) {
    out += (std::regex_search(line, fromLine) ? ">" : "") + line + "\n";
  }
  // Drops the LF added after the last piece, matching the table rows where the final line end of
  // the input does not appear in the output.
  out.pop_back();
  return out;
}

// The do-while makes at least one call, so an empty text still gets a final call with length 0.
// The last flag is set only on the call that reaches the end: for 5 bytes in chunks of 2 the calls
// carry 2, 2 and 1 bytes, and only the third is final.
std::string QuoteInChunks(const std::string& text, std::size_t chunk) {
  std::ostringstream out;
  MBOXQuoteState state;
  std::size_t pos = 0;
  do {
    std::size_t n = std::min(chunk, text.size() - pos);
    WriteMBOXQuotedChunk(text.data() + pos, n, pos + n >= text.size(), state, out);
    pos += n;
  } while (pos < text.size());
  return out.str();
}

TEST(WriteMBOXQuotedChunkTest, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"From line quoted", "From me\nbody", ">From me\nbody"},
      {"quoted From line quoted again", ">From me\n>>From you", ">>From me\n>>>From you"},
      {"From with colon untouched", "From: me\nFrom", "From: me\nFrom"},
      {"From inside a line untouched", "x From y\n From z", "x From y\n From z"},
      {"CR LF and CR become LF", "a\r\nb\rc\n", "a\nb\nc"},
      {"final CR LF dropped like a final LF", "From a\r\n", ">From a"},
      {"last line end dropped once", "a\n\n", "a\n"},
      {"From after CR", "x\rFrom y", "x\n>From y"},
      {"empty", "", ""},
      {"almost From", "Fro m\n>Fromx \nFFrom ", "Fro m\n>Fromx \nFFrom "},
  };
  for (const Row& row : rows) {
    // Chunks of 1 to 3 bytes cut inside "From " and between a CR and its LF, so the state must
    // carry both across calls. 1000 covers a single call.
    for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(1000)}) {
      SCOPED_TRACE(std::string(row.name) + " chunk " + std::to_string(chunk));
      EXPECT_EQ(QuoteInChunks(row.in, chunk), row.out);
    }
  }
}

TEST(WriteMBOXQuotedChunkTest, EmptyFinalChunkWritesHeldLine) {
  std::ostringstream out;
  MBOXQuoteState state;
  std::string text = "a\n>>Fro";
  WriteMBOXQuotedChunk(text.data(), text.size(), false, state, out);
  // ">>Fro" could still grow into ">>From ", so the quoter writes nothing past the last line end
  // until it knows more.
  EXPECT_EQ(out.str(), "a\n");  // the second line may still become a From line
  // A final call with no bytes, even with a null pointer, must still flush the held line.
  WriteMBOXQuotedChunk(nullptr, 0, true, state, out);
  EXPECT_EQ(out.str(), "a\n>>Fro");
}

TEST(WriteMBOXQuotedChunkTest, RoundTripsAcrossChunkBoundaries) {
  // The fixed seed keeps the 300 samples the same on every run. The alphabet lists '>', 'F' and '
  // ' twice to make them more likely.
  std::mt19937 rng(2026);
  const char alphabet[] = {'>', 'F', 'r', 'o', 'm', ' ', '\n', '\r', 'x', 'F', '>', ' '};
  for (int sample = 0; sample < 300; ++sample) {
    std::string text;
    std::size_t length = rng() % 120;
    // Seed many texts with From lines at various depths.
    for (std::size_t i = 0; i < length; ++i) {
      // About one step in nine inserts "From " behind 0 to 3 '>' characters, so quoted lines of
      // several depths turn up.
      if (rng() % 9 == 0) text += std::string(rng() % 4, '>') + "From ";
      text += alphabet[rng() % sizeof alphabet];
    }
    std::string expected = ReferenceMboxrd(text);
    // text.size() + 1 is larger than any text, so that chunk size means one call.
    for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(7),
                              std::size_t(64), text.size() + 1}) {
      SCOPED_TRACE("sample " + std::to_string(sample) + " chunk " + std::to_string(chunk));
      std::string quoted = QuoteInChunks(text, chunk);
      ASSERT_EQ(quoted, expected);
      // Undoing the quoting must give back the input with only its line ends changed.
      ASSERT_EQ(UnquoteMboxrd(quoted), NormaliseLineEnds(text));
    }
  }
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
