#include "app/DecodedPath.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "support/TestSupport.h"

using namespace OrvaneMIMEEngineCommon;
using namespace OrvaneConverter;
namespace fs = std::filesystem;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Decodes as a toolkit does: each byte outside a valid UTF-8 sequence becomes U+FFFD.
std::string Lossy(const std::string& raw) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  for (std::size_t i = 0; i < raw.size();) {
    std::uint32_t c = 0;
    const std::size_t length = DecodeUTF8Sequence(p + i, raw.size() - i, c);
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(raw, i, length);
      i += length;
    }
  }
  return out;
}

void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

struct Case {
  const char* name;
  std::string given;     // below the folder, as the toolkit hands it
  std::string expected;  // below the folder, the bytes on disk
};

}  // namespace

// A name that is not UTF-8 is found again from the entries on disk; what
// exists as given or matches nothing is kept as given.
TEST(DecodedPath, FindsTheBytesOnDisk) {
  orvtest::TempDir tmp;
  const fs::path root = tmp.path();
  Touch(root / "plain.pst");
  Touch(root / "caf\xC3\xA9.pst");
  Touch(root / "caf\xE9.pst");
  Touch(root / "\xFF\xFE.pst");
  fs::create_directories(root / "d\xE9" / "inner\xFF");
  Touch(root / "d\xE9" / "inner\xFF" / "x.pst");
  // A name that really holds U+FFFD, beside one that only shows as it.
  fs::create_directories(root / "both");
  Touch(root / "both" / ("lit" + kReplacement + ".pst"));
  Touch(root / "both" / "lit\xE9.pst");

  const Case cases[] = {
      {"needs no mapping", "plain.pst", "plain.pst"},
      {"valid UTF-8", "caf\xC3\xA9.pst", "caf\xC3\xA9.pst"},
      {"byte 0xE9", "caf" + kReplacement + ".pst", "caf\xE9.pst"},
      {"bytes 0xFF 0xFE", kReplacement + kReplacement + ".pst", "\xFF\xFE.pst"},
      {"nested undecodable folders", "d" + kReplacement + "/inner" + kReplacement + "/x.pst",
       "d\xE9/inner\xFF/x.pst"},
      {"folder not made yet", "d" + kReplacement + "/new folder", "d\xE9/new folder"},
      {"new name kept as typed", "d" + kReplacement + "/n" + kReplacement + "w", "d\xE9/n" + kReplacement + "w"},
      {"below a new folder", "gone/caf" + kReplacement + ".pst", "gone/caf" + kReplacement + ".pst"},
      {"existing as given wins", "both/lit" + kReplacement + ".pst", "both/lit" + kReplacement + ".pst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ResolveDecodedPath((root / c.given).string(), Lossy);
    EXPECT_FALSE(result.ambiguous);
    EXPECT_EQ(result.path, (root / c.expected).string());
  }
}

// Two names that differ only in undecodable bytes are not guessed between.
TEST(DecodedPath, NamesShownAlikeAreAmbiguous) {
  orvtest::TempDir tmp;
  fs::create_directories(tmp.path() / "in\xE9");
  Touch(tmp.path() / "in\xE9" / "a\xFF.pst");
  Touch(tmp.path() / "in\xE9" / "a\xE9.pst");
  Touch(tmp.path() / "in\xE9" / "a.pst");
  const std::string given = (tmp.path() / ("in" + kReplacement) / ("a" + kReplacement + ".pst")).string();
  const auto result = ResolveDecodedPath(given, Lossy);
  EXPECT_TRUE(result.ambiguous);
  EXPECT_EQ(result.folder, (tmp.path() / "in\xE9").string());
  EXPECT_EQ(result.name, "a" + kReplacement + ".pst");
  EXPECT_EQ(result.candidates, (std::vector<std::string>{"a\xE9.pst", "a\xFF.pst"}));
}
