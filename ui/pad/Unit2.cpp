/*
 * Runs the memo pad window, from building its controls to following mouse drags. The constructor
 * wires the controls, sets up the draft journal, calls FormCreate for the loading look and starts
 * the one-shot timer that leads to Timer1Timer. Edits and colour changes pass through SetWorked,
 * which raises the changed flag and tells the journal. The flag and the colour index live as text
 * in hidden labels and the memo key in the window title, so those widgets are the state itself.
 * OpenPad and OpenDraftPad build on PlacedPad, which places and titles the pad before it is shown.
 */
#include "Unit2.h"

#include "Accessibility.h"
#include "CodePage.h"
#include "ColourTable.h"
#include "DraftFiles.h"
#include "DraftJournal.h"
#include "PadEditors.h"
#include "PadGeometry.h"
#include "PadLookup.h"
#include "PadParts.h"
#include "PadX11.h"
#include "TextOps.h"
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

namespace {

constexpr int kPadWidth = 266;
constexpr int kPadHeight = 248;
// Smallest pad a drag followed here may leave: the band and a sliver of the note.
constexpr int kMinDragSize = 2 * kPadBand + 1;

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

int RandomBelow(int n) {
    return static_cast<int>(QRandomGenerator::global()->bounded(n));
}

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

TTUVOPAD::TTUVOPAD(std::function<void()> onStored)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_onStored(std::move(onStored)), m_http("application/x-www-form-urlencoded") {
    setObjectName(QStringLiteral("TUVOPAD"));
    setFont(TuvoFont());
    // Qt holds back the resize event of a widget not yet shown, so resizeEvent does not run here,
    // before m_panel1 exists; FormCreate sets the first panel geometry itself.
    resize(kPadWidth, kPadHeight);
    setFocusPolicy(Qt::ClickFocus);
    // Moves with no button held must arrive too, or mouseMoveEvent could not change the cursor
    // over the band.
    setMouseTracking(true);

    m_panel1 = new PadPanel(this);
    m_panel1->setObjectName(QStringLiteral("Panel1"));
    // A child without a cursor of its own takes its parent's, so the band's resize cursor would
    // otherwise show over the note.
    m_panel1->setCursor(Qt::ArrowCursor);
    m_panel2 = new PadPanel(m_panel1);
    m_panel2->setObjectName(QStringLiteral("Panel2"));
    m_panel2->setFixedHeight(25);
    m_panel3 = new PadPanel(m_panel2);
    m_panel3->setObjectName(QStringLiteral("Panel3"));
    m_panel3->setFixedWidth(41);
    m_panel3->SetCaption(QStringLiteral("제목"));
    m_panel4 = new PadPanel(m_panel2);
    m_panel4->setObjectName(QStringLiteral("Panel4"));
    // m_subject is in no layout; eventFilter sees this panel's resizes and sets the edit's width,
    // which starts at 0.
    m_panel4->installEventFilter(this);
    m_panel5 = new PadPanel(m_panel2);
    m_panel5->setObjectName(QStringLiteral("Panel5"));
    m_panel5->setFixedWidth(61);

    m_subject = new PadSubject(m_panel4);
    m_subject->setObjectName(QStringLiteral("Subject"));
    m_subject->setGeometry(0, 2, 0, 18);
    m_subject->setAccessibleName(QStringLiteral("제목"));
    m_contents = new PadContents(m_panel1);
    m_contents->setObjectName(QStringLiteral("Contents"));
    m_contents->setAccessibleName(QStringLiteral("내용"));
    m_shape2 = new PadChip(m_panel5);
    m_shape2->setObjectName(QStringLiteral("Shape2"));
    m_shape2->move(3, 3);
    m_shape2->setAccessibleName(QStringLiteral("색 바꾸기"));
    MarkAccessible(m_shape2, AccessibleKind::Button);
    m_label1 = new PadCloseLink(m_panel5);
    m_label1->setObjectName(QStringLiteral("Label1"));
    m_label1->setGeometry(32, 5, 33, 17);
    MarkAccessible(m_label1, AccessibleKind::Link);
    MarkAccessible(this, AccessibleKind::Window);

    auto* titleLine = new QHBoxLayout(m_panel2);
    titleLine->setContentsMargins(0, 0, 0, 0);
    titleLine->setSpacing(0);
    titleLine->addWidget(m_panel3);
    titleLine->addWidget(m_panel4, 1);
    titleLine->addWidget(m_panel5);
    auto* body = new QVBoxLayout(m_panel1);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(m_panel2);
    body->addWidget(m_contents, 1);

    // The hidden state holders.
    m_label2 = new QLabel(QStringLiteral("1"), this);
    m_label2->setObjectName(QStringLiteral("Label2"));
    m_label2->hide();
    m_worked = new QLabel(QStringLiteral("NO"), this);
    m_worked->setObjectName(QStringLiteral("Worked"));
    m_worked->hide();

    for (PadPanel* panel : {m_panel1, m_panel2, m_panel3, m_panel4, m_panel5})
        connect(panel, &PadPanel::Pressed, this, &TTUVOPAD::PanelMouseDown);
    for (PadPanel* panel : {m_panel1, m_panel2, m_panel3, m_panel4, m_panel5}) {
        connect(panel, &PadPanel::Dragged, this, &TTUVOPAD::DragTo);
        connect(panel, &PadPanel::Released, this, [this] { m_drag = Drag::None; });
    }
    connect(m_shape2, &PadChip::Pressed, this, &TTUVOPAD::Shape2MouseDown);
    connect(m_label1, &PadCloseLink::Clicked, this, [this] { FormClose(); });
    connect(m_subject, &PadSubject::EscapePressed, this, [this] { FormClose(); });
    connect(m_contents, &PadContents::EscapePressed, this, [this] { FormClose(); });
    // textChanged also fires for text the program sets, so that raises the changed flag as typing
    // does, until SetWorked(false) lowers it.
    connect(m_subject, &QLineEdit::textChanged, this, [this] { SetWorked(true); });
    connect(m_contents, &QPlainTextEdit::textChanged, this, [this] { SetWorked(true); });
    // The notice appears under the text cursor: ImCursorRectangle is in the editor's coordinates
    // and mapToGlobal turns it into a screen position.
    const auto notice = [](QWidget* editor, const QString& text) {
        QToolTip::showText(editor->mapToGlobal(editor->inputMethodQuery(Qt::ImCursorRectangle).toRect().bottomLeft()),
                           text, editor);
    };
    connect(m_subject, &PadSubject::InputRefused, this, [this, notice](const QString& t) { notice(m_subject, t); });
    connect(m_contents, &PadContents::InputRefused, this, [this, notice](const QString& t) { notice(m_contents, t); });

    // Keys for what the mouse does on the chip and the close link.
    auto* closeKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    closeKey->setObjectName(QStringLiteral("CloseKey"));
    connect(closeKey, &QShortcut::activated, this, [this] { FormClose(); });
    auto* colourKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
    colourKey->setObjectName(QStringLiteral("ColourKey"));
    connect(colourKey, &QShortcut::activated, this, [this] {
        if (m_stage == Stage::Ready) // the chip shows only then
            Shape2MouseDown();
    });

    // The one-time load, 100 ms after creation.
    m_timer1 = new QTimer(this);
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    m_timer1->setSingleShot(true);
    m_timer1->setTimerType(Qt::PreciseTimer);
    m_timer1->setInterval(100);
    connect(m_timer1, &QTimer::timeout, this, &TTUVOPAD::Timer1Timer);

    // Unstored changes are kept on disk for the logged-in member until the store is confirmed.
    if (const std::string folder = tuvo::DraftFolder(tuvo::MemberID); !tuvo::MemberID.empty() && !folder.empty())
        m_journal = std::make_unique<DraftJournal>(tuvo::NewDraftPath(folder), [this] { return DraftNow(); });

    FormCreate();
    SetPadWindowClass(this);
    // The timeout waits for the event loop, so PlacedPad has set the title, and with it the memo
    // key, before Timer1Timer runs.
    m_timer1->start();
}

// The flush belongs in this body: the child widgets still exist here, while QWidget's own
// destructor deletes them later, after m_journal is gone.
TTUVOPAD::~TTUVOPAD() {
    // A pad freed without closing (the program going) keeps its draft, with its last changes.
    if (m_journal && m_stage != Stage::Closed)
        m_journal->Flush();
}

void TTUVOPAD::FormCreate() {
    m_padColour = kPadColours.at(static_cast<std::size_t>(RandomBelow(static_cast<int>(kPadColours.size()))));
    m_panel1->setGeometry(kPadBand, kPadBand, width() - 2 * kPadBand, height() - 2 * kPadBand);
    PaintInColour(this, m_padColour);
    for (QWidget* part : std::initializer_list<QWidget*>{m_panel1, m_panel2, m_panel3, m_panel4, m_panel5, m_label1})
        PaintInColour(part, m_padColour);
    ShowStatus(Text(kMsgLoading));
}

// The caption is painted by m_panel1, whose children would cover it, so the title line and the
// editor are hidden first.
void TTUVOPAD::ShowStatus(const QString& text) {
    m_panel2->hide();
    m_contents->hide();
    m_panel1->SetCaption(text);
    // Painted only: said to assistive technology as well.
    m_panel1->setAccessibleName(text);
    AnnounceName(m_panel1);
    // Escape still has to reach the pad while the editor is away.
    setFocus();
}

void TTUVOPAD::ShowStatus() {
    m_panel1->SetCaption(QString());
    m_panel1->setAccessibleName(QString());
    m_panel2->show();
    m_contents->show();
}

QString TTUVOPAD::Worked() const {
    return m_worked->text();
}

QString TTUVOPAD::ColorIndex() const {
    return m_label2->text();
}

// The key is cut from the window title that PadTitle wrote as "투보 - [" + key + "]", so a changed
// title changes the key. A title that ToWire cannot convert is treated as empty.
std::string TTUVOPAD::MemoKey() const {
    return tuvo::ExtractBetween(ToWire(windowTitle()).value_or(std::string()), "[", "]");
}

void TTUVOPAD::SetWorked(bool changed) {
    m_worked->setText(changed ? QStringLiteral("YES") : QStringLiteral("NO"));
    // The journal hears of each change, not just the first that raises the flag; lowering the flag
    // does not reach it.
    if (changed && m_journal)
        m_journal->Changed();
}

// Keeps the stored index and the chip's colour in step. It does not raise the changed flag;
// Shape2MouseDown does that for a user's change.
void TTUVOPAD::SetColorIndex(const QString& index) {
    m_label2->setText(index);
    m_shape2->SetColour(MemoIndexColour(index.toStdString()));
}

// Call this before reading the texts to store them: what was being composed becomes text, and
// textChanged then raises the flag.
void TTUVOPAD::CommitComposition() {
    m_subject->CommitComposition();
    m_contents->CommitComposition();
}

void TTUVOPAD::closeEvent(QCloseEvent* event) {
    // The pad frees itself once closing is done; the window system's close is a request.
    event->ignore();
    FormClose();
}

void TTUVOPAD::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        FormClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TTUVOPAD::resizeEvent(QResizeEvent* event) {
    // FormResize: the note body keeps its 4-pixel margin.
    m_panel1->setGeometry(kPadBand, kPadBand, std::max(0, width() - 2 * kPadBand),
                          std::max(0, height() - 2 * kPadBand));
    QWidget::resizeEvent(event);
}

bool TTUVOPAD::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_panel4 && event->type() == QEvent::Resize)
        Panel4CanResize(m_panel4->width());
    return QWidget::eventFilter(watched, event);
}

void TTUVOPAD::Panel4CanResize(int width) {
    m_subject->resize(std::max(0, width - 2), m_subject->height());
    m_contents->viewport()->update();
}

void TTUVOPAD::paintEvent(QPaintEvent*) {
    // Shape1: the pad colour with a 1-pixel black outline, seen in the band around the note.
    QPainter painter(this);
    painter.setPen(Qt::black);
    painter.setBrush(m_padColour);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TTUVOPAD::Shape2MouseDown() {
    SetWorked(true);
    // "5" gives 6, while "6" gives 7 and wraps to 1; text that is no number reads as 0 and so
    // gives 1 as well.
    int next = m_label2->text().toInt() + 1;
    if (next < 1 || next > 6)
        next = 1;
    SetColorIndex(QString::number(next));
}

// The window system is asked first. When it takes the move, m_drag is not set and DragTo has
// nothing to follow; when it declines, the start point and geometry saved here let DragTo do the
// work.
void TTUVOPAD::PanelMouseDown(QPoint global) {
    if (windowHandle() != nullptr && windowHandle()->startSystemMove())
        return;
    m_drag = Drag::Move;
    m_dragStart = global;
    m_dragGeometry = geometry();
}

void TTUVOPAD::mousePressEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    const Qt::Edges edges = PadHitEdges(PadHitTest(at.x(), at.y(), width(), height()));
    if (!edges) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    if (windowHandle() != nullptr && windowHandle()->startSystemResize(edges))
        return;
    m_drag = Drag::Resize;
    m_dragEdges = edges;
    // Global positions are needed because dragging the left or top edge moves the window's own
    // origin under the cursor.
    m_dragStart = event->globalPosition().toPoint();
    m_dragGeometry = geometry();
}

void TTUVOPAD::mouseMoveEvent(QMouseEvent* event) {
    if (m_drag != Drag::None && event->buttons() != Qt::NoButton) {
        DragTo(event->globalPosition().toPoint());
        return;
    }
    const QPoint at = event->position().toPoint();
    setCursor(CursorFor(PadHitTest(at.x(), at.y(), width(), height())));
}

void TTUVOPAD::mouseReleaseEvent(QMouseEvent* event) {
    m_drag = Drag::None;
    QWidget::mouseReleaseEvent(event);
}

// Works from the geometry and point saved at the press, not from the last step, so clamped moves
// leave no error behind and the edge meets the cursor again when it comes back.
void TTUVOPAD::DragTo(QPoint global) {
    const QPoint delta = global - m_dragStart;
    if (m_drag == Drag::Move) {
        move(m_dragGeometry.topLeft() + delta);
        return;
    }
    if (m_drag != Drag::Resize)
        return;
    // QRect's right() is left() + width - 1, hence the + 1 and - 1 below. With kMinDragSize 9, a
    // pad at left 100 and 266 wide has right 365; pulling the left edge by 300 asks for 400 and is
    // held at 357, which leaves a width of 9 with the right edge unmoved.
    QRect g = m_dragGeometry;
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

// Uses the size the constructor set, 266 x 248, to choose the place. Without a primary screen the
// pad's position is left alone.
TTUVOPAD* PlacedPad(const std::string& memoKey, std::function<void()> onStored) {
    auto* pad = new TTUVOPAD(std::move(onStored));
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        pad->move(PadPlacement(screen->geometry(), pad->size(), RandomBelow));
    pad->setWindowTitle(PadTitle(memoKey));
    return pad;
}

} // namespace

// Makes a new pad without looking for an open one of the same title; FindPad does that. The pad
// frees itself after closing, so the returned pointer must not be used past that.
TTUVOPAD* OpenPad(const std::string& memoKey, std::function<void()> onStored) {
    TTUVOPAD* pad = PlacedPad(memoKey, std::move(onStored));
    pad->show();
    return pad;
}

TTUVOPAD* OpenDraftPad(const tuvo::Draft& draft, const std::string& path, std::function<void()> onStored) {
    TTUVOPAD* pad = PlacedPad(draft.memoKey, std::move(onStored));
    // The draft is handed over after the title is set and before the pad is shown, so MemoKey
    // already gives the draft's key.
    pad->AdoptDraft(draft, path);
    pad->show();
    return pad;
}
