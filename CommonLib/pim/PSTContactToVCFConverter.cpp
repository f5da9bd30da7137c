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

namespace OrvaneMIMEEngineCommon {

namespace {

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

const NamedPropertyRow kRows[PSTContactToVCFConverter::kNamedRows] = {
    {&kPropertySetAddress, 0x8022, nullptr, 0x001F}, {&kPropertySetAddress, 0x801A, nullptr, 0x001F},
    {&kPropertySetAddress, 0x801B, nullptr, 0x001F}, {&kPropertySetAddress, 0x801C, nullptr, 0x001F},
    {&kPropertySetAddress, 0x8046, nullptr, 0x001F}, {&kPropertySetAddress, 0x8049, nullptr, 0x001F},
    {&kPropertySetAddress, 0x8045, nullptr, 0x001F}, {&kPropertySetAddress, 0x8048, nullptr, 0x001F},
    {&kPropertySetAddress, 0x8047, nullptr, 0x001F}, {&kPropertySetAddress, 0x804A, nullptr, 0x001F},
    {&kPropertySetAddress, 0x8084, nullptr, 0x001F}, {&kPropertySetAddress, 0x8094, nullptr, 0x001F},
    {&kPropertySetAddress, 0x80A4, nullptr, 0x001F}, {&kPropertySetAddress, 0x8062, nullptr, 0x001F},
    {&kPropertySetAddress, 0x800E, nullptr, 0x001F}, {&kPropertySetAddress, 0x8080, nullptr, 0x001F},
    {&kPropertySetAddress, 0x8082, nullptr, 0x001F}, {&kPropertySetAddress, 0x8083, nullptr, 0x001F},
    {&kPropertySetAddress, 0x8090, nullptr, 0x001F}, {&kPropertySetAddress, 0x8092, nullptr, 0x001F},
    {&kPropertySetAddress, 0x8093, nullptr, 0x001F}, {&kPropertySetAddress, 0x80A0, nullptr, 0x001F},
    {&kPropertySetAddress, 0x80A2, nullptr, 0x001F}, {&kPropertySetAddress, 0x80A3, nullptr, 0x001F},
    {&pstdb::ps_public_strings, 0, L"Keywords", 0x101F}, {&kPropertySetCommon, 0x8535, nullptr, 0x001F},
};

// A distribution list's members (their entry IDs) and the one-off snapshot
// of each, in the same order.
const NamedPropertyRow kListRowTable[PSTContactToVCFConverter::kListRows] = {
    {&kPropertySetAddress, 0x8055, nullptr, 0x1102},
    {&kPropertySetAddress, 0x8054, nullptr, 0x1102},
};
constexpr pstdb::prop_tag kTagStoreRecordKey = 0x0FF90102;

struct Phone {
  pstdb::prop_tag tag;
  const char* head;
};
const Phone kPhones[] = {
    {0x3A1A001F, "\r\nTEL;TYPE=PREF;CHARSET="},     {0x3A09001F, "\r\nTEL;TYPE=HOME;CHARSET="},
    {0x3A2F001F, "\r\nTEL;TYPE=HOME;CHARSET="},     {0x3A1C001F, "\r\nTEL;TYPE=CELL;CHARSET="},
    {0x3A1E001F, "\r\nTEL;TYPE=CAR;CHARSET="},      {0x3A21001F, "\r\nTEL;TYPE=PAGER;CHARSET="},
    {0x3A2D001F, "\r\nTEL;TYPE=ISDN;CHARSET="},     {0x3A25001F, "\r\nTEL;TYPE=FAX,home;CHARSET="},
    {0x3A57001F, "\r\nTEL;TYPE=WORK,pref;CHARSET="}, {0x3A08001F, "\r\nTEL;TYPE=WORK;CHARSET="},
    {0x3A1B001F, "\r\nTEL;TYPE=WORK;CHARSET="},     {0x3A23001F, "\r\nTEL;TYPE=FAX,PREF;CHARSET="},
    {0x3A24001F, "\r\nTEL;TYPE=FAX,WORK;CHARSET="}, {0x3A50001F, "\r\nURL;TYPE=HOME;CHARSET="},
    {0x3A51001F, "\r\nURL;TYPE=WORK;CHARSET="},
};

bool Has(const pstdb::const_property_object& o, std::uint32_t tag) { return tag != 0 && o.has_property(tag); }

// The text of a string property, escaped as vCard TEXT or as stored; empty
// when absent or unreadable (recorded).
std::string Text(ItemLosses& losses, const pstdb::const_property_object& o, std::uint32_t tag, bool escape = true) {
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

void PSTContactToVCFConverter::ResolveNamedProperties(const pstdb::name_id_map& map) {
  ResolveNamedTags(map, kRows, kNamedRows, tags_.data());
  ResolveNamedTags(map, kListRowTable, kListRows, listTags_.data());
}

void PSTContactToVCFConverter::ResolveNamedProperties(pstdb::pst& file) {
  ResolveNamedProperties(file, ReadStoreRecordKey(file));
}

void PSTContactToVCFConverter::ResolveNamedProperties(pstdb::pst& file, std::vector<std::uint8_t> storeRecordKey) {
  try {
    ResolveNamedProperties(file.store_name_id_map());
  } catch (const std::exception&) {
    tags_.fill(0);
    listTags_.fill(0);
  }
  // Members of a list that point at this file's contacts carry its record key.
  storeRecordKey_ = std::move(storeRecordKey);
}

std::vector<std::uint8_t> PSTContactToVCFConverter::ReadStoreRecordKey(pstdb::pst& file) {
  try {
    auto& store = file.store_bag();
    if (store.has_property(kTagStoreRecordKey)) return store.value_bytes(kTagStoreRecordKey);
  } catch (const std::exception&) {
    // Without it no member is taken for one of this file's contacts.
  }
  return {};
}

std::wstring PSTContactToVCFConverter::ContactEmail(const pstdb::const_property_object& bag, int index) {
  static constexpr std::size_t kEmailRows[3][3] = {{16, 17, 10}, {19, 20, 11}, {22, 23, 12}};
  if (index < 0 || index > 2) return std::wstring();
  const auto& rows = kEmailRows[index];
  const std::uint32_t typeTag = tags_[rows[0]], addressTag = tags_[rows[1]], displayTag = tags_[rows[2]];
  auto read = [&](std::uint32_t tag) { return Has(bag, tag) ? ReadTextOrRecord(losses_, bag, tag) : std::wstring(); };
  if (!Has(bag, typeTag) || read(typeTag) == L"SMTP") return read(addressTag);
  const std::wstring display = read(displayTag);
  return LooksLikeEmailAddressW(display.c_str()) ? display : std::wstring();
}

int PSTContactToVCFConverter::Convert(std::ostream& out, const std::shared_ptr<pstdb::message>& message) {
  losses_.Clear();
  auto& bag = message->get_property_bag();
  const std::string charset = OrvaneStringUtilities::GetUTF8Encoding()->GetCharsetName();
  std::ostringstream card;
  std::string line;

  card << "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" << GenerateUUIDString();

  // N and FN are required in 3.0.
  const std::string surname = Text(losses_, bag, 0x3A11001F), given = Text(losses_, bag, 0x3A06001F),
                    middle = Text(losses_, bag, 0x3A44001F), prefix = Text(losses_, bag, 0x3A45001F),
                    suffix = Text(losses_, bag, 0x3A05001F);
  // E-mail addresses are found first: the first may have to name the card.
  std::vector<std::string> emails;
  for (int index = 0; index < 3; ++index) {
    std::string value;
    AppendTextUTF8(value, ContactEmail(bag, index), true);
    if (!value.empty()) emails.push_back(value);
  }
  const bool isList = ReadTextOrRecord(losses_, bag, pstdb::tag_message_class).starts_with(L"IPM.DistList");

  std::string fn = bag.has_property(pstdb::tag_subject) ? Text(losses_, bag, pstdb::tag_subject) : std::string();
  if (fn.empty()) fn = Text(losses_, bag, pstdb::tag_display_name);
  if (fn.empty()) {
    for (const std::string* part : {&prefix, &given, &middle, &surname, &suffix}) {
      if (part->empty()) continue;
      if (!fn.empty()) fn += ' ';
      fn += *part;
    }
  }
  if (fn.empty() && !emails.empty()) fn = emails.front();
  // A list has no name parts: its own name is its family name.
  const bool noNameParts = surname.empty() && given.empty() && middle.empty() && prefix.empty() && suffix.empty();
  if (isList && noNameParts)
    card << "\r\nN;CHARSET=" << charset << ":" << fn << ";;;;";
  else
    card << "\r\nN;CHARSET=" << charset << ":" << surname << ";" << given << ";" << middle << ";" << prefix << ";"
         << suffix;
  card << "\r\nFN;CHARSET=" << charset << ":" << fn;

  line = Text(losses_, bag, 0x3A4F001F);
  if (!line.empty()) card << "\r\nNICKNAME;CHARSET=" << charset << ":" << line;

  const std::int32_t selector =
      Has(bag, tags_[kMailingAddress]) ? static_cast<std::int32_t>(bag.value_u32(tags_[kMailingAddress])) : -1;
  auto address = [&](std::uint32_t box, std::uint32_t street, std::uint32_t city, std::uint32_t state,
                     std::uint32_t postal, std::uint32_t country) {
    return Text(losses_, bag, box) + ";;" + Text(losses_, bag, street) + ";" + Text(losses_, bag, city) + ";" +
           Text(losses_, bag, state) + ";" + Text(losses_, bag, postal) + ";" + Text(losses_, bag, country);
  };
  auto pref = [&](int which) { return selector == which ? ";TYPE=PREF:" : ":"; };

  line = address(0x3A5E001F, 0x3A5D001F, 0x3A59001F, 0x3A5C001F, 0x3A5B001F, 0x3A5A001F);
  if (line.size() >= 7) card << "\r\nADR;CHARSET=" << charset << ";TYPE=HOME" << pref(1) << line;
  line = Text(losses_, bag, tags_[kHomeLabel]);
  if (!line.empty()) card << "\r\nLABEL;CHARSET=" << charset << ";TYPE=HOME" << pref(1) << line;
  line = address(tags_[kWorkPOBox], tags_[kWorkStreet], tags_[kWorkCity], tags_[kWorkState], tags_[kWorkPostalCode],
                 tags_[kWorkCountry]);
  if (line.size() >= 7) card << "\r\nADR;CHARSET=" << charset << ";TYPE=WORK" << pref(2) << line;
  line = Text(losses_, bag, tags_[kWorkLabel]);
  if (!line.empty()) card << "\r\nLABEL;CHARSET=" << charset << ";TYPE=WORK" << pref(2) << line;
  line = address(0x3A64001F, 0x3A63001F, 0x3A5F001F, 0x3A62001F, 0x3A61001F, 0x3A60001F);
  if (line.size() >= 7) card << "\r\nADR;TYPE=POSTAL;CHARSET=" << charset << pref(3) << line;
  line = Text(losses_, bag, tags_[kOtherLabel]);
  if (!line.empty()) card << "\r\nLABEL;TYPE=POSTAL;CHARSET=" << charset << (selector == 3 ? ";TYPE=pref:" : ":") << line;

  line = Text(losses_, bag, 0x3A16001F) + ";" + Text(losses_, bag, 0x3A18001F);
  if (line.size() >= 2) card << "\r\nORG;CHARSET=" << charset << ":" << line;
  line = Text(losses_, bag, 0x3A17001F);
  if (!line.empty()) card << "\r\nTITLE;CHARSET=" << charset << ":" << line;
  line = Text(losses_, bag, 0x3A46001F);
  if (!line.empty()) card << "\r\nROLE;CHARSET=" << charset << ":" << line;

  // Outlook stores a birthday as the local midnight of the writer's zone: the
  // nearest UTC midnight is that date wherever it was written.
  if (auto birthday = ReadInstantOrRecord(losses_, bag, 0x3A420040); birthday && !IsOutlookNoneDate(*birthday))
    card << "\r\nBDAY:" << NearestUTCDate(*birthday, true);

  for (const auto& phone : kPhones) {
    line = Text(losses_, bag, phone.tag);
    if (!line.empty()) card << phone.head << charset << ":" << line;
  }
  for (const auto& email : emails) card << "\r\nEMAIL;TYPE=INTERNET;CHARSET=" << charset << ":" << email;

  // Fields without a vCard property go to the NOTE; numbered items are shared
  // by list members and the address-book mode.
  std::string note;
  int item = 1;
  auto noteLine = [&](const std::string& label, const std::string& value) {
    if (!note.empty()) note += "\r\n";
    note += label + value;
  };

  // A distribution list is a group card: each member once by address for the
  // group (X-ADDRESSBOOKSERVER-MEMBER), and once as an e-mail address labelled
  // with the member's name. A member without an e-mail address is named in
  // the NOTE with what it has.
  if (isList) {
    card << "\r\nX-ADDRESSBOOKSERVER-KIND:group";
    const auto members = ReadOrRecord(losses_, "distribution list members", std::vector<DistributionListMember>(), [&] {
      return ReadDistributionListMembers(
          *message, listTags_[0], listTags_[1], storeRecordKey_,
          OrvaneStringUtilities::FindEncodingByCodePage(defaultCodePage_),
          [this](pstdb::message& contact, int index) { return ContactEmail(contact.get_property_bag(), index); },
          losses_);
    });
    std::string items;
    for (const auto& member : members) {
      std::string name, address;
      AppendTextUTF8(name, member.name, true);
      AppendTextUTF8(address, member.address, true);
      if (!LooksLikeEmailAddressW(member.address.c_str())) {
        std::string what = OrvaneStringUtilities::WStringToUTF8(member.name);
        if (!member.address.empty()) {
          if (!what.empty()) what += " ";
          what += "(" + OrvaneStringUtilities::WStringToUTF8(member.addressType.empty() ? member.address
                                                               : member.addressType + L":" + member.address) + ")";
        }
        noteLine("Member: ", what);
        continue;
      }
      card << "\r\nX-ADDRESSBOOKSERVER-MEMBER:" << MailtoURI(member.address);
      const std::string n = std::to_string(item++);
      items += "\r\nITEM" + n + ".EMAIL;TYPE=INTERNET;CHARSET=" + charset + ":" + address;
      items += "\r\nITEM" + n + ".X-ABLABEL;CHARSET=" + charset + ":" + (name.empty() ? address : name);
    }
    card << items;
  }

  if (const auto categories = ReadStringsOrRecord(losses_, bag, tags_[kKeywords], "categories")) {
    card << "\r\nCATEGORIES;CHARSET=" << charset << ":";
    bool first = true;
    for (const auto& value : *categories) {
      std::string escaped;
      AppendTextUTF8(escaped, value, true);
      if (!first) card << ",\r\n ";
      card << escaped;
      first = false;
    }
  }

  auto itemLine = [&](const std::string& head, const std::string& value, const std::string& label) {
    const std::string n = std::to_string(item++);
    card << "\r\nITEM" << n << "." << head << ":" << value << "\r\nITEM" << n << ".X-ABLABEL:" << label;
  };
  const bool m2 = mode_ == kVCardExtensionXProperties, m1 = mode_ == kVCardExtensionAddressBook;

  if (line = Text(losses_, bag, 0x3A43001F, m2); !line.empty()) {
    if (m2) card << "\r\nX-INTERESTS;CHARSET=" << charset << ":" << line;
    else noteLine("Hobbies: ", line);
  }
  if (line = Text(losses_, bag, 0x3A30001F, m2); !line.empty()) {
    if (m2) card << "\r\nX-ASSISTANT;CHARSET=" << charset << ":" << line;
    else if (m1) itemLine("X-ABRELATEDNAMES", line, "_$!<Assistant>!$_");
    else noteLine("Assistant: ", line);
  }
  if (bag.has_property(0x3A4D0002)) {
    const std::uint32_t gender = bag.value_u32(0x3A4D0002) & 0xFFFF;
    if (gender == 1 || gender == 2) {
      if (m2) card << "\r\n" << (gender == 1 ? "X-GENDER:FEMALE" : "X-GENDER:MALE");
      else noteLine("Gender: ", gender == 1 ? "Female" : "Male");
    }
  }
  if (auto anniversary = ReadInstantOrRecord(losses_, bag, 0x3A410040);
      anniversary && !IsOutlookNoneDate(*anniversary)) {
    const std::string date = NearestUTCDate(*anniversary, true);
    if (m2) card << "\r\nX-ANNIVERSARY:" << date;
    else if (m1) itemLine("X-ABDATE", date, "_$!<Anniversary>!$_");
    else noteLine("Anniversary: ", date);
  }
  if (line = Text(losses_, bag, 0x3A48001F, m2); !line.empty()) {
    if (m2) card << "\r\nX-SPOUSE;CHARSET=" << charset << ":" << line;
    else if (m1) itemLine("X-ABRELATEDNAMES", line, "_$!<Spouse>!$_");
    else noteLine("Spouse Name: ", line);
  }
  if (const auto children = ReadStringsOrRecord(losses_, bag, 0x3A58101F, "children")) {
    std::string joined;
    for (const auto& child : *children) {
      std::string escaped;
      AppendTextUTF8(escaped, child, true);
      if (m2) card << "\r\nX-CHILD;CHARSET=" << charset << ":" << escaped;
      if (m1) itemLine("X-ABRELATEDNAMES", escaped, "_$!<Child>!$_");
      if (!joined.empty()) joined += ", ";
      joined += OrvaneStringUtilities::WStringToUTF8(child);
    }
    if (!m2) noteLine("Children: ", joined);
  }
  if (line = Text(losses_, bag, 0x3A4E001F, m2); !line.empty()) {
    if (m2) card << "\r\nX-MANAGER;CHARSET=" << charset << ":" << line;
    else if (m1) itemLine("X-ABRELATEDNAMES", line, "_$!<Manager>!$_");
    else noteLine("Manager: ", line);
  }
  struct Extra {
    std::uint32_t tag;
    const char* label;
    const char* itemLabel;  // mode 1 writes a TEL item with this label
  };
  const Extra extras[] = {
      {0x3A00001F, "Account: ", nullptr},
      {0x3A2E001F, "Assistant Telephone Number: ", "Assistant Telephone"},
      {tags_[kBilling], "Billing Information: ", nullptr},
      {0x3A4A001F, "Customer ID: ", nullptr},
      {0x3A4C001F, "FTP Site: ", nullptr},
      {0x3A07001F, "Government ID Number: ", nullptr},
      {0x3A0C001F, "Language: ", nullptr},
      {0x3A0D001F, "Location: ", nullptr},
      {0x3A19001F, "Office Location: ", nullptr},
      {0x3A10001F, "Organizational ID Number: ", nullptr},
      {0x3A02001F, "Callback Telephone Number: ", "Callback Telephone"},
      {0x3A1D001F, "Radio Telephone Number: ", "Radio Telephone"},
      {0x3A1F001F, "Other Telephone Number: ", "Other Telephone"},
      {0x3A47001F, "Preferred By Name: ", nullptr},
      {0x3A2C001F, "Telex Number: ", "Telex"},
      {0x3A4B001F, "TTY/TDD Phone: ", "TTY/TDD Phone"},
  };
  for (const auto& extra : extras) {
    line = Text(losses_, bag, extra.tag, false);
    if (line.empty()) continue;
    if (m2 && extra.tag == 0x3A2E001F)
      card << "\r\nTEL;CHARSET=" << charset << ";type=assistant:" << line;
    else if (m1 && extra.itemLabel)
      itemLine("TEL", line, extra.itemLabel);
    else
      noteLine(extra.label, line);
  }

  WriteNote(card, *message, note, charset, OrvaneStringUtilities::GetUTF8Encoding());
  WriteExtraFields(card, *message);
  const bool hasAttachments = ReadOrRecord(losses_, "attachment table", false, [&] {
    return message->has_attachment_table() && message->attachment_table().size() > 0;
  });
  if (hasAttachments) WritePhoto(card, *message);
  card << "\r\nEND:VCARD\r\n";
  out << FoldContentLines(card.str());
  return 0;
}

void PSTContactToVCFConverter::WriteNote(std::ostream& out, pstdb::message& message, std::string& noteText,
                                         const std::string& charset,
                                         const OrvaneStringUtilities::TextEncodingInfoPtr& target) {
  auto& bag = message.get_property_bag();
  constexpr pstdb::prop_tag kBody = 0x1000001F;
  std::string body;
  if (bag.has_property(kBody)) {
    body = ReadOrRecord(losses_, UnitOfProperty{kBody, "text body"}, std::string(), [&] {
      std::ostringstream read;
      if (const auto source = BodySourceEncoding(bag, kBody, defaultCodePage_)) {
        auto stream = bag.open_value_stream(kBody);
        CopyStreamTranscoded(stream, source, read, target);
        losses_.RecordGaps(PropertyUnit(kBody, "text body"), stream.gaps(), stream.size());
      }
      return read.str();
    });
  }
  // Without a plain body the HTML or RTF body gives the text.
  if (body.find_first_not_of(std::string_view(" \t\r\n\0", 5)) == std::string::npos)
    if (auto formatted = FormattedBodyText(losses_, bag)) body = std::move(*formatted);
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
  PIMTextEscaper escaper;
  escaper.Put(reinterpret_cast<const unsigned char*>(text.data()), text.size(), value);
  escaper.Finish(value);
  out << "\r\nNOTE;CHARSET=" << charset << ":" << value;
}

void PSTContactToVCFConverter::WritePhoto(std::ostream& out, pstdb::message& message) {
  std::uint64_t number = 0;
  for (auto it = pstdb::make_attachment_from_row(message), end = message.attachment_end_iterator(); it != end; ++it) {
    // Each attachment is read on its own: an unreadable one is not the photo,
    // and a later one may be.
    std::ostringstream photo;
    const std::string unit = "attachment " + std::to_string(++number);
    const bool written = ReadOrRecord(losses_, unit, false, [&] {
      const auto attachment = pstdb::attachment_row_dereference(it);
      const auto& bag = attachment->get_property_bag();
      const std::uint32_t method =
          bag.has_property(pstdb::tag_attach_method) ? bag.value_u32(pstdb::tag_attach_method) : 1;
      if (!bag.has_property(0x7FFF000B) || (bag.value_u32(0x7FFF000B) & 0xFF) == 0) return false;
      // A PHOTO without data is invalid: only a by-value picture with bytes counts.
      if (method != 1 || !bag.has_property(pstdb::tag_attach_data_bin) ||
          bag.value_size(pstdb::tag_attach_data_bin) == 0)
        return false;
      std::uint8_t head[8] = {};
      std::size_t got = 0;
      {
        auto stream = attachment->get_property_bag().open_value_stream(pstdb::tag_attach_data_bin);
        const auto n = stream.read(reinterpret_cast<char*>(head), sizeof head);
        got = n > 0 ? static_cast<std::size_t>(n) : 0;
      }
      photo << "\r\nPHOTO;ENCODING=B;TYPE=" << PhotoType(head, got) << ":\r\n ";
      WriteAttachmentBase64(photo, attachment, unit);
      return true;
    });
    if (written) {
      out << photo.str();
      return;
    }
  }
}

void PSTContactToVCFConverter::WriteAttachmentBase64(std::ostream& out,
                                                     const std::shared_ptr<pstdb::attachment>& attachment,
                                                     const std::string& unit) {
  auto& bag = attachment->get_property_bag();
  if (!bag.has_property(pstdb::tag_attach_data_bin)) return;
  // One run of base64: Convert folds it with the rest of the card.
  auto stream = bag.open_value_stream(pstdb::tag_attach_data_bin);
  WriteStreamAsBase64Lines(stream, out, "");
  losses_.RecordGaps(unit, stream.gaps(), stream.size());
}

void PSTContactToVCFConverter::WriteExtraFields(std::ostream&, pstdb::message&) {}

}  // namespace OrvaneMIMEEngineCommon
