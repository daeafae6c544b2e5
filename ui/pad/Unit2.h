#pragma once

#include "DraftFormat.h"
#include "HttpClient.h"

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QTimer;
class QSessionManager;

namespace tuvo::ui {
class DraftJournal;
class PadChip;
class PadCloseLink;
class PadContents;
class PadPanel;
class PadSubject;
} // namespace tuvo::ui

// Messages of the pad (UTF-8; "\r" separates lines).
inline constexpr char kMsgLoading[] = "현재 데이터를 로딩중입니다..";
inline constexpr char kMsgSaving[] = "현재 데이터를 저장중입니다...";
inline constexpr char kMsgStoreFailed[] = "메모를 저장하지 못했습니다\r잠시 후에 다시 닫아 보세요";
inline constexpr char kMsgNotStorable[] =
    "저장할 수 없는 문자(\xEF\xBF\xBD)가 있어 메모를 저장하지 못했습니다\r그 문자를 지운 다음 다시 닫아 보세요";
inline constexpr char kMsgSessionStoreFailed[] = "저장하지 못한 메모가 있습니다";

// The memo pad: a borderless, always-on-top coloured note in which one memo is edited. Shortly
// after it is shown it loads its memo; closing it after a change stores the memo. Its memo key is
// the one in its title, "투보 - [" + key + "]".
class TTUVOPAD : public QWidget {
    Q_OBJECT

public:
    // onStored runs once the pad has stored its memo (the main window reloads its list there).
    explicit TTUVOPAD(std::function<void()> onStored = {});
    ~TTUVOPAD() override;

    // With a text: hide the editor and show the text centred on the note. Without: editor back.
    void ShowStatus(const QString& text);
    void ShowStatus();

    // The hidden state: `Worked` ("YES" once anything changed) and `Label2` (the colour index).
    [[nodiscard]] QString Worked() const;
    [[nodiscard]] QString ColorIndex() const;
    // The key between the brackets of the title.
    [[nodiscard]] std::string MemoKey() const;
    [[nodiscard]] QColor PadColour() const { return m_padColour; }
    // True while the store of a close is running.
    [[nodiscard]] bool IsStoring() const { return m_stage == Stage::Storing; }

    // Commits a composition still in progress in either editor.
    void CommitComposition();

    // Takes over a draft left behind by an earlier run, before the pad is shown: its title, text
    // and colour, marked changed, kept up to date in the same file. The memo is not read.
    void AdoptDraft(const tuvo::Draft& draft, const std::string& path);
    // The pad's draft file (written once the pad changed); empty when no member is logged in.
    [[nodiscard]] std::string DraftPath() const;
    // True while a change waits for its draft to be written.
    [[nodiscard]] bool DraftPending() const;

    // The close of the pad: stores the memo when it changed, then frees the pad. A store that
    // fails keeps the pad open with its text (and says so when reportFailure); closing again
    // retries. A close during the read waits for the read; one during a store is dropped.
    // True when the pad is gone or going.
    bool FormClose(bool reportFailure = true);

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Stage { Loading, Reading, Ready, Storing, Closed };
    enum class Drag { None, Move, Resize };

    void FormCreate();
    void Timer1Timer();
    void Shape2MouseDown();
    void Panel4CanResize(int width);
    void SetWorked(bool changed);
    void SetColorIndex(const QString& index);
    [[nodiscard]] bool SaveMemo(const std::string& title, const std::string& body);
    void FinishClose(bool stored);
    // What the draft file should hold now; nullopt while there is nothing to keep.
    [[nodiscard]] std::optional<tuvo::Draft> DraftNow() const;

    // Moving and resizing: the window system's own when it has one, else followed here.
    void PanelMouseDown(QPoint global);
    void DragTo(QPoint global);

    std::function<void()> m_onStored;
    tuvo::HttpClient m_http;
    QTimer* m_timer1 = nullptr;
    QColor m_padColour;
    Stage m_stage = Stage::Loading;
    bool m_closeAfterRead = false;
    bool m_restored = false;
    std::unique_ptr<tuvo::ui::DraftJournal> m_journal;

    Drag m_drag = Drag::None;
    Qt::Edges m_dragEdges;
    QPoint m_dragStart;
    QRect m_dragGeometry;

    tuvo::ui::PadPanel* m_panel1 = nullptr;
    tuvo::ui::PadPanel* m_panel2 = nullptr;
    tuvo::ui::PadPanel* m_panel3 = nullptr;
    tuvo::ui::PadPanel* m_panel4 = nullptr;
    tuvo::ui::PadPanel* m_panel5 = nullptr;
    tuvo::ui::PadSubject* m_subject = nullptr;
    tuvo::ui::PadContents* m_contents = nullptr;
    tuvo::ui::PadChip* m_shape2 = nullptr;
    tuvo::ui::PadCloseLink* m_label1 = nullptr;
    QLabel* m_label2 = nullptr;
    QLabel* m_worked = nullptr;
};

// Opens a pad for the memo key ("0" for a new memo): a random colour, a random place on the
// primary screen, the title for the key; shown at once.
TTUVOPAD* OpenPad(const std::string& memoKey, std::function<void()> onStored = {});
// Opens a pad for a draft left behind (see TTUVOPAD::AdoptDraft), placed as OpenPad places pads.
TTUVOPAD* OpenDraftPad(const tuvo::Draft& draft, const std::string& path, std::function<void()> onStored = {});

// Stores every open pad whose memo changed, closing it as the close link would, without message
// boxes. Pads that could not be stored stay open with their text; gives their number.
int StoreChangedPads();

// For QGuiApplication::commitDataRequest: the desktop session is ending, so changed pads are
// stored before the program goes.
void StoreChangedPadsForSessionEnd(QSessionManager& manager);
