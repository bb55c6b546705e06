// The tray item on Qt: a QSystemTrayIcon with the brand mark and a badge, and
// a QMenu filled from the menu plan. Tray menus have no subtitles, badges or
// section headers, so a section is a disabled item, a subtitle leads the
// tooltip, and a badge is left out. Without a tray host the item is simply
// not shown; the controller behind it runs all the same.
#pragma once
#include "status/YorvStatusItemController.hpp"

#include <QIcon>
#include <QImage>
#include <QObject>

#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace shell::qt {

class QtStatusItem : public QObject, public StatusItemPort {
 public:
  explicit QtStatusItem(QObject* parent = nullptr);
  ~QtStatusItem() override;

  // The controller the menu's rows and its opening and closing go to.
  void attach(std::weak_ptr<YorvStatusItemController> controller);

  void applyGlyph(YorvGlyph glyph, const std::string& description) override;
  void fillMenu(const std::vector<StatusMenuEntry>& entries) override;
  void copyText(const std::string& text) override;
  void quit() override;

  QMenu& menu() { return *menu_; }
  QSystemTrayIcon& tray() { return *tray_; }
  const QIcon& icon() const { return icon_; }

  // Adds the entries to a menu; a chosen row calls `perform` with its command.
  static void render(QMenu& menu, const std::vector<StatusMenuEntry>& entries,
                     const std::function<void(const StatusMenuCommand&)>& perform);
  // The glyph's fallback character as a badge; none for ready.
  static std::optional<QImage> badge(YorvGlyph glyph);
  static QString fallbackCharacter(YorvGlyph glyph);
  // A disc of the status's colour.
  static QIcon circle(HealthStatus status);

 private:
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* tray_;
  QIcon icon_;
  std::weak_ptr<YorvStatusItemController> controller_;
};

}  // namespace shell::qt
