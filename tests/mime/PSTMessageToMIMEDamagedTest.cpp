// Damaged copies of real files (bytes overwritten all over the data, made in
// a temporary folder): every message that can still be opened either converts
// to sound MIME text or fails alone with an exception; nothing crashes and a
// failed message writes nothing. Streamed to an output that can be rewound, a
// message whose attachment fails half-way is started over: the same text and
// losses as when it is held whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "MIMETestSupport.h"
#include "core/ErrorOutput.h"
#include "core/RewindableOutput.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using OrvaneMIMEEngineCommon::PSTMessageToMIMEConverter;

// A string output the converter may stream into and cut back.
class RewindableString : public OrvaneMIMEEngineCommon::RewindableOutput {
 public:
  std::string text;
  int rewinds = 0;
  bool CanRewind() const override { return true; }
  bool Rewind() override {
    text.clear();
    ++rewinds;
    return true;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int overflow(int c) override {
    if (c != traits_type::eof()) text.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
};

// Overwrites `count` runs of 8 bytes, spread over the file past its header.
fs::path DamagedCopy(const fs::path& source, const fs::path& folder, unsigned count, unsigned seed) {
  std::ifstream in(source, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint64_t state = seed;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (unsigned i = 0; i < count && bytes.size() > 8192; ++i) {
    const std::size_t at = 4096 + next() % (bytes.size() - 4096 - 8);
    for (std::size_t k = 0; k < 8; ++k) bytes[at + k] = static_cast<char>(next());
  }
  const fs::path target = folder / (source.filename().string() + "." + std::to_string(seed));
  std::ofstream(target, std::ios::binary) << bytes;
  return target;
}

TEST(PSTMessageToMIMEDamaged, EveryReadableMessageConvertsOrFailsAlone) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir temp;
  FILE* saved = OrvaneMIMEEngineCommon::ErrorOutput;
  OrvaneMIMEEngineCommon::ErrorOutput = std::tmpfile();
  std::size_t converted = 0, failed = 0, restarted = 0;
  for (const char* name : {"msgInMsgInMsg.pst", "attachAndInline.pst", "mixed-folders.pst", "unicode-cache.ost",
                           "nonUnicodeCP932.pst"}) {
    // ORV_MIME_DAMAGE_SEEDS raises the number of copies for a longer hunt by hand.
    const char* seeds = std::getenv("ORV_MIME_DAMAGE_SEEDS");
    const unsigned last = seeds ? static_cast<unsigned>(std::atoi(seeds)) : 3;
    for (unsigned seed = 1; seed <= last; ++seed) {
      SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
      const fs::path copy = DamagedCopy(orvtest::Fixture(name), temp.path(), 400, seed);
      std::unique_ptr<pstdb::pst> store;
      try {
        store = std::make_unique<pstdb::pst>(copy.wstring(), true);
      } catch (const std::exception&) {
        continue;  // the damage reached what opening needs
      }
      ltpwalk::options options;
      options.catch_errors = true;
      std::shared_ptr<pstdb::folder> root;
      try {
        root = store->make_root_folder();
      } catch (const std::exception&) {
        continue;
      }
      ltpwalk::walk_folders(
          root, L"",
          [&](pstdb::folder& folder, const std::wstring&) {
            try {
              folder.contents_table();
              for (auto it = folder.message_begin_iterator(), end = folder.message_end_iterator(); it != end; ++it) {
                std::shared_ptr<pstdb::message> m;
                try {
                  m = *it;
                } catch (const std::exception&) {
                  continue;
                }
                PSTMessageToMIMEConverter converter(false, false, true, 1252);
                PSTMessageToMIMEConverter streaming(false, false, true, 1252);
                converter.SetMessageIdToken("token");
                streaming.SetMessageIdToken("token");
                std::ostringstream out;
                RewindableString streamed;
                OrvaneMIMEEngineCommon::RewindableStream streamedOut(streamed);
                bool threw = false;
                try {
                  streaming.Convert(streamedOut, m);
                } catch (const std::exception&) {
                  threw = true;
                }
                try {
                  ASSERT_EQ(converter.Convert(out, m), 0);
                } catch (const std::exception&) {
                  ++failed;
                  EXPECT_TRUE(out.str().empty());
                  EXPECT_TRUE(threw);
                  EXPECT_TRUE(streamed.text.empty());
                  continue;
                }
                ++converted;
                restarted += streamed.rewinds > 0;
                EXPECT_FALSE(threw);
                // Secure messages number their boundaries per conversion.
                if (PSTMessageToMIMEConverter::ClassifySecureMessage(*m) == 0) {
                  EXPECT_EQ(streamed.text, out.str());
                }
                EXPECT_EQ(streaming.Warnings().Entries(), converter.Warnings().Entries());
                for (const auto& p : mimetest::LineProblems(out.str())) ADD_FAILURE() << p << "\n" << out.str().substr(0, 1500);
              }
            } catch (const std::exception&) {
              // A folder whose table is damaged costs that folder.
            }
          },
          options);
    }
  }
  std::fclose(OrvaneMIMEEngineCommon::ErrorOutput);
  OrvaneMIMEEngineCommon::ErrorOutput = saved;
  EXPECT_GT(converted, 0u);
  RecordProperty("converted", static_cast<int>(converted));
  RecordProperty("failed", static_cast<int>(failed));
  RecordProperty("restarted", static_cast<int>(restarted));
}

}  // namespace
