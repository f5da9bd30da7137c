// Sticky notes written through their asset: a note Outlook keeps in RTF alone
// has its text, from a file our PST writer makes and from a real one.
#include "assets/pst/PSTNoteAsset.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "assets/AssetTypes.h"
#include "core/TextConversion.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstwrite/PSTMessageCopy.h"
#include "support/PSTTestStore.h"
#include "support/TestSupport.h"
#include "support/ltp_test_util.h"

namespace {

using namespace OrvaneMIMEEngineCommon;

// Holds the three results of one write, so each test can check them side by side: the result of
// WriteText, the bytes it wrote and the losses the asset reported.
struct Written {
  bool ok = false;
  std::string text;
  std::vector<ItemLoss> losses;
};

// The losses are taken only after WriteText returns, so any loss that the write itself records is
// part of the result.
Written WriteNote(PSTNoteAsset& note) {
  Written written;
  std::ostringstream out;
  written.ok = note.WriteText(out);
  written.text = out.str();
  written.losses = note.TakeLosses();
  return written;
}

// The first note below `folder` whose item name is `name`, or none.
std::shared_ptr<PSTNoteAsset> FindNote(const std::shared_ptr<IAssetFolder>& folder, const std::wstring& name,
                                       int depth = 0) {
  // Checks this folder's own items before its sub-folders, so the first match comes from the
  // shallowest folder. The depth bound stops the recursion after 64 levels.
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  for (it->Start(); it->HasMore(); it->Increment()) {
    auto note = std::dynamic_pointer_cast<PSTNoteAsset>(it->Current()->GetAsset());
    if (note && note->GetItemName() == name) return note;
  }
  if (depth < 64)
    for (const auto& child : folder->GetSubFolders())
      if (auto note = FindNote(child, name, depth + 1)) return note;
  return nullptr;
}

// Builds a new file of three sticky notes, each carrying compressed RTF, then reopens it and
// expects the RTF text. A blank plain body ("\r\n") must not win over the RTF. An RTF with no
// words gives empty text, still with success and no losses.
TEST(PSTNoteAsset, ANoteInRtfAloneHasItsText) {
  orvtest::TempDir tmp;
  const auto path = tmp.path() / "notes.pst";
  struct Row {
    std::wstring subject;
    std::string rtf;
    std::wstring body;  // none when empty
    std::string text;
  };
  const Row rows[] = {
      {L"rtf alone", "{\\rtf1\\ansi a pretty yellow sticky note\\par}", L"", "a pretty yellow sticky note"},
      {L"a blank plain body", "{\\rtf1\\ansi words\\par}", L"\r\n", "words"},
      {L"no words anywhere", "{\\rtf1\\ansi\\pard\\par}", L"", ""},
  };
  {
    // The store stays in this block so that it is closed before the same path is opened again
    // below.
    auto store = orvtest::OpenPSTStore(path, true);
    auto notes = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetDefaultFolderMutable(AssetKindNote, true));
    ASSERT_TRUE(notes);
    for (const auto& row : rows) {
      auto note = notes->CreatePSTMessage(notes->GetPSTFolder(), L"IPM.StickyNote");
      auto& bag = note->get_property_bag();
      bag.write_wstring_prop(pstdb::tag_subject, row.subject);
      // The body is written only where the row has one, so the first and third notes carry their
      // text in RTF alone.
      if (!row.body.empty()) bag.write_wstring_prop(pstdb::tag_body, row.body);
      bag.write_binary_prop(pstdb::tag_rtf_compressed, ltptest::mela_stream(row.rtf));
      MessageSave(note);
    }
    // Writes are ended, committed and the store closed in this order before the file is read back.
    notes->EndWrite(nullptr, nullptr, nullptr);
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }
  auto store = orvtest::OpenPSTStore(path, false);
  for (const auto& row : rows) {
    SCOPED_TRACE(OrvaneStringUtilities::WStringToUTF8(row.subject));
    // Each note is looked up by its subject from the root, so the order the store lists them in
    // does not matter.
    auto note = FindNote(store->GetRootFolder(0), row.subject);
    ASSERT_TRUE(note);
    const Written written = WriteNote(*note);
    EXPECT_TRUE(written.ok);
    EXPECT_EQ(written.text, row.text);
    EXPECT_TRUE(written.losses.empty());
  }
  store->Close(nullptr, nullptr);
}

TEST(PSTNoteAsset, TheStickyNoteOfARealFileHasItsText) {
  // Skips unless the fixture files are present.
  ORV_REQUIRE_FIXTURES();
  auto store = orvtest::OpenPSTStore(orvtest::Fixture("mtnman1965@outlook.com.ost"), false);
  auto note = FindNote(store->GetRootFolder(0), L"a pretty yellow sticky note");
  ASSERT_TRUE(note);
  const Written written = WriteNote(*note);
  EXPECT_TRUE(written.ok);
  EXPECT_EQ(written.text, "a pretty yellow sticky note");
  EXPECT_TRUE(written.losses.empty());
  store->Close(nullptr, nullptr);
}

}  // namespace
