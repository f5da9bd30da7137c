#pragma once
// The state the RTF document converter's units share: limits, character and
// paragraph formats, the document's tables, the paragraph being read and the
// output, and the converter's members, whose definitions live by concern in
// RTFDocumentToHTML.cpp (the document walk), RTFDocumentWords.cpp,
// RTFDocumentFormats.cpp, RTFDocumentLists.cpp, RTFDocumentTables.cpp and
// RTFDocumentFields.cpp.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mime/RTFDocumentWords.h"
#include "mime/RTFReader.h"

namespace OrvaneMIMEEngineCommon::rtfdoc {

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
  bool complete = false;      // the entry has ended: its name and family are final
  // The font-family value, made when first asked for: a font table names
  // many more fonts than the text uses.
  mutable std::optional<std::string> css;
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

void AppendEscapedText(std::string& out, std::string_view text);
void AppendPoints(std::string& out, std::int64_t twips);
void AppendHex(std::string& out, std::uint32_t rgb);
void AppendCssString(std::string& out, std::string_view text);
void TruncateUtf8(std::string& s, std::size_t n);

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

  void CloseLists();
  void CloseList();
  void OpenItem(const ListItem& item, std::string_view style);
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
  DocumentConverter(const DocumentConverter&) = delete;
  DocumentConverter& operator=(const DocumentConverter&) = delete;
  explicit DocumentConverter(std::span<const std::uint8_t> rtf)
      : rtf_(rtf), budget_(std::uint64_t(rtf.size()) * 8 + (std::uint64_t(1) << 20)) {}

  std::string Convert();
  // Stops, returning false, where the header shows encapsulated HTML or text.
  bool ConvertNative(std::string& html, rtf::Encapsulation& found);

 private:
  friend GroupWalker;

  struct Tag {
    std::string open;
    const char* close;
  };

  // The document walk (RTFDocumentToHTML.cpp).
  void SilenceDeepGroup() { state_.dest = Dest::Skip; }
  void CloseGroup(const State& outer);
  void FinishFont();
  std::int32_t CodePage();
  bool TakesText() const;
  void AddRun(std::string_view run);
  void AddByte(std::uint8_t c);
  void AddBytes(std::string_view bytes);
  void FlushBytes();
  void EmitChar(char32_t c);
  void Sink(std::string_view utf8);
  static void CleanText(std::string_view in, std::string& out);
  static void AppendCapped(std::string& s, std::string_view utf8, std::size_t cap);
  void HandleSymbol(std::uint8_t c);
  void CommitColor(bool atEnd);
  void AddItem(ItemKind kind);
  void NoteContent();
  void AddText(std::string_view utf8);
  void Break(W word);
  void EndParagraph(std::int32_t minDepth, bool atEnd);
  void Spend(std::size_t bytes);
  std::string BodyStyle() const;
  std::string Language() const;
  std::string Document();

  // Control words (RTFDocumentWords.cpp).
  void EnterDestination(Dest dest) { state_.dest = dest; }
  void HandleWord(const Token& t);

  // Fields and links (RTFDocumentFields.cpp).
  void StartFieldResult();
  static std::string HyperlinkTarget(std::string_view inst);

  // Tables (RTFDocumentTables.cpp).
  void SetBorder(bool on);
  RowDef& DefinedRow();
  Container& ContainerAt(std::int32_t depth);
  void EnsureDepth(std::int32_t depth);
  void EndCell(std::int32_t level);
  void EndRow(std::int32_t level);
  void CloseTable();
  void AppendBorder(std::string& style, const char* side, const Border& border);
  void RenderTable(Table& table, std::string& out);
  void CellStyle(const RowDef& row, const CellDef* def, std::int32_t leftEdge, std::int32_t colspan,
                 std::int32_t column, std::int32_t columns, bool firstRow, bool lastRow, std::string& style);

  // Character and paragraph formats (RTFDocumentFormats.cpp).
  std::int64_t ColorValue(std::int32_t index) const;
  const FontInfo* FontOf(std::int32_t index) const;
  static std::string FontFamilyValue(const FontInfo& font);
  static const std::string& FontCss(const FontInfo& font);
  std::string RunStyle(const CharFormat& chr) const;
  void RunTags(const CharFormat& chr, std::vector<Tag>& tags);
  bool IsPlainRun(const CharFormat& chr);
  void RenderInline(std::string& out);
  void ParagraphStyle(const ParaFormat& para, bool inList, std::string& style) const;
  void RenderParagraph(const ParaFormat& para, Container& c);
  bool HasVisibleContent() const;

  // Lists (RTFDocumentLists.cpp).
  static std::string TrimMarker(std::string marker);
  static bool IsBulletMarker(std::string_view m);
  static std::int32_t PlainNumber(std::string_view m, std::int32_t nfc);
  static char TypeOf(std::int32_t nfc);
  bool ListItemOf(const ParaFormat& para, ListItem& item) const;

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
  FontInfo* definedInfo_ = nullptr;  // its entry in fonts_, which never moves: no lookup per byte of its name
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

}  // namespace OrvaneMIMEEngineCommon::rtfdoc
