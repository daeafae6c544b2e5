#pragma once

// Where each memo's pad was left on this machine (place, size, screen and text size), and which
// pads to bring back at the next start: one small file per member in the state folder, holding
// memo keys and numbers only, never a memo's text. The rules (the file's format, a place fitted on
// the screens there are now, the text sizes a pad steps through) are pure functions; PadPlaces
// keeps one member's file.

#include "MemoProtocol.h"

#include <QRect>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tuvo::sync {

// A screen as the window system has it now: its name and the room windows may take on it.
struct ScreenArea {
    std::string name;
    QRect area;
};

// Where a pad was left: its frame, the screen it was on and that screen's room then, and its text
// size in pixels (0: the pad's usual size).
struct PadPlace {
    QRect geometry;
    std::string screen;
    QRect screenArea;
    int textPixels = 0;
    bool operator==(const PadPlace&) const = default;
};

// A pad open when the desktop ended the program, to come back at the next start: its memo ("0" for
// a new memo), the name of its draft file in the member's draft folder (the draft wins while it is
// there: a change kept for later or not stored), and where it was.
struct ReopenEntry {
    std::string memoKey;
    std::string draftName;
    PadPlace place;
    bool operator==(const ReopenEntry&) const = default;
};

struct PlaceBook {
    // By memo key, the pad left longest ago first.
    std::vector<std::pair<std::string, PadPlace>> places;
    std::vector<ReopenEntry> reopen;
    bool operator==(const PlaceBook&) const = default;
};

// The most memos whose places are kept (the oldest go first), and of pads to reopen.
inline constexpr std::size_t kMaxPlaces = 2000;
inline constexpr std::size_t kMaxReopen = 200;

// The file's bytes for the book, and the book in the bytes; nullopt, with the reason in why, for
// anything that is not wholly such a file (it is then left alone: it holds no memo).
[[nodiscard]] std::string PlaceFileBytes(const PlaceBook& book);
[[nodiscard]] std::optional<PlaceBook> ReadPlaceFileBytes(std::string_view bytes, std::string* why = nullptr);

// <TuvoStateFolder()>/places/<member folder name>; empty when there is no state folder.
[[nodiscard]] std::string PlaceFilePath(std::string_view memberId);

// The frame for a pad left at `place`, wholly on one of the screens (the first is the primary):
// the screen of the same name where it is now, else the one that holds most of the frame, else the
// primary; on a screen that moved, the pad moves with it. A frame larger than its screen is made
// as large as the screen. No screens: the place as it was.
[[nodiscard]] QRect FitOnScreens(const PadPlace& place, const std::vector<ScreenArea>& screens);

// Text sizes a pad steps through (Ctrl+plus, Ctrl+minus), in pixels; the usual size is 12.
inline constexpr int kUsualTextPixels = 12;
inline constexpr int kTextPixelSteps[] = {8, 9, 10, 11, 12, 14, 16, 18, 20, 24, 28, 32, 40, 48};
// The size one step up (step > 0) or down from `pixels` (0: the usual size), kept within the
// steps; 0 when it comes back to the usual size.
[[nodiscard]] int StepTextPixels(int pixels, int step);

// A new memo has no key until the list shows it: the rows of `list` whose key is not in `before`
// and whose trimmed title is `title` trimmed. Its key when there is exactly one such row.
[[nodiscard]] std::optional<std::string> NewMemoKey(const std::vector<MemoRecord>& list,
                                                    const std::set<std::string>& before, std::string_view title);

// One member's place file: read once (a file that does not read is named in a log line and
// treated as empty, then written anew), changed in memory, written back whole and atomically.
class PadPlaces {
public:
    explicit PadPlaces(std::string path);
    ~PadPlaces();
    PadPlaces(const PadPlaces&) = delete;
    PadPlaces& operator=(const PadPlaces&) = delete;

    void Load();
    [[nodiscard]] const std::string& Path() const { return m_path; }
    [[nodiscard]] const PlaceBook& Book() const { return m_book; }

    [[nodiscard]] std::optional<PadPlace> Find(const std::string& memoKey) const;
    void Remember(const std::string& memoKey, const PadPlace& place);
    // The pads to reopen, taken out of the book (they come back once).
    [[nodiscard]] std::vector<ReopenEntry> TakeReopen();
    void SetReopen(std::vector<ReopenEntry> reopen);

    // Writes the book on a pool thread; a later write overtakes an earlier one not yet done.
    void SaveLater();
    // Writes the book now, after any write on its way. False when it could not be written.
    bool SaveNow();

private:
    struct Writer;
    std::string m_path;
    PlaceBook m_book;
    std::shared_ptr<Writer> m_writer;
};

} // namespace tuvo::sync
