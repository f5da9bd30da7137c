// Tables of an RTF document: row and cell definitions, cells and rows as the
// text ends them, nesting, and the HTML table with merged cells, widths,
// padding, borders and backgrounds.
#include "mime/RTFDocumentConverter.h"

#include <algorithm>
#include <utility>

namespace OrvaneMIMEEngineCommon::rtfdoc {

// Does nothing when no border is currently selected for setting, so a border on/off word outside a
// border context is ignored.
void DocumentConverter::SetBorder(bool on) {
  if (borderTarget_) borderTarget_->on = on;
}

// Row properties describe the outer table, or in \nesttableprops the table
// nested as deep as the paragraph.
RowDef& DocumentConverter::DefinedRow() {
  // Level 1 is the outer table. Inside \nesttableprops it is the paragraph's depth but at least 2,
  // so a paragraph of depth 1 still defines rowDefs_[2].
  std::int32_t level = 1;
  if (state_.dest == Dest::NestTableProps) level = std::max(state_.para.Depth(), 2);
  return rowDefs_[std::size_t(level)];
}

// Depth 0 is the body; depth d is the open cell of tables_[d - 1]. The caller must have at least d
// tables open, which EnsureDepth provides.
Container& DocumentConverter::ContainerAt(std::int32_t depth) {
  return depth == 0 ? body_ : tables_[std::size_t(depth - 1)].cell;
}

// Opens or closes tables until `depth` are open.
void DocumentConverter::EnsureDepth(std::int32_t depth) {
  while (std::int32_t(tables_.size()) > depth) CloseTable();
  while (std::int32_t(tables_.size()) < depth) tables_.emplace_back();
}

void DocumentConverter::EndCell(std::int32_t level) {
  // In lean mode no new table is opened: the level is capped at the tables already open, and is at
  // least 1. For example, with one table open, level 3 becomes 1.
  if (lean_) level = std::min<std::int32_t>(level, std::max<std::int32_t>(1, std::int32_t(tables_.size())));
  EnsureDepth(level);
  Table& table = tables_.back();
  table.cell.CloseLists();
  // A row keeps at most kMaxCellsPerRow cells. Text of any further cell joins the last cell, which
  // stays blank only if both were blank.
  if (table.cells.size() < kMaxCellsPerRow) {
    table.cells.push_back({std::move(table.cell.html), table.cellBlank});
  } else {
    table.cells.back().html += table.cell.html;
    table.cells.back().blank = table.cells.back().blank && table.cellBlank;
  }
  // Resets the cell so the next \cell starts empty, unused and blank.
  table.cell = {};
  table.cellUsed = false;
  table.cellBlank = true;
}

void DocumentConverter::EndRow(std::int32_t level) {
  // Levels outside 1..kMaxTableDepth are clamped, which also keeps the rowDefs_ index in range.
  level = std::clamp(level, 1, kMaxTableDepth);
  if (lean_) level = std::min<std::int32_t>(level, std::max<std::int32_t>(1, std::int32_t(tables_.size())));
  EnsureDepth(level);
  Table& table = tables_.back();
  // A cell that was started but not ended by \cell still belongs to this row.
  if (table.cellUsed || !table.cell.html.empty()) EndCell(level);
  // A row without cells is dropped and takes no row definition.
  if (table.cells.empty()) return;
  Row row;
  row.cells = std::move(table.cells);
  // The row takes the definition in effect when the row ends, as a copy, so later definitions do
  // not change it.
  row.def = rowDefs_[std::size_t(level)];
  table.cells.clear();
  table.rows.push_back(std::move(row));
}

void DocumentConverter::CloseTable() {
  Table table = std::move(tables_.back());
  tables_.pop_back();
  // Unfinished cell and row content is kept, as EndCell and EndRow would keep it, but here the
  // cell cap is not applied.
  if (table.cellUsed || !table.cell.html.empty()) {
    table.cell.CloseLists();
    table.cells.push_back({std::move(table.cell.html), table.cellBlank});
  }
  if (!table.cells.empty()) {
    Row row;
    row.cells = std::move(table.cells);
    // After the pop, tables_.size() + 1 is this table's own level.
    row.def = rowDefs_[tables_.size() + 1];
    table.rows.push_back(std::move(row));
  }
  Container& parent = ContainerAt(std::int32_t(tables_.size()));
  // Lists in the parent are closed so the table is not placed inside an open <li>.
  parent.CloseLists();
  if (!tables_.empty()) {
    // The enclosing cell now holds a table, so it counts as used and not blank.
    tables_.back().cellUsed = true;
    tables_.back().cellBlank = false;
  }
  // Only the bytes of the rendered table count against the output budget.
  const std::size_t before = parent.html.size();
  RenderTable(table, parent.html);
  Spend(parent.html.size() - before);
}

void DocumentConverter::AppendBorder(std::string& style, const char* side, const Border& border) {
  if (!border.on) return;
  style += "border-";
  style += side;
  style += ":1px solid ";
  const std::int64_t rgb = ColorValue(border.color);
  // A colour that does not resolve (negative) falls back to black.
  if (rgb >= 0) AppendHex(style, std::uint32_t(rgb));
  else style += "#000000";
  style += ';';
}

void DocumentConverter::RenderTable(Table& table, std::string& out) {
  // A horizontally merged cell joins the one before it; a vertically
  // merged one joins the cell above it in the same column.
  struct Placed {
    Cell* cell;
    const CellDef* def;
    std::int32_t column, colspan, rowspan;
    bool hidden;
    std::int32_t leftEdge;
  };
  // Each grid row is sorted by column, because column only increases. The lower_bound search below
  // relies on this.
  std::vector<std::vector<Placed>> grid(table.rows.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    Row& row = table.rows[r];
    std::int32_t column = 0;
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      const CellDef* def = c < row.def.cells.size() ? &row.def.cells[c] : nullptr;
      const std::int32_t leftEdge =
          c == 0 ? row.def.left : (c - 1 < row.def.cells.size() ? row.def.cells[c - 1].right : kNoEdge);
      // A merged cell needs a cell before it in its row. Its text is kept only when it is not
      // blank, and it still uses up a column.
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
      // The search walks down the same starting column. It stops at the first row with no vmerge
      // cell there, or where that cell is already hidden.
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
  // The indent comes only from the first row's left edge, and only when that edge is positive.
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
      // Hidden cells were absorbed into a rowspan above them.
      if (placed.hidden) continue;
      out += "<td";
      if (placed.colspan > 1) out += " colspan=\"" + std::to_string(placed.colspan) + "\"";
      if (placed.rowspan > 1) out += " rowspan=\"" + std::to_string(placed.rowspan) + "\"";
      std::string style;
      // The column count is the row's cell count, merged cells included, so a span that reaches
      // the end gets the right outer border.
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

void DocumentConverter::CellStyle(const RowDef& row, const CellDef* def, std::int32_t leftEdge, std::int32_t colspan,
                                  std::int32_t column, std::int32_t columns, bool firstRow, bool lastRow, std::string& style) {
  if (!def) return;
  // The width runs from the cell's left edge to the right edge of the last cell it spans.
  const CellDef* last = def;
  // def points into row.cells, so subtracting gives its index. For example, index 1 with colspan 2
  // makes last = row.cells[2].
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
    // For example, leftEdge 0, last->right 2000 and padding 108 on each side give 2000 - 0 - 108 -
    // 108 = 1784.
    AppendPoints(style, std::int64_t(last->right) - leftEdge - pad[kLeftSide] - pad[kRightSide]);
    style += ';';
  }
  if (pad[kTop] || pad[kLeftSide] || pad[kBottom] || pad[kRightSide]) {
    style += "padding:";
    // The CSS shorthand order is top, right, bottom, left.
    for (const Side s : {kTop, kRightSide, kBottom, kLeftSide}) {
      AppendPoints(style, pad[s]);
      style += s == kLeftSide ? ';' : ' ';
    }
  }
  // The cell's own border wins. Otherwise a cell on the table's edge takes the row's outer border,
  // and an inner one takes the row's inside horizontal or vertical border.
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
  // valign 1 is middle and 2 is bottom; every other value is written as top.
  if (def->valign == 1) style += "vertical-align:middle;";
  else if (def->valign == 2) style += "vertical-align:bottom;";
  else style += "vertical-align:top;";
}

}  // namespace OrvaneMIMEEngineCommon::rtfdoc
