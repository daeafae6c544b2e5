/*
 * Keeps where the pads stood and which ones to reopen in a text file of one line per entry, and
 * fits a stored place to the screens there are now. PadPlaces holds the book in memory: Load
 * replaces it, Remember and SetReopen change it, and SaveLater or SaveNow write it out whole.
 * Reading accepts a file entirely or not at all. Both ways of saving go through one shared Writer,
 * whose sequence numbers keep an older state from overwriting a newer one. The text steps and the
 * search for a new memo's key are plain functions without state.
 */
#include "PadPlaces.h"

#include "DraftFiles.h"
#include "TextOps.h"

#include <QThreadPool>
#include <QtDebug>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <sstream>

#include <cerrno>
#include <unistd.h>

namespace tuvo::sync {
namespace {

constexpr std::string_view kHeader = "tuvo places 1";
// A file of this member's places never comes near this; a bigger one is not read into memory.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
// Coordinates and sizes no desktop has: such a number is damage, not a place.
constexpr int kMaxCoordinate = 1'000'000;
constexpr int kMaxSize = 100'000;

// Space, newline and '%' are not among these, so an escaped field can neither split a line nor be
// mistaken for an escape.
bool PlainByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// A field as one word of the line: bytes outside A-Za-z0-9._- as %XX, the empty field as "-" (and
// a field that is "-" as "%2D").
std::string Escaped(std::string_view field) {
    if (field.empty())
        return "-";
    if (field == "-")
        return "%2D";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : field) {
        // A plain char may be negative and would then index kHex out of range. Byte 0xC3 is 195:
        // 195 >> 4 is 12 and 195 & 15 is 3, written as "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (PlainByte(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Capitals only, as Escaped writes them; "%2d" does not read.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> Unescaped(std::string_view word) {
    if (word.empty())
        return std::nullopt;
    // Only a lone "-" means the empty field; the field "-" comes back from "%2D" as 2 * 16 + 13 =
    // 45, its character code.
    if (word == "-")
        return std::string();
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const auto c = static_cast<unsigned char>(word[i]);
        if (PlainByte(c)) {
            out += word[i];
            continue;
        }
        // Both digits must be there: in "%4" i + 2 is 2, equal to the size, and the word is
        // refused, while "%41" has size 3 and passes.
        if (c != '%' || i + 2 >= word.size())
            return std::nullopt;
        const int high = HexDigit(word[i + 1]);
        const int low = HexDigit(word[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::optional<int> Number(std::string_view word, int low, int high) {
    int value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars reports overflow and an empty word as errors. The end check refuses words read
    // only in part, such as "12px".
    if (error != std::errc() || end != word.data() + word.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

bool TextPixelsValid(int pixels) {
    // Zero stands for the usual size. A value between two steps passes too; StepTextPixels copes
    // with it.
    return pixels == 0 || (pixels >= kTextPixelSteps[0] && pixels <= std::end(kTextPixelSteps)[-1]);
}

bool DraftNameValid(std::string_view name) {
    // An empty name is valid: an entry may have no draft. As '/' is not a plain byte and a leading
    // dot is refused, a name from the file cannot point out of the draft folder.
    return name.empty() ||
           (name.size() <= 128 && name.ends_with(".draft") && name.front() != '.' &&
            std::all_of(name.begin(), name.end(), [](char c) { return PlainByte(static_cast<unsigned char>(c)); }));
}

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    // With <= an empty line still gives one empty word, so words[0] exists for any line. Two
    // spaces in a row give an empty word between them, which Number and Unescaped refuse.
    while (at <= line.size()) {
        const std::size_t space = line.find(' ', at);
        const std::size_t end = space == std::string_view::npos ? line.size() : space;
        words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

void AppendPlace(std::string& out, const PadPlace& place) {
    const QRect& g = place.geometry;
    const QRect& s = place.screenArea;
    std::ostringstream line;
    line << g.x() << ' ' << g.y() << ' ' << g.width() << ' ' << g.height() << ' ' << place.textPixels << ' '
         << Escaped(place.screen) << ' ' << s.x() << ' ' << s.y() << ' ' << s.width() << ' ' << s.height();
    out += line.str();
}

// The ten words of a place: x y w h text screen sx sy sw sh.
std::optional<PadPlace> PlaceOf(const std::vector<std::string_view>& words, std::size_t at) {
    // The count must match exactly, so the fixed offsets below stay in range and extra words at
    // the end of a line are refused.
    if (words.size() != at + 10)
        return std::nullopt;
    const auto x = Number(words[at], -kMaxCoordinate, kMaxCoordinate);
    const auto y = Number(words[at + 1], -kMaxCoordinate, kMaxCoordinate);
    const auto w = Number(words[at + 2], 1, kMaxSize);
    const auto h = Number(words[at + 3], 1, kMaxSize);
    const auto text = Number(words[at + 4], 0, 1000);
    const auto screen = Unescaped(words[at + 5]);
    const auto sx = Number(words[at + 6], -kMaxCoordinate, kMaxCoordinate);
    const auto sy = Number(words[at + 7], -kMaxCoordinate, kMaxCoordinate);
    const auto sw = Number(words[at + 8], 1, kMaxSize);
    const auto sh = Number(words[at + 9], 1, kMaxSize);
    // The optionals are tested before they are used: TextPixelsValid runs only once `text` is
    // known to hold a value.
    if (!x || !y || !w || !h || !text || !TextPixelsValid(*text) || !screen || screen->size() > 256 || !sx || !sy ||
        !sw || !sh)
        return std::nullopt;
    return PadPlace{QRect(*x, *y, *w, *h), *screen, QRect(*sx, *sy, *sw, *sh), *text};
}

long long Overlap(const QRect& a, const QRect& b) {
    const QRect both = a.intersected(b);
    // Widened before the multiplication: 100000 by 100000 is 10,000,000,000, more than a 32-bit
    // int holds.
    return both.isEmpty() ? 0 : static_cast<long long>(both.width()) * both.height();
}

} // namespace

std::string PlaceFileBytes(const PlaceBook& book) {
    std::string out(kHeader);
    out += '\n';
    for (const auto& [key, place] : book.places) {
        out += "place " + Escaped(key) + ' ';
        AppendPlace(out, place);
        out += '\n';
    }
    for (const ReopenEntry& entry : book.reopen) {
        out += "reopen " + Escaped(entry.memoKey) + ' ' + Escaped(entry.draftName) + ' ';
        AppendPlace(out, entry.place);
        out += '\n';
    }
    // The count at the end: a file cut short anywhere does not read.
    out += "end " + std::to_string(book.places.size() + book.reopen.size()) + '\n';
    return out;
}

std::optional<PlaceBook> ReadPlaceFileBytes(std::string_view bytes, std::string* why) {
    const auto refuse = [why](std::string reason) -> std::optional<PlaceBook> {
        if (why != nullptr)
            *why = std::move(reason);
        return std::nullopt;
    };
    if (bytes.size() > kMaxFileBytes)
        return refuse("too large");
    // The last byte written is a newline. It is taken off below, as the loop would otherwise see
    // an empty line after the end line.
    if (!bytes.ends_with('\n'))
        return refuse("cut short");
    bytes.remove_suffix(1);
    PlaceBook book;
    std::set<std::string> keys;
    bool ended = false;
    std::size_t lineNumber = 0;
    std::size_t at = 0;
    while (at <= bytes.size()) {
        const std::size_t newline = bytes.find('\n', at);
        const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline;
        const std::string_view line = bytes.substr(at, end - at);
        // After the last line this is one past the size, which ends the loop.
        at = end + 1;
        ++lineNumber;
        const std::string where = "line " + std::to_string(lineNumber);
        if (lineNumber == 1) {
            if (line != kHeader)
                return refuse("not a place file of this version");
            continue;
        }
        if (ended)
            return refuse(where + ": after the end");
        const std::vector<std::string_view> words = Words(line);
        if (words[0] == "end") {
            const auto count = words.size() == 2 ? Number(words[1], 0, kMaxSize) : std::nullopt;
            // Two places and one pad to reopen need "end 3"; a line lost from the middle of the
            // file shows here.
            if (!count || static_cast<std::size_t>(*count) != book.places.size() + book.reopen.size())
                return refuse(where + ": the count does not match");
            ended = true;
            continue;
        }
        if (words[0] == "place" && words.size() >= 2) {
            const auto key = Unescaped(words[1]);
            const auto place = PlaceOf(words, 2);
            // Key "0" is refused for a place, as Remember refuses it, but a pad to reopen may have
            // it.
            if (!key || !IsDraftMemoKey(*key) || *key == "0" || !place)
                return refuse(where + ": not a place");
            // PadPlaces keeps one place per key and trims to kMaxPlaces before saving, so a
            // repeated key or a surplus line is damage and refuses the whole file.
            if (!keys.insert(*key).second || book.places.size() >= kMaxPlaces)
                return refuse(where + ": one place too many");
            // The order of the file is kept: Remember drops places from the front when there are
            // too many.
            book.places.emplace_back(*key, *place);
            continue;
        }
        if (words[0] == "reopen" && words.size() >= 3) {
            const auto key = Unescaped(words[1]);
            const auto draft = Unescaped(words[2]);
            const auto place = PlaceOf(words, 3);
            if (!key || !IsDraftMemoKey(*key) || !draft || !DraftNameValid(*draft) || !place)
                return refuse(where + ": not a pad to reopen");
            if (book.reopen.size() >= kMaxReopen)
                return refuse(where + ": one pad too many");
            book.reopen.push_back({*key, *draft, *place});
            continue;
        }
        return refuse(where + ": unknown");
    }
    // Reached by a file that stops cleanly after a line, such as one holding the header alone.
    if (!ended)
        return refuse("cut short");
    return book;
}

std::string PlaceFilePath(std::string_view memberId) {
    const std::string state = TuvoStateFolder();
    // The empty path is passed on as it is: with it Load finds nothing, SaveLater does nothing and
    // SaveNow returns false.
    if (state.empty())
        return {};
    return state + "/places/" + MemberFolderName(memberId);
}

QRect FitOnScreens(const PadPlace& place, const std::vector<ScreenArea>& screens) {
    // With no screen to fit to the place stays as stored, and screens.front() below is never asked
    // of an empty list.
    if (screens.empty())
        return place.geometry;
    QRect frame = place.geometry;
    const ScreenArea* on = nullptr;
    // Where it stood on its screen then, it stands on the screen now: the screen of the same name
    // (which may have moved), or the primary for a frame on no screen there is.
    bool relative = false;
    if (!place.screen.empty()) {
        const auto same = std::find_if(screens.begin(), screens.end(),
                                       [&](const ScreenArea& screen) { return screen.name == place.screen; });
        if (same != screens.end()) {
            on = &*same;
            relative = true;
        }
    }
    // No screen of that name: the frame goes to the one it covers most. Starting from 0 leaves out
    // screens it does not touch, and between equals the earlier one wins. Its coordinates already
    // fit that screen, so it is not shifted.
    if (on == nullptr) {
        long long most = 0;
        for (const ScreenArea& screen : screens) {
            if (const long long overlap = Overlap(frame, screen.area); overlap > most) {
                most = overlap;
                on = &screen;
            }
        }
    }
    if (on == nullptr) {
        // The first entry is taken as the primary, so the caller has to list that one first.
        on = &screens.front();
        relative = true;
    }
    // A frame at (2020, 100) on a screen that began at (1920, 0) is shifted by (-1920, 0) to (100,
    // 100) if the screen now begins at (0, 0). Without a valid stored area there is nothing to
    // measure from, and the limits below do the work alone.
    if (relative && place.screenArea.isValid())
        frame.translate(on->area.topLeft() - place.screenArea.topLeft());
    const QRect& room = on->area;
    // The size is limited first, since the limits for the position depend on it. On a room of 1280
    // at x 0, a frame 800 wide may start from 0 to 480, so a stored x of 900 becomes 480.
    const int width = std::clamp(frame.width(), 1, std::max(1, room.width()));
    const int height = std::clamp(frame.height(), 1, std::max(1, room.height()));
    const int x = std::clamp(frame.x(), room.x(), room.x() + room.width() - width);
    const int y = std::clamp(frame.y(), room.y(), room.y() + room.height() - height);
    return {x, y, width, height};
}

int StepTextPixels(int pixels, int step) {
    // Only the sign of `step` counts: one call moves one step at most, and at either end the size
    // stays there.
    const int current = pixels == 0 ? kUsualTextPixels : pixels;
    const int* steps = std::begin(kTextPixelSteps);
    const int* last = std::end(kTextPixelSteps) - 1;
    int next = current;
    if (step > 0) {
        // upper_bound finds the first step above the size, and the entry before lower_bound is the
        // last one below it, so a size between steps works too: with steps 12, 14 and 16, a size
        // of 13 goes up to 14 or down to 12.
        const int* above = std::upper_bound(steps, last + 1, current);
        next = above > last ? *last : *above;
    } else if (step < 0) {
        const int* below = std::lower_bound(steps, last + 1, current);
        next = below == steps ? *steps : *(below - 1);
    }
    // The usual size goes back to 0, the form in which it is stored, so it follows
    // kUsualTextPixels if that changes.
    return next == kUsualTextPixels ? 0 : next;
}

std::optional<std::string> NewMemoKey(const std::vector<MemoRecord>& list, const std::set<std::string>& before,
                                      std::string_view title) {
    const std::string_view wanted = tuvo::Trimmed(title);
    std::optional<std::string> found;
    for (const MemoRecord& row : list) {
        // Rows known before are skipped, so an older memo of the same title does not count. Both
        // titles are trimmed, so blanks around either do not prevent a match.
        if (before.count(row.key) != 0 || tuvo::Trimmed(row.subject) != wanted)
            continue;
        if (found)
            return std::nullopt; // two such rows: which one is this memo cannot be told
        found = row.key;
    }
    return found;
}

// Held by shared_ptr from the owner and from each queued write, so a write can finish after its
// PadPlaces is gone.
struct PadPlaces::Writer {
    std::mutex writing;
    // The newest write asked for; an older one that has not started yet is dropped.
    std::atomic<std::uint64_t> newest{0};

    void Write(const std::string& path, const std::string& bytes, std::uint64_t sequence, bool* written) {
        const std::lock_guard<std::mutex> lock(writing);
        // Checked under the lock: if SaveLater took number 4 and SaveNow then took 5, the write
        // numbered 4 returns here when it starts later. `written` is left untouched in that case.
        if (sequence < newest.load())
            return;
        std::string error;
        const bool ok = WriteDraftFile(path, bytes, &error);
        if (!ok)
            qWarning("the places of the pads were not written to %s: %s", path.c_str(), error.c_str());
        if (written != nullptr)
            *written = ok;
    }
};

PadPlaces::PadPlaces(std::string path) : m_path(std::move(path)), m_writer(std::make_shared<Writer>()) {}

PadPlaces::~PadPlaces() = default;

void PadPlaces::Load() {
    // Cleared first, so each early return below leaves an empty book and not the one loaded
    // before.
    m_book = {};
    if (m_path.empty())
        return;
    // Never placed a pad on this machine yet.
    if (::access(m_path.c_str(), F_OK) != 0 && errno == ENOENT)
        return;
    // Only a missing file is passed over in silence; other failures of access() go on to the read,
    // which gives the reason for the warning.
    std::string bytes;
    std::string why;
    if (!ReadWholeFile(m_path, bytes, why)) {
        qWarning("the places of the pads in %s are not used: %s", m_path.c_str(), why.c_str());
        return;
    }
    if (std::optional<PlaceBook> book = ReadPlaceFileBytes(bytes, &why)) {
        m_book = std::move(*book);
        return;
    }
    // Damage costs the places, never a memo: pads open as if never placed, and the next write
    // replaces the file.
    qWarning("the places of the pads in %s are not used: %s", m_path.c_str(), why.c_str());
}

std::optional<PadPlace> PadPlaces::Find(const std::string& memoKey) const {
    for (const auto& [key, place] : m_book.places) {
        if (key == memoKey)
            return place;
    }
    return std::nullopt;
}

void PadPlaces::Remember(const std::string& memoKey, const PadPlace& place) {
    if (memoKey == "0" || !IsDraftMemoKey(memoKey))
        return;
    // Taken out and added again at the back, which keeps one entry per key and orders the list by
    // when a place was last remembered. The trimming below therefore drops the places that went
    // longest without an update.
    std::erase_if(m_book.places, [&](const auto& entry) { return entry.first == memoKey; });
    m_book.places.emplace_back(memoKey, place);
    if (m_book.places.size() > kMaxPlaces)
        m_book.places.erase(m_book.places.begin(),
                            m_book.places.begin() + static_cast<std::ptrdiff_t>(m_book.places.size() - kMaxPlaces));
}

std::vector<ReopenEntry> PadPlaces::TakeReopen() {
    // The list is handed out once. A save after this writes no pads to reopen until SetReopen
    // gives new ones.
    return std::exchange(m_book.reopen, {});
}

void PadPlaces::SetReopen(std::vector<ReopenEntry> reopen) {
    // Entries the reader would refuse must not be saved, as a single bad line costs the whole
    // file. Key "0" without a draft is dropped as well.
    std::erase_if(reopen, [](const ReopenEntry& entry) {
        return !IsDraftMemoKey(entry.memoKey) || !DraftNameValid(entry.draftName) ||
               (entry.memoKey == "0" && entry.draftName.empty());
    });
    // Keeps the first kMaxReopen entries, so the caller's order decides which ones stay.
    if (reopen.size() > kMaxReopen)
        reopen.resize(kMaxReopen);
    m_book.reopen = std::move(reopen);
}

void PadPlaces::SaveLater() {
    if (m_path.empty())
        return;
    const std::uint64_t sequence = ++m_writer->newest;
    // The bytes are made here, on the caller's thread; the task works on its own copy and never
    // touches m_book, which may change meanwhile.
    QThreadPool::globalInstance()->start([writer = m_writer, path = m_path, bytes = PlaceFileBytes(m_book), sequence] {
        writer->Write(path, bytes, sequence, nullptr);
    });
}

bool PadPlaces::SaveNow() {
    if (m_path.empty())
        return false;
    bool written = false;
    // The new number makes queued writes that have not started drop themselves; one already
    // running is waited for at the Writer's lock, and this write then replaces its result.
    m_writer->Write(m_path, PlaceFileBytes(m_book), ++m_writer->newest, &written);
    return written;
}

} // namespace tuvo::sync
