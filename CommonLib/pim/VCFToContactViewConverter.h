#pragma once
// The fields of a contact read from vCard text.
#include <map>
#include <string>
#include <vector>

#include "pim/VCFParser.h"

namespace OrvaneMIMEEngineCommon {

struct ContactView {
  std::wstring fullName;  // FN, or the name composed from N, whichever is longer
  std::map<VCardTypeCode, std::vector<std::wstring>> addresses;  // components joined by line feeds
  std::map<VCardTypeCode, std::vector<std::wstring>> phones;
  std::map<VCardTypeCode, std::vector<std::wstring>> emails;
  std::wstring note;
  std::wstring organization;  // ORG's first component
  std::wstring title;
  std::wstring searchText;  // names, numbers, addresses, notes and e-mail addresses, each followed by a line feed
  std::string uid;          // the value bytes as they are
  std::wstring summaryText;  // "Name: ", "Phone: " and "E-Mail: " lines in text order
};

// Parse a vCard text, then read the view. Every property after the first
// BEGIN counts, so all cards of one text go into one view.
class VCFToContactViewConverter : public VCFParser, public ContactView {
 public:
  void OnProperty(const ContentLineEvent& event, const std::string& value) override;
  void OnBeginComponent(std::int32_t) override {}
  void OnEndComponent(std::int32_t) override {}
  void Reset() override;

 private:
  void OfferFullName(const std::string& name);
};

}  // namespace OrvaneMIMEEngineCommon
