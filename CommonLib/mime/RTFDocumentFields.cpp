// Fields of an RTF document: a HYPERLINK field's result becomes a link, with
// only the schemes a mail reader may follow.
#include "mime/RTFDocumentConverter.h"

#include <cctype>
#include <utility>

namespace OrvaneMIMEEngineCommon::rtfdoc {

void DocumentConverter::StartFieldResult() {
  if (state_.dest != Dest::Text && state_.dest != Dest::ShapeResult) return;
  if (state_.fieldDepth == 0 || fields_.size() != state_.fieldDepth) return;
  if (state_.link >= 0) return;  // links do not nest
  std::string url = HyperlinkTarget(fields_.back());
  if (url.empty()) return;
  links_.push_back(std::move(url));
  state_.link = std::int32_t(links_.size() - 1);
  // The link stands even when its text is empty.
  AddItem(ItemKind::Anchor);
}

// The href of a HYPERLINK field instruction, or empty when the field is
// something else or points somewhere a mail reader must not follow.
std::string DocumentConverter::HyperlinkTarget(std::string_view inst) {
  std::vector<std::string> words;
  std::size_t k = 0;
  while (k < inst.size() && words.size() < 16) {
    while (k < inst.size() && (inst[k] == ' ' || inst[k] == '\t')) ++k;
    if (k >= inst.size()) break;
    std::string word;
    if (inst[k] == '"') {
      ++k;
      while (k < inst.size() && inst[k] != '"') word += inst[k++];
      ++k;
    } else {
      while (k < inst.size() && inst[k] != ' ' && inst[k] != '\t') word += inst[k++];
    }
    words.push_back(std::move(word));
  }
  if (words.empty()) return {};
  std::string keyword = words[0];
  for (char& c : keyword) c = char(std::toupper(std::uint8_t(c)));
  if (keyword != "HYPERLINK") return {};
  std::string url, anchor;
  for (std::size_t w = 1; w < words.size(); ++w) {
    const std::string& word = words[w];
    if (word.size() == 2 && word[0] == '\\') {
      // \l names an anchor; \o, \t and \m take a value we do not use.
      if ((word[1] == 'l' || word[1] == 'o' || word[1] == 't' || word[1] == 'm') && w + 1 < words.size()) {
        if (word[1] == 'l') anchor = words[w + 1];
        ++w;
      }
      continue;
    }
    if (url.empty()) url = word;
  }
  std::string href;
  if (!url.empty()) {
    std::string scheme;
    const std::size_t colon = url.find(':');
    if (colon != std::string::npos) {
      scheme = url.substr(0, colon);
      for (char& c : scheme) c = char(std::tolower(std::uint8_t(c)));
    }
    if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "ftp") return {};
    href = url;
  }
  if (!anchor.empty()) href += "#" + anchor;
  if (href.empty() || href.size() > kMaxUrl) return {};
  std::string clean;
  for (char c : href) {
    const auto u = std::uint8_t(c);
    if (u < 0x20 || u == 0x7F) continue;
    if (c == ' ') clean += "%20";
    else clean += c;
  }
  return clean;
}

}  // namespace OrvaneMIMEEngineCommon::rtfdoc
