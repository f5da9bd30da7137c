/*
 * Fills the ContactView half of the converter from the property events the VCFParser half passes
 * to OnProperty. Each recognised property name stores its value in one field. Names, phones,
 * addresses, notes and e-mail addresses are also appended to the search text, and names, phones
 * and e-mail addresses to the summary text. Values are unescaped or split into structured parts
 * before conversion from UTF-8 to wide text. Reset clears both the parser and the view.
 */
#include "pim/VCFToContactViewConverter.h"

#include <cstddef>

#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

namespace {

using detail::EqualsIgnoreAsciiCase;

}  // namespace

void VCFToContactViewConverter::Reset() {
  VCFParser::Reset();
  static_cast<ContactView&>(*this) = ContactView{};
}

// The longer name wins: the new name's length in UTF-8 bytes against the
// current one's in characters.
void VCFToContactViewConverter::OfferFullName(const std::string& name) {
  // A name with no more bytes than the held name has characters is dropped: with "Ann" held, "Bob"
  // is ignored and "Anna" replaces it. An earlier accepted name stays in the search and summary
  // texts.
  if (name.size() <= fullName.size()) return;
  fullName = UTF8ToWString(name);
  searchText += fullName;
  searchText += L'\n';
  summaryText += L"Name: ";
  summaryText += fullName;
  summaryText += L'\n';
}

void VCFToContactViewConverter::OnProperty(const ContentLineEvent& event, const std::string& value) {
  const std::string& name = event.name;
  if (EqualsIgnoreAsciiCase(name, "FN")) {
    OfferFullName(UnescapeStructuredValue(value));
  } else if (EqualsIgnoreAsciiCase(name, "UID")) {
    // A later UID replaces an earlier one.
    uid = value;
  } else if (EqualsIgnoreAsciiCase(name, "N")) {
    // prefix, given, additional, family, suffix
    static constexpr std::size_t kOrder[] = {3, 1, 2, 0, 4};
    const std::vector<std::string> parts = SplitStructuredValue(value);
    std::string composed;
    // N parts are family, given, additional, prefix, suffix. "Doe;John;;Dr.;" gives [Doe, John,
    // "", Dr., ""], and visiting 3, 1, 2, 0, 4 while skipping empty parts builds "Dr. John Doe".
    for (const std::size_t index : kOrder) {
      if (index >= parts.size() || parts[index].empty()) continue;
      if (!composed.empty()) composed += ' ';
      composed += parts[index];
    }
    OfferFullName(composed);
  } else if (EqualsIgnoreAsciiCase(name, "TEL")) {
    const std::wstring number = UTF8ToWString(UnescapeStructuredValue(value));
    // Each number is added under its type, and repeated numbers stay as separate entries.
    phones[ParseTypeParameter(event.parameters)].push_back(number);
    searchText += number;
    searchText += L'\n';
    summaryText += L"Phone: ";
    summaryText += number;
    summaryText += L'\n';
  } else if (EqualsIgnoreAsciiCase(name, "ADR")) {
    // The split has unescaped each part already; a second pass would eat a
    // backslash the card holds as "\\".
    std::string joined;
    for (const std::string& part : SplitStructuredValue(value)) {
      if (part.empty()) continue;
      if (!joined.empty()) joined += '\n';
      joined += part;
    }
    const std::wstring address = UTF8ToWString(joined);
    addresses[ParseTypeParameter(event.parameters)].push_back(address);
    searchText += address;
    searchText += L'\n';
  } else if (EqualsIgnoreAsciiCase(name, "NOTE")) {
    // A later NOTE replaces the field, though each one stays in the search text.
    note = UTF8ToWString(UnescapeStructuredValue(value));
    searchText += note;
    searchText += L'\n';
  } else if (EqualsIgnoreAsciiCase(name, "EMAIL")) {
    const std::wstring address = UTF8ToWString(UnescapeStructuredValue(value));
    emails[ParseTypeParameter(event.parameters)].push_back(address);
    summaryText += L"E-Mail: ";
    summaryText += address;
    summaryText += L'\n';
    searchText += address;
    searchText += L'\n';
  } else if (EqualsIgnoreAsciiCase(name, "ORG")) {
    organization = UTF8ToWString(SplitStructuredValue(value).front());
  } else if (EqualsIgnoreAsciiCase(name, "TITLE")) {
    title = UTF8ToWString(UnescapeStructuredValue(value));
  } else if (EqualsIgnoreAsciiCase(name, "BDAY") || EqualsIgnoreAsciiCase(name, "X-ANNIVERSARY") ||
             EqualsIgnoreAsciiCase(name, "X-GENDER")) {
    // recognised; the view has no field for them
  }
}

}  // namespace OrvaneMIMEEngineCommon
