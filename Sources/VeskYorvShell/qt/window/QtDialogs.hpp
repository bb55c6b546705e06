// The window's dialogs on Qt: alerts (one with a text field) as sheets on the
// window while it is visible, else application-modal, the folder and save
// panels, and printing through the print panel. Texts arrive already in the
// words shown to a person.
#pragma once
#include "window/WindowPorts.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>

class QFont;
class QMessageBox;
class QPrinter;
class QPushButton;

namespace shell::qt {

class QtDialogs : public DialogsPort {
 public:
  explicit QtDialogs(QWidget* window) : window_(window) {}

  // Where every file panel starts, unless the choice names a folder of its
  // own: the home, never the folder the program was started in.
  static QString homeFolder();

  void alert(const std::string& message, const std::string& informative, const std::vector<std::string>& buttons,
             std::function<void(int)> done) override;
  void alertSelectable(const std::string& message, const std::string& informative,
                       const std::vector<std::string>& buttons, std::function<void(int)> done) override;
  void askText(const std::string& message, const std::string& informative, const std::vector<std::string>& buttons,
               std::function<void(std::optional<std::string>)> done) override;
  void chooseFolder(const std::string& title, std::function<void(std::optional<std::string>)> done) override;
  void chooseSaveLocation(const std::string& title, const std::string& suggestedName,
                          std::function<void(std::optional<std::string>)> done) override;
  bool hasWindow() const override { return window_ != nullptr; }
  void chooseFolderWith(const FolderPanel& panel, std::function<void(std::optional<std::string>)> done) override;
  void askField(const std::string& message, const std::string& informative, const std::vector<std::string>& buttons,
                const TextField& field, std::function<void(std::optional<std::string>)> done) override;
  void printText(const std::string& text, const std::string& fileName, std::function<void(Printed)> done) override;

  // Runs on each new printer before its panel shows (the system's defaults
  // otherwise); tests point it at a PDF file.
  std::function<void(QPrinter&)> preparePrinter;

 private:
  QWidget* parentForSheet() const;
  // Shows an alert made with its buttons; `done` gets the index of the one
  // pressed, closing it counting as the last.
  static void showBox(QMessageBox* box, const std::vector<QPushButton*>& made, std::function<void(int)> done);
  // Makes the file a printer is about to print to readable by the person
  // only; when it cannot be theirs (a link, another user's file, a folder),
  // the sentence saying why nothing is printed.
  static std::optional<std::string> preparePrintedFile(const QPrinter& printer);
  // The sheet's fixed-width font, at a size where every line fits the page.
  static QFont sheetFont(const QPrinter& printer, const QString& text);

  QPointer<QWidget> window_;
};

}  // namespace shell::qt
