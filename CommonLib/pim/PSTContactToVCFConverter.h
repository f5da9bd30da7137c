#pragma once
// One Outlook contact as a vCard 3.0 object (UTF-8, CR LF line ends). Fields
// without a vCard property of their own go into the NOTE (mode 0), into Apple
// address-book items (mode 1) or into X- properties (mode 2).
#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/TextEncoding.h"
#include "mime/ItemLosses.h"
#include "pim/PIMPropertySupport.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"

namespace OrvaneMIMEEngineCommon {

enum VCardExtensionMode : std::int32_t {
  kVCardExtensionNote = 0,
  kVCardExtensionAddressBook = 1,
  kVCardExtensionXProperties = 2,
};

class PSTContactToVCFConverter {
 public:
  static constexpr std::size_t kNamedRows = 26;
  static constexpr std::size_t kListRows = 2;

  PSTContactToVCFConverter(std::int32_t mode, std::int32_t defaultCodePage, bool unicodeStore);
  virtual ~PSTContactToVCFConverter() = default;

  // Resolves the named properties against the file's map; an unknown entry
  // (or a file without a map) leaves its lines out. Those a damaged map (or
  // one that cannot be opened) could not resolve are recorded in Losses() by
  // each Convert of an item that holds named properties. The file's form also
  // keeps its record key, by which list members point at its contacts: read
  // from the file (ReadStoreRecordKey), or `storeRecordKey` as read once for it.
  void ResolveNamedProperties(pstdb::pst& file);
  void ResolveNamedProperties(pstdb::pst& file, std::vector<std::uint8_t> storeRecordKey);
  void ResolveNamedProperties(const pstdb::name_id_map& map);

  // The record key of the file's store; empty when it has none or it cannot
  // be read. The store's bag is one per file and caches as it reads: no other
  // thread may read it meanwhile (PSTAssetStore::GetStoreRecordKey reads it
  // once for all).
  static std::vector<std::uint8_t> ReadStoreRecordKey(pstdb::pst& file);

  // Renders the vCard into memory and writes it to `out` only when whole. A
  // distribution list (IPM.DistList) becomes a group card with its members.
  // A property, the body or an attachment that cannot be read is left out and
  // recorded in Losses(); other errors of the property layer pass out with
  // nothing written. Returns 0.
  virtual int Convert(std::ostream& out, const std::shared_ptr<pstdb::message>& message);
  // The PHOTO from the first contact-photo attachment with data; every other
  // attachment that holds something is recorded in Losses() as left out.
  virtual void WritePhoto(std::ostream& out, pstdb::message& message);
  // The attachment's data as one run of base64; a short read is recorded against `unit`.
  virtual void WriteAttachmentBase64(std::ostream& out, const std::shared_ptr<pstdb::attachment>& attachment,
                                     const std::string& unit);
  virtual void WriteExtraFields(std::ostream& out, pstdb::message& message);
  virtual void WriteNote(std::ostream& out, pstdb::message& message, std::string& noteText, const std::string& charset,
                         const OrvaneStringUtilities::TextEncodingInfoPtr& target);

  const std::array<std::uint32_t, kNamedRows>& ResolvedTags() const { return tags_; }
  // What the last Convert left out.
  const ItemLosses& Losses() const { return losses_; }

 private:
  struct Card;
  struct NameParts {
    std::string surname, given, middle, prefix, suffix;
  };

  // A contact's e-mail address 0 to 2 as the EMAIL lines choose it; empty when none.
  std::wstring ContactEmail(const pstdb::const_property_object& bag, int index);

  // The steps of Convert, in the order of the card's lines.
  void WriteNames(Card& card, const pstdb::const_property_object& bag, const NameParts& name,
                  const std::vector<std::string>& emails, bool isList);
  void WriteAddresses(Card& card, const pstdb::const_property_object& bag);
  void WriteOrganization(Card& card, const pstdb::const_property_object& bag);
  void WritePhonesAndEmails(Card& card, const pstdb::const_property_object& bag,
                            const std::vector<std::string>& emails);
  void WriteListMembers(Card& card, pstdb::message& message);
  void WriteCategories(Card& card, const pstdb::const_property_object& bag);
  void WritePersonalFields(Card& card, const pstdb::const_property_object& bag);
  void WriteOtherFields(Card& card, const pstdb::const_property_object& bag);

  ItemLosses losses_;
  std::int32_t mode_;
  std::array<std::uint32_t, kNamedRows> tags_{};
  std::array<std::uint32_t, kListRows> listTags_{};
  UnresolvedNamedRows unresolved_;
  std::vector<std::uint8_t> storeRecordKey_;
  bool unicodeStore_;
  std::int32_t defaultCodePage_;
};

}  // namespace OrvaneMIMEEngineCommon
