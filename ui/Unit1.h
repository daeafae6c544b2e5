#pragma once

#include <QMainWindow>

#include <optional>
#include <string>

// The main window: login panel, menus, tray icon, memo list and web panes.
class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Refills the memo list from the service (reload button, after login, delete and store).
    void ReloadMemoList();
    void DeleteSelectedMemo();
    // The memo key of the selected row; nullopt when no row is selected.
    [[nodiscard]] std::optional<std::string> SelectedMemoKey() const;

    // Opens a pad for the memo key ("0" for a new memo) at a random place (Unit1Pads.cpp).
    void ShowPad(const std::string& memoKey);
    // Raises the selected memo's open pad, or opens one (Unit1Pads.cpp).
    void OpenSelectedMemo();
};

// The one main-form instance; pads reach the list reload through it.
inline TForm1* Form1 = nullptr;
