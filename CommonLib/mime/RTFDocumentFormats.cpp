// Character and paragraph formats of an RTF document as HTML: the small CSS
// writers, fonts and colours, the tags and inline styles of runs, the inline
// HTML of a paragraph, and the paragraph as a list item, heading or block.
#include "mime/RTFDocumentConverter.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace OrvaneMIMEEngineCommon::rtfdoc {

namespace {

const char* GenericFamily(std::uint8_t family) {
  switch (family) {
    case 1: return "serif";
    case 2: return "sans-serif";
    case 3: return "monospace";
    case 4: return "cursive";
    case 5: return "fantasy";
    default: return nullptr;
  }
}

}  // namespace

void AppendEscapedText(std::string& out, std::string_view text) {
  for (char c : text) {
    if (const char* entity = rtf::HtmlEntity(c))
      out += entity;
    else if ((std::uint8_t(c) >= 0x20 && c != 0x7F) || c == '\t')
      out += c;
  }
}

// Twips as CSS points: 20 twips are a point.
void AppendPoints(std::string& out, std::int64_t twips) {
  if (twips < 0) {
    out += '-';
    twips = -twips;
  }
  const std::int64_t hundredths = twips * 5;
  out += std::to_string(hundredths / 100);
  if (const std::int64_t rest = hundredths % 100) {
    out += '.';
    out += char('0' + rest / 10);
    if (rest % 10) out += char('0' + rest % 10);
  }
  out += "pt";
}

void AppendHex(std::string& out, std::uint32_t rgb) {
  static const char digits[] = "0123456789abcdef";
  out += '#';
  for (int shift = 20; shift >= 0; shift -= 4) out += digits[(rgb >> shift) & 0xF];
}

// A CSS string in single quotes that cannot end early: quotes, backslashes and
// markup characters become CSS escapes.
void AppendCssString(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    const auto u = std::uint8_t(c);
    if (c == '\'' || c == '\\' || c == '"' || c == '<' || c == '>' || c == '&' || u < 0x20 || u == 0x7F) {
      static const char digits[] = "0123456789abcdef";
      out += '\\';
      out += digits[u >> 4];
      out += digits[u & 0xF];
      out += ' ';
    } else {
      out += c;
    }
  }
  out += '\'';
}

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
void TruncateUtf8(std::string& s, std::size_t n) {
  if (s.size() <= n) return;
  while (n > 0 && (std::uint8_t(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

std::int64_t DocumentConverter::ColorValue(std::int32_t index) const {
  if (index < 0 || std::size_t(index) >= colors_.size()) return -1;
  return colors_[std::size_t(index)];
}

const FontInfo* DocumentConverter::FontOf(std::int32_t index) const {
  const auto it = fonts_.find(index >= 0 ? index : defaultFont_);
  return it == fonts_.end() ? nullptr : &it->second;
}

// The CSS font-family value of a font, empty when it has no usable name.
std::string DocumentConverter::FontFamilyValue(const FontInfo& font) {
  std::string name;
  for (char c : font.name) {
    const auto u = std::uint8_t(c);
    // Font names are letters, digits, spaces and a little punctuation; anything
    // else could only serve to break out of the style attribute.
    if (u >= 0x80 || std::isalnum(u) || c == ' ' || c == '-' || c == '_' || c == '.') name += c;
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  std::size_t start = 0;
  while (start < name.size() && name[start] == ' ') ++start;
  name.erase(0, start);
  TruncateUtf8(name, kMaxFontName);
  std::string value;
  if (!name.empty()) {
    value += '\'';
    value += name;
    value += '\'';
  }
  if (const char* generic = GenericFamily(font.family)) {
    if (!value.empty()) value += ',';
    value += generic;
  }
  return value;
}

const std::string& DocumentConverter::FontCss(const FontInfo& font) {
  static const std::string none;
  if (!font.complete) return none;
  if (!font.css) font.css = FontFamilyValue(font);
  return *font.css;
}

// Inline style of a run, relative to the body's defaults.
std::string DocumentConverter::RunStyle(const CharFormat& chr) const {
  std::string style;
  if (chr.font >= 0 && chr.font != defaultFont_) {
    const FontInfo* font = FontOf(chr.font);
    const FontInfo* base = FontOf(-1);
    if (font && !FontCss(*font).empty() && (!base || FontCss(*font) != FontCss(*base))) {
      style += "font-family:";
      style += FontCss(*font);
      style += ';';
    }
  }
  if (chr.size != defaultSize_) {
    style += "font-size:";
    AppendPoints(style, std::int64_t(chr.size) * 10);
    style += ';';
  }
  if (const std::int64_t rgb = ColorValue(chr.color); rgb > 0) {
    style += "color:";
    AppendHex(style, std::uint32_t(rgb));
    style += ';';
  }
  if (const std::int64_t rgb = ColorValue(chr.background); rgb >= 0) {
    style += "background-color:";
    AppendHex(style, std::uint32_t(rgb));
    style += ';';
  }
  if (chr.caps) style += "text-transform:uppercase;";
  if (chr.smallCaps) style += "font-variant:small-caps;";
  if (!style.empty()) style.pop_back();
  return style;
}

// The tags of a run, outermost first: a span with the inline style, then
// the plain character tags.
void DocumentConverter::RunTags(const CharFormat& chr, std::vector<Tag>& tags) {
  tags.clear();
  if (!(chr == styleCacheFormat_) || !styleCacheValid_) {
    styleCache_ = RunStyle(chr);
    styleCacheFormat_ = chr;
    styleCacheValid_ = true;
  }
  if (!styleCache_.empty()) tags.push_back({"<span style=\"" + styleCache_ + "\">", "</span>"});
  if (chr.bold) tags.push_back({"<b>", "</b>"});
  if (chr.italic) tags.push_back({"<i>", "</i>"});
  switch (chr.underline) {
    case kSolid: tags.push_back({"<u>", "</u>"}); break;
    case kDouble: tags.push_back({"<u style=\"text-decoration-style:double\">", "</u>"}); break;
    case kDotted: tags.push_back({"<u style=\"text-decoration-style:dotted\">", "</u>"}); break;
    case kDashed: tags.push_back({"<u style=\"text-decoration-style:dashed\">", "</u>"}); break;
    case kWavy: tags.push_back({"<u style=\"text-decoration-style:wavy\">", "</u>"}); break;
    default: break;
  }
  if (chr.strike) tags.push_back({"<s>", "</s>"});
  if (chr.vertical > 0) tags.push_back({"<sup>", "</sup>"});
  if (chr.vertical < 0) tags.push_back({"<sub>", "</sub>"});
}

bool DocumentConverter::IsPlainRun(const CharFormat& chr) {
  std::vector<Tag> tags;
  RunTags(chr, tags);
  return tags.empty();
}

// The inline HTML of the paragraph's items.
void DocumentConverter::RenderInline(std::string& out) {
  bool lastSpace = true;
  std::vector<Tag>& open = openTags_;
  std::vector<Tag>& want = wantTags_;
  open.clear();
  CharFormat current;
  std::int32_t link = -1;
  const auto closeTo = [&](std::size_t keep) {
    while (open.size() > keep) {
      out += open.back().close;
      open.pop_back();
    }
  };
  const auto closeLink = [&] {
    closeTo(0);
    if (link >= 0) out += "</a>";
    link = -1;
  };
  bool endsWithBreak = false;
  bool started = false;
  for (const Item& item : items_) {
    const std::int32_t itemLink = lean_ ? -1 : item.link;
    if (itemLink != link) {
      closeLink();
      started = false;
      if (itemLink >= 0) {
        out += "<a href=\"";
        AppendEscapedText(out, links_[std::size_t(itemLink)]);
        out += "\">";
        link = itemLink;
      }
    }
    if (item.kind == ItemKind::Anchor) continue;
    if (!lean_ && (!started || !(item.chr == current))) {
      // Tags the runs share stay open, so the markup nests as the formatting does.
      RunTags(item.chr, want);
      std::size_t same = 0;
      while (same < open.size() && same < want.size() && open[same].open == want[same].open) ++same;
      closeTo(same);
      for (std::size_t k = same; k < want.size(); ++k) {
        out += want[k].open;
        open.push_back(std::move(want[k]));
      }
      current = item.chr;
      started = true;
    }
    endsWithBreak = false;
    switch (item.kind) {
      case ItemKind::Tab:
        out += "<span style=\"white-space:pre\">\t</span>";
        lastSpace = false;
        break;
      case ItemKind::Break:
        out += "<br>";
        lastSpace = true;
        endsWithBreak = true;
        break;
      case ItemKind::Text:
        for (std::uint32_t k = item.begin; k < item.end; ++k) {
          const char c = text_[k];
          if (c == ' ') {
            // Runs of spaces would collapse in HTML.
            out += lastSpace ? "&nbsp;" : " ";
            lastSpace = true;
            continue;
          }
          if (const char* entity = rtf::HtmlEntity(c))
            out += entity;
          else if (std::uint8_t(c) < 0x20 || c == 0x7F)
            continue;
          else
            out += c;
          lastSpace = false;
        }
        break;
      case ItemKind::Anchor:
        break;
    }
  }
  closeLink();
  // A line break at the end of a paragraph still makes a line.
  if (endsWithBreak) out += "<br>";
}

void DocumentConverter::ParagraphStyle(const ParaFormat& para, bool inList, std::string& style) const {
  switch (para.align) {
    case kCenter: style += "text-align:center;"; break;
    case kRight: style += "text-align:right;"; break;
    case kJustify: style += "text-align:justify;"; break;
    default: break;
  }
  if (!inList && para.left != 0) {
    style += "margin-left:";
    AppendPoints(style, para.left);
    style += ';';
  }
  if (para.right != 0) {
    style += "margin-right:";
    AppendPoints(style, para.right);
    style += ';';
  }
  if (!inList && para.first != 0) {
    style += "text-indent:";
    AppendPoints(style, para.first);
    style += ';';
  }
  if (para.before != 0) {
    style += "margin-top:";
    AppendPoints(style, para.before);
    style += ';';
  }
  if (para.after != 0) {
    style += "margin-bottom:";
    AppendPoints(style, para.after);
    style += ';';
  }
}

void DocumentConverter::RenderParagraph(const ParaFormat& para, Container& c) {
  const std::size_t before = c.html.size();
  ListItem item;
  const bool inList = !lean_ && ListItemOf(para, item);
  std::string style;
  if (!lean_) ParagraphStyle(para, inList, style);
  if (inList) {
    c.OpenItem(item, style);
    if (items_.empty()) c.html += "<br>";
    else RenderInline(c.html);
    Spend(c.html.size() - before);
    return;
  }
  c.CloseLists();
  // A heading only where nothing of the paragraph's own look would be lost to it.
  if (!lean_ && para.outline >= 0 && para.outline < 6 && style.empty() && !items_.empty() &&
      std::all_of(items_.begin(), items_.end(), [&](const Item& i) { return IsPlainRun(i.chr); })) {
    const std::string tag = "h" + std::to_string(para.outline + 1);
    c.html += "<" + tag + ">";
    RenderInline(c.html);
    c.html += "</" + tag + ">\n";
    Spend(c.html.size() - before);
    return;
  }
  c.html += "<div";
  if (!style.empty()) {
    style.pop_back();
    c.html += " style=\"";
    c.html += style;
    c.html += '"';
  }
  c.html += '>';
  const std::size_t contentStart = c.html.size();
  RenderInline(c.html);
  if (c.html.size() == contentStart || !HasVisibleContent()) c.html += "<br>";
  c.html += "</div>\n";
  Spend(c.html.size() - before);
}

// Whether the paragraph shows anything that gives it a line of its own.
bool DocumentConverter::HasVisibleContent() const {
  for (const Item& item : items_)
    if (item.kind != ItemKind::Anchor && (item.kind != ItemKind::Text || item.end > item.begin)) return true;
  return false;
}

}  // namespace OrvaneMIMEEngineCommon::rtfdoc
