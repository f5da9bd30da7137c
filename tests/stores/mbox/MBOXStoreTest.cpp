/*
 * Exercises the mbox store from the line reader up to whole stores: line splitting, quoting of
 * "From " lines, the synthesized Received header, turning entries back into CRLF messages, and the
 * folder layout of both store modes. Small helpers wrap text in shared byte containers, script an
 * e-mail asset that succeeds, half-writes or throws, and open a writable store. Entries() walks a
 * folder's iterator and checks every result on the way. Failure tests compare the mailbox file
 * before and after each failed add, and check what the recording logger received.
 */
#include "stores/mbox/MBOXAssetStore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <unicode/locid.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "assets/AssetBases.h"
#include "core/OVDataStream.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "stores/StoresTestDoubles.h"
#include "stores/TextAssets.h"
#include "stores/mbox/MBOXAssetFolder.h"
#include "stores/mbox/MBOXEmailAsset.h"
#include "stores/MBOXEntryWriter.h"
#include "support/ScopedZone.h"
#include "support/TestSupport.h"

namespace OrvaneMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using Bytes = std::vector<unsigned char>;

// B and S copy byte for byte through iterator ranges, so embedded NUL and high bytes survive in
// both directions.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string S(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

using storestest::ReadFile;
using storestest::WriteFile;

// Wraps a fresh copy of the text in the shared container type that the reader and the entry writer
// take as input.
std::shared_ptr<OVContainerData<Bytes>> Memory(const std::string& text) {
  return std::make_shared<OVContainerData<Bytes>>(std::make_shared<Bytes>(B(text)));
}

// Every line the reader delivers, and the number of calls that returned true.
std::vector<std::string> ReadLines(const std::string& text) {
  // A new empty sink is used for each call, so each collected string holds exactly one line. The
  // 1000-call guard bounds the loop if ReadLine keeps returning true.
  OVLineReader reader(Memory(text));
  std::vector<std::string> lines;
  for (int guard = 0; guard < 1000; ++guard) {
    auto sink = std::make_shared<OVContainerData<Bytes>>(std::make_shared<Bytes>());
    if (!reader.ReadLine(*sink)) break;
    lines.push_back(S(*sink->GetContainer()));
  }
  return lines;
}

// An e-mail asset that renders a given entry, fails after writing half of it,
// or throws.
enum class Mode { Ok, HalfThenFail, Throw };
// GetSize always reports the full text length, even in the modes that write only half of it.
class EntryEmail : public EmailAssetBase {
 public:
  EntryEmail(std::string text, Mode mode = Mode::Ok) : text_(std::move(text)), mode_(mode) {}
  // In both failure modes the first half of the text reaches the stream before the failure. For a
  // 10-byte text, 5 bytes are written, so tests can check that the folder cuts partial output
  // back.
  bool WriteMIME(std::ostream& out) override {
    if (mode_ == Mode::Throw) {
      out << text_.substr(0, text_.size() / 2);
      throw std::runtime_error("broken body property");
    }
    if (mode_ == Mode::HalfThenFail) {
      out << text_.substr(0, text_.size() / 2);
      return false;
    }
    out << text_;
    return true;
  }
  // These two paths return failure without writing anything.
  bool WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut>) override { return false; }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
  std::int64_t GetSize() override { return static_cast<std::int64_t>(text_.size()); }

 private:
  std::string text_;
  Mode mode_;
};

// The store is opened writable. A failed open is recorded by EXPECT_EQ, but the store is still
// returned, so the caller continues with it.
std::shared_ptr<MBOXAssetStore> OpenStore(const fs::path& dir, std::int32_t mode) {
  auto store = std::make_shared<MBOXAssetStore>(dir.string(), L"", ":memory:", mode);
  EXPECT_EQ(store->Open({.writable = true}), StoreOpenResult::Loaded);
  return store;
}

// Walks the iterator from Start until HasMore is false. Each result must have status 0 and a
// weight equal to its asset's size. Assets that are not MBOXEmailAsset fail the check and are
// skipped. After the end, Current must report QueryResultNoItem.
std::vector<Bytes> Entries(const std::shared_ptr<IAssetFolder>& folder) {
  std::vector<Bytes> entries;
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  it->Start();
  while (it->HasMore()) {
    auto result = it->Current();
    EXPECT_EQ(result->GetStatus(), 0);
    auto asset = result->GetAsset();
    EXPECT_EQ(result->GetWeight(), asset->GetSize());
    auto mbox = std::dynamic_pointer_cast<MBOXEmailAsset>(asset);
    EXPECT_TRUE(mbox);
    if (mbox) entries.push_back(mbox->GetBytes());
    it->Increment();
  }
  EXPECT_EQ(it->Current()->GetStatus(), QueryResultNoItem);
  return entries;
}

// Ends with a blank line and holds two quoted From lines, so tests can see that quoting is kept in
// entries and that one level is removed on message export.
const char kMessage[] =
    "From: Alice <alice@example.com>\n"
    "Subject: Hi\n"
    "Date: Tue, 02 Jan 2024 10:00:00 +0000\n"
    "\n"
    ">From here on\n"
    ">>From there\n"
    "\n";

// An empty file counts as a mailbox, as does a file that opens with a "From " separator line.
// "From:" headers, a bare "From", a missing file and a directory do not.
TEST(IsMboxFileTest, Table) {
  orvtest::TempDir dir;
  struct Row {
    const char* name;
    const char* content;  // null: no file
    bool expected;
  };
  const Row rows[] = {{"empty", "", true},
                      {"From line", "From someone Mon Jan  1 00:00:00 2024\nbody", true},
                      {"header", "From: someone\n", false},
                      {"short", "From", false},
                      {"missing", nullptr, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::path path = dir.path() / row.name;
    // The temporary ofstream is destroyed at the end of the statement, which flushes and closes
    // the file before IsMboxFile reads it.
    if (row.content != nullptr) std::ofstream(path, std::ios::binary) << row.content;
    EXPECT_EQ(IsMboxFile(path.string()), row.expected);
  }
  EXPECT_FALSE(IsMboxFile(dir.path().string()));
}

// CR, LF and CRLF each end a line. A final terminator adds no empty line, but "x\n\n" yields one,
// and "\r\r" yields two. An empty input yields nothing, and a NUL byte stays inside its line.
TEST(OVLineReader, TerminatorsAndLastLines) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"p\r\nq\rr\ns", {"p", "q", "r", "s"}},
      {"1234567\r\n89", {"1234567", "89"}},          // CR LF split over two 8-byte reads
      {"12345678\r\nx", {"12345678", "x"}},
      {"x\n\n", {"x", ""}},
      {"x\n", {"x"}},
      {"", {}},
      {"\r\n\r\n", {"", ""}},
      {"\r\r", {"", ""}},
      {std::string(1000, 'a'), {std::string(1000, 'a')}},
      {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(ReadLines(c.input), c.lines);
  }
}

// A line that starts with "From " after any number of '>' gains one more '>'. "From" without a
// space, lowercase "from", a leading space and "Fromage" pass unchanged. CRLF input comes out as
// LF, and a newline is added after the last line "end".
TEST(WriteMBOXEntry, QuotingTable) {
  struct Case {
    std::string line;
    std::string written;
  } cases[] = {
      {"From here", ">From here"}, {">From x", ">>From x"}, {">>From x", ">>>From x"}, {"From ", ">From "},
      {"From", "From"},            {"from x", "from x"},    {" From x", " From x"},    {"Fromage", "Fromage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::ostringstream out;
    WriteMBOXEntry(Memory("Subject: a\r\n\r\n" + c.line + "\r\nend"), nullptr, out);
    EXPECT_EQ(out.str(), "Subject: a\n\n" + c.written + "\nend\n");
    // IsQuotedFromLine is true exactly for the rows that were quoted. Of the three direct checks,
    // ">From" (5 bytes) is false and ">From " (6 bytes) is true, so the space after "From" is
    // required.
    const std::string quoted = c.written;
    EXPECT_EQ(IsQuotedFromLine(reinterpret_cast<const unsigned char*>(quoted.data()), quoted.size()),
              c.written != c.line);
  }
  EXPECT_FALSE(IsQuotedFromLine(reinterpret_cast<const unsigned char*>(">From"), 5));
  EXPECT_FALSE(IsQuotedFromLine(reinterpret_cast<const unsigned char*>(""), 0));
  EXPECT_TRUE(IsQuotedFromLine(reinterpret_cast<const unsigned char*>(">From "), 6));
}

// Going by the cases, the synthesized line is written only when Received-SPF (any letter case)
// appears before any plain Received header and a Date header exists. The Date value is copied
// after "; ". The stream writer and the byte-range writer must agree on every row.
TEST(WriteMBOXEntry, SynthesizedReceivedLineRule) {
  const std::string line =
      "Received: (Synthesized by Orvane MIME Converter Same as Date. Ignore in case of forensic analysis.); "
      "Tue, 02 Jan 2024 10:00:00 +0000\n";
  struct Case {
    std::string headers;
    bool synthesized;
  } cases[] = {
      {"Received-SPF: pass\nReceived: by x\nDate: Tue, 02 Jan 2024 10:00:00 +0000\n", true},
      {"RECEIVED-spf: pass\nDate: Tue, 02 Jan 2024 10:00:00 +0000\n", true},
      {"Received: by x\nReceived-SPF: pass\nDate: Tue, 02 Jan 2024 10:00:00 +0000\n", false},
      {"Received-SPF: pass\n", false},  // no Date
      {"Subject: none\nDate: Tue, 02 Jan 2024 10:00:00 +0000\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    const std::string message = c.headers + "\nbody\n";
    std::ostringstream fromStream;
    WriteMBOXEntry(Memory(message), nullptr, fromStream);
    // The synthesized line goes in front of the message, which otherwise passes through unchanged.
    EXPECT_EQ(fromStream.str(), (c.synthesized ? line : "") + message);
    std::ostringstream fromBytes;
    const Bytes bytes = B(message);
    WriteSynthesizedReceivedHeader(bytes.data(), bytes.data() + bytes.size(), fromBytes);
    EXPECT_EQ(fromBytes.str(), c.synthesized ? line : "");
  }
  // Without an empty line the header block is never examined.
  std::ostringstream out;
  // The message has no blank line ending its headers, so no synthesized line may appear.
  WriteMBOXEntry(Memory("Received-SPF: pass\nDate: Tue, 02 Jan 2024 10:00:00 +0000"), nullptr, out);
  EXPECT_EQ(out.str().find("Synthesized"), std::string::npos);
}

// Each lone LF becomes CRLF, and a stored CRLF stays one CRLF. A missing final terminator is
// added, as for "q". One '>' is removed from each quoted From line, and an empty entry gives an
// empty message while still reporting success.
TEST(WriteMBOXEntryAsMessage, CRLFOnlyAndOneQuoteLevelRemoved) {
  struct Case {
    std::string entry;
    std::string message;
  } cases[] = {
      {">From p\nq", "From p\r\nq\r\n"},
      {"p\r\n", "p\r\n"},  // the stored CR is not doubled
      {">>From a\n\nb\n", ">From a\r\n\r\nb\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<OVContainerData<Bytes>>(std::make_shared<Bytes>());
    EXPECT_TRUE(WriteMBOXEntryAsMessage(reinterpret_cast<const unsigned char*>(c.entry.data()), c.entry.size(), out));
    EXPECT_EQ(S(*out->GetContainer()), c.message);
  }
}

// In mode 1 each mailbox is a package "Name.mbox/mbox", and in the other mode a plain "Name.mbox"
// file. A child's mailbox sits in a directory named after its parent. The root's data file is
// "Mails.mbox" inside the store directory. Creating an existing name returns the same folder.
TEST(MBOXAssetStore, LayoutOfBothModes) {
  orvtest::TempDir tmp;
  for (std::int32_t mode : {StoreTypeAppleMailArchive, StoreTypeMbox}) {
    const fs::path dir = tmp.path() / std::to_string(mode) / "Mails";
    auto store = OpenStore(dir, mode);
    EXPECT_EQ(store->GetName(), mode == 1 ? L"Apple Mail Mailbox Archive" : L"MBOX Store");
    EXPECT_FALSE(store->AcceptsFolderType(FolderTypeMail));
    EXPECT_EQ(store->GetDefaultFolderMutable(AssetKindContact, true), nullptr);
    auto root = std::dynamic_pointer_cast<MBOXAssetFolder>(store->GetDefaultFolderMutable(AssetKindEmail, true));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetFolderType(), FolderTypeStoreRoot);
    EXPECT_EQ(root->GetDataFilePath(), (dir / "Mails.mbox").string());
    auto inbox = root->CreateAssetFolder(L"Inbox", FolderTypeMail, "");
    ASSERT_TRUE(inbox);
    EXPECT_EQ(root->CreateAssetFolder(L"Inbox", FolderTypeMail, ""), inbox);
    auto work = inbox->CreateAssetFolder(L"Work", FolderTypeMail, "");
    ASSERT_TRUE(work);
    const fs::path inboxFile = mode == 1 ? dir / "Inbox.mbox" / "mbox" : dir / "Inbox.mbox";
    const fs::path workFile = mode == 1 ? dir / "Inbox" / "Work.mbox" / "mbox" : dir / "Inbox" / "Work.mbox";
    EXPECT_TRUE(fs::is_regular_file(inboxFile));
    EXPECT_TRUE(fs::is_regular_file(workFile));
    // The rendered entry carries its own "From - x" separator line. After reopening, Entries
    // returns kMessage without that line.
    EXPECT_EQ(inbox->AddAsset(std::make_shared<EntryEmail>("From - x\n" + std::string(kMessage)), nullptr, nullptr,
                              nullptr, L"").status,
              AddAssetWritten);
    inbox->RefreshAssetCount();
    // The folder's asset count equals the mailbox file's size in bytes, not a message count.
    EXPECT_EQ(inbox->GetAssetCount(), static_cast<std::int64_t>(fs::file_size(inboxFile)));
    // MapFileName with a null argument throws, and an iterator of kind 1 is not created.
    EXPECT_THROW(std::dynamic_pointer_cast<MBOXAssetFolder>(inbox)->MapFileName(nullptr), std::runtime_error);
    EXPECT_FALSE(inbox->CreateIterator(1, nullptr, nullptr, nullptr));
    store->Close(nullptr, nullptr);

    // Reopened on the output, the store rebuilds the tree.
    auto again = OpenStore(dir, mode);
    // The tree is rebuilt from the files written before Close: Inbox with its Work child, and
    // Inbox's single entry.
    auto reRoot = again->GetRootFolderMutable();
    auto reInbox = reRoot->GetSubFolderMutableByName(L"Inbox");
    ASSERT_TRUE(reInbox);
    ASSERT_TRUE(reInbox->GetSubFolderMutableByName(L"Work"));
    EXPECT_EQ(reInbox->GetAssetCount(), static_cast<std::int64_t>(fs::file_size(inboxFile)));
    EXPECT_THAT(Entries(reInbox), ElementsAre(B(kMessage)));
  }
}

// The package "Inbox.mbox/mbox" and the directory "Inbox" merge into one Inbox folder, which has a
// Sent child. The hidden ".Trash.mbox" and "NotMail.mbox", whose content does not start with a
// separator, are not listed. The bare directory "Projects" becomes a folder whose data path is a
// package path.
TEST(MBOXAssetStore, LoadsPackagesPlainFilesAndBareDirectories) {
  orvtest::TempDir tmp;
  const fs::path dir = tmp.path() / "Store";
  WriteFile(dir / "Inbox.mbox" / "mbox", "From - a\nSubject: a\n\n");
  WriteFile(dir / "Inbox" / "Sent.mbox", "From - b\nSubject: b\n\n");
  WriteFile(dir / ".Trash.mbox", "From - c\n");
  WriteFile(dir / "NotMail.mbox", "hello\n");
  fs::create_directories(dir / "Projects");
  auto store = OpenStore(dir, StoreTypeAppleMailArchive);
  auto root = store->GetRootFolderMutable();
  std::vector<std::string> names;
  for (auto& f : root->GetSubFoldersMutable()) names.push_back(ToNarrowString(f->GetName(false)));
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("Inbox", "Projects"));
  auto inbox = std::dynamic_pointer_cast<MBOXAssetFolder>(root->GetSubFolderMutableByName(L"Inbox"));
  EXPECT_EQ(inbox->GetDataFilePath(), (dir / "Inbox.mbox" / "mbox").string());
  ASSERT_TRUE(inbox->GetSubFolderMutableByName(L"Sent"));
  auto projects = std::dynamic_pointer_cast<MBOXAssetFolder>(root->GetSubFolderMutableByName(L"Projects"));
  EXPECT_EQ(projects->GetDataFilePath(), (dir / "Projects.mbox" / "mbox").string());

  // A store path that is itself a package: one mailbox under a root.
  auto single = OpenStore(dir / "Inbox.mbox", StoreTypeAppleMailArchive);
  // Opened on the package itself, the root gets one child named after the package, including its
  // ".mbox" suffix.
  auto only = single->GetRootFolderMutable()->GetSubFoldersMutable();
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]->GetName(false), L"Inbox.mbox");
  EXPECT_EQ(Entries(only[0]).size(), 1u);
}

// Only lines starting with "From " split entries, so ">From x" and "Fromage" stay in the body.
// Text before any separator is an entry of its own. The first empty entry ends the walk, so "C" is
// never reached. CRLF comes back as LF, and a missing final newline is added, as for the 1 MiB
// line.
TEST(MBOXAssetFolderIterator, SplitsAtSeparatorLinesOnly) {
  orvtest::TempDir tmp;
  struct Case {
    std::string file;
    std::vector<std::string> entries;
  } cases[] = {
      {"From - a\nA: 1\n\nbody\n>From x\nFromage\n\nFrom - b\nB: 2\n", {"A: 1\n\nbody\n>From x\nFromage\n\n", "B: 2\n"}},
      {"no separator\nX: 1\n", {"X: 1\n"}},
      {"From - a\nA\nFrom - b\nFrom - c\nC\n", {"A\n"}},  // an empty entry ends the walk
      {"", {}},
      {std::string("From - a\n\0\x01\xff\r\n", 13), {std::string("\0\x01\xff\n", 4)}},
      {"From - a\n" + std::string(1 << 20, 'z'), {std::string(1 << 20, 'z') + "\n"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = tmp.path() / ("m" + std::to_string(n++) + ".mbox");
    WriteFile(file, c.file);
    // The folder is built straight on a file path, with no store and no parent folder.
    auto folder = std::make_shared<MBOXAssetFolder>(file.string(), L"", false, std::weak_ptr<IAssetStoreMutable>(),
                                                    std::weak_ptr<IAssetFolderMutable>(), false);
    std::vector<std::string> got;
    for (const auto& e : Entries(folder)) got.push_back(S(e));
    EXPECT_EQ(got, c.entries);
  }
  // A missing file and a directory give nothing.
  for (const fs::path& p : {tmp.path() / "missing.mbox", tmp.path()}) {
    // A missing path and a directory both give an iterator with no entries.
    auto folder = std::make_shared<MBOXAssetFolder>(p.string(), L"", false, std::weak_ptr<IAssetStoreMutable>(),
                                                    std::weak_ptr<IAssetFolderMutable>(), false);
    EXPECT_TRUE(Entries(folder).empty());
  }
}

// A mailbox file that is not a regular one is refused before a byte is read
// (a pipe without a writer would hold the walk for ever): no entry, and the
// log says why. A pipe is no mailbox to the store's scan either.
TEST(MBOXAssetFolderIterator, APipeOrAFolderIsRefusedWithItsCause) {
  orvtest::TempDir tmp;
  // Each row names an input kind, makes it at a path, and gives the error text the iterator must
  // report.
  auto rows = storestest::UnreadableInputs(".mbox");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = tmp.path() / row.name;
    row.make(path);
    auto folder = std::make_shared<MBOXAssetFolder>(path.string(), L"", false, std::weak_ptr<IAssetStoreMutable>(),
                                                    std::weak_ptr<IAssetFolderMutable>(), false);
    auto logger = std::make_shared<storestest::RecordingLogger>();
    auto it = folder->CreateIterator(0, nullptr, nullptr, logger);
    it->Start();
    EXPECT_FALSE(it->HasMore());
    // ReadError's text must match the row's cause, and the log must hold exactly one line with the
    // path and that cause.
    EXPECT_EQ(FileErrorText(std::static_pointer_cast<MBOXAssetFolderIterator>(it)->ReadError()), row.cause);
    EXPECT_THAT(logger->Texts(), ElementsAre(L"ERROR: The mailbox " + UTF8ToWString(path.string()) +
                                             L" cannot be read: " + UTF8ToWString(row.cause)));
    EXPECT_FALSE(IsMboxFile(path.string()));
  }
}

// The separator comes from the Date header: "Tue, 02 Jan 2024 10:00:00 +0000" becomes "From - Tue
// Jan 02 10:00:00 2024" in the default zone.
TEST(MBOXEmailAsset, SummarySeparatorAndCopies) {
  const Bytes entry = B(kMessage);
  MBOXEmailAsset asset(entry);
  EXPECT_EQ(asset.GetSeparator(), "From - Tue Jan 02 10:00:00 2024");
  {
    // Mail readers parse the separator's date: English names whatever the locale.
    const icu::Locale previous = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale::getGerman(), status);
    EXPECT_EQ(MBOXEmailAsset(entry).GetSeparator(), "From - Tue Jan 02 10:00:00 2024");
    // Restores the default locale so later tests see the locale they started with.
    icu::Locale::setDefault(previous, status);
  }
  {
    // In the zone that is the default when the entry is read, also after a change.
    orvtest::ScopedZone tokyo("Asia/Tokyo");
    // Tokyo is UTC+9, so 10:00 UTC is shown as 19:00. Outside the scope the separator is back to
    // 10:00.
    EXPECT_EQ(MBOXEmailAsset(entry).GetSeparator(), "From - Tue Jan 02 19:00:00 2024");
  }
  EXPECT_EQ(MBOXEmailAsset(entry).GetSeparator(), "From - Tue Jan 02 10:00:00 2024");
  // The display text lists From, Date and Subject in that order, joined by CRLF. The item name is
  // the Subject.
  EXPECT_EQ(asset.GetDisplayText(), L"From : Alice <alice@example.com>\r\nDate : Tue, 02 Jan 2024 10:00:00 +0000\r\nSubject : Hi");
  EXPECT_EQ(asset.GetItemName(), L"Hi");
  EXPECT_EQ(asset.GetSize(), static_cast<std::int64_t>(entry.size()));
  std::ostringstream first, second;
  EXPECT_TRUE(asset.WriteMIME(first));
  asset.WriteMIME(second);
  // Ends with its blank line already: no further line is added.
  EXPECT_EQ(first.str(), "From - Tue Jan 02 10:00:00 2024\n" + std::string(kMessage));
  EXPECT_EQ(first.str(), second.str());
  auto out = std::make_shared<OVContainerData<Bytes>>(std::make_shared<Bytes>());
  EXPECT_TRUE(asset.WriteMIMEToDataStream(out));
  const std::string message = S(*out->GetContainer());
  EXPECT_NE(message.find("\r\nFrom here on\r\n>From there\r\n"), std::string::npos);
  // The first LF in the exported message comes right after a CR, so line ends are CRLF rather than
  // bare LF.
  EXPECT_EQ(message.find_first_of('\n'), message.find("\r\n") + 1);
  // A short entry gets the blank line that ends it.
  MBOXEmailAsset bare(B("Subject: x\n\nbody"));
  std::ostringstream text;
  bare.WriteMIME(text);
  EXPECT_EQ(text.str().substr(text.str().find('\n') + 1), "Subject: x\n\nbody\n\n");
  // A failed stream is a failed rendering.
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(asset.WriteMIME(broken));
  // Each Write accepts half the requested bytes and Flush fails, so the data-stream export must
  // report failure.
  class FullStream : public OVDataStreamOut {
   public:
    void Lock() override {}
    void Unlock() override {}
    std::uint64_t Write(const void*, std::uint64_t length) override { return length / 2; }
    bool Flush() override { return false; }
  };
  EXPECT_FALSE(asset.WriteMIMEToDataStream(std::make_shared<FullStream>()));
  // Bytes that are no message still write.
  MBOXEmailAsset junk(B(std::string("\0\xff", 2)));
  std::ostringstream junkOut;
  EXPECT_TRUE(junk.WriteMIME(junkOut));
  EXPECT_EQ(junk.GetItemName(), L"");
}

TEST(MBOXAssetFolder, FailedRenderingsAndWritesLeaveTheFileAsItWas) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "Mails", StoreTypeMbox);
  auto inbox = store->GetRootFolderMutable()->CreateAssetFolder(L"Inbox", FolderTypeMail, "");
  const fs::path file = tmp.path() / "Mails" / "Inbox.mbox";
  const std::string entry = "From - x\n" + std::string(kMessage);
  // Status 0 is the success value, and the file contents after this add are the baseline for every
  // failure below.
  ASSERT_EQ(inbox->AddAsset(std::make_shared<EntryEmail>(entry), nullptr, nullptr, nullptr, L"").status, 0);
  const std::string before = ReadFile(file);

  auto logger = std::make_shared<storestest::RecordingLogger>();
  EXPECT_EQ(inbox->AddAsset(std::make_shared<EntryEmail>(entry, Mode::HalfThenFail), nullptr, logger, nullptr, L"")
                .status,
            AddAssetError);
  EXPECT_EQ(inbox->AddAsset(std::make_shared<EntryEmail>(entry, Mode::Throw), nullptr, logger, nullptr, L"").status,
            AddAssetError);
  // Entries stream to the file: one failing after megabytes reached the file is cut off too.
  const std::string huge = "From - x\nSubject: huge\n\n" + std::string(5 << 20, 'y') + "\n\n";
  for (Mode mode : {Mode::HalfThenFail, Mode::Throw})
    EXPECT_EQ(inbox->AddAsset(std::make_shared<EntryEmail>(huge, mode), nullptr, logger, nullptr, L"").status,
              AddAssetError);
  EXPECT_EQ(ReadFile(file), before);
  // Only the two throwing adds log a line. Returning false after half a write adds nothing to the
  // log.
  EXPECT_THAT(logger->Texts(), ElementsAre(L"ERROR : broken body property", L"ERROR : broken body property"));

  // A write that runs into the file-size limit is cut back and reported.
  const std::string big = "From - x\nSubject: big\n\n" + std::string(256 * 1024, 'x') + "\n\n";
  // The add runs under a 64 KiB file-size limit between BeginWrite and EndWrite. The 256 KiB entry
  // exceeds the limit, fails with EFBIG, and is cut back to the baseline.
  inbox->BeginWrite(nullptr, nullptr, logger);
  AddAssetResult result;
  orvtest::WithFileSizeLimit(64 * 1024, [&] {
    result = inbox->AddAsset(std::make_shared<EntryEmail>(big), nullptr, logger, nullptr, L"");
  });
  inbox->EndWrite(nullptr, nullptr, logger);
  EXPECT_EQ(result.status, AddAssetError);
  EXPECT_EQ(result.error, EFBIG);
  EXPECT_EQ(ReadFile(file), before);
  ASSERT_EQ(logger->lines.size(), 3u);
  EXPECT_EQ(logger->lines[2], (storestest::LogLine{L"Error while writing file: " + UTF8ToWString(file.string()) + L" (File too large)",
                                                true, true}));

  // A link to a device (/dev/full) at the mailbox's name is not the run's: left
  // alone, not a byte written. (A full disk: HeadlessConvert's full file system.)
  fs::create_symlink("/dev/full", tmp.path() / "full.mbox");
  // The mailbox path is a symbolic link to a device. The add fails with EEXIST, the error is
  // logged, and the link is left in place.
  auto full = std::make_shared<MBOXAssetFolder>((tmp.path() / "full.mbox").string(), L"", false,
                                                std::weak_ptr<IAssetStoreMutable>(),
                                                std::weak_ptr<IAssetFolderMutable>(), false);
  const auto fullResult = full->AddAsset(std::make_shared<EntryEmail>(entry), nullptr, logger, nullptr, L"");
  EXPECT_EQ(fullResult.status, AddAssetError);
  EXPECT_EQ(fullResult.error, EEXIST);
  EXPECT_EQ(logger->lines.back().text, L"Error while opening file: " + UTF8ToWString((tmp.path() / "full.mbox").string()) +
                                           L" (File exists)");
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "full.mbox"));

  // A file where the folder's directory should be: the directory cannot be made.
  WriteFile(tmp.path() / "blocked", "x");
  // The folder's parent directory would be "blocked", which is a regular file. Creating it fails
  // with ENOTDIR, and the result's reason equals the logged text.
  auto blocked = std::make_shared<MBOXAssetFolder>((tmp.path() / "blocked" / "In.mbox").string(), L"", false,
                                                   std::weak_ptr<IAssetStoreMutable>(),
                                                   std::weak_ptr<IAssetFolderMutable>(), false);
  const auto blockedResult = blocked->AddAsset(std::make_shared<EntryEmail>(entry), nullptr, logger, nullptr, L"");
  EXPECT_EQ(blockedResult.status, AddAssetError);
  EXPECT_EQ(blockedResult.error, ENOTDIR);
  EXPECT_EQ(blockedResult.reason, logger->lines.back().text);
  EXPECT_EQ(logger->lines.back().text,
            L"Error while creating folder: " + UTF8ToWString((tmp.path() / "blocked").string()) + L" (Not a directory)");
}

// A mailbox file that none of a pass's messages reached stays (as a folder
// without messages keeps its own) and the log names it; a pass that wrote
// one, or was given none, says nothing.
TEST(MBOXAssetFolder, AMailboxLeftEmptyByFailedMessagesIsNamedInTheLog) {
  // Each row gives the modes of the messages added in one BeginWrite/EndWrite pass, and whether
  // the log must name the mailbox left empty.
  struct Row {
    const char* name;
    std::vector<Mode> messages;
    bool named;
  };
  const Row rows[] = {
      {"all failed", {Mode::Throw, Mode::HalfThenFail}, true},
      {"one written", {Mode::Throw, Mode::Ok}, false},
      {"none given", {}, false},
  };
  const std::string entry = "From - x\nSubject: s\n\nbody\n\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    orvtest::TempDir tmp;
    const fs::path file = tmp.path() / "In\xff.mbox";  // named as every shown path: "In\xFF.mbox"
    auto folder = std::make_shared<MBOXAssetFolder>(file.string(), L"", false, std::weak_ptr<IAssetStoreMutable>(),
                                                    std::weak_ptr<IAssetFolderMutable>(), false);
    auto logger = std::make_shared<storestest::RecordingLogger>();
    folder->BeginWrite(nullptr, nullptr, logger);
    for (Mode mode : row.messages)
      folder->AddAsset(std::make_shared<EntryEmail>(entry, mode), nullptr, logger, nullptr, L"");
    folder->EndWrite(nullptr, nullptr, logger);
    // The logged path writes the 0xFF byte as the text "\xFF", not as a raw byte.
    const std::wstring line =
        L"Mailbox file left empty, none of its messages could be written: " + UTF8ToWString(tmp.path().string()) +
        L"/In\\xFF.mbox";
    const auto texts = logger->Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), line), row.named ? 1 : 0);
    if (row.messages.empty()) continue;  // a store's root folder opens its file for its first message
    ASSERT_TRUE(fs::is_regular_file(file));
    // When the log names the file, the file exists with size 0. After a successful write it has
    // content.
    EXPECT_EQ(fs::file_size(file) == 0, row.named);
  }
}

// Names taken from a source, such as "..", "a/b", "/abs", an empty name, emoji and "../../escape",
// must each give a folder under both the root and Inbox. Creating the same name again returns that
// folder, and its resolved file lies under the canonical store directory.
TEST(MBOXAssetFolder, NamesFromTheSourceStayInsideTheStore) {
  orvtest::TempDir tmp;
  for (std::int32_t mode : {StoreTypeAppleMailArchive, StoreTypeMbox}) {
    const fs::path dir = tmp.path() / std::to_string(mode) / "Mails";
    auto store = OpenStore(dir, mode);
    auto root = store->GetRootFolderMutable();
    auto inbox = root->CreateAssetFolder(L"Inbox", FolderTypeMail, "");
    const fs::path base = fs::canonical(dir);
    for (const std::wstring& name : {std::wstring(L".."), std::wstring(L"a/b"), std::wstring(L"/abs"),
                                     std::wstring(), std::wstring(L"\U0001F600\U0001F601"),
                                     std::wstring(L"../../escape")}) {
      SCOPED_TRACE(ToNarrowString(name));
      for (auto parent : {root, inbox}) {
        auto child = std::dynamic_pointer_cast<MBOXAssetFolder>(parent->CreateAssetFolder(name, FolderTypeMail, ""));
        ASSERT_TRUE(child);
        EXPECT_EQ(parent->CreateAssetFolder(name, FolderTypeMail, ""), child);
        ASSERT_EQ(child->AddAsset(std::make_shared<EntryEmail>("From - x\nA: b\n\n"), nullptr, nullptr, nullptr, L"")
                      .status,
                  0);
        const std::string real = fs::canonical(child->GetDataFilePath()).string();
        EXPECT_EQ(real.rfind(base.string() + "/", 0), 0u) << real;
      }
    }
    // Nothing anywhere outside the store directory.
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path() / std::to_string(mode)))
      EXPECT_EQ(fs::canonical(entry.path()).string().rfind(base.string(), 0), 0u) << entry.path();
  }
}

// The store has no default folder for contacts, as the layout test's GetDefaultFolderMutable check
// shows, so adding a contact to the root fails with AddAssetError.
TEST(MBOXAssetFolder, OtherKindsGoToTheStoresDefaultFolder) {
  orvtest::TempDir tmp;
  auto store = OpenStore(tmp.path() / "Mails", StoreTypeMbox);
  auto root = store->GetRootFolderMutable();
  auto contact = std::make_shared<storestest::FakeAsset>(storestest::ItemSpec{"c", AssetKindContact});
  EXPECT_EQ(root->AddAsset(contact, nullptr, nullptr, nullptr, L"").status, AddAssetError);
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon

namespace OrvaneMIMEEngineCommon {
namespace {

// The fixture carries a .pst extension but holds mbox content. Opened in mbox mode it loads as a
// root with one mailbox holding one entry.
TEST(MBOXAssetStore, AnMboxNamedLikeAPstOpensAsOneMailbox) {
  ORV_REQUIRE_FIXTURES();
  const auto file = orvtest::Fixture("damaged/mbox-named-pst.pst");
  auto store = std::make_shared<MBOXAssetStore>(file.string(), L"", ":memory:", StoreTypeMbox);
  ASSERT_EQ(store->Open({}), StoreOpenResult::Loaded);
  auto children = store->GetRootFolderMutable()->GetSubFoldersMutable();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(Entries(children[0]).size(), 1u);
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
