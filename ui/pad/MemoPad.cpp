/*
 * The window in which one memo is edited: frameless, on top of others, with a coloured band around
 * a note that holds the title line and the editor. The constructor builds and wires the parts,
 * sets up the draft journal and shows a loading status until the load timer has run. Edits go
 * through SetChanged, which marks the state and tells the journal. The close link, Escape, Ctrl+W
 * and the window system's close request lead to StoreAndClose. Moving and resizing are offered to
 * the window system first and followed here if it declines. OpenPad and OpenDraftPad create, place
 * and show a pad.
 */
#include "MemoPad.h"

#include "Accessibility.h"
#include "CodePage.h"
#include "ColourTable.h"
#include "DraftFiles.h"
#include "DraftJournal.h"
#include "OfflineState.h"
#include "PadEditors.h"
#include "PadGeometry.h"
#include "PadLookup.h"
#include "PadParts.h"
#include "PadX11.h"
#include "ServiceLink.h"
#include "SyncEngine.h"
#include "UiSupport.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QRandomGenerator>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QToolTip>
#include <QWindow>

using namespace tuvo::ui;
using tuvo::sync::DraftJournal;
using tuvo::sync::OfflineState;

namespace {

constexpr int kPadWidth = 266;
constexpr int kPadHeight = 248;
// Smallest pad a drag followed here may leave: the band and a sliver of the note.
constexpr int kMinDragSize = 2 * kPadBand + 1;

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// The bound itself is excluded: for the six pad colours the result is 0 to 5, so the at() in
// PaintNew stays in range.
int RandomBelow(int n) {
    return static_cast<int>(QRandomGenerator::global()->bounded(n));
}

// A hit on no edge gives the arrow, so mouseMoveEvent also puts the cursor back with the same
// call.
Qt::CursorShape CursorFor(int hit) {
    switch (hit) {
    case kHitLeft:
    case kHitRight:
        return Qt::SizeHorCursor;
    case kHitTop:
    case kHitBottom:
        return Qt::SizeVerCursor;
    case kHitTopLeft:
    case kHitBottomRight:
        return Qt::SizeFDiagCursor;
    case kHitTopRight:
    case kHitBottomLeft:
        return Qt::SizeBDiagCursor;
    default:
        return Qt::ArrowCursor;
    }
}

} // namespace

MemoPad::MemoPad(tuvo::sync::SyncEngine& engine, tuvo::Session session, std::string memoKey,
                 std::function<void()> onStored)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), m_session(std::move(session)),
      m_onStored(std::move(onStored)),
      m_link(new tuvo::sync::ServiceLink(engine.Queue(), std::string(tuvo::kFormContentType), this)),
      m_engine(&engine) {
    // The parameter is moved from here and must not be read afterwards; the title and the
    // registration with the engine take the key from m_state.
    m_state.memoKey = std::move(memoKey);
    setWindowTitle(PadTitle(m_state.memoKey));
    setObjectName(QStringLiteral("memoPad"));
    setFont(TuvoFont());
    resize(kPadWidth, kPadHeight);
    setFocusPolicy(Qt::ClickFocus);
    setMouseTracking(true);

    m_note = new PadPanel(this);
    m_note->setObjectName(QStringLiteral("note"));
    m_note->setCursor(Qt::ArrowCursor);
    m_titleBar = new PadPanel(m_note);
    m_titleBar->setObjectName(QStringLiteral("titleBar"));
    m_titleBar->setFixedHeight(25);
    m_titleCaption = new PadPanel(m_titleBar);
    m_titleCaption->setObjectName(QStringLiteral("titleCaption"));
    m_titleCaption->setFixedWidth(41);
    m_titleCaption->SetCaption(QStringLiteral("제목"));
    m_titleHolder = new PadPanel(m_titleBar);
    m_titleHolder->setObjectName(QStringLiteral("titleHolder"));
    m_titleHolder->installEventFilter(this);
    m_controls = new PadPanel(m_titleBar);
    m_controls->setObjectName(QStringLiteral("controls"));
    m_controls->setFixedWidth(61);

    m_subject = new PadSubject(m_titleHolder);
    m_subject->setObjectName(QStringLiteral("subject"));
    // The width of 0 is only a start: the edit is in no layout and gets its width from
    // FitTitleEdit when the holder is resized. The height of 18 is kept from here on.
    m_subject->setGeometry(0, 2, 0, 18);
    m_subject->setAccessibleName(QStringLiteral("제목"));
    m_contents = new PadContents(m_note);
    m_contents->setObjectName(QStringLiteral("contents"));
    m_contents->setAccessibleName(QStringLiteral("내용"));
    m_colourChip = new PadChip(m_controls);
    m_colourChip->setObjectName(QStringLiteral("colourChip"));
    m_colourChip->move(3, 3);
    MarkAccessible(m_colourChip, AccessibleKind::Button);
    SetColorIndex(m_state.colorIndex);
    m_closeLink = new PadCloseLink(m_controls);
    m_closeLink->setObjectName(QStringLiteral("closeLink"));
    m_closeLink->setGeometry(32, 5, 33, 17);
    MarkAccessible(m_closeLink, AccessibleKind::Link);
    MarkAccessible(this, AccessibleKind::Window);
    // Named by its memo's title; what the keys do is its description.
    setAccessibleName(QStringLiteral("새 메모"));
    setAccessibleDescription(QStringLiteral("Ctrl+L: 색 바꾸기, Ctrl+W 또는 Esc: 닫고 저장, Shift+Tab: 색과 닫기"));
    m_contents->setAccessibleDescription(accessibleDescription());
    m_subject->setAccessibleDescription(accessibleDescription());
    // Tab: 제목, 내용 (where Tab types a tab and Ctrl+Tab goes on), the colour chip, 닫기; Shift+Tab
    // from 제목 reaches 닫기 and the chip.
    setTabOrder(m_subject, m_contents);
    setTabOrder(m_contents, m_colourChip);
    setTabOrder(m_colourChip, m_closeLink);

    auto* titleLine = new QHBoxLayout(m_titleBar);
    titleLine->setContentsMargins(0, 0, 0, 0);
    titleLine->setSpacing(0);
    titleLine->addWidget(m_titleCaption);
    titleLine->addWidget(m_titleHolder, 1);
    titleLine->addWidget(m_controls);
    auto* body = new QVBoxLayout(m_note);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(m_titleBar);
    body->addWidget(m_contents, 1);
    // Said only while the service cannot be reached.
    m_connectionNote = new QLabel(m_note);
    m_connectionNote->setObjectName(QStringLiteral("connectionNote"));
    m_connectionNote->setWordWrap(true);
    m_connectionNote->setContentsMargins(4, 1, 4, 1);
    QFont small = font();
    // A font set in points reports a pixel size of -1, so each kind is scaled in its own unit. In
    // pixels, 12 becomes 10 by whole-number division, and 10 would become 8 but is held at 9.
    if (small.pixelSize() > 0)
        small.setPixelSize(std::max(9, small.pixelSize() * 85 / 100));
    else
        small.setPointSizeF(small.pointSizeF() * 0.85);
    m_connectionNote->setFont(small);
    m_connectionNote->hide();
    body->addWidget(m_connectionNote);

    // The panels cover the note, and the pad has no title bar from the window system, so a press
    // on any of them is what moves it. Dragged and Released matter only when the pad follows the
    // mouse itself; while m_drag is None, DragTo does nothing.
    for (PadPanel* panel : {m_note, m_titleBar, m_titleCaption, m_titleHolder, m_controls})
        connect(panel, &PadPanel::Pressed, this, &MemoPad::PanelMouseDown);
    for (PadPanel* panel : {m_note, m_titleBar, m_titleCaption, m_titleHolder, m_controls}) {
        connect(panel, &PadPanel::Dragged, this, &MemoPad::DragTo);
        connect(panel, &PadPanel::Released, this, [this] { m_drag = Drag::None; });
    }
    connect(m_colourChip, &PadChip::Pressed, this, &MemoPad::NextColour);
    connect(m_closeLink, &PadCloseLink::Clicked, this, [this] { StoreAndClose(); });
    // An editor with the focus reports Escape by signal; keyPressEvent deals with it when the pad
    // itself has the focus, as it does while a status is shown.
    connect(m_subject, &PadSubject::EscapePressed, this, [this] { StoreAndClose(); });
    connect(m_contents, &PadContents::EscapePressed, this, [this] { StoreAndClose(); });
    // textChanged comes for text set by code as well as for typing, so filling the title marks the
    // pad changed too unless its signals are blocked. The same holds for the contents below.
    connect(m_subject, &QLineEdit::textChanged, this, [this] {
        SetChanged(true);
        NameAfterTitle();
    });
    connect(m_contents, &QPlainTextEdit::textChanged, this, [this] { SetChanged(true); });
    // Uses the cursor rectangle the editor reports to input methods, so the tip appears just below
    // the place where the refused input was typed.
    const auto notice = [](QWidget* editor, const QString& text) {
        QToolTip::showText(editor->mapToGlobal(editor->inputMethodQuery(Qt::ImCursorRectangle).toRect().bottomLeft()),
                           text, editor);
    };
    connect(m_subject, &PadSubject::InputRefused, this, [this, notice](const QString& t) { notice(m_subject, t); });
    connect(m_contents, &PadContents::InputRefused, this, [this, notice](const QString& t) { notice(m_contents, t); });

    // Keys for what the mouse does on the chip and the close link.
    auto* closeKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    closeKey->setObjectName(QStringLiteral("closeKey"));
    connect(closeKey, &QShortcut::activated, this, [this] { StoreAndClose(); });
    // The text's size: Ctrl+plus (Ctrl+= too, as plus needs Shift on many keyboards), Ctrl+minus,
    // Ctrl+0, also on the keypad.
    const auto textKey = [this](const char* name, QList<QKeySequence> keys, int step) {
        auto* key = new QShortcut(this);
        key->setObjectName(QLatin1String(name));
        key->setKeys(keys);
        // Step 0 stands for the usual size and is passed on as 0. For 1 and -1 the current
        // m_textPixels is read when the key is pressed, so repeated presses go on from the last
        // size.
        connect(key, &QShortcut::activated, this,
                [this, step] { SetTextPixels(step == 0 ? 0 : tuvo::sync::StepTextPixels(m_textPixels, step)); });
    };
    textKey("largerTextKey",
            {QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal),
             QKeySequence(Qt::ControlModifier | Qt::KeypadModifier | Qt::Key_Plus)},
            1);
    textKey("smallerTextKey",
            {QKeySequence(Qt::CTRL | Qt::Key_Minus),
             QKeySequence(Qt::ControlModifier | Qt::KeypadModifier | Qt::Key_Minus)},
            -1);
    textKey("usualTextKey",
            {QKeySequence(Qt::CTRL | Qt::Key_0), QKeySequence(Qt::ControlModifier | Qt::KeypadModifier | Qt::Key_0)},
            0);
    auto* colourKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
    colourKey->setObjectName(QStringLiteral("colourKey"));
    connect(colourKey, &QShortcut::activated, this, [this] {
        if (m_stage == Stage::Ready) { // the chip shows only then
            NextColour();
            // Seen on the chip; said for whoever does not see it.
            Announce(this, m_colourChip->accessibleName());
        }
    });

    // The one-time load, 100 ms after creation.
    m_loadTimer = new QTimer(this);
    m_loadTimer->setObjectName(QStringLiteral("loadTimer"));
    m_loadTimer->setSingleShot(true);
    m_loadTimer->setTimerType(Qt::PreciseTimer);
    m_loadTimer->setInterval(100);
    connect(m_loadTimer, &QTimer::timeout, this, &MemoPad::onLoadTimer);

    // Unstored changes are kept on disk for the logged-in member until the store is confirmed.
    if (const std::string folder = tuvo::DraftFolder(m_session.id); !m_session.id.empty() && !folder.empty())
        m_journal = std::make_unique<DraftJournal>(
            tuvo::NewDraftPath(folder), [this] { return DraftNow(); },
            [engine = m_engine] { return engine ? engine->DraftSealNow() : nullptr; });

    PaintNew();
    SetPadWindowHints(this);
    m_loadTimer->start();
    // The program finds its open pads here, never by their titles.
    if (m_engine)
        m_engine->Pads().Add(m_state.memoKey, this, [this] { return DraftPath(); });
}

// Leaves the engine's list first, so that no lookup finds a pad that is being destroyed. The flush
// belongs in this body, as the journal calls back into DraftNow and the pad's members and child
// widgets still exist here.
MemoPad::~MemoPad() {
    if (m_engine)
        m_engine->Pads().Remove(this);
    // A pad freed without closing (the program going) keeps its draft, with its last changes.
    if (m_journal && m_stage != Stage::Closed)
        m_journal->Flush();
}

// The random pad colour goes to the band, the panels and the close link; the memo's own colour
// index shows on the chip alone. The note is placed by hand so that it lies inside the band before
// a resize event has come. The status at the end hides the title line and the editor until
// ShowStatus without a text brings them back.
void MemoPad::PaintNew() {
    m_padColour = kPadColours.at(static_cast<std::size_t>(RandomBelow(static_cast<int>(kPadColours.size()))));
    m_note->setGeometry(kPadBand, kPadBand, width() - 2 * kPadBand, height() - 2 * kPadBand);
    PaintInColour(this, m_padColour);
    for (QWidget* part :
         std::initializer_list<QWidget*>{m_note, m_titleBar, m_titleCaption, m_titleHolder, m_controls, m_closeLink})
        PaintInColour(part, m_padColour);
    ShowStatus(Text(kMsgLoading));
}

void MemoPad::ShowStatus(const QString& text) {
    m_titleBar->hide();
    m_contents->hide();
    m_note->SetCaption(text);
    // Painted only: said to assistive technology as well.
    m_note->setAccessibleName(text);
    AnnounceName(m_note);
    // Escape still has to reach the pad while the editor is away.
    setFocus();
}

// Undoes the status. The focus is left where it is, which is the pad itself after ShowStatus with
// a text, so a caller that wants typing to reach an editor has to set it.
void MemoPad::ShowStatus() {
    m_note->SetCaption(QString());
    m_note->setAccessibleName(QString());
    m_titleBar->show();
    m_contents->show();
}

// The old state is disconnected first: otherwise its changes would still reach this pad, and
// setting the same state twice would run ShowConnection twice for each change. Null is allowed and
// hides the note, as being online does.
void MemoPad::SetOfflineState(OfflineState* offline) {
    if (m_offline)
        disconnect(m_offline, nullptr, this, nullptr);
    m_offline = offline;
    if (m_offline)
        connect(m_offline, &OfflineState::Changed, this, &MemoPad::ShowConnection);
    ShowConnection();
}

void MemoPad::ShowConnection() {
    const bool offline = m_offline && !m_offline->Online();
    if (offline) {
        const QString text = m_offline->Describe() + QStringLiteral(" – 닫으면 연결된 뒤에 저장합니다");
        // Changed may come again with the same wording; the label is then left as it is.
        if (m_connectionNote->text() != text) {
            m_connectionNote->setText(text);
            m_connectionNote->setAccessibleName(text);
        }
    }
    m_connectionNote->setVisible(offline);
}

// The journal hears of every change, also when the flag was set already, because the draft has to
// follow the latest text. Clearing the flag tells the journal nothing. Without a member id or a
// draft folder there is no journal, and only the flag is kept.
void MemoPad::SetChanged(bool changed) {
    m_state.changed = changed;
    if (changed && m_journal)
        m_journal->Changed();
}

// Keeps the stored index, the chip and its spoken name in step, and does not mark the pad changed;
// NextColour does that for the user's choice. The index is kept as given: "9" shows as white but
// stays "9" in the state.
void MemoPad::SetColorIndex(const std::string& index) {
    m_state.colorIndex = index;
    m_colourChip->SetColour(MemoIndexColour(index));
    m_colourChip->setAccessibleName(QStringLiteral("색 바꾸기: ") + QString::fromUtf8(MemoColourName(index)));
}

// A blank title is told apart by the key: "0" is named as a new memo, another key as a memo
// without a title. Spaces alone count as blank.
void MemoPad::NameAfterTitle() {
    const QString title = m_subject->text().trimmed();
    setAccessibleName(title.isEmpty()
                          ? (m_state.memoKey == "0" ? QStringLiteral("새 메모") : QStringLiteral("제목 없는 메모"))
                          : title);
}

// The screen's name and usable area go along because the geometry alone does not tell which screen
// it was measured on. Without a screen both keep their defaults.
tuvo::sync::PadPlace MemoPad::Place() const {
    tuvo::sync::PadPlace place;
    place.geometry = geometry();
    if (const QScreen* on = screen()) {
        place.screen = on->name().toStdString();
        place.screenArea = on->availableGeometry();
    }
    place.textPixels = m_textPixels;
    return place;
}

void MemoPad::PlaceAt(const tuvo::sync::PadPlace& place) {
    std::vector<tuvo::sync::ScreenArea> screens;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        tuvo::sync::ScreenArea area{screen->name().toStdString(), screen->availableGeometry()};
        // The primary screen goes to the front wherever Qt lists it; the others keep their order.
        if (screen == primary)
            screens.insert(screens.begin(), std::move(area));
        else
            screens.push_back(std::move(area));
    }
    // A sliver of a pad is no pad: never smaller than its band and a line of the note.
    setGeometry(tuvo::sync::FitOnScreens(place, screens));
    if (width() < kMinDragSize || height() < kMinDragSize)
        resize(std::max(width(), kMinDragSize), std::max(height(), kMinDragSize));
    SetTextPixels(place.textPixels);
}

// 0 means the usual font size. Another value is taken one step down and one up again, so what is
// kept is a result of StepTextPixels and not a raw number from a saved place. Only the contents
// change size, the title does not.
void MemoPad::SetTextPixels(int pixels) {
    m_textPixels = pixels == 0 ? 0 : tuvo::sync::StepTextPixels(tuvo::sync::StepTextPixels(pixels, -1), 1);
    QFont text = TuvoFont();
    if (m_textPixels != 0)
        text.setPixelSize(m_textPixels);
    m_contents->setFont(text);
}

std::optional<std::string> MemoPad::WireTitle() const {
    return ToWire(m_subject->text());
}

void MemoPad::CommitComposition() {
    m_subject->CommitComposition();
    m_contents->CommitComposition();
}

// An accepted close event would make Qt hide the pad at once, whatever became of the store.
void MemoPad::closeEvent(QCloseEvent* event) {
    // The pad frees itself once closing is done; the window system's close is a request.
    event->ignore();
    StoreAndClose();
}

void MemoPad::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        StoreAndClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The pad has no layout of its own, so the note is fitted by hand on each resize, and the layouts
// inside it do the rest. A pad of 266 by 248 gives a note of 258 by 240; a pad smaller than its
// two bands gives 0, not a negative size.
void MemoPad::resizeEvent(QResizeEvent* event) {
    // The note keeps its 4-pixel band all round.
    m_note->setGeometry(kPadBand, kPadBand, std::max(0, width() - 2 * kPadBand), std::max(0, height() - 2 * kPadBand));
    QWidget::resizeEvent(event);
}

// Only listens: the event is passed on, since returning true would keep the holder from handling
// its own resize.
bool MemoPad::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_titleHolder && event->type() == QEvent::Resize)
        FitTitleEdit(m_titleHolder->width());
    return QWidget::eventFilter(watched, event);
}

// At the starting width of 266 the note has 258; less 41 for the caption and 61 for the controls,
// the holder gets 156 and the edit 154.
void MemoPad::FitTitleEdit(int width) {
    m_subject->resize(std::max(0, width - 2), m_subject->height());
    m_contents->viewport()->update();
}

void MemoPad::paintEvent(QPaintEvent*) {
    // The pad colour with a 1-pixel black outline, seen in the band around the note.
    QPainter painter(this);
    painter.setPen(Qt::black);
    painter.setBrush(m_padColour);
    // A 1-pixel outline is drawn one pixel past the rectangle's width and height, so without the
    // adjustment its right and bottom lines would fall outside the pad.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

// Goes from 1 to 6 and round again: "6" gives 7, which becomes 1. Text that is no number reads as
// 0 and so also becomes 1.
void MemoPad::NextColour() {
    SetChanged(true);
    int next = QString::fromStdString(m_state.colorIndex).toInt() + 1;
    if (next < 1 || next > 6)
        next = 1;
    SetColorIndex(std::to_string(next));
}

// The window system is asked to carry out the move. If it declines, or there is no native window,
// the start point and geometry are kept and DragTo follows the mouse from them.
void MemoPad::PanelMouseDown(QPoint global) {
    if (windowHandle() != nullptr && windowHandle()->startSystemMove())
        return;
    m_drag = Drag::Move;
    m_dragStart = global;
    m_dragGeometry = geometry();
}

void MemoPad::mousePressEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    const Qt::Edges edges = PadHitEdges(PadHitTest(at.x(), at.y(), width(), height()));
    // Not on an edge or corner: no resize begins, and the base class gets the press.
    if (!edges) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    if (windowHandle() != nullptr && windowHandle()->startSystemResize(edges))
        return;
    m_drag = Drag::Resize;
    m_dragEdges = edges;
    // Kept in global coordinates, because the pad's own origin shifts while its left or top edge
    // is dragged.
    m_dragStart = event->globalPosition().toPoint();
    m_dragGeometry = geometry();
}

void MemoPad::mouseMoveEvent(QMouseEvent* event) {
    // Mouse tracking delivers moves without a button too. Checking the buttons keeps a release
    // that never reached the pad from leaving it stuck to the mouse; such a move only updates the
    // cursor.
    if (m_drag != Drag::None && event->buttons() != Qt::NoButton) {
        DragTo(event->globalPosition().toPoint());
        return;
    }
    const QPoint at = event->position().toPoint();
    setCursor(CursorFor(PadHitTest(at.x(), at.y(), width(), height())));
}

void MemoPad::mouseReleaseEvent(QMouseEvent* event) {
    m_drag = Drag::None;
    QWidget::mouseReleaseEvent(event);
}

// Adds the whole distance since the press to the geometry of that moment, not the last step to the
// present one. An edge held at its limit therefore meets the mouse again when the mouse comes
// back.
void MemoPad::DragTo(QPoint global) {
    const QPoint delta = global - m_dragStart;
    if (m_drag == Drag::Move) {
        move(m_dragGeometry.topLeft() + delta);
        return;
    }
    if (m_drag != Drag::Resize)
        return;
    QRect g = m_dragGeometry;
    // A corner drag passes two of these branches, one for each direction, and the opposite edges
    // stay put. QRect::right() is the last column inside, hence the 1 in the limits: with left 100
    // and width 266, right is 365, and for a minimum of 9 the left edge stops at 357, as columns
    // 357 to 365 are 9 wide.
    if (m_dragEdges & Qt::LeftEdge)
        g.setLeft(std::min(g.left() + delta.x(), g.right() + 1 - kMinDragSize));
    if (m_dragEdges & Qt::RightEdge)
        g.setRight(std::max(g.right() + delta.x(), g.left() - 1 + kMinDragSize));
    if (m_dragEdges & Qt::TopEdge)
        g.setTop(std::min(g.top() + delta.y(), g.bottom() + 1 - kMinDragSize));
    if (m_dragEdges & Qt::BottomEdge)
        g.setBottom(std::max(g.bottom() + delta.y(), g.top() - 1 + kMinDragSize));
    setGeometry(g);
}

namespace {

// Returns the pad unshown, so that it appears in its place at once instead of jumping there. A
// given place wins over a random one on the primary screen; with neither, the pad is not moved.
// onStored is moved into the pad, while offline may be null.
MemoPad* PlacedPad(tuvo::sync::SyncEngine& engine, const tuvo::Session& session, const std::string& memoKey,
                   std::function<void()> onStored, OfflineState* offline, const tuvo::sync::PadPlace* place) {
    auto* pad = new MemoPad(engine, session, memoKey, std::move(onStored));
    pad->SetOfflineState(offline);
    if (place != nullptr)
        pad->PlaceAt(*place);
    else if (const QScreen* screen = QGuiApplication::primaryScreen())
        pad->move(PadPlacement(screen->geometry(), pad->size(), RandomBelow));
    return pad;
}

} // namespace

// The pad frees itself once it has closed, so a caller that keeps the returned pointer has to
// reckon with that.
MemoPad* OpenPad(tuvo::sync::SyncEngine& engine, const tuvo::Session& session, const std::string& memoKey,
                 std::function<void()> onStored, OfflineState* offline, const tuvo::sync::PadPlace* place) {
    MemoPad* pad = PlacedPad(engine, session, memoKey, std::move(onStored), offline, place);
    pad->show();
    return pad;
}

MemoPad* OpenDraftPad(tuvo::sync::SyncEngine& engine, const tuvo::Session& session, const tuvo::Draft& draft,
                      const std::string& path, std::function<void()> onStored, OfflineState* offline,
                      const tuvo::sync::PadPlace* place) {
    MemoPad* pad = PlacedPad(engine, session, draft.memoKey, std::move(onStored), offline, place);
    // The load timer has been running since the constructor but can fire only from the event loop,
    // so the draft is in the pad before onLoadTimer runs and before the pad is seen.
    pad->AdoptDraft(draft, path);
    pad->show();
    return pad;
}
