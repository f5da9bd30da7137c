/*
 * Each base keeps the display text and item name, which a concrete asset fills in through the
 * protected fields, and its getters return copies of them. The constructors are protected, so only
 * derived classes build one. E-mails keep a message id, contacts and calendar events keep an item
 * id, and tasks, notes and journals keep none.
 */
#pragma once
// Abstract bases holding the texts shared by all assets of one kind; the
// rendering operations, CopyToPSTMessage and GetSize stay with the concrete assets.
#include <string>

#include "assets/IAsset.h"

namespace OrvaneMIMEEngineCommon {

class EmailAssetBase : public IEmailAsset {
 public:
  // Returns by value, so the caller's copy stays valid if the asset later changes messageId.
  std::string GetMessageId() override { return messageId; }
  std::wstring GetDisplayText() override { return displayText; }
  std::wstring GetItemName() override { return itemName; }
  // Throws std::runtime_error: e-mails have no XML rendering.
  std::int32_t ConvertToXML(std::ostream& out) override;

 protected:
  EmailAssetBase() = default;
  std::wstring displayText;
  std::string messageId;  // UTF-8
  std::wstring itemName;
};

class ContactAssetBase : public IContactAsset {
 public:
  std::string GetItemId() override { return itemId; }
  std::wstring GetDisplayText() override { return displayText; }
  std::wstring GetItemName() override { return itemName; }
  // Throws std::runtime_error like the e-mail one; only an override in a concrete contact can
  // produce output.
  std::int32_t ConvertToXML(std::ostream& out) override;

 protected:
  ContactAssetBase() = default;
  std::wstring displayText;
  std::wstring itemName;
  std::string itemId;
};

class CalendarAssetBase : public ICalendarEventAsset {
 public:
  std::string GetItemId() override { return itemId; }
  std::wstring GetDisplayText() override { return displayText; }
  std::wstring GetItemName() override { return itemName; }
  // The same throwing stub as the contact's, with its own class name in the message.
  std::int32_t ConvertToXML(std::ostream& out) override;

 protected:
  CalendarAssetBase() = default;
  std::wstring displayText;
  std::wstring itemName;
  std::string itemId;
};

class TaskAssetBase : public ITaskAsset {
 public:
  std::wstring GetDisplayText() override { return displayText; }
  std::wstring GetItemName() override { return itemName; }
  // Throws with a generic message that names no class, as the journal one does.
  std::int32_t ConvertToXML(std::ostream& out) override;

 protected:
  TaskAssetBase() = default;
  std::wstring displayText;
  std::wstring itemName;
};

class NoteAssetBase : public INoteAsset {
 public:
  std::wstring GetDisplayText() override { return displayText; }
  std::wstring GetItemName() override { return itemName; }
  // ConvertToXML stays abstract here.

 protected:
  NoteAssetBase() = default;
  std::wstring displayText;
  std::wstring itemName;
};

class JournalAssetBase : public IJournalAsset {
 public:
  std::wstring GetDisplayText() override { return displayText; }
  std::wstring GetItemName() override { return itemName; }
  std::int32_t ConvertToXML(std::ostream& out) override;

 protected:
  JournalAssetBase() = default;
  std::wstring displayText;
  // Like every field here, it stays empty until a derived class assigns it, and GetItemName
  // returns it unchanged.
  std::wstring itemName;
};

}  // namespace OrvaneMIMEEngineCommon
