/*
 * Puts the status controller's decisions on a tray icon and its context menu, and sends back what
 * the user does there. Glyphs arrive through applyGlyph and menu plans through fillMenu, which
 * hands them to the recursive render; a chosen row travels the other way, as a command to the
 * controller's perform. The controller is held weakly and locked for each call, so menu signals
 * and clicks do nothing once it is gone. Call attach before the first fillMenu, because the rows
 * copy the controller reference while they are built.
 */
#include "qt/status/QtStatusItem.hpp"

#include "qt/brand/BrandImage.hpp"
#include "qt/window/ApplicationQuit.hpp"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QFont>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

namespace shell::qt {

namespace {

QString shown(const std::string& text) { return QString::fromStdString(text); }

QColor colourOf(HealthStatus status) {
  switch (status) {
    case HealthStatus::red: return QColor(255, 59, 48);
    case HealthStatus::unknown: return QColor(142, 142, 147);
    case HealthStatus::yellow: return QColor(255, 149, 0);
    case HealthStatus::green: return QColor(52, 199, 89);
  }
  // Reached only by a value outside the enumerators; it gets the same grey as unknown.
  return QColor(142, 142, 147);
}

// A transparent image of the size in points, at two pixels a point.
QImage canvas(int width, int height) {
  // A 12 by 16 canvas holds 24 by 32 pixels, yet painters keep working in points because of the
  // ratio set next. A new QImage starts uninitialised, so the transparent fill has to come before
  // drawing.
  QImage image(width * 2, height * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(Qt::transparent);
  return image;
}

}  // namespace

QtStatusItem::QtStatusItem(QObject* parent)
    : QObject(parent), menu_(std::make_unique<QMenu>()), tray_(new QSystemTrayIcon(this)) {
  menu_->setToolTipsVisible(true);
  // The tray icon does not take ownership of the menu: menu_ frees it, while tray_ goes as a child
  // of this object.
  tray_->setContextMenu(menu_.get());
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
    if (auto c = controller_.lock()) c->menuOpened();
  });
  connect(menu_.get(), &QMenu::aboutToHide, this, [this] {
    // The menu is gone from the screen only after this signal; close on the
    // next turn so a rebuild never pulls actions from under it.
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (auto c = controller_.lock()) c->menuClosed();
        },
        Qt::QueuedConnection);
  });
  // A click on the item opens its menu, as on a menu bar.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Trigger is the plain click; the visibility test keeps a menu that is already open from being
    // popped up again at the cursor.
    if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible()) menu_->popup(QCursor::pos());
  });
}

QtStatusItem::~QtStatusItem() = default;

void QtStatusItem::attach(std::weak_ptr<YorvStatusItemController> controller) { controller_ = std::move(controller); }

QString QtStatusItem::fallbackCharacter(YorvGlyph glyph) {
  switch (glyph) {
    case YorvGlyph::ready: return {};
    case YorvGlyph::working: return QStringLiteral("\u2026");
    case YorvGlyph::degraded: return QStringLiteral("!");
    case YorvGlyph::failed: return QStringLiteral("\u2715");
    case YorvGlyph::unknown: return QStringLiteral("?");
    case YorvGlyph::off: return QStringLiteral("\u25CB");
  }
  return {};
}

std::optional<QImage> QtStatusItem::badge(YorvGlyph glyph) {
  const auto character = fallbackCharacter(glyph);
  // Ready has an empty character, so it yields no image and applyGlyph passes the tray icon no
  // badge.
  if (character.isEmpty()) return std::nullopt;
  // 12 points, like the symbol it stands for.
  QImage image = canvas(12, 16);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  QFont font = QApplication::font();
  font.setPointSizeF(12);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(QRectF(0, 0, 12, 16), Qt::AlignCenter, character);
  painter.end();
  return image;
}

QIcon QtStatusItem::circle(HealthStatus status) {
  QImage image = canvas(14, 14);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colourOf(status));
  // The 12 point disc sits one point inside the 14 point canvas, which leaves its smoothed edge
  // room on each side.
  painter.drawEllipse(QRectF(1, 1, 12, 12));
  painter.end();
  // The status rows are inert (disabled), and Qt greys a disabled item's
  // icon: the disc keeps its colour in every state.
  const QPixmap disc = QPixmap::fromImage(image);
  QIcon icon;
  for (auto mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected}) icon.addPixmap(disc, mode);
  return icon;
}

void QtStatusItem::applyGlyph(YorvGlyph glyph, const std::string& description) {
  const auto text = shown(description);
  icon_ = BrandImage::trayIcon(badge(glyph), text);
  tray_->setIcon(icon_);
  tray_->setToolTip(text);
  // Shown once it has a picture; a desktop without a tray host shows nothing.
  if (!tray_->isVisible()) tray_->show();
}

void QtStatusItem::fillMenu(const std::vector<StatusMenuEntry>& entries) {
  // clear() drops the actions but not the submenus they carried.
  for (auto* sub : menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) sub->deleteLater();
  menu_->clear();
  // The weak pointer is copied as it stands now; a controller attached later reaches the rows only
  // at the next fill.
  render(*menu_, entries, [weak = controller_](const StatusMenuCommand& command) {
    if (auto c = weak.lock()) c->perform(command);
  });
}

// Works through one menu level and calls itself for a row with children. The callback is copied
// into each connection, so the caller's function object need not outlive this call.
void QtStatusItem::render(QMenu& menu, const std::vector<StatusMenuEntry>& entries,
                          const std::function<void(const StatusMenuCommand&)>& perform) {
  using Kind = StatusMenuEntry::Kind;
  // The keep-awake modes exclude each other: one tick among them.
  QActionGroup* modes = nullptr;
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case Kind::header: {
        auto* title = menu.addAction(shown(entry.title));
        QFont bold = menu.font();
        bold.setBold(true);
        title->setFont(bold);
        title->setEnabled(false);
        auto* line = menu.addAction(shown(entry.line));
        QFont small = menu.font();
        // A font sized in pixels reports -1 points and is left alone; a 10 point font becomes 8.5.
        if (small.pointSizeF() > 0) small.setPointSizeF(small.pointSizeF() * 0.85);
        line->setFont(small);
        line->setEnabled(false);
        break;
      }
      case Kind::section:
      case Kind::text: menu.addAction(shown(entry.title))->setEnabled(false); break;
      case Kind::separator: menu.addSeparator(); break;
      case Kind::row: {
        const auto& row = entry.row;
        auto* action = menu.addAction(shown(row.title));
        // The key is upper-cased and joined to Ctrl, so "q" gives Ctrl+Q; an empty key sets no
        // shortcut.
        if (!row.key.empty())
          action->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + QString::fromStdString(row.key).toUpper()));
        // A command is shown as it is, never in other words.
        const bool literal = row.command && row.command->kind == StatusMenuCommand::Kind::copy;
        QString tip = row.tooltip ? (literal ? QString::fromStdString(*row.tooltip) : shown(*row.tooltip)) : QString();
        // The subtitle goes first and the tooltip follows on its own line; the newline is added
        // only when there is a tooltip.
        if (row.subtitle) tip = shown(*row.subtitle) + (tip.isEmpty() ? QString() : QStringLiteral("\n") + tip);
        action->setToolTip(tip);
        if (row.command && row.command->kind == StatusMenuCommand::Kind::sleep) {
          // Made at the first sleep row of this level, so a level without such rows has no group.
          // Sleep rows are checkable even when unticked, since the group moves the tick between
          // them.
          if (!modes) modes = new QActionGroup(&menu);
          modes->addAction(action);
          action->setCheckable(true);
          action->setChecked(row.checked);
        } else if (row.checked) {
          action->setCheckable(true);
          action->setChecked(true);
        }
        if (row.icon) action->setIcon(circle(*row.icon));
        // Children take precedence: the row opens its submenu, its own command is not connected,
        // and its enabled flag is not consulted.
        if (!row.children.empty()) {
          // Being a direct child of the menu is what lets fillMenu find this submenu and delete it
          // at the next fill.
          auto* sub = new QMenu(shown(row.title), &menu);
          sub->setToolTipsVisible(true);
          render(*sub, row.children, perform);
          action->setMenu(sub);
          action->setEnabled(true);
        } else if (row.command && row.enabled) {
          action->setEnabled(true);
          // The command is copied because the entries belong to the caller and may be gone by the
          // time of the click. With the menu as context, the connection ends when the menu is
          // destroyed.
          QObject::connect(action, &QAction::triggered, &menu, [perform, command = *row.command] { perform(command); });
        } else {
          action->setEnabled(false);
        }
        break;
      }
    }
  }
}

void QtStatusItem::copyText(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

void QtStatusItem::quit() { quitApplication(); }

}  // namespace shell::qt
