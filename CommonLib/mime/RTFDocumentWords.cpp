// Control words: the table of the words the RTF document converter knows, and
// what each does to the state of the group it stands in.
#include "mime/RTFDocumentConverter.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace OrvaneMIMEEngineCommon::rtfdoc {

namespace {

struct WordInfo {
  W word;
  char32_t ch = 0;  // the character of Char, the kind of Underline, Align, PnType, borders ...
};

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

}  // namespace

void DocumentConverter::HandleWord(const Token& t) {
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
        definedInfo_ = definedFont_ >= 0 ? &(fonts_[p] = {}) : nullptr;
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
        FontInfo& font = *definedInfo_;
        if (p == 2) font.codePage = rtf::kSymbolFontPage;  // refined by the name when it is Wingdings
        else if (const std::int32_t cp = rtf::CodePageOfCharset(p); cp > 0) font.codePage = cp;
      }
      break;
    case W::FontCodePage:
      if (state_.dest == Dest::FontTable && definedFont_ >= 0 && has && p > 0) {
        definedInfo_->codePage = p;
        pageFont_ = kNoFont;
      }
      break;
    case W::FontFamily:
      if (state_.dest == Dest::FontTable && definedFont_ >= 0) definedInfo_->family = std::uint8_t(it->second.ch);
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

}  // namespace OrvaneMIMEEngineCommon::rtfdoc
