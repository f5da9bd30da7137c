// Lists of an RTF document: the list a paragraph belongs to (list tables,
// old-style numbering or only its marker text), and the nested <ol>/<ul>
// markup of the place it goes.
#include "mime/RTFDocumentConverter.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace OrvaneMIMEEngineCommon::rtfdoc {

void Container::CloseLists() {
  if (lists.empty()) return;
  while (!lists.empty()) CloseList();
  html += '\n';
}

void Container::CloseList() {
  html += lists.back().ordered ? "</li></ol>" : "</li></ul>";
  lists.pop_back();
}

// Opens what the item needs and its own <li>; the item stays open so a
// deeper list can go inside it.
void Container::OpenItem(const ListItem& item, std::string_view style) {
  const std::size_t want = std::size_t(item.level) + 1;
  while (lists.size() > want) CloseList();
  if (lists.size() == want) {
    const OpenList& top = lists.back();
    if (top.ordered != item.ordered || top.key != item.key || top.type != item.type) CloseList();
    else html += "</li>";
  }
  while (lists.size() < want) {
    const bool own = lists.size() + 1 == want;
    const bool ordered = own && item.ordered;
    if (ordered) {
      html += "<ol";
      if (item.type) {
        html += " type=\"";
        html += item.type;
        html += '"';
      }
      if (item.start != 1) {
        html += " start=\"";
        html += std::to_string(item.start);
        html += '"';
      }
      html += '>';
    } else {
      html += "<ul>";
    }
    lists.push_back({ordered, own ? item.key : -1, own ? item.type : char(0)});
    // A level skipped over gets an item without a marker to hold the next.
    if (!own) html += "<li style=\"list-style-type:none\">";
  }
  html += "\n<li";
  if (!style.empty() || !item.marker.empty()) {
    html += " style=\"";
    html += style;
    if (!item.marker.empty()) {
      html += "list-style-type:";
      AppendCssString(html, item.marker + " ");
      html += ';';
    }
    html += '"';
  }
  html += '>';
}

std::string DocumentConverter::TrimMarker(std::string marker) {
  while (!marker.empty() && (marker.back() == ' ' || marker.back() == '\t')) marker.pop_back();
  std::size_t start = 0;
  while (start < marker.size() && (marker[start] == ' ' || marker[start] == '\t')) ++start;
  marker.erase(0, start);
  TruncateUtf8(marker, kMaxMarker);
  return marker;
}

bool DocumentConverter::IsBulletMarker(std::string_view m) {
  static const std::string_view bullets[] = {
      "\xE2\x80\xA2", "\xC2\xB7", "\xE2\x96\xAA", "\xE2\x96\xA0", "\xE2\x97\x8F", "\xE2\x97\xA6", "\xE2\x97\x8B",
      "\xE2\x9D\x96", "\xE2\x9E\xA2", "\xE2\x9C\x93", "\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x97\x86", "\xE2\x96\xA1",
      "\xE2\x9D\x91", "\xEF\x82\xB7", "\xEF\x82\xA7", "o", "-", "*", "\xC2\xA7", "\xC3\x98"};
  return std::find(std::begin(bullets), std::end(bullets), m) != std::end(bullets);
}

// The number a marker such as "3." or "c)" shows, in the given format; -1
// when the marker is not that plain form ("N." for numbers and letters).
std::int32_t DocumentConverter::PlainNumber(std::string_view m, std::int32_t nfc) {
  if (m.size() < 2 || m.back() != '.') return -1;
  m.remove_suffix(1);
  if (m.size() > 9) return -1;
  std::int32_t value = 0;
  switch (nfc) {
    case kDecimal:
      for (char c : m) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
      }
      return value;
    case kUpperLetter:
    case kLowerLetter: {
      const char base = nfc == kUpperLetter ? 'A' : 'a';
      if (m.size() != 1 || m[0] < base || m[0] > base + 25) return -1;
      return m[0] - base + 1;
    }
    case kUpperRoman:
    case kLowerRoman: {
      std::int32_t previous = 0;
      for (auto it = m.rbegin(); it != m.rend(); ++it) {
        const char c = char(std::tolower(std::uint8_t(*it)));
        if ((nfc == kUpperRoman) != (*it >= 'A' && *it <= 'Z')) return -1;
        const std::int32_t v = c == 'i' ? 1 : c == 'v' ? 5 : c == 'x' ? 10 : c == 'l' ? 50 : c == 'c' ? 100
                               : c == 'd' ? 500 : c == 'm' ? 1000 : 0;
        if (v == 0) return -1;
        value += v < previous ? -v : v;
        previous = std::max(previous, v);
      }
      return value > 0 ? value : -1;
    }
    default:
      return -1;
  }
}

char DocumentConverter::TypeOf(std::int32_t nfc) {
  switch (nfc) {
    case kUpperRoman: return 'I';
    case kLowerRoman: return 'i';
    case kUpperLetter: return 'A';
    case kLowerLetter: return 'a';
    default: return 0;
  }
}

// Whether the paragraph is a list item, and of what list.
bool DocumentConverter::ListItemOf(const ParaFormat& para, ListItem& item) const {
  const std::string marker = TrimMarker(marker_);
  std::int32_t nfc = -1, start = 1;
  if (para.ls > 0) {
    item.level = para.ilvl;
    item.key = (std::int64_t(1) << 32) | std::uint32_t(para.ls);
    const auto override = overrides_.find(para.ls);
    if (override != overrides_.end()) {
      for (const ListDef& def : lists_) {
        if (def.id != override->second) continue;
        if (std::size_t(para.ilvl) < def.levels.size()) {
          nfc = def.levels[std::size_t(para.ilvl)].first;
          start = def.levels[std::size_t(para.ilvl)].second;
        }
        break;
      }
    }
  } else if (para.pn != 0) {
    item.level = para.pnLevel;
    item.key = 2;
    nfc = para.pn == 1 ? kBulletNfc : para.pnType;
    start = para.pnStart;
  } else if (!marker.empty()) {
    item.level = 0;
    item.key = 3;
  } else {
    return false;
  }
  if (nfc < 0) {
    // Only the marker tells what kind of list this is.
    nfc = IsBulletMarker(marker) ? kBulletNfc : kDecimal;
  }
  item.ordered = nfc != kBulletNfc && nfc != kNoNumber;
  if (item.ordered) {
    const std::int32_t kind = TypeOf(nfc) ? nfc : kDecimal;
    item.type = TypeOf(kind);
    const std::int32_t shown = marker.empty() ? start : PlainNumber(marker, kind);
    if (shown >= 0) item.start = shown;
    else item.marker = marker;
  } else if (!marker.empty() && !IsBulletMarker(marker)) {
    item.marker = marker;
  } else if (nfc == kNoNumber) {
    item.marker = marker;
  }
  if (nfc == kNoNumber && item.marker.empty()) item.marker.assign(1, ' ');
  return true;
}

}  // namespace OrvaneMIMEEngineCommon::rtfdoc
