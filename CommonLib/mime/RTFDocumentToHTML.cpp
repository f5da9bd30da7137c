#include "mime/RTFDocumentToHTML.h"

#include <unicode/uloc.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mime/RTFReader.h"

namespace OrvaneMIMEEngineCommon {

namespace {

using rtf::AppendUtf8;
using rtf::ByteDecoder;
using rtf::kDefaultCodePage;
using rtf::Lexer;
using rtf::Token;
using rtf::TokenKind;

// Limits that keep a hostile document linear in time and output (group depth:
// rtf::kMaxStateDepth).
constexpr std::int32_t kMaxTableDepth = 16;    // Word nests tables far less deep
constexpr std::int32_t kMaxListLevel = 8;      // \ilvl is 0 to 8
constexpr std::size_t kMaxCellDefs = 256;      // Word allows 63 columns
constexpr std::size_t kMaxCellsPerRow = 1024;  // further cells join the last one
constexpr std::size_t kMaxFieldDepth = 16;
constexpr std::size_t kMaxInstruction = 4096;
constexpr std::size_t kMaxFontName = 64;
constexpr std::size_t kMaxMarker = 32;
constexpr std::size_t kMaxUrl = 2048;
constexpr std::size_t kMaxTableEntries = 4096;  // fonts, colours, lists
constexpr std::int32_t kNoEdge = INT32_MIN;      // a cell without a defined left edge

// ---------------------------------------------------------------- control words

enum class W : std::uint8_t {
  Skip,
  FontTable,
  ColorTable,
  ListTable,
  ListOverrideTable,
  Field,
  FieldInst,
  FieldResult,
  Marker,  // \listtext, \pntext: the list number as the document shows it
  Pn,
  NestTableProps,
  ShapeResult,
  Ansi,
  Mac,
  Pc,
  Pca,
  AnsiCpg,
  Deff,
  DefLang,
  DefTab,
  Font,
  AssociatedFont,
  CharClass,
  FontCharset,
  FontCodePage,
  FontFamily,
  Red,
  Green,
  Blue,
  Uc,
  U,
  Par,
  Page,
  Line,
  Tab,
  Cell,
  NestCell,
  Row,
  NestRow,
  Bold,
  Italic,
  Underline,
  UnderlineNone,
  Strike,
  StrikeDouble,
  Super,
  Sub,
  NoSuperSub,
  Up,
  Down,
  Caps,
  SmallCaps,
  Hidden,
  Plain,
  FontSize,
  Color,
  Background,
  Pard,
  Align,
  LeftIndent,
  RightIndent,
  FirstIndent,
  SpaceBefore,
  SpaceAfter,
  InTable,
  Itap,
  Ls,
  Ilvl,
  OutlineLevel,
  PnBullet,
  PnBody,
  PnLevel,
  PnType,
  PnStart,
  List,
  ListLevel,
  LevelNfc,
  LevelStartAt,
  ListId,
  ListOverride,
  Trowd,
  Cellx,
  CellMergeFirst,
  CellMerge,
  CellVMergeFirst,
  CellVMerge,
  CellBorder,
  RowBorder,
  ParaBorder,
  BorderNone,
  BorderColor,
  CellBackground,
  CellVAlign,
  RowLeft,
  RowGap,
  RowPadding,
  RowPaddingUnit,
  Char,
};

struct WordInfo {
  W word;
  char32_t ch = 0;  // the character of Char, the kind of Underline, Align, PnType, borders ...
};

enum Underline : std::uint8_t { kNoLine, kSolid, kDouble, kDotted, kDashed, kWavy };
enum Align : std::uint8_t { kLeft, kCenter, kRight, kJustify };
enum Side : std::uint8_t { kTop, kLeftSide, kBottom, kRightSide, kInsideH, kInsideV };
// List number formats, as Word's \levelnfc numbers them.
enum Nfc : std::int32_t { kDecimal = 0, kUpperRoman = 1, kLowerRoman = 2, kUpperLetter = 3, kLowerLetter = 4,
                          kBulletNfc = 23, kNoNumber = 255 };

const std::unordered_map<std::string_view, WordInfo>& Words() {
  static const std::unordered_map<std::string_view, WordInfo> words = [] {
    std::unordered_map<std::string_view, WordInfo> m;
    for (std::string_view w :
         {"stylesheet", "info", "pict", "nonshppict", "header", "headerl", "headerr", "headerf", "footer", "footerl",
          "footerr", "footerf", "revtbl", "filetbl", "rsidtbl", "xmlnstbl", "themedata", "colorschememapping",
          "datastore", "latentstyles", "pgdsctbl", "objdata", "objclass", "objname", "template", "docvar", "bkmkstart",
          "bkmkend", "generator", "userprops", "private", "mmathPr", "panose", "falt", "sp", "sn", "sv", "shpinst",
          "atnid", "atnauthor", "annotation", "footnote", "ftnsep", "ftnsepc", "ftncn", "aftnsep", "aftnsepc", "aftncn",
          "txe", "xe", "tc", "mhtmltag", "htmltag", "operator", "author", "title", "subject", "keywords", "comment",
          "doccomm", "company", "category", "nextfile", "pntxta", "pntxtb", "fontemb", "fontfile", "listpicture",
          "wgrffmtfilter", "nonesttables", "leveltext", "levelnumbers", "listname", "pgptbl", "protusertbl",
          "blipuid", "do", "formfield", "ffname", "datafield", "tcn", "rxe"})
      m[w] = {W::Skip};
    m["fonttbl"] = {W::FontTable};
    m["colortbl"] = {W::ColorTable};
    m["listtable"] = {W::ListTable};
    m["listoverridetable"] = {W::ListOverrideTable};
    m["field"] = {W::Field};
    m["fldinst"] = {W::FieldInst};
    m["fldrslt"] = {W::FieldResult};
    m["listtext"] = {W::Marker};
    m["pntext"] = {W::Marker};
    m["pn"] = {W::Pn};
    m["nesttableprops"] = {W::NestTableProps};
    m["shprslt"] = {W::ShapeResult};
    m["ansi"] = {W::Ansi};
    m["mac"] = {W::Mac};
    m["pc"] = {W::Pc};
    m["pca"] = {W::Pca};
    m["ansicpg"] = {W::AnsiCpg};
    m["deff"] = {W::Deff};
    m["deflang"] = {W::DefLang};
    m["deftab"] = {W::DefTab};
    m["f"] = {W::Font};
    m["af"] = {W::AssociatedFont};
    m["loch"] = {W::CharClass, 1};
    m["hich"] = {W::CharClass, 1};
    m["dbch"] = {W::CharClass, 2};
    m["ltrch"] = {W::CharClass, 0};
    m["rtlch"] = {W::CharClass, 0};
    m["fcharset"] = {W::FontCharset};
    m["cpg"] = {W::FontCodePage};
    m["fnil"] = {W::FontFamily, 0};
    m["froman"] = {W::FontFamily, 1};
    m["fswiss"] = {W::FontFamily, 2};
    m["fmodern"] = {W::FontFamily, 3};
    m["fscript"] = {W::FontFamily, 4};
    m["fdecor"] = {W::FontFamily, 5};
    m["ftech"] = {W::FontFamily, 0};
    m["red"] = {W::Red};
    m["green"] = {W::Green};
    m["blue"] = {W::Blue};
    m["uc"] = {W::Uc};
    m["u"] = {W::U};
    m["par"] = {W::Par};
    m["sect"] = {W::Par};
    m["column"] = {W::Par};
    m["page"] = {W::Page};
    m["line"] = {W::Line};
    m["lbr"] = {W::Line};
    m["tab"] = {W::Tab};
    m["cell"] = {W::Cell};
    m["nestcell"] = {W::NestCell};
    m["row"] = {W::Row};
    m["nestrow"] = {W::NestRow};
    m["b"] = {W::Bold};
    m["i"] = {W::Italic};
    for (std::string_view w : {"ul", "ulw", "ulth", "ulthd", "ulthdash", "ulthdashd", "ulthdashdd", "ulthldash"})
      m[w] = {W::Underline, kSolid};
    m["ulthd"] = {W::Underline, kDotted};
    m["uld"] = {W::Underline, kDotted};
    m["uldb"] = {W::Underline, kDouble};
    for (std::string_view w : {"uldash", "uldashd", "uldashdd", "ulldash", "ulthdash", "ulthdashd", "ulthdashdd",
                               "ulthldash"})
      m[w] = {W::Underline, kDashed};
    for (std::string_view w : {"ulwave", "ulhwave", "ululdbwave"}) m[w] = {W::Underline, kWavy};
    m["ulnone"] = {W::UnderlineNone};
    m["strike"] = {W::Strike};
    m["striked"] = {W::StrikeDouble};
    m["super"] = {W::Super};
    m["sub"] = {W::Sub};
    m["nosupersub"] = {W::NoSuperSub};
    m["up"] = {W::Up};
    m["dn"] = {W::Down};
    m["caps"] = {W::Caps};
    m["scaps"] = {W::SmallCaps};
    m["v"] = {W::Hidden};
    m["plain"] = {W::Plain};
    m["fs"] = {W::FontSize};
    m["cf"] = {W::Color};
    m["cb"] = {W::Background};
    m["chcbpat"] = {W::Background};
    m["highlight"] = {W::Background};
    m["pard"] = {W::Pard};
    m["ql"] = {W::Align, kLeft};
    m["qc"] = {W::Align, kCenter};
    m["qr"] = {W::Align, kRight};
    m["qj"] = {W::Align, kJustify};
    m["qd"] = {W::Align, kJustify};
    m["li"] = {W::LeftIndent};
    m["lin"] = {W::LeftIndent};
    m["ri"] = {W::RightIndent};
    m["rin"] = {W::RightIndent};
    m["fi"] = {W::FirstIndent};
    m["sb"] = {W::SpaceBefore};
    m["sa"] = {W::SpaceAfter};
    m["intbl"] = {W::InTable};
    m["itap"] = {W::Itap};
    m["ls"] = {W::Ls};
    m["ilvl"] = {W::Ilvl};
    m["outlinelevel"] = {W::OutlineLevel};
    m["pnlvlblt"] = {W::PnBullet};
    m["pnlvlbody"] = {W::PnBody};
    m["pnlvlcont"] = {W::PnBody};
    m["pnlvl"] = {W::PnLevel};
    m["pndec"] = {W::PnType, kDecimal};
    m["pnucrm"] = {W::PnType, kUpperRoman};
    m["pnlcrm"] = {W::PnType, kLowerRoman};
    m["pnucltr"] = {W::PnType, kUpperLetter};
    m["pnlcltr"] = {W::PnType, kLowerLetter};
    m["pnstart"] = {W::PnStart};
    m["list"] = {W::List};
    m["listlevel"] = {W::ListLevel};
    m["levelnfc"] = {W::LevelNfc};
    m["levelnfcn"] = {W::LevelNfc};
    m["levelstartat"] = {W::LevelStartAt};
    m["listid"] = {W::ListId};
    m["listoverride"] = {W::ListOverride};
    m["trowd"] = {W::Trowd};
    m["cellx"] = {W::Cellx};
    m["clmgf"] = {W::CellMergeFirst};
    m["clmrg"] = {W::CellMerge};
    m["clvmgf"] = {W::CellVMergeFirst};
    m["clvmrg"] = {W::CellVMerge};
    m["clbrdrt"] = {W::CellBorder, kTop};
    m["clbrdrl"] = {W::CellBorder, kLeftSide};
    m["clbrdrb"] = {W::CellBorder, kBottom};
    m["clbrdrr"] = {W::CellBorder, kRightSide};
    m["trbrdrt"] = {W::RowBorder, kTop};
    m["trbrdrl"] = {W::RowBorder, kLeftSide};
    m["trbrdrb"] = {W::RowBorder, kBottom};
    m["trbrdrr"] = {W::RowBorder, kRightSide};
    m["trbrdrh"] = {W::RowBorder, kInsideH};
    m["trbrdrv"] = {W::RowBorder, kInsideV};
    for (std::string_view w : {"brdrt", "brdrl", "brdrb", "brdrr", "box", "brdrbtw", "brdrbar"}) m[w] = {W::ParaBorder};
    m["brdrnone"] = {W::BorderNone};
    m["brdrnil"] = {W::BorderNone};
    m["brdrtbl"] = {W::BorderNone};
    m["brdrcf"] = {W::BorderColor};
    m["clcbpat"] = {W::CellBackground};
    m["clvertalt"] = {W::CellVAlign, 0};
    m["clvertalc"] = {W::CellVAlign, 1};
    m["clvertalb"] = {W::CellVAlign, 2};
    m["trleft"] = {W::RowLeft};
    m["trgaph"] = {W::RowGap};
    m["trpaddt"] = {W::RowPadding, kTop};
    m["trpaddl"] = {W::RowPadding, kLeftSide};
    m["trpaddb"] = {W::RowPadding, kBottom};
    m["trpaddr"] = {W::RowPadding, kRightSide};
    m["trpaddft"] = {W::RowPaddingUnit, kTop};
    m["trpaddfl"] = {W::RowPaddingUnit, kLeftSide};
    m["trpaddfb"] = {W::RowPaddingUnit, kBottom};
    m["trpaddfr"] = {W::RowPaddingUnit, kRightSide};
    for (const auto& [w, c] : rtf::kCharacterWords) m[w] = {W::Char, c};
    return m;
  }();
  return words;
}

// A border style word (\brdrs, \brdrdb, \brdrdot ...) draws the side last named.
bool IsBorderStyle(std::string_view w) {
  return w.size() > 4 && w.substr(0, 4) == "brdr" && w != "brdrw" && w != "brdrsp" && w != "brdrcf";
}

// ---------------------------------------------------------------- formats

struct CharFormat {
  std::int32_t font = -1;  // -1: the document's default font
  std::int32_t size = 24;  // half-points
  std::int32_t color = -1;
  std::int32_t background = -1;
  std::uint8_t underline = kNoLine;
  std::int8_t vertical = 0;  // 1 superscript, -1 subscript
  bool bold = false, italic = false, strike = false, caps = false, smallCaps = false, hidden = false;
  bool operator==(const CharFormat&) const = default;
};

struct ParaFormat {
  std::uint8_t align = kLeft;
  std::int32_t left = 0, right = 0, first = 0, before = 0, after = 0;  // twips
  bool inTable = false;
  std::int32_t itap = -1;  // -1: not given
  std::int32_t ls = 0, ilvl = 0;
  std::int8_t pn = 0;  // old-style list: 1 bullet, 2 numbered
  std::int32_t pnType = kDecimal, pnLevel = 0, pnStart = 1;
  std::int32_t outline = -1;

  // 0 for the document body, N for a cell of a table nested N deep.
  std::int32_t Depth() const {
    const std::int32_t d = itap >= 0 ? (inTable ? std::max(itap, 1) : itap) : (inTable ? 1 : 0);
    return std::clamp(d, 0, kMaxTableDepth);
  }
};

enum class Dest : std::uint8_t {
  Text,
  Skip,
  FontTable,
  ColorTable,
  ListTable,
  ListOverrideTable,
  FieldInst,
  Marker,
  Pn,
  NestTableProps,
  ShapeResult,
};

struct State {
  Dest dest = Dest::Text;
  bool star = false;  // the next word follows \*
  CharFormat chr;
  ParaFormat para;
  std::int32_t uc = 1;
  std::uint8_t charClass = 0;  // 1 after \loch or \hich: \af then names the Latin text's font
  std::int32_t link = -1;                // index of the hyperlink the text belongs to
  std::uint32_t fieldDepth = 0;          // fields open around this group
};

struct FontInfo {
  std::string name;
  std::uint8_t family = 0;
  std::int32_t codePage = 0;  // 0: the document's
  std::string css;            // the font-family value, made when the entry is complete
};

struct ListDef {
  std::int32_t id = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> levels;  // number format, first number
};

struct Border {
  bool on = false;
  std::int32_t color = -1;
};

struct CellDef {
  std::int32_t right = 0;  // twips from the row's left edge
  bool mergeFirst = false, merge = false, vmergeFirst = false, vmerge = false;
  std::array<Border, 4> borders;
  std::int32_t background = -1;
  std::uint8_t valign = 0;
};

struct RowDef {
  std::int32_t left = 0;
  std::int32_t gap = 0;                   // half the space between cells: their left and right padding
  std::array<std::int32_t, 4> padding{};  // twips, used where its unit says twips
  std::array<bool, 4> paddingInTwips{};
  std::array<Border, 6> borders;
  std::vector<CellDef> cells;
  CellDef next;  // the cell being described, until its \cellx
};

// ---------------------------------------------------------------- small writers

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

// ---------------------------------------------------------------- paragraphs

enum class ItemKind : std::uint8_t { Text, Tab, Break, Anchor };

struct Item {
  ItemKind kind;
  CharFormat chr;
  std::int32_t link;
  std::uint32_t begin = 0, end = 0;  // text of the paragraph buffer
};

// What a list item looks like, worked out when its paragraph ends.
struct ListItem {
  std::int32_t level = 0;
  bool ordered = false;
  std::int64_t key = 0;       // paragraphs of one list share a key
  char type = 0;              // the ol type attribute, 0 for decimal
  std::int32_t start = 1;
  std::string marker;         // shown as the marker when not a plain number or bullet
};

// A place paragraphs go: the body or a table cell, with the lists open in it.
struct Container {
  struct OpenList {
    bool ordered;
    std::int64_t key;
    char type;
  };
  std::string html;
  std::vector<OpenList> lists;

  void CloseLists() {
    if (lists.empty()) return;
    while (!lists.empty()) CloseList();
    html += '\n';
  }

  void CloseList() {
    html += lists.back().ordered ? "</li></ol>" : "</li></ul>";
    lists.pop_back();
  }

  // Opens what the item needs and its own <li>; the item stays open so a
  // deeper list can go inside it.
  void OpenItem(const ListItem& item, std::string_view style) {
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
};

struct Cell {
  std::string html;
  bool blank = true;  // nothing visible: a merged-away cell adds nothing to the one it joins
};

struct Row {
  std::vector<Cell> cells;
  RowDef def;
};

struct Table {
  std::vector<Row> rows;
  std::vector<Cell> cells;  // of the row being filled
  Container cell;           // the cell being filled
  bool cellUsed = false;
  bool cellBlank = true;
};

// ---------------------------------------------------------------- converter

class DocumentConverter : rtf::GroupWalker<DocumentConverter, State> {
 public:
  explicit DocumentConverter(std::span<const std::uint8_t> rtf)
      : rtf_(rtf), budget_(std::uint64_t(rtf.size()) * 8 + (std::uint64_t(1) << 20)) {}

  std::string Convert() {
    Walk(rtf_);
    EndParagraph(0, true);
    EnsureDepth(0);
    body_.CloseLists();
    return Document();
  }

 private:
  // ------------------------------------------------------------ reading

  friend GroupWalker;

  void SilenceDeepGroup() { state_.dest = Dest::Skip; }

  void CloseGroup(const State& outer) {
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
  void FinishFont() {
    pageFont_ = kNoFont;
    if (definedFont_ < 0) return;
    FontInfo& font = fonts_[definedFont_];
    font.css = FontFamilyValue(font);
    if (font.codePage == rtf::kSymbolFontPage) {
      std::string name = font.name;
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name.rfind("Wingdings", 0) == 0) font.codePage = rtf::kWingdingsFontPage;
      else if (name != "Symbol") font.codePage = 0;
    }
    definedFont_ = -1;
  }

  std::int32_t CodePage() {
    if (state_.dest == Dest::FontTable && definedFont_ >= 0) {
      // Font names are in the font's own code page, never in its glyph codes.
      const auto it = fonts_.find(definedFont_);
      if (it != fonts_.end() && it->second.codePage > 0) return it->second.codePage;
      return documentCodePage_;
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

  bool TakesText() const {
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

  void AddByte(std::uint8_t c, bool literal) {
    if (state_.dest == Dest::ColorTable) {
      if (literal && c == ';') CommitColor(false);
      return;
    }
    if (!TakesText()) return;
    if (state_.dest == Dest::FontTable && literal && c == ';') {
      FlushBytes();
      FinishFont();
      return;
    }
    std::string& out = scratch_;
    decoder_.Add(c, CodePage(), out);
    if (!out.empty()) {
      Sink(out);
      out.clear();
    }
  }

  void FlushBytes() {
    if (decoder_.Empty()) return;
    decoder_.Flush(scratch_);
    Sink(scratch_);
    scratch_.clear();
  }

  void EmitChar(char32_t c) {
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
  void Sink(std::string_view utf8) {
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
        AppendCapped(fonts_[definedFont_].name, utf8, kMaxFontName * 2);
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
  static void CleanText(std::string_view in, std::string& out) {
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
  static void AppendCapped(std::string& s, std::string_view utf8, std::size_t cap) {
    if (s.size() >= cap) return;
    s.append(utf8.substr(0, cap - s.size() + 1));
    TruncateUtf8(s, cap);
  }

  void HandleSymbol(std::uint8_t c) {
    if (c == '*') {
      state_.star = true;
      return;
    }
    state_.star = false;
    switch (c) {
      case '\\':
      case '{':
      case '}':
        AddByte(c, false);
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

  void EnterDestination(Dest dest) { state_.dest = dest; }

  void HandleWord(const Token& t) {
    const bool star = state_.star;
    state_.star = false;
    const auto& words = Words();
    const auto it = words.find(t.word);
    const bool skipping = state_.dest == Dest::Skip;
    if (skipping) return;
    if (it == words.end()) {
      // An unknown \* destination carries nothing we can show.
      if (star) EnterDestination(Dest::Skip);
      else if (IsBorderStyle(t.word)) SetBorder(true);
      return;
    }
    const std::int32_t p = t.param;
    const bool has = t.hasParam;
    const bool on = !(has && p == 0);
    CharFormat& chr = state_.chr;
    ParaFormat& para = state_.para;
    switch (it->second.word) {
      case W::Skip: EnterDestination(Dest::Skip); break;
      case W::FontTable: EnterDestination(Dest::FontTable); break;
      case W::ColorTable:
        EnterDestination(Dest::ColorTable);
        color_ = {};
        break;
      case W::ListTable: EnterDestination(Dest::ListTable); break;
      case W::ListOverrideTable: EnterDestination(Dest::ListOverrideTable); break;
      case W::Field:
        if (state_.dest != Dest::Text && state_.dest != Dest::ShapeResult) break;
        if (fields_.size() < kMaxFieldDepth) fields_.emplace_back();
        state_.fieldDepth = std::uint32_t(fields_.size());
        break;
      case W::FieldInst:
        EnterDestination(state_.fieldDepth > 0 && fields_.size() == state_.fieldDepth ? Dest::FieldInst : Dest::Skip);
        if (state_.dest == Dest::FieldInst) fields_.back().clear();
        break;
      case W::FieldResult: StartFieldResult(); break;
      case W::Marker:
        EnterDestination(Dest::Marker);
        marker_.clear();
        break;
      case W::Pn: EnterDestination(Dest::Pn); break;
      case W::NestTableProps: EnterDestination(Dest::NestTableProps); break;
      case W::ShapeResult:
        if (state_.dest == Dest::Text) EnterDestination(Dest::ShapeResult);
        break;
      case W::Ansi: documentCodePage_ = 1252; break;
      case W::Mac: documentCodePage_ = 10000; break;
      case W::Pc: documentCodePage_ = 437; break;
      case W::Pca: documentCodePage_ = 850; break;
      case W::AnsiCpg:
        if (has && p > 0) documentCodePage_ = p;
        break;
      case W::Deff:
        if (has && p >= 0) defaultFont_ = p;
        break;
      case W::DefLang:
        if (has && p > 0) defaultLanguage_ = p;
        break;
      case W::DefTab:
        if (has && p > 0) defaultTab_ = std::min(p, 31680);
        break;
      case W::Font:
        if (!has || p < 0) break;
        if (state_.dest == Dest::FontTable) {
          pageFont_ = kNoFont;
          FlushBytes();
          FinishFont();
          definedFont_ = fonts_.size() < kMaxTableEntries || fonts_.count(p) ? p : -1;
          if (definedFont_ >= 0) fonts_[p] = {};
        } else {
          chr.font = p;
        }
        break;
      case W::AssociatedFont:
        // Word gives a paragraph's Latin font as \loch\afN\hich\afN in its defaults.
        if (state_.charClass == 1 && has && p >= 0 && state_.dest != Dest::FontTable) chr.font = p;
        break;
      case W::CharClass: state_.charClass = std::uint8_t(it->second.ch); break;
      case W::FontCharset:
        if (state_.dest == Dest::FontTable && definedFont_ >= 0 && has) {
          pageFont_ = kNoFont;
          auto& font = fonts_[definedFont_];
          if (p == 2) font.codePage = rtf::kSymbolFontPage;  // refined by the name when it is Wingdings
          else if (const std::int32_t cp = rtf::CodePageOfCharset(p); cp > 0) font.codePage = cp;
        }
        break;
      case W::FontCodePage:
        if (state_.dest == Dest::FontTable && definedFont_ >= 0 && has && p > 0) {
          fonts_[definedFont_].codePage = p;
          pageFont_ = kNoFont;
        }
        break;
      case W::FontFamily:
        if (state_.dest == Dest::FontTable && definedFont_ >= 0) fonts_[definedFont_].family = std::uint8_t(it->second.ch);
        break;
      case W::Red:
      case W::Green:
      case W::Blue:
        if (state_.dest == Dest::ColorTable) {
          const int shift = it->second.word == W::Red ? 16 : it->second.word == W::Green ? 8 : 0;
          color_.rgb = (color_.rgb & ~(0xFFu << shift)) | (std::uint32_t(std::clamp(p, 0, 255)) << shift);
          color_.given = true;
        }
        break;
      case W::Uc:
        if (has) state_.uc = std::clamp(p, 0, 16);
        break;
      case W::U:
        if (!has) break;
        EmitUnicode(p);
        skipLeft_ = state_.uc;
        return;  // keeps a high surrogate for the next \u
      case W::Par:
      case W::Page:
      case W::Line:
      case W::Tab:
      case W::Cell:
      case W::NestCell:
      case W::Row:
      case W::NestRow:
        Break(it->second.word);
        break;
      case W::Bold: chr.bold = on; break;
      case W::Italic: chr.italic = on; break;
      case W::Underline: chr.underline = on ? std::uint8_t(it->second.ch) : std::uint8_t(kNoLine); break;
      case W::UnderlineNone: chr.underline = kNoLine; break;
      case W::Strike:
      case W::StrikeDouble: chr.strike = on; break;
      case W::Super: chr.vertical = 1; break;
      case W::Sub: chr.vertical = -1; break;
      case W::NoSuperSub: chr.vertical = 0; break;
      case W::Up: chr.vertical = has && p == 0 ? 0 : 1; break;
      case W::Down: chr.vertical = has && p == 0 ? 0 : -1; break;
      case W::Caps: chr.caps = on; break;
      case W::SmallCaps: chr.smallCaps = on; break;
      case W::Hidden: chr.hidden = on; break;
      case W::Plain: chr = {}; break;
      case W::FontSize:
        if (has && p > 0) chr.size = std::min(p, 3276);
        else if (!has) chr.size = 24;
        break;
      case W::Color: chr.color = has ? p : -1; break;
      case W::Background: chr.background = has && p > 0 ? p : -1; break;
      case W::Pard:
        if (state_.dest == Dest::ShapeResult) break;  // a shape's fallback text stays in its paragraph
        para = {};
        break;
      case W::Align: para.align = std::uint8_t(it->second.ch); break;
      case W::LeftIndent: para.left = has ? std::clamp(p, -31680, 31680) : 0; break;
      case W::RightIndent: para.right = has ? std::clamp(p, -31680, 31680) : 0; break;
      case W::FirstIndent: para.first = has ? std::clamp(p, -31680, 31680) : 0; break;
      case W::SpaceBefore: para.before = has ? std::clamp(p, 0, 31680) : 0; break;
      case W::SpaceAfter: para.after = has ? std::clamp(p, 0, 31680) : 0; break;
      case W::InTable:
        if (state_.dest != Dest::ShapeResult) para.inTable = true;
        break;
      case W::Itap:
        if (state_.dest != Dest::ShapeResult) para.itap = has ? std::clamp(p, 0, kMaxTableDepth) : 1;
        break;
      case W::Ls:
        if (state_.dest == Dest::ListOverrideTable) {
          if (has && overrideId_ != 0 && overrides_.size() < kMaxTableEntries) overrides_[p] = overrideId_;
        } else {
          para.ls = has ? p : 0;
        }
        break;
      case W::Ilvl: para.ilvl = has ? std::clamp(p, 0, kMaxListLevel) : 0; break;
      case W::OutlineLevel: para.outline = has && p >= 0 && p <= 8 ? p : -1; break;
      case W::PnBullet: para.pn = 1; break;
      case W::PnBody: para.pn = 2; break;
      case W::PnLevel:
        para.pn = 2;
        para.pnLevel = has ? std::clamp(p - 1, 0, kMaxListLevel) : 0;
        break;
      case W::PnType:
        if (para.pn == 0) para.pn = 2;
        para.pnType = std::int32_t(it->second.ch);
        break;
      case W::PnStart: para.pnStart = has ? std::clamp(p, 0, 1 << 24) : 1; break;
      case W::List:
        if (state_.dest == Dest::ListTable && lists_.size() < kMaxTableEntries) lists_.emplace_back();
        break;
      case W::ListLevel:
        if (state_.dest == Dest::ListTable && !lists_.empty() && lists_.back().levels.size() <= std::size_t(kMaxListLevel))
          lists_.back().levels.push_back({kDecimal, 1});
        break;
      case W::LevelNfc:
        if (state_.dest == Dest::ListTable && !lists_.empty() && !lists_.back().levels.empty() && has)
          lists_.back().levels.back().first = p;
        break;
      case W::LevelStartAt:
        if (state_.dest == Dest::ListTable && !lists_.empty() && !lists_.back().levels.empty() && has)
          lists_.back().levels.back().second = std::clamp(p, 0, 1 << 24);
        break;
      case W::ListId:
        if (state_.dest == Dest::ListTable && !lists_.empty() && has) lists_.back().id = p;
        if (state_.dest == Dest::ListOverrideTable && has) overrideId_ = p;
        break;
      case W::ListOverride:
        if (state_.dest == Dest::ListOverrideTable) overrideId_ = 0;
        break;
      case W::Trowd: {
        RowDef& def = DefinedRow();
        def = {};
        borderTarget_ = nullptr;
        break;
      }
      case W::Cellx: {
        RowDef& def = DefinedRow();
        if (def.cells.size() < kMaxCellDefs) {
          def.next.right = has ? std::clamp(p, -31680 * 4, 31680 * 4) : 0;
          def.cells.push_back(def.next);
        }
        def.next = {};
        borderTarget_ = nullptr;
        break;
      }
      case W::CellMergeFirst: DefinedRow().next.mergeFirst = true; break;
      case W::CellMerge: DefinedRow().next.merge = true; break;
      case W::CellVMergeFirst: DefinedRow().next.vmergeFirst = true; break;
      case W::CellVMerge: DefinedRow().next.vmerge = true; break;
      case W::CellBorder: borderTarget_ = &DefinedRow().next.borders[it->second.ch]; break;
      case W::RowBorder: borderTarget_ = &DefinedRow().borders[it->second.ch]; break;
      case W::ParaBorder: borderTarget_ = nullptr; break;
      case W::BorderNone: SetBorder(false); break;
      case W::BorderColor:
        if (borderTarget_ && has) borderTarget_->color = p;
        break;
      case W::CellBackground: DefinedRow().next.background = has ? p : -1; break;
      case W::CellVAlign: DefinedRow().next.valign = std::uint8_t(it->second.ch); break;
      case W::RowLeft: DefinedRow().left = has ? std::clamp(p, -31680, 31680) : 0; break;
      case W::RowGap: DefinedRow().gap = has ? std::clamp(p, 0, 31680) : 0; break;
      case W::RowPadding: DefinedRow().padding[it->second.ch] = has ? std::clamp(p, 0, 31680) : 0; break;
      case W::RowPaddingUnit: DefinedRow().paddingInTwips[it->second.ch] = has && p == 3; break;
      case W::Char: EmitChar(it->second.ch); break;
    }
  }

  void SetBorder(bool on) {
    if (borderTarget_) borderTarget_->on = on;
  }

  // Row properties describe the outer table, or in \nesttableprops the table
  // nested as deep as the paragraph.
  RowDef& DefinedRow() {
    std::int32_t level = 1;
    if (state_.dest == Dest::NestTableProps) level = std::max(state_.para.Depth(), 2);
    return rowDefs_[std::size_t(level)];
  }

  void CommitColor(bool atEnd) {
    // Text after the last ';' describes no colour unless it has components.
    if (atEnd && !color_.given) return;
    if (colors_.size() < kMaxTableEntries) colors_.push_back(color_.given ? std::int64_t(color_.rgb) : -1);
    color_ = {};
  }

  void StartFieldResult() {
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
  static std::string HyperlinkTarget(std::string_view inst) {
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

  // ------------------------------------------------------------ paragraph content

  void AddItem(ItemKind kind) {
    items_.push_back({kind, state_.chr, state_.link, std::uint32_t(text_.size()), std::uint32_t(text_.size())});
    NoteContent();
  }

  void NoteContent() {
    lastPara_ = state_.para;
    hasContent_ = true;
  }

  void AddText(std::string_view utf8) {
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

  void Break(W word) {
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
  void EndParagraph(std::int32_t minDepth, bool atEnd) {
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

  // ------------------------------------------------------------ tables

  Container& ContainerAt(std::int32_t depth) {
    return depth == 0 ? body_ : tables_[std::size_t(depth - 1)].cell;
  }

  // Opens or closes tables until `depth` are open.
  void EnsureDepth(std::int32_t depth) {
    while (std::int32_t(tables_.size()) > depth) CloseTable();
    while (std::int32_t(tables_.size()) < depth) tables_.emplace_back();
  }

  void EndCell(std::int32_t level) {
    if (lean_) level = std::min<std::int32_t>(level, std::max<std::int32_t>(1, std::int32_t(tables_.size())));
    EnsureDepth(level);
    Table& table = tables_.back();
    table.cell.CloseLists();
    if (table.cells.size() < kMaxCellsPerRow) {
      table.cells.push_back({std::move(table.cell.html), table.cellBlank});
    } else {
      table.cells.back().html += table.cell.html;
      table.cells.back().blank = table.cells.back().blank && table.cellBlank;
    }
    table.cell = {};
    table.cellUsed = false;
    table.cellBlank = true;
  }

  void EndRow(std::int32_t level) {
    level = std::clamp(level, 1, kMaxTableDepth);
    if (lean_) level = std::min<std::int32_t>(level, std::max<std::int32_t>(1, std::int32_t(tables_.size())));
    EnsureDepth(level);
    Table& table = tables_.back();
    if (table.cellUsed || !table.cell.html.empty()) EndCell(level);
    if (table.cells.empty()) return;
    Row row;
    row.cells = std::move(table.cells);
    row.def = rowDefs_[std::size_t(level)];
    table.cells.clear();
    table.rows.push_back(std::move(row));
  }

  void CloseTable() {
    Table table = std::move(tables_.back());
    tables_.pop_back();
    if (table.cellUsed || !table.cell.html.empty()) {
      table.cell.CloseLists();
      table.cells.push_back({std::move(table.cell.html), table.cellBlank});
    }
    if (!table.cells.empty()) {
      Row row;
      row.cells = std::move(table.cells);
      row.def = rowDefs_[tables_.size() + 1];
      table.rows.push_back(std::move(row));
    }
    Container& parent = ContainerAt(std::int32_t(tables_.size()));
    parent.CloseLists();
    if (!tables_.empty()) {
      tables_.back().cellUsed = true;
      tables_.back().cellBlank = false;
    }
    const std::size_t before = parent.html.size();
    RenderTable(table, parent.html);
    Spend(parent.html.size() - before);
  }

  void AppendBorder(std::string& style, const char* side, const Border& border) {
    if (!border.on) return;
    style += "border-";
    style += side;
    style += ":1px solid ";
    const std::int64_t rgb = ColorValue(border.color);
    if (rgb >= 0) AppendHex(style, std::uint32_t(rgb));
    else style += "#000000";
    style += ';';
  }

  void RenderTable(Table& table, std::string& out) {
    // A horizontally merged cell joins the one before it; a vertically
    // merged one joins the cell above it in the same column.
    struct Placed {
      Cell* cell;
      const CellDef* def;
      std::int32_t column, colspan, rowspan;
      bool hidden;
      std::int32_t leftEdge;
    };
    std::vector<std::vector<Placed>> grid(table.rows.size());
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      Row& row = table.rows[r];
      std::int32_t column = 0;
      for (std::size_t c = 0; c < row.cells.size(); ++c) {
        const CellDef* def = c < row.def.cells.size() ? &row.def.cells[c] : nullptr;
        const std::int32_t leftEdge =
            c == 0 ? row.def.left : (c - 1 < row.def.cells.size() ? row.def.cells[c - 1].right : kNoEdge);
        if (def && def->merge && !lean_ && !grid[r].empty()) {
          Placed& first = grid[r].back();
          first.colspan += 1;
          if (!row.cells[c].blank) first.cell->html += row.cells[c].html;
          if (!first.def) first.def = def;
          ++column;
          continue;
        }
        grid[r].push_back({&row.cells[c], def, column, 1, 1, false, leftEdge});
        ++column;
      }
    }
    for (std::size_t r = 0; r < grid.size(); ++r) {
      for (Placed& placed : grid[r]) {
        if (!placed.def || !placed.def->vmergeFirst || lean_) continue;
        for (std::size_t below = r + 1; below < grid.size(); ++below) {
          auto& cells = grid[below];
          const auto at = std::lower_bound(cells.begin(), cells.end(), placed.column,
                                           [](const Placed& p, std::int32_t column) { return p.column < column; });
          Placed* match = at != cells.end() && at->column == placed.column ? &*at : nullptr;
          if (!match || !match->def || !match->def->vmerge || match->hidden) break;
          match->hidden = true;
          if (!match->cell->blank) placed.cell->html += match->cell->html;
          ++placed.rowspan;
        }
      }
    }

    out += "<table style=\"border-collapse:collapse";
    if (!table.rows.empty() && table.rows[0].def.left > 0 && !lean_) {
      out += ";margin-left:";
      AppendPoints(out, table.rows[0].def.left);
    }
    out += "\">\n";
    for (std::size_t r = 0; r < grid.size(); ++r) {
      const RowDef& rowDef = table.rows[r].def;
      out += "<tr>";
      for (std::size_t k = 0; k < grid[r].size(); ++k) {
        const Placed& placed = grid[r][k];
        if (placed.hidden) continue;
        out += "<td";
        if (placed.colspan > 1) out += " colspan=\"" + std::to_string(placed.colspan) + "\"";
        if (placed.rowspan > 1) out += " rowspan=\"" + std::to_string(placed.rowspan) + "\"";
        std::string style;
        if (!lean_) CellStyle(rowDef, placed.def, placed.leftEdge, placed.colspan, placed.column,
                              std::int32_t(table.rows[r].cells.size()), r == 0, r + 1 == grid.size(), style);
        if (!style.empty()) {
          out += " style=\"";
          out += style;
          out += '"';
        }
        out += '>';
        out += placed.cell->html;
        out += "</td>";
      }
      out += "</tr>\n";
    }
    out += "</table>\n";
  }

  void CellStyle(const RowDef& row, const CellDef* def, std::int32_t leftEdge, std::int32_t colspan,
                 std::int32_t column, std::int32_t columns, bool firstRow, bool lastRow, std::string& style) {
    if (!def) return;
    // The width runs from the cell's left edge to the right edge of the last cell it spans.
    const CellDef* last = def;
    const std::size_t index = std::size_t(def - row.cells.data());
    if (colspan > 1 && index + std::size_t(colspan) - 1 < row.cells.size()) last = &row.cells[index + std::size_t(colspan) - 1];
    // Word's cell padding: the row's own where its unit is twips, else the
    // gap between cells on the left and right.
    std::array<std::int32_t, 4> pad{};
    for (const Side s : {kTop, kLeftSide, kBottom, kRightSide})
      pad[s] = row.paddingInTwips[s] ? row.padding[s] : (s == kLeftSide || s == kRightSide ? row.gap : 0);
    if (leftEdge != kNoEdge && last->right - leftEdge > pad[kLeftSide] + pad[kRightSide]) {
      // CSS widths leave the padding out; cell edges in RTF take it in.
      style += "width:";
      AppendPoints(style, std::int64_t(last->right) - leftEdge - pad[kLeftSide] - pad[kRightSide]);
      style += ';';
    }
    if (pad[kTop] || pad[kLeftSide] || pad[kBottom] || pad[kRightSide]) {
      style += "padding:";
      for (const Side s : {kTop, kRightSide, kBottom, kLeftSide}) {
        AppendPoints(style, pad[s]);
        style += s == kLeftSide ? ';' : ' ';
      }
    }
    const auto side = [&](Side s, Side rowOuter, bool outer) -> Border {
      if (def->borders[s].on) return def->borders[s];
      const Side rowSide = outer ? rowOuter : (s == kTop || s == kBottom ? kInsideH : kInsideV);
      return row.borders[rowSide];
    };
    AppendBorder(style, "top", side(kTop, kTop, firstRow));
    AppendBorder(style, "left", side(kLeftSide, kLeftSide, column == 0));
    AppendBorder(style, "bottom", side(kBottom, kBottom, lastRow));
    AppendBorder(style, "right", side(kRightSide, kRightSide, column + colspan >= columns));
    if (const std::int64_t rgb = ColorValue(def->background); rgb >= 0) {
      style += "background-color:";
      AppendHex(style, std::uint32_t(rgb));
      style += ';';
    }
    if (def->valign == 1) style += "vertical-align:middle;";
    else if (def->valign == 2) style += "vertical-align:bottom;";
    else style += "vertical-align:top;";
  }

  // ------------------------------------------------------------ paragraphs to HTML

  std::int64_t ColorValue(std::int32_t index) const {
    if (index < 0 || std::size_t(index) >= colors_.size()) return -1;
    return colors_[std::size_t(index)];
  }

  const FontInfo* FontOf(std::int32_t index) const {
    const auto it = fonts_.find(index >= 0 ? index : defaultFont_);
    return it == fonts_.end() ? nullptr : &it->second;
  }

  // The CSS font-family value of a font, empty when it has no usable name.
  static std::string FontFamilyValue(const FontInfo& font) {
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

  // Inline style of a run, relative to the body's defaults.
  std::string RunStyle(const CharFormat& chr) const {
    std::string style;
    if (chr.font >= 0 && chr.font != defaultFont_) {
      const FontInfo* font = FontOf(chr.font);
      const FontInfo* base = FontOf(-1);
      if (font && !font->css.empty() && (!base || font->css != base->css)) {
        style += "font-family:";
        style += font->css;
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

  struct Tag {
    std::string open;
    const char* close;
  };

  // The tags of a run, outermost first: a span with the inline style, then
  // the plain character tags.
  void RunTags(const CharFormat& chr, std::vector<Tag>& tags) {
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

  bool IsPlainRun(const CharFormat& chr) {
    std::vector<Tag> tags;
    RunTags(chr, tags);
    return tags.empty();
  }

  // The inline HTML of the paragraph's items.
  void RenderInline(std::string& out) {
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

  void ParagraphStyle(const ParaFormat& para, bool inList, std::string& style) const {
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

  static std::string TrimMarker(std::string marker) {
    while (!marker.empty() && (marker.back() == ' ' || marker.back() == '\t')) marker.pop_back();
    std::size_t start = 0;
    while (start < marker.size() && (marker[start] == ' ' || marker[start] == '\t')) ++start;
    marker.erase(0, start);
    TruncateUtf8(marker, kMaxMarker);
    return marker;
  }

  static bool IsBulletMarker(std::string_view m) {
    static const std::string_view bullets[] = {
        "\xE2\x80\xA2", "\xC2\xB7", "\xE2\x96\xAA", "\xE2\x96\xA0", "\xE2\x97\x8F", "\xE2\x97\xA6", "\xE2\x97\x8B",
        "\xE2\x9D\x96", "\xE2\x9E\xA2", "\xE2\x9C\x93", "\xE2\x80\x93", "\xE2\x80\x94", "\xE2\x97\x86", "\xE2\x96\xA1",
        "\xE2\x9D\x91", "\xEF\x82\xB7", "\xEF\x82\xA7", "o", "-", "*", "\xC2\xA7", "\xC3\x98"};
    return std::find(std::begin(bullets), std::end(bullets), m) != std::end(bullets);
  }

  // The number a marker such as "3." or "c)" shows, in the given format; -1
  // when the marker is not that plain form ("N." for numbers and letters).
  static std::int32_t PlainNumber(std::string_view m, std::int32_t nfc) {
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

  static char TypeOf(std::int32_t nfc) {
    switch (nfc) {
      case kUpperRoman: return 'I';
      case kLowerRoman: return 'i';
      case kUpperLetter: return 'A';
      case kLowerLetter: return 'a';
      default: return 0;
    }
  }

  // Whether the paragraph is a list item, and of what list.
  bool ListItemOf(const ParaFormat& para, ListItem& item) const {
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
    if (nfc == kNoNumber && item.marker.empty()) item.marker = " ";
    return true;
  }

  void RenderParagraph(const ParaFormat& para, Container& c) {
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
  bool HasVisibleContent() const {
    for (const Item& item : items_)
      if (item.kind != ItemKind::Anchor && (item.kind != ItemKind::Text || item.end > item.begin)) return true;
    return false;
  }

  // Markup is bounded: once the HTML outgrows the RTF many times over, the
  // rest of a hostile document comes out as plain paragraphs.
  void Spend(std::size_t bytes) {
    spent_ += bytes;
    if (spent_ > budget_) lean_ = true;
  }

  // ------------------------------------------------------------ the document

  std::string BodyStyle() const {
    std::string style;
    if (const FontInfo* font = FontOf(-1); font && !font->css.empty()) style += "font-family:" + font->css + ";";
    style += "font-size:";
    AppendPoints(style, std::int64_t(defaultSize_) * 10);
    // Tabs stop where the document's default tab stops are, not every eight spaces.
    style += ";tab-size:";
    AppendPoints(style, defaultTab_);
    return style;
  }

  std::string Language() const {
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

  std::string Document() {
    std::string html =
        "<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
        "</head>\n<body";
    if (const std::string lang = Language(); !lang.empty()) html += " lang=\"" + lang + "\"";
    html += " style=\"" + BodyStyle() + "\">\n";
    html += body_.html;
    html += "</body>\n</html>\n";
    return html;
  }

  struct PendingColor {
    std::uint32_t rgb = 0;
    bool given = false;
  };

  std::span<const std::uint8_t> rtf_;
  ByteDecoder decoder_;
  std::string scratch_;
  std::string clean_;

  // Document tables.
  std::int32_t documentCodePage_ = kDefaultCodePage;
  std::int32_t defaultFont_ = 0;
  std::int32_t defaultLanguage_ = 0;
  std::int32_t defaultTab_ = 720;  // twips
  static constexpr std::int32_t kNoFont = INT32_MIN;
  std::int32_t pageFont_ = kNoFont, pageDocument_ = 0, page_ = 0;  // the code page last worked out
  std::int32_t definedFont_ = -1;  // the font table entry being read
  std::map<std::int32_t, FontInfo> fonts_;
  std::vector<std::int64_t> colors_;  // 0xRRGGBB, -1 for the automatic colour
  PendingColor color_;
  std::vector<ListDef> lists_;
  std::map<std::int32_t, std::int32_t> overrides_;  // \ls number to \listid
  std::int32_t overrideId_ = 0;
  std::vector<std::string> fields_;   // instructions of the open fields
  std::vector<std::string> links_;    // hrefs
  std::array<RowDef, kMaxTableDepth + 1> rowDefs_;
  Border* borderTarget_ = nullptr;

  // The paragraph being read.
  std::vector<Item> items_;
  std::string text_;
  std::string marker_;
  ParaFormat lastPara_;
  bool hasContent_ = false;
  std::int32_t defaultSize_ = 24;
  bool defaultSizeFixed_ = false;

  // Output.
  Container body_;
  std::vector<Table> tables_;
  std::uint64_t spent_ = 0;
  const std::uint64_t budget_;
  bool lean_ = false;
  std::vector<Tag> openTags_, wantTags_;
  std::string styleCache_;  // the style of the last run opened
  CharFormat styleCacheFormat_;
  bool styleCacheValid_ = false;
};

}  // namespace

std::string ConvertRTFDocumentToHTML(std::span<const std::uint8_t> rtf) {
  return DocumentConverter(rtf).Convert();
}

}  // namespace OrvaneMIMEEngineCommon
