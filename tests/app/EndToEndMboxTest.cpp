// Every fixture through the headless command to the mbox, Apple Mail and
// Entourage archive outputs: Python's mailbox module splits each mailbox into as many messages
// as the EML output holds files for its folder, each equal to its EML file
// once one level of quoting is removed; GMime reads every mailbox in mbox mode;
// read back through the mbox store and copied into another, they stay the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/ExportRun.h"
#include "app/HeadlessConvert.h"
#include "assets/AssetFolderBase.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/OVDataStream.h"
#include "pim/VCardContent.h"
#include "stores/mbox/MBOXAssetStore.h"
#include "mime/EncoderTestSupport.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int ConvertQuietly(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = RunHeadless(args, out, err);
  std::fclose(out);
  std::fclose(err);
  return status;
}

// Messages GMime finds in the file read as a mailbox, and its warnings.
std::size_t ParseMailbox(const fs::path& path, std::vector<std::string>& warnings) {
  encodertest::InitGMime();
  const std::string text = ReadText(path);
  encodertest::GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  encodertest::GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MBOX);
  GMimeParserOptions* options = g_mime_parser_options_new();
  g_mime_parser_options_set_warning_callback(
      options,
      [](gint64 offset, GMimeParserWarning code, const gchar* item, gpointer data) {
        static_cast<std::vector<std::string>*>(data)->push_back("GMime warning " + std::to_string(code) + " at " +
                                                               std::to_string(offset) + ": " + (item ? item : ""));
      },
      &warnings);
  std::size_t count = 0;
  while (!g_mime_parser_eos(parser.get())) {
    encodertest::GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
    if (!message) break;
    ++count;
  }
  g_mime_parser_options_free(options);
  return count;
}

std::vector<std::string> FixtureFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const char* sub : {"", "damaged"}) {
    for (const auto& entry : fs::directory_iterator(orvtest::FixturesDir() / sub, ec)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".pst" || ext == ".ost"))
        names.push_back((fs::path(sub) / entry.path().filename()).string());
    }
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("(no fixtures)");
  return names;
}

// The file with every separator line made "From -".
std::string MaskSeparators(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(start, 5, "From ") == 0)
      out += "From -\n";
    else
      out.append(text, start, end - start);
    start = end;
  }
  return out;
}

// Reads the mbox output back through the mbox store and copies every entry
// into a second store through its MBOXEmailAsset: the copy equals the output
// (separators aside), and each entry's message form has CR LF line ends only.
void CheckRoundTrip(const fs::path& mails, const fs::path& copyDir) {
  using namespace OrvaneMIMEEngineCommon;
  auto source = std::make_shared<MBOXAssetStore>(mails.string(), L"", ":memory:", StoreTypeMbox);
  ASSERT_EQ(source->Open({}), StoreOpenResult::Loaded);
  auto copy = std::make_shared<MBOXAssetStore>(copyDir.string(), L"", ":memory:", StoreTypeMbox);
  ASSERT_EQ(copy->Open({.writable = true}), StoreOpenResult::Loaded);
  auto copyRoot = copy->GetRootFolderMutable();
  std::vector<std::shared_ptr<IAssetFolder>> folders = {source->GetRootFolder(0)};
  for (std::size_t i = 0; i < folders.size(); ++i)
    for (const auto& child : folders[i]->GetSubFolders()) folders.push_back(child);
  for (const auto& folder : folders) {
    auto target = folder == folders[0] ? copyRoot : copy->MapAssetFolderRelative(folder, copyRoot, true);
    ASSERT_TRUE(target);
    auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
    it->Start();
    target->BeginWrite(folder, nullptr, nullptr);
    for (; it->HasMore(); it->Increment()) {
      auto asset = it->Current()->GetAsset();
      ASSERT_EQ(target->AddAsset(asset, nullptr, nullptr, nullptr, L"").status, 0);
      auto message = std::make_shared<OVContainerData<std::vector<unsigned char>>>(
          std::make_shared<std::vector<unsigned char>>());
      ASSERT_TRUE(std::dynamic_pointer_cast<IEmailAsset>(asset)->WriteMIMEToDataStream(message));
      const auto& bytes = *message->GetContainer();
      for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n') {
          ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << folder->GetLocation();
        }
    }
    target->EndWrite(folder, nullptr, nullptr);
  }
  for (const auto& entry : fs::recursive_directory_iterator(mails)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".mbox") continue;
    const fs::path relative = entry.path().lexically_relative(mails);
    fs::path copied = copyDir / relative;
    if (relative == fs::path(mails.filename().string() + ".mbox"))
      copied = copyDir / (copyDir.filename().string() + ".mbox");
    EXPECT_EQ(MaskSeparators(ReadText(copied)), MaskSeparators(ReadText(entry.path()))) << relative;
  }
}

// Every path below the store's output folder, one a line, directories ending in "/".
std::string Listing(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string line = entry.path().lexically_relative(dir).string();
    if (line == "Detailed Conversion Report.txt") continue;
    lines.push_back(entry.is_directory() ? line + "/" : line);
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Items of the kind in the folders a run converts; contacts with nothing to
// show are skipped by the run and not counted.
std::int64_t CountKind(const std::shared_ptr<OrvaneMIMEEngineCommon::IAssetFolder>& root, std::int32_t kind) {
  using namespace OrvaneMIMEEngineCommon;
  std::int64_t count = 0;
  for (const auto& folder : OrvaneConverter::SelectAllFolders(root)) {
    auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
    if (!it || it->Start() != 0) continue;
    for (; it->HasMore(); it->Increment()) {
      auto item = it->Current();
      auto asset = item ? item->GetAsset() : nullptr;
      if (!item || item->GetStatus() != 0 || !asset || asset->GetAssetType() != kind) continue;
      if (auto contact = std::dynamic_pointer_cast<IContactAsset>(asset); contact && kind == AssetKindContact) {
        std::ostringstream card;
        if (contact->WriteVCard(card, 0) && !VCardShowsSomething(card.str())) continue;
      }
      ++count;
    }
  }
  return count;
}

// The Entourage archive of the file: the package skeleton equals the
// resources, Mail mirrors the mail folders with the EML output's messages, and
// Contacts and Calendar hold one readable file per source contact and event.
void CheckEntourage(const fs::path& file, const fs::path& storeDir, const fs::path& emlMails, const fs::path& report) {
  using namespace OrvaneMIMEEngineCommon;
  auto store = std::make_shared<PSTAssetStore>(file.string(), L"source", nullptr, 0, "");
  if (store->Open({}) != StoreOpenResult::Loaded) return;
  const std::int64_t contacts = CountKind(store->GetRootFolder(0), AssetKindContact);
  const std::int64_t events = CountKind(store->GetRootFolder(0), AssetKindCalendarEvent);
  store->Close(nullptr, nullptr);
  const fs::path package = storeDir / "Converted Entourage Archive.rge";
  if (!fs::exists(storeDir)) {
    EXPECT_EQ(contacts + events, 0);
    return;
  }
  ASSERT_TRUE(fs::is_directory(package));
  const fs::path resources = fs::path(ORV_TESTS_SOURCE_DIR).parent_path() / "resources";
  EXPECT_EQ(ReadText(package / "Archive.xml"), ReadText(resources / "Entourage_Archive.xml"));
  EXPECT_EQ(ReadText(package / "Contents" / "Info.plist"), ReadText(resources / "Entourage_Info.plist"));
  EXPECT_EQ(ReadText(package / "Contents" / "PkgInfo"), ReadText(resources / "Entourage_PkgInfo"));
  const std::string scripts = ORV_APP_TEST_SCRIPTS;
  std::string command = "/usr/bin/python3 \"" + scripts + "/check_entourage_archive.py\" \"" + package.string() +
                        "\" " + std::to_string(contacts) + " " + std::to_string(events) + " > \"" + report.string() +
                        "\" 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadText(report);
  command = "/usr/bin/python3 \"" + scripts + "/check_mbox_tree.py\" \"" + (package / "Mail").string() + "\" entourage \"" +
            emlMails.string() + "\" > \"" + report.string() + "\" 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadText(report);
}

class MailboxEndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(MailboxEndToEnd, MailboxesHoldTheEmlOutputMessageForMessage) {
  ORV_REQUIRE_FIXTURES();
  const fs::path file = orvtest::Fixture(GetParam());
  orvtest::TempDir tmp;
  int statuses[4];
  const char* formats[] = {"eml", "mbox", "apple", "entourage"};
  for (int i = 0; i < 4; ++i)
    statuses[i] = ConvertQuietly({"--convert", file.string(), "--format", formats[i], "--out",
                                  (tmp.path() / formats[i]).string()});
  EXPECT_EQ(statuses[1], statuses[0]);
  EXPECT_EQ(statuses[2], statuses[0]);
  const fs::path storeDir = fs::path("Converted Data") / file.filename();
  // Notes and tasks have no place in the archive: skipped, said so, and no plain success.
  const bool skipped =
      ReadText(tmp.path() / "entourage" / "Converted Data" / "Detailed Conversion Report.txt")
          .find("\r\nWARNING: Skipped (not converted): the Entourage archive has no place for ") != std::string::npos;
  EXPECT_EQ(statuses[3], skipped && statuses[0] == kExitSuccess ? kExitItemsFailed : statuses[0]);

  const fs::path eml = tmp.path() / "eml" / storeDir / "Mails";
  {
    SCOPED_TRACE("entourage");
    CheckEntourage(file, tmp.path() / "entourage" / storeDir, eml, tmp.path() / "entourage.txt");
  }
  for (const char* form : {"mbox", "apple"}) {
    SCOPED_TRACE(form);
    const fs::path mails = tmp.path() / form / storeDir / "Mails";
    EXPECT_EQ(fs::exists(mails), fs::exists(eml));
    if (!fs::exists(mails)) continue;
    const bool package = std::string(form) == "apple";
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(mails)) {
      if (!entry.is_regular_file()) continue;
      const fs::path& p = entry.path();
      // Plain mailboxes in mbox form, packages holding "mbox" in Apple Mail form.
      if (package)
        ASSERT_TRUE(p.filename() == "mbox" && p.parent_path().extension() == ".mbox") << p;
      else
        ASSERT_EQ(p.extension(), ".mbox") << p;
      ++files;
      std::vector<std::string> warnings;
      ParseMailbox(p, warnings);
      for (const auto& warning : warnings)
        EXPECT_TRUE(warning.rfind("GMime warning 1 ", 0) == 0 || warning.rfind("GMime warning 14 ", 0) == 0)
            << p << ": " << warning;
    }
    EXPECT_GT(files, 0u);
    // The layout, checked by hand once and kept.
    std::string name = GetParam();
    std::replace(name.begin(), name.end(), '/', '_');
    const fs::path golden = fs::path(ORV_APP_TEST_SCRIPTS) / "golden" / "layout" / (name + "." + form + ".txt");
    const std::string listing = Listing(tmp.path() / form / storeDir);
    if (std::getenv("ORV_UPDATE_GOLDEN")) {
      fs::create_directories(golden.parent_path());
      std::ofstream(golden, std::ios::binary) << listing;
    }
    EXPECT_EQ(listing, ReadText(golden));
    const std::string command = std::string("/usr/bin/python3 \"") + ORV_APP_TEST_SCRIPTS + "/check_mbox_tree.py\" \"" +
                                mails.string() + "\" " + (package ? "package" : "plain") + " \"" + eml.string() +
                                "\" > \"" + (tmp.path() / "python.txt").string() + "\" 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadText(tmp.path() / "python.txt");
    if (!package) CheckRoundTrip(mails, tmp.path() / "copy" / "Mails");
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MailboxEndToEnd, ::testing::ValuesIn(FixtureFiles()), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
}  // namespace OrvaneConverter
