#pragma once

#include "DraftFormat.h"
#include "MemoProtocol.h"
#include "OfflineState.h"
#include "PadPlaces.h"

#include "ExchangeQueue.h"

#include <QColor>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QTimer;

namespace tuvo::sync {
class DraftJournal;
class ServiceLink;
class SyncEngine;
struct StoreResult;
} // namespace tuvo::sync
namespace tuvo::ui {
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
inline constexpr char kMsgNotKeptOffline[] =
    "서비스에 연결할 수 없습니다\r이 메모는 이 컴퓨터에 저장된 사본이 없어\r연결된 다음에 볼 수 있습니다";
inline constexpr char kMsgKeepForLaterFailed[] = "메모를 이 컴퓨터에 남기지 못했습니다\r잠시 후에 다시 닫아 보세요";

// What a pad holds beside its text: which memo, in which colour, and whether the member changed
// anything since it was read (or since it opened, for a new memo).
struct PadState {
    std::string memoKey = "0";
    std::string colorIndex = "1";
    bool changed = false;
};

// The memo pad: a borderless, always-on-top coloured note in which one memo is edited. Shortly
// after it is shown it reads its memo; closing it after a change stores the memo. Its title is
// "투보 - [" + memo key + "]", by which the main window and the window system find it.
class MemoPad : public QWidget {
    Q_OBJECT

public:
    // The pad sends as the session's member; onStored runs once it has stored its memo (the main
    // window reloads its list there).
    // The pad's requests go through the engine's queue, and the engine knows the pad is open until
    // it closes.
    MemoPad(tuvo::sync::SyncEngine& engine, tuvo::Session session, std::string memoKey,
            std::function<void()> onStored = {});
    ~MemoPad() override;

    // With a text: hide the editor and show the text centred on the note. Without: editor back.
    void ShowStatus(const QString& text);
    void ShowStatus();

    [[nodiscard]] const PadState& State() const { return m_state; }
    [[nodiscard]] const std::string& MemoKey() const { return m_state.memoKey; }
    [[nodiscard]] QColor PadColour() const { return m_padColour; }
    // True while the store of a close is running.
    [[nodiscard]] bool IsStoring() const { return m_stage == Stage::Storing; }
    // True once the pad closed for good; it lingers only until its deferred delete.
    [[nodiscard]] bool IsClosed() const { return m_stage == Stage::Closed; }

    // What the pad keeps on this machine and how it learns that the service cannot be reached:
    // with it, a memo that cannot be read is shown from this machine's copy and a change that
    // cannot be stored is kept to be stored later; without it (nullptr), both are failures.
    void SetOfflineState(tuvo::sync::OfflineState* offline);
    // A new login of the same member (back online after a login made offline).
    void RenewSession(const tuvo::Session& session) { m_session = session; }
    // The memo as read from the service (or this machine's copy of it); nullopt before a read.
    [[nodiscard]] const std::optional<tuvo::MemoContent>& ReadContent() const { return m_read; }

    // Commits a composition still in progress in either editor.
    void CommitComposition();

    // Where the pad is now (its frame, its screen) and its text size, to be remembered for its memo.
    [[nodiscard]] tuvo::sync::PadPlace Place() const;
    // Puts the pad where it was left, wholly on one of the screens there are now, with its text
    // size then.
    void PlaceAt(const tuvo::sync::PadPlace& place);
    // The text's size in pixels; 0 is the usual size. Ctrl+plus, Ctrl+minus and Ctrl+0 step it.
    [[nodiscard]] int TextPixels() const { return m_textPixels; }
    void SetTextPixels(int pixels);
    // The title as the editor holds it, in code page 949 (nullopt: it holds what the service cannot take).
    [[nodiscard]] std::optional<std::string> WireTitle() const;

    // Takes over a draft left behind by an earlier run, before the pad is shown: its title, text
    // and colour, marked changed, kept up to date in the same file. The memo is not read.
    void AdoptDraft(const tuvo::Draft& draft, const std::string& path);
    // The pad's draft file (written once the pad changed); empty when no member is logged in.
    [[nodiscard]] std::string DraftPath() const;
    // True while a change waits for its draft to be written.
    [[nodiscard]] bool DraftPending() const;
    // Writes a change that waits for its draft now (the program is about to end without closing it).
    void FlushDraft();

    // The close of the pad: stores the memo when it changed (in the background), then frees the
    // pad. A memo the pad read is read again first: when someone changed it elsewhere meanwhile,
    // the member chooses to keep both (this text as a new memo, the default), to overwrite, or to
    // go back to the pad; one deleted elsewhere is stored as a new memo. A store that fails keeps the pad open with its
    // text (and says so when reportFailure); closing again retries. A close during the read waits for the read; one
    // during a store is dropped. True when the pad is gone or going at once; false while it stays open or its store
    // runs (CloseSettled tells how that ended).
    bool StoreAndClose(bool reportFailure = true);

Q_SIGNALS:
    // A close that had to store is over: stored (the pad is going) or not (it stays open).
    void CloseSettled(bool stored);
    // The pad is closing for good (stored: its memo was stored on the way), still where it was.
    void Leaving(bool stored);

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

    void PaintNew();
    void onLoadTimer();
    void onRead(tuvo::ExchangeOutcome&& outcome);
    // The memo as read (from the service or this machine's copy) into the editors.
    void Fill(const tuvo::MemoContent& memo);
    // The load is over: the editor shows, ready for the member.
    void ShowEditor();
    // What a store needs once the check against the service's copy is done.
    struct Pending {
        std::string title;
        std::string body;
        bool reportFailure = true;
        Stage before = Stage::Ready;
        QPointer<QWidget> focus;
    };
    // The one store path's end for this pad's close.
    void onStoreResult(const tuvo::sync::StoreResult& result, const Pending& pending);
    // The service cannot be reached: the change is kept in the draft, marked to be stored later,
    // and the pad goes.
    void KeepForLater(const Pending& pending);
    [[nodiscard]] bool CanKeepForLater() const { return m_offline && m_journal; }
    // Logged in from this machine's copy while the service was out of reach: no request can be
    // made until the main window's next login renews the session.
    [[nodiscard]] bool SessionFromCopy() const { return CanKeepForLater() && m_session.idKey.empty(); }
    void ReadFromCopy();
    void ShowConnection();
    [[nodiscard]] tuvo::Draft DraftOf(std::string title, std::string body, bool waiting, bool sent = false) const;
    // A store that did not happen: the editor back as it was, the close settled unstored.
    void BackToEditing(const Pending& pending);
    void NextColour();
    // The pad's name for assistive technology: its memo's title.
    void NameAfterTitle();
    void FitTitleEdit(int width);
    void SetChanged(bool changed);
    void SetColorIndex(const std::string& index);
    // The pad goes; its draft is removed unless it still holds a change kept for later.
    void FinishClose(bool stored, bool keepDraft = false);
    // What the draft file should hold now; nullopt while there is nothing to keep.
    [[nodiscard]] std::optional<tuvo::Draft> DraftNow() const;

    // Moving and resizing: the window system's own when it has one, else followed here.
    void PanelMouseDown(QPoint global);
    void DragTo(QPoint global);

    tuvo::Session m_session;
    PadState m_state;
    std::function<void()> m_onStored;
    tuvo::sync::ServiceLink* m_link = nullptr;
    QPointer<tuvo::sync::SyncEngine> m_engine;
    QTimer* m_loadTimer = nullptr;
    QColor m_padColour;
    Stage m_stage = Stage::Loading;
    bool m_closeAfterRead = false;
    bool m_restored = false;
    int m_textPixels = 0;
    // The memo as the pad read it: before a store the service's copy is compared with it, so that
    // a change made elsewhere in between is never overwritten unasked.
    std::optional<tuvo::MemoContent> m_read;
    // A store of this new memo went out and its reply was lost: the next try looks for it first.
    bool m_sent = false;
    std::unique_ptr<tuvo::sync::DraftJournal> m_journal;
    QPointer<tuvo::sync::OfflineState> m_offline;
    QLabel* m_connectionNote = nullptr;

    Drag m_drag = Drag::None;
    Qt::Edges m_dragEdges;
    QPoint m_dragStart;
    QRect m_dragGeometry;

    tuvo::ui::PadPanel* m_note = nullptr;
    tuvo::ui::PadPanel* m_titleBar = nullptr;
    tuvo::ui::PadPanel* m_titleCaption = nullptr;
    tuvo::ui::PadPanel* m_titleHolder = nullptr;
    tuvo::ui::PadPanel* m_controls = nullptr;
    tuvo::ui::PadSubject* m_subject = nullptr;
    tuvo::ui::PadContents* m_contents = nullptr;
    tuvo::ui::PadChip* m_colourChip = nullptr;
    tuvo::ui::PadCloseLink* m_closeLink = nullptr;
};

// Opens a pad for the memo key ("0" for a new memo): a random colour, a random place on the
// primary screen (or where the memo's pad was left, when place is given), the title for the key;
// shown at once.
MemoPad* OpenPad(tuvo::sync::SyncEngine& engine, const tuvo::Session& session, const std::string& memoKey,
                 std::function<void()> onStored = {}, tuvo::sync::OfflineState* offline = nullptr,
                 const tuvo::sync::PadPlace* place = nullptr);
// Opens a pad for a draft left behind (see MemoPad::AdoptDraft), placed as OpenPad places pads.
MemoPad* OpenDraftPad(tuvo::sync::SyncEngine& engine, const tuvo::Session& session, const tuvo::Draft& draft,
                      const std::string& path, std::function<void()> onStored = {},
                      tuvo::sync::OfflineState* offline = nullptr, const tuvo::sync::PadPlace* place = nullptr);

// Stores every open pad whose memo changed, closing it as the close link would, without message
// boxes, and waits (the events still running) until every store is over. Pads that could not be
// stored stay open with their text; gives their number.
int StoreChangedPads();
