// The RTF document converter's walk through the document: groups and
// destinations, text bytes through the fonts' code pages, paragraph content and
// breaks, the output budget, and the finished HTML document.
#include "mime/RTFDocumentToHTML.h"

#include <unicode/uloc.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "mime/RTFDocumentConverter.h"

namespace OrvaneMIMEEngineCommon::rtfdoc {

std::string DocumentConverter::Convert() {
  Walk(rtf_);
  EndParagraph(0, true);
  EnsureDepth(0);
  body_.CloseLists();
  return Document();
}

bool DocumentConverter::ConvertNative(std::string& html, rtf::Encapsulation& found) {
  rtf::EncapsulationDetector header;
  header_ = &header;
  Walk(rtf_);
  header_ = nullptr;
  found = header.Feed(Token{});  // a document that ended undecided is the converter's own
  if (found == rtf::Encapsulation::Html || found == rtf::Encapsulation::Text) return false;
  EndParagraph(0, true);
  EnsureDepth(0);
  body_.CloseLists();
  html = Document();
  return true;
}

void DocumentConverter::CloseGroup(const State& outer) {
  const Dest closing = state_.dest;
  if (closing == Dest::FontTable) FinishFont();
  if (closing == Dest::ColorTable && outer.dest != Dest::ColorTable) CommitColor(true);
  if (closing == Dest::Pn && outer.dest != Dest::Pn) {
    // Old-style numbering words describe the paragraph around their group.
    ParaFormat para = outer.para;
    para.pn = state_.para.pn;
    para.pnType = state_.para.pnType;
    para.pnLevel = state_.para.pnLevel;
    para.pnStart = state_.para.pnStart;
    state_ = outer;
    state_.para = para;
  } else {
    state_ = outer;
  }
  if (fields_.size() > state_.fieldDepth) fields_.resize(state_.fieldDepth);
}

// A font table entry is complete: a symbol font's glyph codes are mapped
// only for the two fonts we know; other symbol fonts read as the document's page.
void DocumentConverter::FinishFont() {
  pageFont_ = kNoFont;
  if (definedFont_ < 0) return;
  FontInfo& font = *definedInfo_;
  font.complete = true;
  if (font.codePage == rtf::kSymbolFontPage) {
    std::string name = font.name;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.rfind("Wingdings", 0) == 0) font.codePage = rtf::kWingdingsFontPage;
    else if (name != "Symbol") font.codePage = 0;
  }
  definedFont_ = -1;
  definedInfo_ = nullptr;
}

std::int32_t DocumentConverter::CodePage() {
  if (state_.dest == Dest::FontTable && definedFont_ >= 0) {
    // Font names are in the font's own code page, never in its glyph codes.
    return definedInfo_->codePage > 0 ? definedInfo_->codePage : documentCodePage_;
  }
  // Text bytes come one at a time: the page of the last font asked about is kept.
  const std::int32_t font = state_.chr.font >= 0 ? state_.chr.font : defaultFont_;
  if (font == pageFont_ && documentCodePage_ == pageDocument_) return page_;
  std::int32_t page = documentCodePage_;
  if (font >= 0) {
    const auto it = fonts_.find(font);
    if (it != fonts_.end() && it->second.codePage != 0) page = it->second.codePage;
  }
  pageFont_ = font;
  pageDocument_ = documentCodePage_;
  page_ = page;
  return page;
}

bool DocumentConverter::TakesText() const {
  switch (state_.dest) {
    case Dest::Text:
    case Dest::ShapeResult:
      return !state_.chr.hidden;
    case Dest::FontTable:
      return definedFont_ >= 0;
    case Dest::FieldInst:
      return !fields_.empty();
    case Dest::Marker:
      return true;
    default:
      return false;
  }
}

// A run of plain text: a ';' in it ends a colour or a font table entry.
void DocumentConverter::AddRun(std::string_view run) {
  if (state_.dest == Dest::ColorTable) {
    for (std::size_t k = run.find(';'); k != std::string_view::npos; k = run.find(';', k + 1)) CommitColor(false);
    return;
  }
  if (state_.dest == Dest::FontTable) {
    for (std::size_t semi = run.find(';'); semi != std::string_view::npos; semi = run.find(';')) {
      AddBytes(run.substr(0, semi));
      if (TakesText()) {
        FlushBytes();
        FinishFont();
      }
      run.remove_prefix(semi + 1);
    }
  }
  AddBytes(run);
}

// A byte given as \'hh or an escaped brace or backslash: text whatever it is.
void DocumentConverter::AddByte(std::uint8_t c) {
  if (state_.dest == Dest::ColorTable || !TakesText()) return;
  decoder_.Add(c, CodePage(), scratch_);
  if (!scratch_.empty()) {
    Sink(scratch_);
    scratch_.clear();
  }
}

void DocumentConverter::AddBytes(std::string_view bytes) {
  if (bytes.empty() || !TakesText()) return;
  decoder_.Add(bytes, CodePage(), scratch_);
  if (!scratch_.empty()) {
    Sink(scratch_);
    scratch_.clear();
  }
}

void DocumentConverter::FlushBytes() {
  if (decoder_.Empty()) return;
  decoder_.Flush(scratch_);
  Sink(scratch_);
  scratch_.clear();
}

void DocumentConverter::EmitChar(char32_t c) {
  if (!TakesText()) return;
  FlushBytes();
  // Symbol fonts written as \u give their glyph codes in the private use area.
  if (c >= 0xF020 && c <= 0xF0FF) {
    const std::int32_t cp = CodePage();
    if (cp == rtf::kSymbolFontPage || cp == rtf::kWingdingsFontPage) {
      decoder_.Add(std::uint8_t(c - 0xF000), cp, scratch_);
      FlushBytes();
      return;
    }
  }
  AppendUtf8(scratch_, c);
  Sink(scratch_);
  scratch_.clear();
}

// Routes decoded text to where the current destination keeps it.
void DocumentConverter::Sink(std::string_view utf8) {
  if (utf8.empty()) return;
  if (!std::all_of(utf8.begin(), utf8.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    CleanText(utf8, clean_);
    utf8 = clean_;
  }
  switch (state_.dest) {
    case Dest::Text:
    case Dest::ShapeResult:
      AddText(utf8);
      break;
    case Dest::FontTable:
      if (definedInfo_) AppendCapped(definedInfo_->name, utf8, kMaxFontName * 2);
      break;
    case Dest::FieldInst:
      AppendCapped(fields_.back(), utf8, kMaxInstruction);
      break;
    case Dest::Marker:
      AppendCapped(marker_, utf8, kMaxMarker * 2);
      break;
    default:
      break;
  }
}

// Control characters and Unicode noncharacters are errors in an HTML
// document and show nothing; a raw tab in the RTF text is white space.
void DocumentConverter::CleanText(std::string_view in, std::string& out) {
  out.clear();
  std::int32_t k = 0;
  const auto n = std::int32_t(in.size());
  while (k < n) {
    const std::int32_t start = k;
    UChar32 c;
    U8_NEXT(in.data(), k, n, c);
    if (c == '\t') out += ' ';
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) continue;
    out.append(in.substr(std::size_t(start), std::size_t(k - start)));
  }
}

// Appends what fits under `cap` bytes, never half a character.
void DocumentConverter::AppendCapped(std::string& s, std::string_view utf8, std::size_t cap) {
  if (s.size() >= cap) return;
  s.append(utf8.substr(0, cap - s.size() + 1));
  TruncateUtf8(s, cap);
}

void DocumentConverter::HandleSymbol(std::uint8_t c) {
  if (c == '*') {
    state_.star = true;
    return;
  }
  state_.star = false;
  switch (c) {
    case '\\':
    case '{':
    case '}':
      AddByte(c);
      return;
    case '~': EmitChar(0x00A0); return;
    case '_': EmitChar(0x2011); return;
    case '\r':
    case '\n': Break(W::Par); return;
    case '\t': Break(W::Tab); return;
    default:
      return;  // \- optional hyphen, \: index entry, \| formula ...
  }
}

void DocumentConverter::CommitColor(bool atEnd) {
  // Text after the last ';' describes no colour unless it has components.
  if (atEnd && !color_.given) return;
  if (colors_.size() < kMaxTableEntries) colors_.push_back(color_.given ? std::int64_t(color_.rgb) : -1);
  color_ = {};
}

void DocumentConverter::AddItem(ItemKind kind) {
  items_.push_back({kind, state_.chr, state_.link, std::uint32_t(text_.size()), std::uint32_t(text_.size())});
  NoteContent();
}

void DocumentConverter::NoteContent() {
  lastPara_ = state_.para;
  hasContent_ = true;
}

void DocumentConverter::AddText(std::string_view utf8) {
  if (!defaultSizeFixed_) {
    // The size of the first text is the document's; it goes on the body.
    defaultSize_ = state_.chr.size;
    defaultSizeFixed_ = true;
  }
  if (!items_.empty()) {
    Item& last = items_.back();
    if (last.kind == ItemKind::Text && last.link == state_.link && last.end == text_.size() &&
        last.chr == state_.chr) {
      text_.append(utf8);
      last.end = std::uint32_t(text_.size());
      NoteContent();
      return;
    }
  }
  const auto begin = std::uint32_t(text_.size());
  text_.append(utf8);
  items_.push_back({ItemKind::Text, state_.chr, state_.link, begin, std::uint32_t(text_.size())});
  NoteContent();
}

void DocumentConverter::Break(W word) {
  const Dest dest = state_.dest;
  if (dest == Dest::ShapeResult) {
    if (word == W::Line || word == W::Tab) AddItem(word == W::Line ? ItemKind::Break : ItemKind::Tab);
    return;  // the fallback text of a shape stays where the shape stood
  }
  if (dest != Dest::Text && dest != Dest::NestTableProps) return;
  if (dest == Dest::NestTableProps && word != W::NestRow) return;
  if (state_.chr.hidden && (word == W::Line || word == W::Tab)) return;
  switch (word) {
    case W::Tab: AddItem(ItemKind::Tab); break;
    case W::Line: AddItem(ItemKind::Break); break;
    case W::Par:
    case W::Page: EndParagraph(0, false); break;
    case W::Cell:
      EndParagraph(1, false);
      EndCell(1);
      break;
    case W::NestCell: {
      const std::int32_t level = std::max(state_.para.Depth(), 2);
      EndParagraph(level, false);
      EndCell(level);
      break;
    }
    case W::Row:
      EndRow(1);
      break;
    case W::NestRow:
      EndRow(std::max(state_.para.Depth(), 2));
      break;
    default:
      break;
  }
}

// Ends the paragraph being read. `minDepth` is the table depth the ending
// word implies (a \cell paragraph is in a table even without \intbl).
void DocumentConverter::EndParagraph(std::int32_t minDepth, bool atEnd) {
  if (atEnd && !hasContent_) return;
  const ParaFormat para = hasContent_ && atEnd ? lastPara_ : state_.para;
  std::int32_t depth = std::max(para.Depth(), minDepth);
  if (lean_) depth = std::min<std::int32_t>(depth, std::max<std::int32_t>(minDepth, std::int32_t(tables_.size())));
  EnsureDepth(depth);
  Container& c = ContainerAt(depth);
  if (depth > 0) {
    tables_[std::size_t(depth - 1)].cellUsed = true;
    if (HasVisibleContent()) tables_[std::size_t(depth - 1)].cellBlank = false;
  }
  RenderParagraph(para, c);
  items_.clear();
  text_.clear();
  marker_.clear();
  hasContent_ = false;
}

// Markup is bounded: once the HTML outgrows the RTF many times over, the
// rest of a hostile document comes out as plain paragraphs.
void DocumentConverter::Spend(std::size_t bytes) {
  spent_ += bytes;
  if (spent_ > budget_) lean_ = true;
}

std::string DocumentConverter::BodyStyle() const {
  std::string style;
  if (const FontInfo* font = FontOf(-1); font && !FontCss(*font).empty())
    style += "font-family:" + FontCss(*font) + ";";
  style += "font-size:";
  AppendPoints(style, std::int64_t(defaultSize_) * 10);
  // Tabs stop where the document's default tab stops are, not every eight spaces.
  style += ";tab-size:";
  AppendPoints(style, defaultTab_);
  return style;
}

std::string DocumentConverter::Language() const {
  if (defaultLanguage_ <= 0) return {};
  char locale[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLocaleForLCID(std::uint32_t(defaultLanguage_), locale, sizeof locale, &status);
  if (U_FAILURE(status) || !locale[0]) return {};
  char tag[ULOC_FULLNAME_CAPACITY] = {};
  status = U_ZERO_ERROR;
  uloc_toLanguageTag(locale, tag, sizeof tag, true, &status);
  if (U_FAILURE(status) || !tag[0]) return {};
  std::string out;
  for (const char* p = tag; *p; ++p)
    if (std::isalnum(std::uint8_t(*p)) || *p == '-') out += *p;
  return out;
}

std::string DocumentConverter::Document() {
  std::string html =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
      "</head>\n<body";
  if (const std::string lang = Language(); !lang.empty()) html += " lang=\"" + lang + "\"";
  html += " style=\"" + BodyStyle() + "\">\n";
  html += body_.html;
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace OrvaneMIMEEngineCommon::rtfdoc

namespace OrvaneMIMEEngineCommon {

std::string ConvertRTFDocumentToHTML(std::span<const std::uint8_t> rtf) {
  return rtfdoc::DocumentConverter(rtf).Convert();
}

bool ConvertNativeRTFDocumentToHTML(std::span<const std::uint8_t> rtf, std::string& html,
                                    rtf::Encapsulation& found) {
  return rtfdoc::DocumentConverter(rtf).ConvertNative(html, found);
}

}  // namespace OrvaneMIMEEngineCommon
