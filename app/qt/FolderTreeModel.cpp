/*
 * Presents the controller's TreeNode tree to a QTreeView and draws and handles each row. Each
 * QModelIndex carries the raw TreeNode pointer as its internal pointer, and node() turns it back
 * into a TreeNode::Ptr. index() asks the controller for a child by row, and parent() finds a
 * node's row by scanning its parent's children. The delegate computes CheckBoxCellLayout::For in
 * both paint() and isHot(), so the box it draws and the box that takes clicks are the same
 * rectangle. A hit click does not change anything on the spot: editorEvent queues the controller's
 * setObjectValue call instead.
 */
#include "app/qt/FolderTreeModel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include "app/qt/QtWindowLayer.h"

namespace OrvaneConverter {

namespace {
// Used for the count text only when the row is not highlighted; highlighted rows use the palette's
// HighlightedText instead.
const QColor kCountColor = QColor::fromRgbF(0.22f, 0.48f, 0.74f, 1.0f);

// Copies the base font but fixes the size at 12 points, so the count keeps the same size whatever
// the row font is.
QFont CountFont(const QFont& base) {
  QFont font = base;
  font.setBold(true);
  font.setPointSize(12);
  return font;
}

// Rows take the box's click with Ctrl (or Alt) held for the row alone.
bool ExcludesChildren(Qt::KeyboardModifiers modifiers) {
  // The bitwise result is non-zero when either modifier is held, and it converts to true.
  return modifiers & (Qt::ControlModifier | Qt::AltModifier);
}
}  // namespace

// An invalid index, meaning the root, gives nullptr, and the controller takes nullptr as the
// parent of top-level rows. The pointer comes from child.get() in index(), so the node it names is
// already owned by a shared pointer that shared_from_this can join.
TreeNode::Ptr FolderTreeModel::node(const QModelIndex& index) const {
  if (!index.isValid()) return nullptr;
  return static_cast<TreeNode*>(index.internalPointer())->shared_from_this();
}

// Only column 0 exists. A row past the end gets no index because the controller returns no child
// for it.
QModelIndex FolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column != 0) return QModelIndex();
  auto child = controller_.child(node(parent), static_cast<std::size_t>(row));
  return child ? createIndex(row, 0, child.get()) : QModelIndex();
}

// The root and any parentless node map to the invalid index, which is Qt's parent of top-level
// rows. The row is found by a linear scan of the siblings, and a node missing from its parent's
// children also gives an invalid index.
QModelIndex FolderTreeModel::indexOf(const TreeNode::Ptr& item) const {
  if (!item || item == controller_.rootNode()) return QModelIndex();
  TreeNode* parent = item->nodeParent();
  if (!parent) return QModelIndex();
  const auto siblings = parent->shared_from_this()->children();
  for (std::size_t i = 0; i < siblings.size(); ++i)
    if (siblings[i] == item) return createIndex(static_cast<int>(i), 0, item.get());
  return QModelIndex();
}

QModelIndex FolderTreeModel::parent(const QModelIndex& index) const {
  auto item = node(index);
  if (!item || !item->nodeParent()) return QModelIndex();
  return indexOf(item->nodeParent()->shared_from_this());
}

// Only column 0 has children. An invalid parent reaches the controller as nullptr, so the
// top-level count is numberOfChildren(nullptr).
int FolderTreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0) return 0;
  return static_cast<int>(controller_.numberOfChildren(node(parent)));
}

// An index with no payload answers an empty QVariant for every role.
QVariant FolderTreeModel::data(const QModelIndex& index, int role) const {
  auto item = node(index);
  auto payload = FolderViewController::payload(item);
  if (!payload) return QVariant();
  switch (role) {
    case Qt::DisplayRole: return ToQString(payload->attributedDescription());
    case Qt::CheckStateRole:
      // Header rows return no check state, so the view reserves no indicator for them.
      if (controller_.isGroupItem(item)) return QVariant();
      return payload->isSelected() ? Qt::Checked : Qt::Unchecked;
    case Qt::ToolTipRole: {
      const std::wstring tip = controller_.toolTip(item);
      return tip.empty() ? QVariant() : QVariant(ToQString(tip));
    }
    case Qt::DecorationRole: return ResourceIcon(controller_.iconFor(item));
    // A width of -1 leaves the width to the view. sizeHint() below uses the same controller
    // height.
    case Qt::SizeHintRole: return QSize(-1, controller_.heightOfRow(item));
    default: return QVariant();
  }
}

// ItemIsUserCheckable is not set, so the view never flips check state on its own; ticking goes
// only through the delegate's editorEvent.
Qt::ItemFlags FolderTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// Example: frame x 0, y 10, height 24, right edge 299, with a box of 16 and an icon of 16. The box
// is (4,14,16,16) and x becomes 26. The icon is (30,14,16,16) and x becomes 54. The title width is
// 300-54-40=206. The header icon is (262,12,20,20) and the hot area is (260,10,24,24).
CheckBoxCellLayout CheckBoxCellLayout::For(const QRect& frame, bool drawCheckbox, int iconSize, int checkSize) {
  CheckBoxCellLayout layout;
  const int h = frame.height();
  int x = frame.x();
  auto place = [&](int slotX, int size) {
    const int offset = (h - size) / 2;
    return QRect(slotX + offset, frame.y() + offset, size, size);
  };
  if (drawCheckbox) {
    layout.checkBox = place(x, checkSize);
    x += h + 2;
  }
  layout.icon = place(x, iconSize);
  x += h + 4;
  // On a frame too narrow for the slots, the title shrinks to zero width instead of going
  // negative.
  const int titleWidth = std::max(0, frame.right() + 1 - x - 40);
  layout.title = QRect(x, frame.y(), titleWidth, h);
  const int headerX = x + titleWidth;
  layout.headerIcon = place(headerX, 20);
  layout.headerHotArea = place(headerX, 24);
  return layout;
}

void CheckBoxWithImageDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const {
  auto item = model_.node(index);
  auto payload = FolderViewController::payload(item);
  if (!payload) return;
  FolderViewController& tree = model_.controller();
  const bool header = tree.isGroupItem(item);
  QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  // Text, icon and check indicator are removed, so the style paints only the selection and hover
  // background; everything else is drawn by hand below.
  QStyleOptionViewItem background = option;
  background.text.clear();
  background.icon = QIcon();
  background.features &= ~QStyleOptionViewItem::HasCheckIndicator;
  style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

  const int iconSize = header ? FolderViewController::kHeaderIconSize : FolderViewController::kIconSize;
  // These are the same arguments as in isHot, which keeps the drawn box and the clickable box
  // identical.
  const auto layout = CheckBoxCellLayout::For(option.rect, !header, iconSize, 16);
  const bool highlighted = option.state & QStyle::State_Selected;
  const QIcon icon = ResourceIcon(tree.iconFor(item));
  icon.paint(painter, layout.icon);
  if (!header) {
    QStyleOptionButton box;
    box.rect = layout.checkBox;
    box.state = QStyle::State_Enabled | (payload->isSelected() ? QStyle::State_On : QStyle::State_Off);
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, option.widget);
  } else {
    ResourceIcon("Close.png").paint(painter, layout.headerIcon, Qt::AlignCenter,
                                    highlighted ? QIcon::Selected : QIcon::Normal);
  }
  // The save and restore pair keeps the font and pen changes below from leaking into later rows.
  painter->save();
  QFont nameFont = option.font;
  if (header) nameFont.setBold(true);
  painter->setFont(nameFont);
  painter->setPen(option.palette.color(highlighted ? QPalette::HighlightedText : QPalette::Text));
  // The name is elided to the title slot. used receives the rectangle the text actually took, so
  // the count can start right after it.
  const QString name = QFontMetrics(nameFont).elidedText(ToQString(payload->name()), Qt::ElideRight, layout.title.width());
  QRect used;
  painter->drawText(layout.title, Qt::AlignLeft | Qt::AlignVCenter, name, &used);
  if (!payload->countText().empty()) {
    const QFont countFont = CountFont(option.font);
    painter->setFont(countFont);
    painter->setPen(highlighted ? option.palette.color(QPalette::HighlightedText) : kCountColor);
    QRect rest = layout.title;
    // The count gets only what is left of the title slot to the right of the drawn name.
    rest.setLeft(used.right() + 1);
    QRect countUsed;
    painter->drawText(rest, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(countFont).elidedText(ToQString(payload->countText()), Qt::ElideRight, rest.width()),
                      &countUsed);
    // used now ends after the count, so the note is placed after both the name and the count.
    used = countUsed;
  }
  if (const std::wstring note = tree.emptyNote(item); !note.empty() && header) {
    // Why nothing shows below this file.
    QFont noteFont = option.font;
    noteFont.setItalic(true);
    painter->setFont(noteFont);
    painter->setPen(option.palette.color(highlighted ? QPalette::HighlightedText : QPalette::PlaceholderText));
    QRect rest = layout.title;
    rest.setLeft(used.right() + 12);
    painter->drawText(rest, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(noteFont).elidedText("(" + ToQString(note) + ")", Qt::ElideRight, rest.width()));
  }
  painter->restore();
}

// The width falls back to 200 when the option has no width yet. The height is the controller's
// height for that row.
QSize CheckBoxWithImageDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  auto item = model_.node(index);
  return QSize(option.rect.width() > 0 ? option.rect.width() : 200, model_.controller().heightOfRow(item));
}

bool CheckBoxWithImageDelegate::isHot(const QStyleOptionViewItem& option, const QModelIndex& index,
                                      const QPoint& point) const {
  auto item = model_.node(index);
  auto payload = FolderViewController::payload(item);
  if (!payload) return false;
  const bool header = model_.controller().isGroupItem(item);
  const int iconSize = header ? FolderViewController::kHeaderIconSize : FolderViewController::kIconSize;
  const auto layout = CheckBoxCellLayout::For(option.rect, !header, iconSize, 16);
  // Only the box ticks: a click on the name selects the row, so a tick is never lost by a stray click.
  if (header) return layout.headerHotArea.contains(point);
  return layout.checkBox.contains(point);
}

// Only a left-button release inside the hot area is consumed. Presses and other clicks return
// false, so the view still handles selection.
bool CheckBoxWithImageDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                            const QModelIndex& index) {
  if (event->type() != QEvent::MouseButtonRelease) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton || !isHot(option, index, mouse->position().toPoint())) return false;
  auto item = model_.node(index);
  auto payload = FolderViewController::payload(item);
  FolderViewController* tree = &model_.controller();
  const bool header = tree->isGroupItem(item);
  // A header click always sends false with the header flag set; a box click sends the opposite of
  // the current selection.
  const bool value = header ? false : !payload->isSelected();
  const bool exclude = ExcludesChildren(mouse->modifiers());
  // After the view is done with the event: the change may rebuild the rows.
  QMetaObject::invokeMethod(
      this, [tree, item, header, value, exclude] { tree->setObjectValue(item, value, header, exclude); },
      Qt::QueuedConnection);
  return true;
}

}  // namespace OrvaneConverter
