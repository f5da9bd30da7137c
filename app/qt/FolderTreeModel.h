#pragma once
// The folder tree on a QTreeView: a model over the controller's TreeNode tree
// and the delegate that draws each row as a check box, an icon and a styled
// title (a header row: icon, title and a close icon) and takes its clicks.
#include <QAbstractItemModel>
#include <QRect>
#include <QStyledItemDelegate>

#include "app/FolderViewController.h"

namespace OrvaneConverter {

class FolderTreeModel : public QAbstractItemModel {
 public:
  explicit FolderTreeModel(FolderViewController& controller, QObject* parent = nullptr)
      : QAbstractItemModel(parent), controller_(controller) {}

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& index) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& = QModelIndex()) const override { return 1; }
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  TreeNode::Ptr node(const QModelIndex& index) const;
  QModelIndex indexOf(const TreeNode::Ptr& node) const;
  FolderViewController& controller() const { return controller_; }
  void reset() {
    beginResetModel();
    endResetModel();
  }

 private:
  FolderViewController& controller_;
};

// Where a row's parts go in its frame: a check box h wide and a gap of 2 (rows
// with a box), an icon slot h wide and a gap of 4, the title up to 40 before
// the right edge, then the header icon's slot.
struct CheckBoxCellLayout {
  QRect checkBox;      // empty without a box
  QRect icon;          // the icon placed in its slot
  QRect title;         // the title slot
  QRect headerIcon;    // the close icon as drawn (20 x 20)
  QRect headerHotArea; // the close icon's clickable square (24 x 24)

  static CheckBoxCellLayout For(const QRect& frame, bool drawCheckbox, int iconSize, int checkSize);
};

class CheckBoxWithImageDelegate : public QStyledItemDelegate {
 public:
  explicit CheckBoxWithImageDelegate(FolderTreeModel& model, QObject* parent = nullptr)
      : QStyledItemDelegate(parent), model_(model) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  // The row's own click area: the box, the icon and the title's text for rows
  // with a box, the close icon for header rows.
  bool isHot(const QStyleOptionViewItem& option, const QModelIndex& index, const QPoint& point) const;

 private:
  FolderTreeModel& model_;
};

}  // namespace OrvaneConverter
