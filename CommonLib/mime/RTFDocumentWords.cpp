// Control words: the table of the words the RTF document converter knows, and
// what each does to the state of the group it stands in.
#include "mime/RTFDocumentConverter.h"

#include <algorithm>
#include <string_view>

namespace OrvaneMIMEEngineCommon::rtfdoc {

namespace {

// Each table entry names the case HandleWord takes and one small argument, so words such as \qc
// and \qr share a case and differ only in ch.
struct WordInfo {
  W word;
  char32_t ch = 0;  // the character of Char, the kind of Underline, Align, PnType, borders ...
};

// The lambda builds the table once, on the first call; the function-local static keeps it for the
// life of the program, and C++ runs that first initialization only once, even across threads.
const rtf::WordTable<WordInfo>& Words() {
  static const rtf::WordTable<WordInfo> words = [] {
    rtf::WordTable<WordInfo> m;
    // Every word in this list enters the Skip destination, after which HandleWord drops each
    // further word while that destination holds, so these groups add nothing to the HTML.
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
      m.Add(w, {W::Skip});
    m.Add("fonttbl", {W::FontTable});
    m.Add("colortbl", {W::ColorTable});
    m.Add("listtable", {W::ListTable});
    m.Add("listoverridetable", {W::ListOverrideTable});
    m.Add("field", {W::Field});
    m.Add("fldinst", {W::FieldInst});
    m.Add("fldrslt", {W::FieldResult});
    m.Add("listtext", {W::Marker});
    m.Add("pntext", {W::Marker});
    m.Add("pn", {W::Pn});
    m.Add("nesttableprops", {W::NestTableProps});
    m.Add("shprslt", {W::ShapeResult});
    m.Add("ansi", {W::Ansi});
    m.Add("mac", {W::Mac});
    m.Add("pc", {W::Pc});
    m.Add("pca", {W::Pca});
    m.Add("ansicpg", {W::AnsiCpg});
    m.Add("deff", {W::Deff});
    m.Add("deflang", {W::DefLang});
    m.Add("deftab", {W::DefTab});
    m.Add("f", {W::Font});
    m.Add("af", {W::AssociatedFont});
    // The class set here is read by \af below: only class 1 (\loch or \hich) lets \af set the
    // font, \dbch gives 2 and the direction words give 0.
    m.Add("loch", {W::CharClass, 1});
    m.Add("hich", {W::CharClass, 1});
    m.Add("dbch", {W::CharClass, 2});
    m.Add("ltrch", {W::CharClass, 0});
    m.Add("rtlch", {W::CharClass, 0});
    m.Add("fcharset", {W::FontCharset});
    m.Add("cpg", {W::FontCodePage});
    // Families are numbered 0 to 5; \ftech shares 0 with \fnil.
    m.Add("fnil", {W::FontFamily, 0});
    m.Add("froman", {W::FontFamily, 1});
    m.Add("fswiss", {W::FontFamily, 2});
    m.Add("fmodern", {W::FontFamily, 3});
    m.Add("fscript", {W::FontFamily, 4});
    m.Add("fdecor", {W::FontFamily, 5});
    m.Add("ftech", {W::FontFamily, 0});
    m.Add("red", {W::Red});
    m.Add("green", {W::Green});
    m.Add("blue", {W::Blue});
    m.Add("uc", {W::Uc});
    m.Add("u", {W::U});
    m.Add("par", {W::Par});
    // \sect and \column are handled exactly like \par, as is \lbr like \line below.
    m.Add("sect", {W::Par});
    m.Add("column", {W::Par});
    m.Add("page", {W::Page});
    m.Add("line", {W::Line});
    m.Add("lbr", {W::Line});
    m.Add("tab", {W::Tab});
    m.Add("cell", {W::Cell});
    m.Add("nestcell", {W::NestCell});
    m.Add("row", {W::Row});
    m.Add("nestrow", {W::NestRow});
    m.Add("b", {W::Bold});
    m.Add("i", {W::Italic});
    for (std::string_view w : {"ul", "ulw", "ulth", "ulthd", "ulthdash", "ulthdashd", "ulthdashdd", "ulthldash"})
      m.Add(w, {W::Underline, kSolid});
    m.Add("ulthd", {W::Underline, kDotted});
    m.Add("uld", {W::Underline, kDotted});
    m.Add("uldb", {W::Underline, kDouble});
    for (std::string_view w : {"uldash", "uldashd", "uldashdd", "ulldash", "ulthdash", "ulthdashd", "ulthdashdd",
                               "ulthldash"})
      m.Add(w, {W::Underline, kDashed});
    for (std::string_view w : {"ulwave", "ulhwave", "ululdbwave"}) m.Add(w, {W::Underline, kWavy});
    m.Add("ulnone", {W::UnderlineNone});
    m.Add("strike", {W::Strike});
    m.Add("striked", {W::StrikeDouble});
    m.Add("super", {W::Super});
    m.Add("sub", {W::Sub});
    m.Add("nosupersub", {W::NoSuperSub});
    m.Add("up", {W::Up});
    m.Add("dn", {W::Down});
    m.Add("caps", {W::Caps});
    m.Add("scaps", {W::SmallCaps});
    m.Add("v", {W::Hidden});
    m.Add("plain", {W::Plain});
    m.Add("fs", {W::FontSize});
    m.Add("cf", {W::Color});
    m.Add("cb", {W::Background});
    m.Add("chcbpat", {W::Background});
    m.Add("highlight", {W::Background});
    m.Add("pard", {W::Pard});
    m.Add("ql", {W::Align, kLeft});
    m.Add("qc", {W::Align, kCenter});
    m.Add("qr", {W::Align, kRight});
    m.Add("qj", {W::Align, kJustify});
    m.Add("qd", {W::Align, kJustify});
    m.Add("li", {W::LeftIndent});
    m.Add("lin", {W::LeftIndent});
    m.Add("ri", {W::RightIndent});
    m.Add("rin", {W::RightIndent});
    m.Add("fi", {W::FirstIndent});
    m.Add("sb", {W::SpaceBefore});
    m.Add("sa", {W::SpaceAfter});
    m.Add("intbl", {W::InTable});
    m.Add("itap", {W::Itap});
    m.Add("ls", {W::Ls});
    m.Add("ilvl", {W::Ilvl});
    m.Add("outlinelevel", {W::OutlineLevel});
    m.Add("pnlvlblt", {W::PnBullet});
    m.Add("pnlvlbody", {W::PnBody});
    m.Add("pnlvlcont", {W::PnBody});
    m.Add("pnlvl", {W::PnLevel});
    m.Add("pndec", {W::PnType, kDecimal});
    m.Add("pnucrm", {W::PnType, kUpperRoman});
    m.Add("pnlcrm", {W::PnType, kLowerRoman});
    m.Add("pnucltr", {W::PnType, kUpperLetter});
    m.Add("pnlcltr", {W::PnType, kLowerLetter});
    m.Add("pnstart", {W::PnStart});
    m.Add("list", {W::List});
    m.Add("listlevel", {W::ListLevel});
    m.Add("levelnfc", {W::LevelNfc});
    m.Add("levelnfcn", {W::LevelNfc});
    m.Add("levelstartat", {W::LevelStartAt});
    m.Add("listid", {W::ListId});
    m.Add("listoverride", {W::ListOverride});
    m.Add("trowd", {W::Trowd});
    m.Add("cellx", {W::Cellx});
    m.Add("clmgf", {W::CellMergeFirst});
    m.Add("clmrg", {W::CellMerge});
    m.Add("clvmgf", {W::CellVMergeFirst});
    m.Add("clvmrg", {W::CellVMerge});
    m.Add("clbrdrt", {W::CellBorder, kTop});
    m.Add("clbrdrl", {W::CellBorder, kLeftSide});
    m.Add("clbrdrb", {W::CellBorder, kBottom});
    m.Add("clbrdrr", {W::CellBorder, kRightSide});
    m.Add("trbrdrt", {W::RowBorder, kTop});
    m.Add("trbrdrl", {W::RowBorder, kLeftSide});
    m.Add("trbrdrb", {W::RowBorder, kBottom});
    m.Add("trbrdrr", {W::RowBorder, kRightSide});
    m.Add("trbrdrh", {W::RowBorder, kInsideH});
    m.Add("trbrdrv", {W::RowBorder, kInsideV});
    // These side words set no target, so a \brdrcf after them changes no cell or row border.
    for (std::string_view w : {"brdrt", "brdrl", "brdrb", "brdrr", "box", "brdrbtw", "brdrbar"}) m.Add(w, {W::ParaBorder});
    m.Add("brdrnone", {W::BorderNone});
    m.Add("brdrnil", {W::BorderNone});
    m.Add("brdrtbl", {W::BorderNone});
    m.Add("brdrcf", {W::BorderColor});
    m.Add("clcbpat", {W::CellBackground});
    m.Add("clvertalt", {W::CellVAlign, 0});
    m.Add("clvertalc", {W::CellVAlign, 1});
    m.Add("clvertalb", {W::CellVAlign, 2});
    m.Add("trleft", {W::RowLeft});
    m.Add("trgaph", {W::RowGap});
    m.Add("trpaddt", {W::RowPadding, kTop});
    m.Add("trpaddl", {W::RowPadding, kLeftSide});
    m.Add("trpaddb", {W::RowPadding, kBottom});
    m.Add("trpaddr", {W::RowPadding, kRightSide});
    m.Add("trpaddft", {W::RowPaddingUnit, kTop});
    m.Add("trpaddfl", {W::RowPaddingUnit, kLeftSide});
    m.Add("trpaddfb", {W::RowPaddingUnit, kBottom});
    m.Add("trpaddfr", {W::RowPaddingUnit, kRightSide});
    // Each entry of rtf::kCharacterWords becomes a Char word whose ch is the character that
    // EmitChar writes.
    for (const auto& [w, c] : rtf::kCharacterWords) m.Add(w, {W::Char, c});
    return m;
  }();
  return words;
}

// A border style word (\brdrs, \brdrdb, \brdrdot ...) draws the side last named.
bool IsBorderStyle(std::string_view w) {
  // For example, "brdrs" (five letters with the prefix brdr) is a style, while "brdr" alone is too
  // short and the width, spacing and color words are excluded; words in the table, such as \brdrt,
  // never reach this test.
  return w.size() > 4 && w.substr(0, 4) == "brdr" && w != "brdrw" && w != "brdrsp" && w != "brdrcf";
}

}  // namespace

// Dispatches one control word: the table gives its case and ch, the token gives the parameter, and
// the current destination decides whether the word defines a table entry or formats text.
void DocumentConverter::HandleWord(const Token& t) {
  // The \* flag is read and cleared before any return, so it applies to this word only, even when
  // the word is then ignored.
  const bool star = state_.star;
  state_.star = false;
  if (state_.dest == Dest::Skip) return;
  // Besides the \* case, an unknown word matters only when IsBorderStyle accepts it; every other
  // unknown word is dropped.
  const WordInfo* const info = Words().Find(t.word);
  if (!info) {
    // An unknown \* destination carries nothing we can show.
    if (star) EnterDestination(Dest::Skip);
    else if (IsBorderStyle(t.word)) SetBorder(true);
    return;
  }
  const std::int32_t p = t.param;
  const bool has = t.hasParam;
  // A toggle is on unless its parameter is 0: \b and \b1 turn bold on, \b0 turns it off.
  const bool on = !(has && p == 0);
  CharFormat& chr = state_.chr;
  ParaFormat& para = state_.para;
  switch (info->word) {
    case W::Skip: EnterDestination(Dest::Skip); break;
    case W::FontTable: EnterDestination(Dest::FontTable); break;
    case W::ColorTable:
      EnterDestination(Dest::ColorTable);
      // color_ collects the red, green and blue of the entry being read, so it starts empty for
      // each color table.
      color_ = {};
      break;
    case W::ListTable: EnterDestination(Dest::ListTable); break;
    case W::ListOverrideTable: EnterDestination(Dest::ListOverrideTable); break;
    case W::Field:
      // Fields count only in body text or a shape's result; once fields_ holds kMaxFieldDepth
      // records, no record is added and a deeper field shares the last one, because fieldDepth is
      // then the unchanged size.
      if (state_.dest != Dest::Text && state_.dest != Dest::ShapeResult) break;
      if (fields_.size() < kMaxFieldDepth) fields_.emplace_back();
      state_.fieldDepth = std::uint32_t(fields_.size());
      break;
    case W::FieldInst:
      // The instruction is read only when this state's field is still the last record in fields_;
      // otherwise its group is skipped.
      EnterDestination(state_.fieldDepth > 0 && fields_.size() == state_.fieldDepth ? Dest::FieldInst : Dest::Skip);
      // Clearing drops text left by an earlier \fldinst of the same record.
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
      // \shprslt is entered only from body text; anywhere else the word changes nothing.
      if (state_.dest == Dest::Text) EnterDestination(Dest::ShapeResult);
      break;
    // Each of these words replaces the document code page, so the last one read holds; \ansicpg
    // takes only a positive number.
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
      // The tab width is capped at 31680, the same bound the indents below use.
      if (has && p > 0) defaultTab_ = std::min(p, 31680);
      break;
    case W::Font:
      if (!has || p < 0) break;
      // Inside the font table \fN starts a new definition; FlushBytes and FinishFont run before
      // the new number is taken, so they still act on the previous font.
      if (state_.dest == Dest::FontTable) {
        // Every word here that can change a font's code page sets pageFont_ to kNoFont.
        pageFont_ = kNoFont;
        FlushBytes();
        FinishFont();
        // A new number is accepted while fonts_ holds fewer than kMaxTableEntries, and a number
        // already defined is always accepted; otherwise definedFont_ is -1 and the charset, code
        // page and family words that follow are ignored.
        definedFont_ = fonts_.size() < kMaxTableEntries || fonts_.count(p) ? p : -1;
        // Assigning {} clears an earlier definition of the same number.
        definedInfo_ = definedFont_ >= 0 ? &(fonts_[p] = {}) : nullptr;
      } else {
        chr.font = p;
      }
      break;
    case W::AssociatedFont:
      // Word gives a paragraph's Latin font as \loch\afN\hich\afN in its defaults.
      if (state_.charClass == 1 && has && p >= 0 && state_.dest != Dest::FontTable) chr.font = p;
      break;
    case W::CharClass: state_.charClass = std::uint8_t(info->ch); break;
    case W::FontCharset:
      if (state_.dest == Dest::FontTable && definedFont_ >= 0 && has) {
        pageFont_ = kNoFont;
        FontInfo& font = *definedInfo_;
        if (p == 2) font.codePage = rtf::kSymbolFontPage;  // refined by the name when it is Wingdings
        else if (const std::int32_t cp = rtf::CodePageOfCharset(p); cp > 0) font.codePage = cp;
      }
      break;
    case W::FontCodePage:
      // An explicit \cpg overwrites the page taken from \fcharset when it comes later in the
      // definition.
      if (state_.dest == Dest::FontTable && definedFont_ >= 0 && has && p > 0) {
        definedInfo_->codePage = p;
        pageFont_ = kNoFont;
      }
      break;
    case W::FontFamily:
      if (state_.dest == Dest::FontTable && definedFont_ >= 0) definedInfo_->family = std::uint8_t(info->ch);
      break;
    case W::Red:
    case W::Green:
    case W::Blue:
      if (state_.dest == Dest::ColorTable) {
        // Each component goes into its own byte of rgb: \green128 gives shift 8, clears bits 8 to
        // 15 and stores 0x80 there; parameters are clamped to 0..255.
        const int shift = info->word == W::Red ? 16 : info->word == W::Green ? 8 : 0;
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
      // Every break word reaches Break with its own case, so Break can tell a cell end from a row
      // end or a paragraph end.
      Break(info->word);
      break;
    case W::Bold: chr.bold = on; break;
    case W::Italic: chr.italic = on; break;
    case W::Underline: chr.underline = on ? std::uint8_t(info->ch) : std::uint8_t(kNoLine); break;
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
    // \plain resets every character property, including font, size and color, to CharFormat's
    // defaults.
    case W::Plain: chr = {}; break;
    case W::FontSize:
      // \fs20 gives 20 and \fs alone gives 24; \fs0 or a negative value leaves the size, and large
      // values are capped at 3276.
      if (has && p > 0) chr.size = std::min(p, 3276);
      else if (!has) chr.size = 24;
      break;
    // \cf alone gives -1 while \cf0 keeps 0; for the background words 0 also becomes -1, so
    // \highlight0 clears the background.
    case W::Color: chr.color = has ? p : -1; break;
    case W::Background: chr.background = has && p > 0 ? p : -1; break;
    case W::Pard:
      if (state_.dest == Dest::ShapeResult) break;  // a shape's fallback text stays in its paragraph
      para = {};
      break;
    case W::Align: para.align = std::uint8_t(info->ch); break;
    // Indents are clamped to ±31680 and spacing to 0..31680; a word without a parameter resets its
    // value to 0.
    case W::LeftIndent: para.left = has ? std::clamp(p, -31680, 31680) : 0; break;
    case W::RightIndent: para.right = has ? std::clamp(p, -31680, 31680) : 0; break;
    case W::FirstIndent: para.first = has ? std::clamp(p, -31680, 31680) : 0; break;
    case W::SpaceBefore: para.before = has ? std::clamp(p, 0, 31680) : 0; break;
    case W::SpaceAfter: para.after = has ? std::clamp(p, 0, 31680) : 0; break;
    case W::InTable:
      // Inside a shape's result \intbl and \itap change nothing, just as \pard does not; \itap
      // alone means depth 1.
      if (state_.dest != Dest::ShapeResult) para.inTable = true;
      break;
    case W::Itap:
      if (state_.dest != Dest::ShapeResult) para.itap = has ? std::clamp(p, 0, kMaxTableDepth) : 1;
      break;
    case W::Ls:
      if (state_.dest == Dest::ListOverrideTable) {
        // In the override table \lsN maps N to the list id of the current override, kept only once
        // a \listid has been read for it and while the map is below kMaxTableEntries; elsewhere
        // \ls picks the paragraph's override.
        if (has && overrideId_ != 0 && overrides_.size() < kMaxTableEntries) overrides_[p] = overrideId_;
      } else {
        para.ls = has ? p : 0;
      }
      break;
    case W::Ilvl: para.ilvl = has ? std::clamp(p, 0, kMaxListLevel) : 0; break;
    // Only levels 0 to 8 are kept; anything else, or no parameter, gives -1.
    case W::OutlineLevel: para.outline = has && p >= 0 && p <= 8 ? p : -1; break;
    // pn 1 marks a bulleted level and 2 a numbered or body level; a number type given while no
    // level is set turns numbering on.
    case W::PnBullet: para.pn = 1; break;
    case W::PnBody: para.pn = 2; break;
    case W::PnLevel:
      para.pn = 2;
      // Levels are counted from 1 in the word: \pnlvl3 gives pnLevel 2, and \pnlvl0 is clamped to
      // 0.
      para.pnLevel = has ? std::clamp(p - 1, 0, kMaxListLevel) : 0;
      break;
    case W::PnType:
      if (para.pn == 0) para.pn = 2;
      para.pnType = std::int32_t(info->ch);
      break;
    case W::PnStart: para.pnStart = has ? std::clamp(p, 0, 1 << 24) : 1; break;
    case W::List:
      // A list is added only inside the list table and while lists_ is below kMaxTableEntries;
      // \listlevel words then fill in its levels.
      if (state_.dest == Dest::ListTable && lists_.size() < kMaxTableEntries) lists_.emplace_back();
      break;
    case W::ListLevel:
      // A list takes at most kMaxListLevel + 1 levels; each new level starts as decimal numbering
      // from 1, and \levelnfc and \levelstartat then change its first and second values.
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
      // \listid names the current list in the list table, or the current override in the override
      // table; \listoverride resets the latter to 0, so an \ls before its \listid records nothing.
      if (state_.dest == Dest::ListTable && !lists_.empty() && has) lists_.back().id = p;
      if (state_.dest == Dest::ListOverrideTable && has) overrideId_ = p;
      break;
    case W::ListOverride:
      if (state_.dest == Dest::ListOverrideTable) overrideId_ = 0;
      break;
    case W::Trowd: {
      // \trowd clears the row definition that DefinedRow returns and drops the border target, so
      // later border words cannot reach a cell of the previous row.
      RowDef& def = DefinedRow();
      def = {};
      borderTarget_ = nullptr;
      break;
    }
    case W::Cellx: {
      RowDef& def = DefinedRow();
      // \cellx ends a cell definition: the properties collected in next get their right edge
      // (clamped to ±126720) and are appended; past kMaxCellDefs the cell is dropped, but next and
      // the border target are still cleared for the following cell.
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
    // ch picks the side (kTop, kLeftSide and so on) whose border the following style, \brdrnone
    // and \brdrcf words set.
    case W::CellBorder: borderTarget_ = &DefinedRow().next.borders[info->ch]; break;
    case W::RowBorder: borderTarget_ = &DefinedRow().borders[info->ch]; break;
    case W::ParaBorder: borderTarget_ = nullptr; break;
    case W::BorderNone: SetBorder(false); break;
    case W::BorderColor:
      if (borderTarget_ && has) borderTarget_->color = p;
      break;
    // Without a parameter the cell background is -1; unlike the background words, \clcbpat0 keeps
    // 0.
    case W::CellBackground: DefinedRow().next.background = has ? p : -1; break;
    case W::CellVAlign: DefinedRow().next.valign = std::uint8_t(info->ch); break;
    case W::RowLeft: DefinedRow().left = has ? std::clamp(p, -31680, 31680) : 0; break;
    case W::RowGap: DefinedRow().gap = has ? std::clamp(p, 0, 31680) : 0; break;
    case W::RowPadding: DefinedRow().padding[info->ch] = has ? std::clamp(p, 0, 31680) : 0; break;
    // The unit flag is set only for the unit value 3; any other value, or none, clears it.
    case W::RowPaddingUnit: DefinedRow().paddingInTwips[info->ch] = has && p == 3; break;
    case W::Char: EmitChar(info->ch); break;
  }
}

}  // namespace OrvaneMIMEEngineCommon::rtfdoc
