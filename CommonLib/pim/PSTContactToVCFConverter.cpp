/*
 * Turns one contact or distribution-list message into a vCard 3.0 card, with one UID and the whole
 * card folded at the end. ResolveNamedProperties has to run first: it fills the named tags in
 * tags_ and listTags_ and the store record key. Convert then runs the Write* steps in a fixed
 * order over one Card. The Card holds the text, the charset, a running ITEM number and the NOTE
 * lines. Fields with no vCard property of their own go into those NOTE lines, and WriteNote writes
 * them ahead of the body. Any property, member or attachment that cannot be read is left out and
 * recorded in losses_, which every Convert clears.
 */
#include "pim/PSTContactToVCFConverter.h"

#include <cstring>
#include <sstream>

#include "core/TextConversion.h"
#include "core/UUIDString.h"
#include "mime/MIMEUtils.h"
#include "mime/PropertyStreamEncoders.h"
#include "pim/ContentLineFolder.h"
#include "pim/DistributionListMembers.h"
#include "pim/ICalTime.h"
#include "pim/PIMPropertySupport.h"
#include "pim/PIMText.h"
#include "pstdb/ltp/named_properties.h"
#include "pstdb/ltp/property_tags.h"

namespace OrvaneMIMEEngineCommon {

using namespace pstdb::tags;
using namespace pstdb::named_props;

namespace {

// Indexes into kRows for the rows this file reads by name; the e-mail rows (10 to 23) are reached
// only through the numbers in ContactEmail, so kRows must keep its order.
enum Row : std::size_t {
  kMailingAddress = 0,
  kHomeLabel = 1,
  kWorkLabel = 2,
  kOtherLabel = 3,
  kWorkCity = 4,
  kWorkCountry = 5,
  kWorkStreet = 6,
  kWorkPostalCode = 7,
  kWorkState = 8,
  kWorkPOBox = 9,
  kKeywords = 24,
  kBilling = 25,
};

// The named properties a contact may carry; tags_[i] receives the tag of row i, or 0 when it is
// not resolved, and every reader goes through Has so a 0 tag reads as absent.
const NamedPropertyRow kRows[PSTContactToVCFConverter::kNamedRows] = {
    {&psetid_address, lid_mailing_address_selector, nullptr, pstdb::prop_type_long},
    {&psetid_address, lid_home_address, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_work_address, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_other_address, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_work_address_city, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_work_address_country, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_work_address_street, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_work_address_postal_code, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_work_address_state, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_work_address_post_office_box, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_email1_original_display_name, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_email2_original_display_name, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_email3_original_display_name, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_instant_messaging_address, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_address_800e, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_email1_display_name, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_email1_address_type, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_email1_address, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_email2_display_name, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_email2_address_type, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_email2_address, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_email3_display_name, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_email3_address_type, nullptr, pstdb::prop_type_unicode},
    {&psetid_address, lid_email3_address, nullptr, pstdb::prop_type_unicode},
    {&ps_public_strings, 0, name_keywords, pstdb::prop_type_mv_unicode},
    {&psetid_common, lid_billing_information, nullptr, pstdb::prop_type_unicode},
};

// A distribution list's members (their entry IDs) and the one-off snapshot
// of each, in the same order.
const NamedPropertyRow kListRowTable[PSTContactToVCFConverter::kListRows] = {
    {&psetid_address, lid_distribution_list_members, nullptr, pstdb::prop_type_mv_binary},
    {&psetid_address, lid_distribution_list_one_off_members, nullptr, pstdb::prop_type_mv_binary},
};

// A phone or web property and the start of its line; the line is completed with the card's
// charset, a colon and the escaped value.
struct Phone {
  pstdb::prop_tag tag;
  const char* head;
};
// Written in this order, one line per number the contact has. Both home numbers get the same
// TYPE=HOME head, and so do both business numbers.
const Phone kPhones[] = {
    {tag_primary_telephone_number, "\r\nTEL;TYPE=PREF;CHARSET="},
    {tag_home_telephone_number, "\r\nTEL;TYPE=HOME;CHARSET="},
    {tag_home2_telephone_number, "\r\nTEL;TYPE=HOME;CHARSET="},
    {tag_mobile_telephone_number, "\r\nTEL;TYPE=CELL;CHARSET="},
    {tag_car_telephone_number, "\r\nTEL;TYPE=CAR;CHARSET="},
    {tag_pager_telephone_number, "\r\nTEL;TYPE=PAGER;CHARSET="},
    {tag_isdn_number, "\r\nTEL;TYPE=ISDN;CHARSET="},
    {tag_home_fax_number, "\r\nTEL;TYPE=FAX,home;CHARSET="},
    {tag_company_main_telephone_number, "\r\nTEL;TYPE=WORK,pref;CHARSET="},
    {tag_business_telephone_number, "\r\nTEL;TYPE=WORK;CHARSET="},
    {tag_business2_telephone_number, "\r\nTEL;TYPE=WORK;CHARSET="},
    {tag_primary_fax_number, "\r\nTEL;TYPE=FAX,PREF;CHARSET="},
    {tag_business_fax_number, "\r\nTEL;TYPE=FAX,WORK;CHARSET="},
    {tag_personal_home_page, "\r\nURL;TYPE=HOME;CHARSET="},
    {tag_business_home_page, "\r\nURL;TYPE=WORK;CHARSET="},
};

// A tag of 0 is a named property that did not resolve, so it counts as absent rather than being
// looked up.
bool Has(const pstdb::const_property_object& o, std::uint32_t tag) { return tag != 0 && o.has_property(tag); }

// The text of a string property, escaped as vCard TEXT or as stored; empty
// when absent or unreadable (recorded).
std::string Text(ItemLosses& losses, const pstdb::const_property_object& o, std::uint32_t tag, bool escape = true) {
  // The fallback empty string is what a read that throws yields, after ReadOrRecord has recorded
  // the property's unit.
  return ReadOrRecord(losses, UnitOfProperty{tag}, std::string(), [&] {
    std::string out;
    if (Has(o, tag)) AppendPropertyTextUTF8(out, o, tag, 0, escape);
    return out;
  });
}

// An address as a mailto: URI: characters outside the few a URI keeps as
// they are become %XX of their UTF-8 bytes.
std::string MailtoURI(const std::wstring& address) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "mailto:";
  for (const unsigned char c : OrvaneStringUtilities::WStringToUTF8(address)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::strchr("-._~!$'*+=@", c) != nullptr) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

// Picks the PHOTO TYPE from the leading bytes (at most 8 are read) by the well-known signatures of
// PNG, GIF, BMP and both TIFF byte orders; anything else, including fewer bytes than a check
// needs, is labelled JPEG.
const char* PhotoType(const std::uint8_t* b, std::size_t n) {
  if (n >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "PNG";
  if (n >= 4 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8') return "GIF";
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return "BMP";
  if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) || (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42)))
    return "TIFF";
  return "JPEG";
}

}  // namespace

PSTContactToVCFConverter::PSTContactToVCFConverter(std::int32_t mode, std::int32_t defaultCodePage, bool unicodeStore)
    : mode_(mode), unicodeStore_(unicodeStore), defaultCodePage_(defaultCodePage) {}

// Clears unresolved_ first so that rows missed by an earlier file do not carry over, then resolves
// both tables into the same unresolved_ record.
void PSTContactToVCFConverter::ResolveNamedProperties(const pstdb::name_id_map& map) {
  unresolved_ = {};
  ResolveNamedTags(map, kRows, kNamedRows, tags_.data(), &unresolved_);
  ResolveNamedTags(map, kListRowTable, kListRows, listTags_.data(), &unresolved_);
}

// The record key is read before the map, and a store without one yields an empty key.
void PSTContactToVCFConverter::ResolveNamedProperties(pstdb::pst& file) {
  ResolveNamedProperties(file, ReadStoreRecordKey(file));
}

void PSTContactToVCFConverter::ResolveNamedProperties(pstdb::pst& file, std::vector<std::uint8_t> storeRecordKey) {
  // If the map cannot be opened, or resolving throws part-way, unresolved_ is reset and both
  // tables are resolved without a map under that exception. That way a half-filled result from
  // before the throw does not remain.
  try {
    ResolveNamedProperties(file.store_name_id_map());
    unresolved_.pages = file.name_id_map_pages();
  } catch (const std::exception& e) {
    unresolved_ = {};
    ResolveWithoutMap(kRows, kNamedRows, tags_.data(), e, &unresolved_);
    ResolveWithoutMap(kListRowTable, kListRows, listTags_.data(), e, &unresolved_);
  }
  // Members of a list that point at this file's contacts carry its record key.
  storeRecordKey_ = std::move(storeRecordKey);
}

// Returns an empty key when the store has no record key or its store bag cannot be read.
std::vector<std::uint8_t> PSTContactToVCFConverter::ReadStoreRecordKey(pstdb::pst& file) {
  try {
    auto& store = file.store_bag();
    if (store.has_property(tag_record_key)) return store.value_bytes(tag_record_key);
  } catch (const std::exception&) {
    // Without it no member is taken for one of this file's contacts.
  }
  return {};
}

// Index 0 to 2 picks e-mail 1 to 3; each entry is that address's type, address and original
// display name rows in kRows. For example, index 1 reads rows 19, 20 and 11.
std::wstring PSTContactToVCFConverter::ContactEmail(const pstdb::const_property_object& bag, int index) {
  static constexpr std::size_t kEmailRows[3][3] = {{16, 17, 10}, {19, 20, 11}, {22, 23, 12}};
  // Any other index gives an empty address rather than reading outside the table.
  if (index < 0 || index > 2) return std::wstring();
  const auto& rows = kEmailRows[index];
  const std::uint32_t typeTag = tags_[rows[0]], addressTag = tags_[rows[1]], displayTag = tags_[rows[2]];
  auto read = [&](std::uint32_t tag) { return Has(bag, tag) ? ReadTextOrRecord(losses_, bag, tag) : std::wstring(); };
  // A missing or unresolved type, or "SMTP", means the address row holds the address itself. For
  // other types the original display name is used, and only when it looks like an e-mail address.
  if (!Has(bag, typeTag) || read(typeTag) == L"SMTP") return read(addressTag);
  const std::wstring display = read(displayTag);
  return LooksLikeEmailAddressW(display.c_str()) ? display : std::wstring();
}

// The card as it is written: its text, the charset its properties name, and
// the NOTE text of fields without a vCard property of their own. Numbered
// items are shared by list members and the address-book mode.
struct PSTContactToVCFConverter::Card {
  // The card body, written unfolded with CRLF before each line; Convert folds it only once
  // END:VCARD has been added.
  std::ostringstream text;
  std::string charset;
  std::string note;
  // The next ITEMn group number. It is shared by list members and the mode-1 items, so if a list
  // takes ITEM1 and ITEM2, a later assistant item becomes ITEM3.
  int item = 1;

  // NOTE lines are joined with CRLF and escaped as a whole later by WriteNote, so callers pass
  // unescaped values.
  void NoteLine(const std::string& label, const std::string& value) {
    if (!note.empty()) note += "\r\n";
    note += label + value;
  }
  // Writes the value line and its X-ABLABEL under one group number, then moves the counter on.
  void ItemLine(const std::string& head, const std::string& value, const std::string& label) {
    const std::string n = std::to_string(item++);
    text << "\r\nITEM" << n << "." << head << ":" << value << "\r\nITEM" << n << ".X-ABLABEL:" << label;
  }
};

int PSTContactToVCFConverter::Convert(std::ostream& out, const std::shared_ptr<pstdb::message>& message) {
  // Losses are per item: Losses() after this call describes only this card.
  losses_.Clear();
  auto& bag = message->get_property_bag();
  Card card;
  card.charset = OrvaneStringUtilities::GetUTF8Encoding()->GetCharsetName();
  // The UID is not taken from any property of the item, so converting the same contact twice gives
  // two different UIDs.
  card.text << "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" << GenerateUUIDString();

  const NameParts name{Text(losses_, bag, tag_surname), Text(losses_, bag, tag_given_name),
                       Text(losses_, bag, tag_middle_name), Text(losses_, bag, tag_display_name_prefix),
                       Text(losses_, bag, tag_generation)};
  // E-mail addresses are found first: the first may have to name the card.
  std::vector<std::string> emails;
  // Each of the three slots is escaped as vCard text; empty slots are dropped, so emails.front()
  // is the first slot that has an address.
  for (int index = 0; index < 3; ++index) {
    std::string value;
    AppendTextUTF8(value, ContactEmail(bag, index), true);
    if (!value.empty()) emails.push_back(value);
  }
  // A message class read error yields an empty string here, so the item is then treated as a plain
  // contact.
  const bool isList = ReadTextOrRecord(losses_, bag, tag_message_class).starts_with(L"IPM.DistList");
  // Only a list reads its members.
  RecordUnresolvedNamedRows(losses_, bag, unresolved_, [isList](const NamedPropertyRow& row) {
    return isList || !IsRowOf(row, kListRowTable, kListRows);
  });

  WriteNames(card, bag, name, emails, isList);
  WriteAddresses(card, bag);
  WriteOrganization(card, bag);
  // Outlook stores a birthday as the local midnight of the writer's zone: the
  // nearest UTC midnight is that date wherever it was written.
  if (auto birthday = ReadInstantOrRecord(losses_, bag, tag_birthday); birthday && !IsOutlookNoneDate(*birthday))
    card.text << "\r\nBDAY:" << NearestUTCDate(*birthday, true);
  WritePhonesAndEmails(card, bag, emails);
  // Must come before WritePersonalFields and WriteOtherFields: list member items take the first
  // ITEM numbers.
  if (isList) WriteListMembers(card, *message);
  WriteCategories(card, bag);
  WritePersonalFields(card, bag);
  WriteOtherFields(card, bag);

  // card.note has been filled by the steps above, so WriteNote must come after every step that
  // calls NoteLine.
  WriteNote(card.text, *message, card.note, card.charset, OrvaneStringUtilities::GetUTF8Encoding());
  WriteExtraFields(card.text, *message);
  // A table that cannot be read is recorded and treated as no attachments, so no PHOTO is written.
  const bool hasAttachments = ReadOrRecord(losses_, "attachment table", false, [&] {
    return message->has_attachment_table() && message->attachment_table().size() > 0;
  });
  if (hasAttachments) WritePhoto(card.text, *message);
  card.text << "\r\nEND:VCARD\r\n";
  // Folding happens once over the whole card, including the base64 photo and the CATEGORIES
  // continuations that were written as one logical run.
  out << FoldContentLines(card.text.str());
  // Always returns 0; failures are reported through Losses() instead.
  return 0;
}

// N and FN, which 3.0 requires, and NICKNAME.
void PSTContactToVCFConverter::WriteNames(Card& card, const pstdb::const_property_object& bag, const NameParts& name,
                                          const std::vector<std::string>& emails, bool isList) {
  // FN falls back in turn to the subject, the display name, the name parts and then the first
  // e-mail address.
  const std::string& charset = card.charset;
  std::string fn = bag.has_property(tag_subject) ? Text(losses_, bag, tag_subject) : std::string();
  if (fn.empty()) fn = Text(losses_, bag, tag_display_name);
  if (fn.empty()) {
    // Joins non-empty parts with single spaces in display order, so prefix "Dr", given "Ann" and
    // surname "Lee" give "Dr Ann Lee".
    for (const std::string* part : {&name.prefix, &name.given, &name.middle, &name.surname, &name.suffix}) {
      if (part->empty()) continue;
      if (!fn.empty()) fn += ' ';
      fn += *part;
    }
  }
  // FN may still end up empty when the item has no name and no address; the line is written
  // anyway.
  if (fn.empty() && !emails.empty()) fn = emails.front();
  // A list has no name parts: its own name is its family name.
  const bool noNameParts =
      name.surname.empty() && name.given.empty() && name.middle.empty() && name.prefix.empty() && name.suffix.empty();
  // The four trailing semicolons keep N at its five components with FN as the family name.
  if (isList && noNameParts)
    card.text << "\r\nN;CHARSET=" << charset << ":" << fn << ";;;;";
  else
    card.text << "\r\nN;CHARSET=" << charset << ":" << name.surname << ";" << name.given << ";" << name.middle << ";"
              << name.prefix << ";" << name.suffix;
  card.text << "\r\nFN;CHARSET=" << charset << ":" << fn;

  const std::string nickname = Text(losses_, bag, tag_nickname);
  if (!nickname.empty()) card.text << "\r\nNICKNAME;CHARSET=" << charset << ":" << nickname;
}

// ADR and LABEL of the home, work and other addresses; the one chosen as the
// mailing address is preferred.
void PSTContactToVCFConverter::WriteAddresses(Card& card, const pstdb::const_property_object& bag) {
  const std::string& charset = card.charset;
  // A missing or unresolved selector gives -1, which matches none of 1 (home), 2 (work) or 3
  // (other), so no address is marked preferred.
  const std::int32_t selector =
      Has(bag, tags_[kMailingAddress]) ? static_cast<std::int32_t>(bag.value_u32(tags_[kMailingAddress])) : -1;
  auto address = [&](std::uint32_t box, std::uint32_t street, std::uint32_t city, std::uint32_t state,
                     std::uint32_t postal, std::uint32_t country) {
    // box;;street;city;state;postal;country holds 6 separator characters, so with every field
    // empty the line is ";;;;;;" of length 6.
    return Text(losses_, bag, box) + ";;" + Text(losses_, bag, street) + ";" + Text(losses_, bag, city) + ";" +
           Text(losses_, bag, state) + ";" + Text(losses_, bag, postal) + ";" + Text(losses_, bag, country);
  };
  auto pref = [&](int which) { return selector == which ? ";TYPE=PREF:" : ":"; };

  std::string line =
      address(tag_home_address_post_office_box, tag_home_address_street, tag_home_address_city,
              tag_home_address_state_or_province, tag_home_address_postal_code, tag_home_address_country);
  // A length of at least 7 means at least one field is non-empty; an all-empty address writes no
  // ADR.
  if (line.size() >= 7) card.text << "\r\nADR;CHARSET=" << charset << ";TYPE=HOME" << pref(1) << line;
  line = Text(losses_, bag, tags_[kHomeLabel]);
  if (!line.empty()) card.text << "\r\nLABEL;CHARSET=" << charset << ";TYPE=HOME" << pref(1) << line;
  // Work address fields are named properties, and an unresolved one reads as empty.
  line = address(tags_[kWorkPOBox], tags_[kWorkStreet], tags_[kWorkCity], tags_[kWorkState], tags_[kWorkPostalCode],
                 tags_[kWorkCountry]);
  if (line.size() >= 7) card.text << "\r\nADR;CHARSET=" << charset << ";TYPE=WORK" << pref(2) << line;
  line = Text(losses_, bag, tags_[kWorkLabel]);
  if (!line.empty()) card.text << "\r\nLABEL;CHARSET=" << charset << ";TYPE=WORK" << pref(2) << line;
  line = address(tag_other_address_post_office_box, tag_other_address_street, tag_other_address_city,
                 tag_other_address_state_or_province, tag_other_address_postal_code, tag_other_address_country);
  if (line.size() >= 7) card.text << "\r\nADR;TYPE=POSTAL;CHARSET=" << charset << pref(3) << line;
  line = Text(losses_, bag, tags_[kOtherLabel]);
  if (!line.empty())
    card.text << "\r\nLABEL;TYPE=POSTAL;CHARSET=" << charset << (selector == 3 ? ";TYPE=pref:" : ":") << line;
}

// ORG, TITLE and ROLE.
void PSTContactToVCFConverter::WriteOrganization(Card& card, const pstdb::const_property_object& bag) {
  const std::string& charset = card.charset;
  // "company;department" is only ";" when both are empty, so a length of 2 or more means one of
  // them has text.
  std::string line = Text(losses_, bag, tag_company_name) + ";" + Text(losses_, bag, tag_department_name);
  if (line.size() >= 2) card.text << "\r\nORG;CHARSET=" << charset << ":" << line;
  line = Text(losses_, bag, tag_title);
  if (!line.empty()) card.text << "\r\nTITLE;CHARSET=" << charset << ":" << line;
  line = Text(losses_, bag, tag_profession);
  if (!line.empty()) card.text << "\r\nROLE;CHARSET=" << charset << ":" << line;
}

void PSTContactToVCFConverter::WritePhonesAndEmails(Card& card, const pstdb::const_property_object& bag,
                                                    const std::vector<std::string>& emails) {
  for (const auto& phone : kPhones) {
    const std::string line = Text(losses_, bag, phone.tag);
    if (!line.empty()) card.text << phone.head << card.charset << ":" << line;
  }
  // The addresses were already escaped in Convert.
  for (const auto& email : emails) card.text << "\r\nEMAIL;TYPE=INTERNET;CHARSET=" << card.charset << ":" << email;
}

// A distribution list is a group card: each member once by address for the
// group (X-ADDRESSBOOKSERVER-MEMBER), and once as an e-mail address labelled
// with the member's name. A member without an e-mail address is named in the
// NOTE with what it has.
void PSTContactToVCFConverter::WriteListMembers(Card& card, pstdb::message& message) {
  const std::string& charset = card.charset;
  // A group card; the members follow as X-ADDRESSBOOKSERVER-MEMBER lines and then their labelled
  // EMAIL items.
  card.text << "\r\nX-ADDRESSBOOKSERVER-KIND:group";
  // If the member list cannot be read at all, it is recorded once and the group is written without
  // members. Member contacts are looked up through ContactEmail, so their e-mail rules match this
  // file's.
  const auto members = ReadOrRecord(losses_, "distribution list members", std::vector<DistributionListMember>(), [&] {
    return ReadDistributionListMembers(
        message, listTags_[0], listTags_[1], storeRecordKey_,
        OrvaneStringUtilities::FindEncodingByCodePage(defaultCodePage_),
        [this](pstdb::message& contact, int index) { return ContactEmail(contact.get_property_bag(), index); },
        losses_);
  });
  // Item lines are collected here and written after the loop, so all MEMBER lines come first and
  // each member's item lines then follow in the same order.
  std::string items;
  for (const auto& member : members) {
    std::string name, address;
    AppendTextUTF8(name, member.name, true);
    AppendTextUTF8(address, member.address, true);
    // A member whose address does not look like an e-mail becomes a NOTE line. For example, name
    // "Team", type "X500" and address "abc" give "Member: Team (X500:abc)"; with no address only
    // the name is written.
    if (!LooksLikeEmailAddressW(member.address.c_str())) {
      std::string what = OrvaneStringUtilities::WStringToUTF8(member.name);
      if (!member.address.empty()) {
        if (!what.empty()) what += " ";
        what += "(" +
                OrvaneStringUtilities::WStringToUTF8(
                    member.addressType.empty() ? member.address : member.addressType + L":" + member.address) +
                ")";
      }
      card.NoteLine("Member: ", what);
      continue;
    }
    // The URI is built from the raw address, not from the escaped one.
    card.text << "\r\nX-ADDRESSBOOKSERVER-MEMBER:" << MailtoURI(member.address);
    const std::string n = std::to_string(card.item++);
    items += "\r\nITEM" + n + ".EMAIL;TYPE=INTERNET;CHARSET=" + charset + ":" + address;
    // With no name, the address labels its own item.
    items += "\r\nITEM" + n + ".X-ABLABEL;CHARSET=" + charset + ":" + (name.empty() ? address : name);
  }
  card.text << items;
}

void PSTContactToVCFConverter::WriteCategories(Card& card, const pstdb::const_property_object& bag) {
  // Nothing is written when the keywords are absent, unreadable or unresolved.
  const auto categories = ReadStringsOrRecord(losses_, bag, tags_[kKeywords], "categories");
  if (!categories) return;
  card.text << "\r\nCATEGORIES;CHARSET=" << card.charset << ":";
  bool first = true;
  for (const auto& value : *categories) {
    std::string escaped;
    AppendTextUTF8(escaped, value, true);
    // Each value after the first starts on a continuation line after its comma, which unfolds back
    // into one comma-separated value.
    if (!first) card.text << ",\r\n ";
    card.text << escaped;
    first = false;
  }
}

// Hobbies, the people around the contact, gender and anniversary: X- properties
// in mode 2, address-book items in mode 1 where Apple has a label for them,
// else lines of the NOTE.
void PSTContactToVCFConverter::WritePersonalFields(Card& card, const pstdb::const_property_object& bag) {
  const std::string& charset = card.charset;
  // Mode 2 writes X- properties, mode 1 writes Apple-labelled ITEM groups where a label exists,
  // and any other mode writes NOTE lines.
  const bool m2 = mode_ == kVCardExtensionXProperties, m1 = mode_ == kVCardExtensionAddressBook;
  std::string line;
  // The value is escaped only in mode 2; values bound for the NOTE stay raw because WriteNote
  // escapes the whole note.
  if (line = Text(losses_, bag, tag_hobbies, m2); !line.empty()) {
    if (m2)
      card.text << "\r\nX-INTERESTS;CHARSET=" << charset << ":" << line;
    else
      card.NoteLine("Hobbies: ", line);
  }
  if (line = Text(losses_, bag, tag_assistant, m2); !line.empty()) {
    if (m2)
      card.text << "\r\nX-ASSISTANT;CHARSET=" << charset << ":" << line;
    else if (m1)
      card.ItemLine("X-ABRELATEDNAMES", line, "_$!<Assistant>!$_");
    else
      card.NoteLine("Assistant: ", line);
  }
  if (bag.has_property(tag_gender)) {
    // Only the low 16 bits count: 1 writes female, 2 writes male, and any other value writes
    // nothing.
    const std::uint32_t gender = bag.value_u32(tag_gender) & 0xFFFF;
    if (gender == 1 || gender == 2) {
      if (m2)
        card.text << "\r\n" << (gender == 1 ? "X-GENDER:FEMALE" : "X-GENDER:MALE");
      else
        card.NoteLine("Gender: ", gender == 1 ? "Female" : "Male");
    }
  }
  if (auto anniversary = ReadInstantOrRecord(losses_, bag, tag_wedding_anniversary);
      anniversary && !IsOutlookNoneDate(*anniversary)) {
    // Read the same way as the birthday: the nearest UTC midnight gives the stored date.
    const std::string date = NearestUTCDate(*anniversary, true);
    if (m2)
      card.text << "\r\nX-ANNIVERSARY:" << date;
    else if (m1)
      card.ItemLine("X-ABDATE", date, "_$!<Anniversary>!$_");
    else
      card.NoteLine("Anniversary: ", date);
  }
  if (line = Text(losses_, bag, tag_spouse_name, m2); !line.empty()) {
    if (m2)
      card.text << "\r\nX-SPOUSE;CHARSET=" << charset << ":" << line;
    else if (m1)
      card.ItemLine("X-ABRELATEDNAMES", line, "_$!<Spouse>!$_");
    else
      card.NoteLine("Spouse Name: ", line);
  }
  // Each child is escaped for its own X-CHILD or ITEM line. The joined NOTE text stays raw and is
  // also written in mode 1, so mode 1 gets both the items and the note line.
  if (const auto children = ReadStringsOrRecord(losses_, bag, tag_children_names, "children")) {
    std::string joined;
    for (const auto& child : *children) {
      std::string escaped;
      AppendTextUTF8(escaped, child, true);
      if (m2) card.text << "\r\nX-CHILD;CHARSET=" << charset << ":" << escaped;
      if (m1) card.ItemLine("X-ABRELATEDNAMES", escaped, "_$!<Child>!$_");
      if (!joined.empty()) joined += ", ";
      joined += OrvaneStringUtilities::WStringToUTF8(child);
    }
    if (!m2) card.NoteLine("Children: ", joined);
  }
  if (line = Text(losses_, bag, tag_manager_name, m2); !line.empty()) {
    if (m2)
      card.text << "\r\nX-MANAGER;CHARSET=" << charset << ":" << line;
    else if (m1)
      card.ItemLine("X-ABRELATEDNAMES", line, "_$!<Manager>!$_");
    else
      card.NoteLine("Manager: ", line);
  }
}

// Fields that are lines of the NOTE, a few phone numbers excepted: TEL items
// in mode 1, and the assistant's number as its own TEL in mode 2.
void PSTContactToVCFConverter::WriteOtherFields(Card& card, const pstdb::const_property_object& bag) {
  // The same mode flags as in WritePersonalFields.
  const bool m2 = mode_ == kVCardExtensionXProperties, m1 = mode_ == kVCardExtensionAddressBook;
  struct Extra {
    std::uint32_t tag;
    const char* label;
    const char* itemLabel;  // mode 1 writes a TEL item with this label
  };
  const Extra extras[] = {
      {tag_account, "Account: ", nullptr},
      {tag_assistant_telephone_number, "Assistant Telephone Number: ", "Assistant Telephone"},
      {tags_[kBilling], "Billing Information: ", nullptr},
      {tag_customer_id, "Customer ID: ", nullptr},
      {tag_ftp_site, "FTP Site: ", nullptr},
      {tag_government_id_number, "Government ID Number: ", nullptr},
      {tag_language, "Language: ", nullptr},
      {tag_location, "Location: ", nullptr},
      {tag_office_location, "Office Location: ", nullptr},
      {tag_organizational_id_number, "Organizational ID Number: ", nullptr},
      {tag_callback_telephone_number, "Callback Telephone Number: ", "Callback Telephone"},
      {tag_radio_telephone_number, "Radio Telephone Number: ", "Radio Telephone"},
      {tag_other_telephone_number, "Other Telephone Number: ", "Other Telephone"},
      {tag_referred_by_name, "Preferred By Name: ", nullptr},
      {tag_telex_number, "Telex Number: ", "Telex"},
      {tag_tty_tdd_phone_number, "TTY/TDD Phone: ", "TTY/TDD Phone"},
  };
  for (const auto& extra : extras) {
    // Read unescaped because most of these become NOTE lines, which WriteNote escapes once; an
    // unresolved billing row has tag 0 and reads as empty.
    const std::string line = Text(losses_, bag, extra.tag, false);
    if (line.empty()) continue;
    // In mode 2 only the assistant's number gets its own TEL line; the other phone numbers with an
    // item label fall through to NOTE lines.
    if (m2 && extra.tag == tag_assistant_telephone_number)
      card.text << "\r\nTEL;CHARSET=" << card.charset << ";type=assistant:" << line;
    else if (m1 && extra.itemLabel)
      card.ItemLine("TEL", line, extra.itemLabel);
    else
      card.NoteLine(extra.label, line);
  }
}

void PSTContactToVCFConverter::WriteNote(std::ostream& out, pstdb::message& message, std::string& noteText,
                                         const std::string& charset,
                                         const OrvaneStringUtilities::TextEncodingInfoPtr& target) {
  auto& bag = message.get_property_bag();
  std::string body;
  // A read that throws is recorded under the body's unit and leaves the body empty, and then the
  // formatted body is tried.
  if (bag.has_property(tag_body)) {
    body = ReadOrRecord(losses_, UnitOfProperty{tag_body, "text body"}, std::string(), [&] {
      std::ostringstream read;
      // When no source encoding can be found for the body, nothing is copied and the plain body
      // counts as blank.
      if (const auto source = BodySourceEncoding(bag, tag_body, defaultCodePage_)) {
        auto stream = bag.open_value_stream(tag_body);
        CopyStreamTranscoded(stream, source, read, target);
        // Parts of the stream that could not be read are recorded as gaps against the body rather
        // than failing the whole note.
        losses_.RecordGaps(PropertyUnit(tag_body, "text body"), stream.gaps(), stream.size());
      }
      return read.str();
    });
  }
  // Without a plain body the HTML or RTF body gives the text.
  if (IsBlankText(body))
    if (auto formatted = FormattedBodyText(losses_, bag, "note")) body = std::move(*formatted);
  // Field lines come first and the body follows after one CRLF; either one may be empty.
  std::string text = noteText;
  if (!text.empty() && !body.empty()) text += "\r\n";
  text += body;
  // Readers in C stop at a NUL: leave them out.
  std::erase(text, '\0');
  // A note of blanks and line breaks would show as an empty note.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
  // A 3.0 TEXT value: escaped, one logical line; Convert folds it. Quoted-printable
  // is not a 3.0 encoding and strict readers reject the card.
  std::string value;
  // Put and then Finish must both run: Finish flushes what the escaper still holds.
  PIMTextEscaper escaper;
  escaper.Put(reinterpret_cast<const unsigned char*>(text.data()), text.size(), value);
  escaper.Finish(value);
  out << "\r\nNOTE;CHARSET=" << charset << ":" << value;
}

void PSTContactToVCFConverter::WritePhoto(std::ostream& out, pstdb::message& message) {
  // Only the first qualifying attachment becomes the PHOTO; every later attachment is recorded as
  // left out.
  bool photoWritten = false;
  std::uint64_t row = 0;
  for (auto it = pstdb::make_attachment_from_row(message), end = message.attachment_end_iterator(); it != end;
       ++it, ++row) {
    // Each attachment is read on its own: an unreadable one is not the photo,
    // and a later one may be.
    std::ostringstream photo;
    const std::string unit = "attachment " + std::to_string(row + 1);
    std::string left;  // the unit of an attachment the card has no place for
    const bool written = ReadOrRecord(losses_, unit, false, [&] {
      const auto attachment = pstdb::attachment_row_dereference(it);
      const auto& bag = attachment->get_property_bag();
      // A missing attach method counts as 1, the by-value method, which is the only one taken as a
      // photo.
      const std::uint32_t method = bag.has_property(tag_attach_method) ? bag.value_u32(tag_attach_method) : 1;
      const bool flagged =
          bag.has_property(tag_attachment_hidden) && (bag.value_u32(tag_attachment_hidden) & 0xFF) != 0;
      // A PHOTO without data is invalid: only a by-value picture with bytes counts.
      const bool picture =
          method == 1 && bag.has_property(tag_attach_data_bin) && bag.value_size(tag_attach_data_bin) != 0;
      // Any attachment that is not the first flagged picture with bytes is skipped here and its
      // unit is kept in `left` to be recorded after the read.
      if (photoWritten || !flagged || !picture) {
        // A photo flag on an attachment without bytes leaves nothing out.
        const bool emptyPhoto = flagged && method == 1 && !picture;
        if (!emptyPhoto) left = AttachmentUnit(row, &bag);
        return false;
      }
      // At most 8 bytes are read for PhotoType. A shorter or empty read leaves `got` small, and
      // the type then falls back to JPEG.
      std::uint8_t head[8] = {};
      std::size_t got = 0;
      {
        auto stream = attachment->get_property_bag().open_value_stream(tag_attach_data_bin);
        const auto n = stream.read(reinterpret_cast<char*>(head), sizeof head);
        got = n > 0 ? static_cast<std::size_t>(n) : 0;
      }
      // The base64 starts on a continuation line, so folding keeps it inside the PHOTO value.
      photo << "\r\nPHOTO;ENCODING=B;TYPE=" << PhotoType(head, got) << ":\r\n ";
      WriteAttachmentBase64(photo, attachment, unit);
      return true;
    });
    if (written) {
      out << photo.str();
      photoWritten = true;
    } else if (!left.empty()) {
      losses_.Record(left, "a vCard has no place for an attachment other than the contact's photo");
    }
  }
}

void PSTContactToVCFConverter::WriteAttachmentBase64(std::ostream& out,
                                                     const std::shared_ptr<pstdb::attachment>& attachment,
                                                     const std::string& unit) {
  auto& bag = attachment->get_property_bag();
  // An attachment without data writes nothing, and the PHOTO line stays with an empty value.
  if (!bag.has_property(tag_attach_data_bin)) return;
  // One run of base64: Convert folds it with the rest of the card.
  auto stream = bag.open_value_stream(tag_attach_data_bin);
  // No line breaks are inserted here, since Convert folds the card once at the end.
  WriteStreamAsBase64Lines(stream, out, "");
  // Unreadable parts of the data are recorded against this attachment's unit, while the readable
  // bytes are still written.
  losses_.RecordGaps(unit, stream.gaps(), stream.size());
}

void PSTContactToVCFConverter::WriteExtraFields(std::ostream&, pstdb::message&) {}

}  // namespace OrvaneMIMEEngineCommon
