// Asset interfaces, typed bases, iterators and query results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "assets/AssetBases.h"
#include "assets/IAssetIterator.h"
#include "assets/IOutputStoreProvider.h"

namespace OrvaneMIMEEngineCommon {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A minimal e-mail asset. The constructor fills the protected fields that the base class's getters
// return, and WriteMIME reports success only if the stream write succeeded.
class TestEmail : public EmailAssetBase {
 public:
  TestEmail() {
    displayText = L"Subject: hello";
    messageId = "<id@example>";
    itemName = L"hello";
  }
  std::int64_t GetSize() override { return 5; }
  bool WriteMIME(std::ostream& out) override { return static_cast<bool>(out << "From x\n"); }
  bool WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut>) override { return false; }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
};

// This and the types that follow implement only what their bases leave abstract, with fixed
// answers; the tests need only their kinds and casts.
class TestContact : public ContactAssetBase {
 public:
  std::int64_t GetSize() override { return 0; }
  bool WriteVCard(std::ostream&, std::int32_t) override { return true; }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
};

class TestEvent : public CalendarAssetBase {
 public:
  std::int64_t GetSize() override { return 0; }
  bool WriteICalendar(std::ostream&, const void*, const void*) override { return true; }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
};

class TestTask : public TaskAssetBase {
 public:
  std::int64_t GetSize() override { return 0; }
  bool WriteICalendar(std::ostream&, const void*, const void*) override { return true; }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
};

class TestNote : public NoteAssetBase {
 public:
  std::int64_t GetSize() override { return 0; }
  bool WriteText(std::ostream&) override { return true; }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
  // Only the note type overrides ConvertToXML, so notes have no row in the ConvertToXML test.
  std::int32_t ConvertToXML(std::ostream&) override { return 0; }
};

class TestJournal : public JournalAssetBase {
 public:
  std::int64_t GetSize() override { return 0; }
  bool CopyToPSTMessage(pstdb::pst&, std::shared_ptr<pstdb::message>) override { return false; }
};

// Each base reports its own kind and flags of 0. Casts to the six typed interfaces show that each
// base implements exactly one of them.
TEST(AssetInterfaces, KindsFlagsAndCasts) {
  const struct {
    const char* what;
    std::shared_ptr<IAsset> asset;
    std::int32_t kind;
  } rows[] = {
      {"e-mail", std::make_shared<TestEmail>(), AssetKindEmail},
      {"contact", std::make_shared<TestContact>(), AssetKindContact},
      {"calendar event", std::make_shared<TestEvent>(), AssetKindCalendarEvent},
      {"task", std::make_shared<TestTask>(), AssetKindTask},
      {"note", std::make_shared<TestNote>(), AssetKindNote},
      {"journal", std::make_shared<TestJournal>(), AssetKindJournal},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.asset->GetAssetType(), row.kind);
    EXPECT_EQ(row.asset->GetAssetFlags(), 0);
    // Exactly one typed interface matches, though events and tasks both render iCalendar.
    const int matches = (std::dynamic_pointer_cast<IEmailAsset>(row.asset) != nullptr) +
                        (std::dynamic_pointer_cast<IContactAsset>(row.asset) != nullptr) +
                        (std::dynamic_pointer_cast<ICalendarEventAsset>(row.asset) != nullptr) +
                        (std::dynamic_pointer_cast<ITaskAsset>(row.asset) != nullptr) +
                        (std::dynamic_pointer_cast<INoteAsset>(row.asset) != nullptr) +
                        (std::dynamic_pointer_cast<IJournalAsset>(row.asset) != nullptr);
    EXPECT_EQ(matches, 1);
  }
  // Events and tasks share WriteICalendar, so this checks directly that neither is taken for the
  // other.
  std::shared_ptr<IAsset> event = std::make_shared<TestEvent>();
  std::shared_ptr<IAsset> task = std::make_shared<TestTask>();
  EXPECT_EQ(std::dynamic_pointer_cast<ITaskAsset>(event), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<ICalendarEventAsset>(task), nullptr);
}

// The getters return the fields set in TestEmail's constructor. WriteMIME is reached through
// IEmailAsset after a cast from IAsset.
TEST(AssetInterfaces, BasesAnswerTheirTexts) {
  auto email = std::make_shared<TestEmail>();
  EXPECT_EQ(email->GetDisplayText(), L"Subject: hello");
  EXPECT_EQ(email->GetMessageId(), "<id@example>");
  EXPECT_EQ(email->GetItemName(), L"hello");
  std::ostringstream out;
  std::shared_ptr<IAsset> asIAsset = email;
  EXPECT_TRUE(std::dynamic_pointer_cast<IEmailAsset>(asIAsset)->WriteMIME(out));
  EXPECT_EQ(out.str(), "From x\n");
}

// The e-mail, contact and calendar bases throw runtime_error naming their own class. Task and
// journal throw a message that points to the derived class.
TEST(AssetInterfaces, ConvertToXMLOfTheBases) {
  std::ostringstream out;
  const struct {
    const char* what;
    std::shared_ptr<IAsset> asset;
    const char* message;
  } rows[] = {
      {"e-mail", std::make_shared<TestEmail>(), "EmailAssetBase::ConvertToXML : Not Implemented."},
      {"contact", std::make_shared<TestContact>(), "ContactAssetBase::ConvertToXML : Not Implemented."},
      {"calendar event", std::make_shared<TestEvent>(), "CalendarAssetBase::ConvertToXML : Not Implemented."},
      {"task", std::make_shared<TestTask>(), "Implement in derived class."},
      {"journal", std::make_shared<TestJournal>(), "Implement in derived class."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_THAT([&] { row.asset->ConvertToXML(out); }, ThrowsMessage<std::runtime_error>(StrEq(row.message)));
  }
}

// Kind is 0 in both results. The status follows the last argument: 0 for QueryResultItemPresent
// and 2 for QueryResultNoItem. Asset, weight and name come back as given, and a null asset is
// accepted.
TEST(AssetInterfaces, NewAssetQueryResult) {
  auto asset = std::make_shared<TestEmail>();
  NewAssetQueryResult present(asset, 1, "", QueryResultItemPresent);
  EXPECT_EQ(present.GetAsset(), asset);
  EXPECT_EQ(present.GetWeight(), 1);
  EXPECT_EQ(present.GetName(), "");
  EXPECT_EQ(present.GetKind(), 0);
  EXPECT_EQ(present.GetStatus(), 0);
  NewAssetQueryResult pastEnd(nullptr, 7, "name", QueryResultNoItem);
  EXPECT_EQ(pastEnd.GetAsset(), nullptr);
  EXPECT_EQ(pastEnd.GetWeight(), 7);
  EXPECT_EQ(pastEnd.GetName(), "name");
  EXPECT_EQ(pastEnd.GetKind(), 0);
  EXPECT_EQ(pastEnd.GetStatus(), 2);
}

// An iterator over a fixed number of e-mails, the way folder iterators are built.
class CountingIterator : public IAssetIterator {
 public:
  // pos_ starts at -1, so the iterator is not positioned before Start; Start moves it to the first
  // item.
  explicit CountingIterator(int items) : items_(items) {}
  std::int32_t Start() override {
    pos_ = 0;
    return 0;
  }
  std::int32_t NoOp() override { return 0; }
  // Off either end it returns a no-item result with a null asset rather than null, so a caller can
  // always read the status.
  std::shared_ptr<IAssetQueryResult> Current() override {
    if (!IsPositioned()) return std::make_shared<NewAssetQueryResult>(nullptr, 1, "", QueryResultNoItem);
    return std::make_shared<NewAssetQueryResult>(std::make_shared<TestEmail>(), 1, "", QueryResultItemPresent);
  }
  void Increment() override { ++pos_; }
  bool IsPositioned() override { return pos_ >= 0 && pos_ < items_; }
  // Reports the total without moving the position.
  std::int32_t GetCount(std::int64_t& count) override {
    count = items_;
    return 0;
  }

 private:
  int items_;
  int pos_ = -1;
};

// CountingIterator does not override HasMore, yet it agrees with IsPositioned before Start, at
// each step and at the end. The loop sees exactly two items, after which Current reports no item.
TEST(AssetInterfaces, HasMoreIsIsPositioned) {
  std::shared_ptr<IAssetIterator> it = std::make_shared<CountingIterator>(2);
  // Before Start pos_ is -1, so both are false here.
  EXPECT_EQ(it->HasMore(), it->IsPositioned());
  ASSERT_EQ(it->Start(), 0);
  std::int64_t count = -1;
  ASSERT_EQ(it->GetCount(count), 0);
  EXPECT_EQ(count, 2);
  int seen = 0;
  while (it->HasMore()) {
    EXPECT_EQ(it->HasMore(), it->IsPositioned());
    auto result = it->Current();
    EXPECT_EQ(result->GetStatus(), QueryResultItemPresent);
    ++seen;
    it->Increment();
  }
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(it->IsPositioned());
  EXPECT_EQ(it->Current()->GetStatus(), QueryResultNoItem);
  EXPECT_EQ(it->Current()->GetAsset(), nullptr);
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
