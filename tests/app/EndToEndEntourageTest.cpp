// Every fixture through the headless command to the Entourage archive: the
// package skeleton equals the resources, Mail mirrors the mail folders with
// as many messages as the EML output has files (and the same messages), and
// Contacts and Calendar hold one readable file per source contact and event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/ExportRun.h"
#include "app/HeadlessConvert.h"
#include "assets/pst/PSTAssetStore.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

// Reads in binary so the byte comparisons with the resources see line ends unchanged; a file that
// cannot be opened gives an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends the command's stdout and stderr to temporary files that are closed unread, so only the
// exit status reaches the caller.
int RunCommand(const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = RunHeadless(args, out, err);
  std::fclose(out);
  std::fclose(err);
  return status;
}

// Collects .pst and .ost files from the fixtures folder and its "damaged" subfolder as paths
// relative to the fixtures folder; the error_code keeps a missing folder from throwing.
std::vector<std::string> Fixtures() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const char* sub : {"", "damaged"}) {
    for (const auto& entry : fs::directory_iterator(orvtest::FixturesDir() / sub, ec)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".pst" || ext == ".ost"))
        names.push_back((fs::path(sub) / entry.path().filename()).string());
    }
  }
  // Sorting keeps the instance order stable, and one placeholder name keeps the suite from having
  // no instances when nothing is found.
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("(no fixtures)");
  return names;
}

// Items of the kind in the folders a run converts.
std::int64_t CountKind(const std::shared_ptr<IAssetFolder>& root, std::int32_t kind) {
  // Counts only items whose status is 0 and whose asset has the given kind; a folder whose
  // iterator is null or fails to start adds nothing.
  std::int64_t count = 0;
  for (const auto& folder : SelectAllFolders(root)) {
    auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
    if (!it || it->Start() != 0) continue;
    for (; it->HasMore(); it->Increment()) {
      auto item = it->Current();
      auto asset = item ? item->GetAsset() : nullptr;
      if (item && item->GetStatus() == 0 && asset && asset->GetAssetType() == kind) ++count;
    }
  }
  return count;
}

class EntourageEndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(EntourageEndToEnd, ArchiveHoldsEveryMessageContactAndEvent) {
  ORV_REQUIRE_FIXTURES();
  const fs::path file = orvtest::Fixture(GetParam());
  orvtest::TempDir tmp;
  // The EML run is the baseline: the Entourage run must end with the same exit status.
  const int emlStatus = RunCommand({"--convert", file.string(), "--format", "eml", "--out", (tmp.path() / "eml").string()});
  const int status = RunCommand({"--convert", file.string(), "--format", "entourage", "--out", (tmp.path() / "rge").string()});
  EXPECT_EQ(status, emlStatus);

  // The source is opened again only to count contacts and events; if it does not open, the test
  // ends with only the status check.
  auto store = std::make_shared<PSTAssetStore>(file.string(), L"source", nullptr, 0, "");
  if (store->Open(nullptr, nullptr, nullptr, false, false, nullptr, nullptr) != 0) return;
  const std::int64_t contacts = CountKind(store->GetRootFolder(0), AssetKindContact);
  const std::int64_t events = CountKind(store->GetRootFolder(0), AssetKindCalendarEvent);
  store->Close(nullptr, nullptr);

  const fs::path storeDir = tmp.path() / "rge" / "Converted Data" / file.filename();
  const fs::path package = storeDir / "Converted Entourage Archive.rge";
  // Without a store folder the run wrote nothing for this file, so the source must hold no
  // contacts or events.
  if (!fs::exists(storeDir)) {
    EXPECT_EQ(contacts + events, 0);
    return;
  }
  ASSERT_TRUE(fs::is_directory(package));
  // The resources folder sits beside the tests source folder, and the package's fixed files must
  // equal those resources byte for byte.
  const fs::path resources = fs::path(ORV_TESTS_SOURCE_DIR).parent_path() / "resources";
  EXPECT_EQ(Slurp(package / "Archive.xml"), Slurp(resources / "Entourage_Archive.xml"));
  EXPECT_EQ(Slurp(package / "Contents" / "Info.plist"), Slurp(resources / "Entourage_Info.plist"));
  EXPECT_EQ(Slurp(package / "Contents" / "PkgInfo"), Slurp(resources / "Entourage_PkgInfo"));

  const fs::path report = tmp.path() / "report.txt";
  const std::string scripts = ORV_APP_TEST_SCRIPTS;
  // The script gets the expected contact and event counts as arguments; its output goes to the
  // report, which is printed when it exits non-zero.
  std::string command = "/usr/bin/python3 \"" + scripts + "/check_entourage_archive.py\" \"" + package.string() +
                        "\" " + std::to_string(contacts) + " " + std::to_string(events) + " > \"" + report.string() +
                        "\" 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << Slurp(report);
  const fs::path emlMails = tmp.path() / "eml" / "Converted Data" / file.filename() / "Mails";
  // The report file is reused: this script compares the archive's Mail tree with the Mails folder
  // of the EML run.
  command = "python3 \"" + scripts + "/check_mbox_tree.py\" \"" + (package / "Mail").string() + "\" entourage \"" +
            emlMails.string() + "\" > \"" + report.string() + "\" 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << Slurp(report);
}

// Test names allow only letters, digits and '_', so "damaged/x.pst" becomes "damaged_x_pst".
INSTANTIATE_TEST_SUITE_P(Fixtures, EntourageEndToEnd, ::testing::ValuesIn(Fixtures()), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
}  // namespace OrvaneConverter
