// Where pads were left: the place file read back as written, damage of any kind refused (and then
// costing the places only), a place fitted on the screens there are now, the text sizes a pad steps
// through, a new memo's key found in the list; and the autostart entry the member may ask for.

#include "Autostart.h"
#include "DraftFiles.h"
#include "PadPlaces.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using tuvo::sync::FitOnScreens;
using tuvo::sync::PadPlace;
using tuvo::sync::PlaceBook;
using tuvo::sync::ReopenEntry;
using tuvo::sync::ScreenArea;

// QTest columns and QFETCH carry values as QVariant, which needs these types declared. The macro
// has to stand outside any namespace and before the first use of the type.
Q_DECLARE_METATYPE(PadPlace)
Q_DECLARE_METATYPE(std::vector<ScreenArea>)
Q_DECLARE_METATYPE(std::string)

namespace {

// Fields a naive line format would trip on: spaces, percent signs, a dash alone, code page 949
// bytes, negative coordinates, an empty screen name.
PlaceBook Awkward() {
    // Entries run from the oldest to the newest. The lone dash appears both as a key and as a
    // screen name, next to an empty screen name, so a format that wrote empty as a dash without
    // escaping a real one would mix them up.
    PlaceBook book;
    book.places.push_back({"17", {QRect(-1900, 40, 300, 250), "HDMI-1", QRect(-1920, 0, 1920, 1080), 14}});
    book.places.push_back({"k%1", {QRect(10, 20, 30, 40), "-", QRect(0, 0, 800, 600), 0}});
    book.places.push_back({"-", {QRect(10, 20, 30, 40), "a b", QRect(0, 0, 800, 600), 0}});
    book.places.push_back({"99", {QRect(0, 0, 266, 248), "", QRect(0, 0, 1, 1), 48}});
    // Key 17 is among the places as well: a memo may be in both lists, though the same key twice
    // among the places is refused. The screen name is not valid UTF-8 and must come back byte for
    // byte.
    book.reopen.push_back({"17", "", {QRect(5, 6, 266, 248), "\xB8\xDE\xB8\xF0 screen", QRect(0, 0, 1280, 800), 8}});
    book.reopen.push_back(
        {"0", "0001734500000000-42-1.draft", {QRect(1, 2, 3, 4), "DP-2", QRect(1280, 0, 1280, 800), 0}});
    return book;
}

// The first line of a place file, with the format's number. The rows of damaged files build on it,
// so that each is refused for its own fault and not for a bad header.
std::string Header() {
    return "tuvo places 1\n";
}

// Keeps the permission bits and drops the file type. A path that cannot be examined gives -1,
// which matches no expected mode.
int Mode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Writes the bytes straight to the path, past the code under test, replacing what was there. The
// folder has to exist already; a short write counts as failure.
bool WriteRaw(const std::string& path, const std::string& bytes) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::WriteOnly) &&
           file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

} // namespace

class PadPlacesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void bookReadsBackAsWritten() {
        const PlaceBook book = Awkward();
        // Goes through bytes in memory only; the file itself, its mode and its temporary name are
        // checked in fileOnDisk().
        const std::string bytes = tuvo::sync::PlaceFileBytes(book);
        std::string why;
        const auto back = tuvo::sync::ReadPlaceFileBytes(bytes, &why);
        QVERIFY2(back.has_value(), why.c_str());
        QVERIFY(*back == book);
        // Keys and numbers only: one line a place, every field one word.
        QCOMPARE(std::count(bytes.begin(), bytes.end(), '\n'), 8);
        // The percent sign of the key k%1 is itself escaped as %25, which gives k%251. Left as it
        // was, %1 followed by a space would read as a broken escape.
        QVERIFY(bytes.find("place k%251 ") != std::string::npos);
    }

    void damageIsRefused_data() {
        QTest::addColumn<std::string>("bytes");
        // A valid line that the rows below damage in one way each. Its fields are the key, the
        // pad's x, y, width and height, the text size, the screen's name and the screen's own x,
        // y, width and height. A reopen line has a draft's file name after the key.
        const std::string place = "place 17 10 20 266 248 0 screen 0 0 1280 800\n";
        QTest::newRow("empty") << std::string();
        QTest::newRow("another format") << std::string("tuvo places 2\nend 0\n");
        QTest::newRow("no end") << Header() + place;
        // Cuts the 17 out of the line and puts 18 in its place, so the two keys differ and the
        // only thing wrong is the count: two entries where the end line says 1.
        QTest::newRow("count too small") << Header() + place + place.substr(0, 6) + "18" + place.substr(8) + "end 1\n";
        QTest::newRow("line after the end") << Header() + "end 0\n" + place;
        QTest::newRow("unknown line") << Header() + "size 17 3\nend 1\n";
        QTest::newRow("word missing") << Header() + "place 17 10 20 266 248 0 screen 0 0 1280\nend 1\n";
        QTest::newRow("word too many") << Header() + "place 17 10 20 266 248 0 screen 0 0 1280 800 1\nend 1\n";
        QTest::newRow("no number") << Header() + "place 17 10 2x 266 248 0 screen 0 0 1280 800\nend 1\n";
        QTest::newRow("width 0") << Header() + "place 17 10 20 0 248 0 screen 0 0 1280 800\nend 1\n";
        QTest::newRow("far off") << Header() + "place 17 10 99999999 266 248 0 screen 0 0 1280 800\nend 1\n";
        // The size has to be one that StepTextPixels() can arrive at; 500 is a number, but not a
        // step.
        QTest::newRow("text size no step") << Header() + "place 17 10 20 266 248 500 screen 0 0 1280 800\nend 1\n";
        // Key 0 is a memo not stored yet. It can stand in a reopen line, as in Awkward(), but two
        // new memos would share it, so no place is kept under it.
        QTest::newRow("new memo placed") << Header() + "place 0 10 20 266 248 0 screen 0 0 1280 800\nend 1\n";
        // %5D is a closing bracket. The escape itself is well formed, so the key has to be checked
        // after it is decoded.
        QTest::newRow("bracket in key") << Header() + "place 1%5D 10 20 266 248 0 screen 0 0 1280 800\nend 1\n";
        QTest::newRow("same key twice") << Header() + place + place + "end 2\n";
        // Decodes to ../x.draft. The name must not lead out of the drafts folder, and looking only
        // at the escaped text would miss the slash.
        QTest::newRow("draft out of its folder")
            << Header() + "reopen 17 ..%2Fx.draft 10 20 266 248 0 screen 0 0 1280 800\nend 1\n";
        QTest::newRow("broken escape") << Header() + "place 17 10 20 266 248 0 scr%2 0 0 1280 800\nend 1\n";
        // The second space makes an empty word, which is refused and not skipped over.
        QTest::newRow("two spaces") << Header() + "place 17  10 20 266 248 0 screen 0 0 1280 800\nend 1\n";
        // The zero byte is added as a string of length one, because a plain literal would end at
        // it and the rest of the line would be lost.
        QTest::newRow("nul byte") << Header() + "place 17 10 20 266 248 0 scr" + std::string(1, '\0') +
                                         "en 0 0 1280 800\nend 1\n";
    }

    void damageIsRefused() {
        QFETCH(std::string, bytes);
        std::string why;
        // Every refusal also has to give a reason, since that is all a log line can show about the
        // damage.
        QVERIFY(!tuvo::sync::ReadPlaceFileBytes(bytes, &why));
        QVERIFY(!why.empty());
    }

    // Tries each shorter length from 0 up to one byte less than the whole. The last of these lacks
    // only the line break after the end line, so even that is required, and a file cut off at any
    // point is never taken for a smaller valid one.
    void everyCutIsRefused() {
        const std::string bytes = tuvo::sync::PlaceFileBytes(Awkward());
        for (std::size_t size = 0; size < bytes.size(); ++size)
            QVERIFY2(!tuvo::sync::ReadPlaceFileBytes(bytes.substr(0, size)), std::to_string(size).c_str());
    }

    // The file on disk: absent is empty, written atomically in a 0600 file, damage costs the places
    // only (a log line, then written anew), and the pads to reopen come out once.
    void fileOnDisk() {
        QTemporaryDir dir;
        // The folder places does not exist yet: SaveNow() has to create it, and the modes of both
        // the folder and the file are checked below.
        const std::string path = dir.filePath(QStringLiteral("places/kim")).toStdString();
        {
            tuvo::sync::PadPlaces places(path);
            places.Load();
            QVERIFY(places.Book() == PlaceBook{});
            const PlaceBook book = Awkward();
            for (const auto& [key, place] : book.places)
                places.Remember(key, place);
            // Remembering a key again moves it to the end and does not add a second entry, so the
            // second block expects four places with 17 last.
            places.Remember("17", book.places[0].second); // left again: now the newest
            places.SetReopen(book.reopen);
            QVERIFY(places.SaveNow());
        }
        QCOMPARE(Mode(path), 0600);
        QCOMPARE(Mode(dir.filePath(QStringLiteral("places")).toStdString()), 0700);
        // The temporary file of the atomic write must not be left behind once the save is done.
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("places/.kim.tmp"))));
        {
            // A new object, so all it knows has come from the file.
            tuvo::sync::PadPlaces places(path);
            places.Load();
            QCOMPARE(places.Book().places.size(), std::size_t{4});
            QCOMPARE(places.Book().places.back().first, std::string("17"));
            QVERIFY(places.Find("k%1").has_value());
            // The first call hands the list over and empties it. A second call finds nothing, so
            // pads are not opened twice.
            QCOMPARE(places.TakeReopen(), Awkward().reopen);
            QVERIFY(places.TakeReopen().empty());
            // This save happens later, from the event loop, so the file is read again and again
            // until the change shows. It must then have no pads to reopen but still all four
            // places: taking the list costs nothing else.
            places.SaveLater();
            QVERIFY(QTest::qWaitFor([&] {
                tuvo::sync::PadPlaces again(path);
                again.Load();
                return again.Book().reopen.empty() && again.Book().places.size() == 4;
            }));
        }
        QVERIFY(WriteRaw(path, Header() + "place 17 1 2 3\nend 1\n"));
        tuvo::sync::PadPlaces damaged(path);
        // Has to be announced before Load(). It also makes the warning a requirement, as the test
        // fails if the message never comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("places of the pads .* not used")));
        damaged.Load();
        QVERIFY(damaged.Book() == PlaceBook{});
        // A refused file does not block later saves: the new book replaces it, and only the place
        // added since is in it.
        damaged.Remember("5", {QRect(1, 2, 30, 40), "s", QRect(0, 0, 100, 100), 0});
        QVERIFY(damaged.SaveNow());
        tuvo::sync::PadPlaces rewritten(path);
        rewritten.Load();
        QCOMPARE(rewritten.Book().places.size(), std::size_t{1});
    }

    // The oldest places go first once there are more than the file keeps.
    void oldestPlacesGoFirst() {
        tuvo::sync::PadPlaces places({});
        const PadPlace place{QRect(1, 2, 30, 40), "s", QRect(0, 0, 100, 100), 0};
        // Five more than the limit are remembered, with keys counting up from 1. Keys 1 to 5 are
        // pushed out and 6 is the oldest one left, which the two Find() calls check on either side
        // of the edge.
        for (std::size_t i = 1; i <= tuvo::sync::kMaxPlaces + 5; ++i)
            places.Remember(std::to_string(i), place);
        QCOMPARE(places.Book().places.size(), tuvo::sync::kMaxPlaces);
        QVERIFY(!places.Find("5"));
        QVERIFY(places.Find("6"));
        // A book filled to the limit must still be accepted by the reader, so the limits for
        // writing and for reading have to agree.
        QVERIFY(tuvo::sync::ReadPlaceFileBytes(tuvo::sync::PlaceFileBytes(places.Book())).has_value());
    }

    void fitOnScreens_data() {
        QTest::addColumn<PadPlace>("place");
        QTest::addColumn<std::vector<ScreenArea>>("screens");
        QTest::addColumn<QRect>("expected");
        // The screens lie side by side: the first covers x from 0 to 1919 and the second starts at
        // 1920.
        const std::vector<ScreenArea> two{{"eDP-1", QRect(0, 0, 1920, 1080)}, {"HDMI-1", QRect(1920, 0, 1280, 1024)}};
        const std::vector<ScreenArea> laptop{{"eDP-1", QRect(0, 0, 1920, 1080)}};
        QTest::newRow("where it was") << PadPlace{QRect(2500, 300, 266, 248), "HDMI-1", QRect(1920, 0, 1280, 1024), 0}
                                      << two << QRect(2500, 300, 266, 248);
        // The spot is taken relative to the old screen and carried over: 2500 - 1920 = 580 across,
        // and 300 down stays the same.
        QTest::newRow("its screen gone: same spot on the primary")
            << PadPlace{QRect(2500, 300, 266, 248), "HDMI-1", QRect(1920, 0, 1280, 1024), 0} << laptop
            << QRect(580, 300, 266, 248);
        // Across, 3100 - 1920 = 1180 fits. Down, 900 + 248 = 1148 passes the bottom at 1080, so
        // the pad is pushed up to 1080 - 248 = 832.
        QTest::newRow("gone, and too far out for the primary")
            << PadPlace{QRect(3100, 900, 266, 248), "HDMI-1", QRect(1920, 0, 1280, 1024), 0} << laptop
            << QRect(1180, 832, 266, 248);
        // Pushed back in from the right and from the bottom: 1280 - 266 = 1014 and 800 - 248 =
        // 552. The size stays.
        QTest::newRow("its screen smaller now")
            << PadPlace{QRect(1700, 900, 266, 248), "eDP-1", QRect(0, 0, 1920, 1080), 0}
            << std::vector<ScreenArea>{{"eDP-1", QRect(0, 0, 1280, 800)}} << QRect(1014, 552, 266, 248);
        // Only a pad that cannot fit is made smaller; here both width and height are cut to those
        // of the screen.
        QTest::newRow("larger than its screen")
            << PadPlace{QRect(100, 100, 1500, 900), "eDP-1", QRect(0, 0, 1920, 1080), 0}
            << std::vector<ScreenArea>{{"eDP-1", QRect(0, 0, 1024, 768)}} << QRect(0, 0, 1024, 768);
        // The pad follows its screen by name: it was 80 from the left edge (2000 - 1920), and
        // -1280 + 80 = -1200. Its old position lies on the other screen by now, at the coordinates
        // where HDMI-1 used to be, so the name has to be looked at first.
        QTest::newRow("its screen moved left")
            << PadPlace{QRect(2000, 50, 266, 248), "HDMI-1", QRect(1920, 0, 1280, 1024), 0}
            << std::vector<ScreenArea>{{"HDMI-1", QRect(-1280, 0, 1280, 1024)}, {"eDP-1", QRect(0, 0, 1920, 1080)}}
            << QRect(-1200, 50, 266, 248);
        // No screen has the old name, but the old position still lies within DP-3, so the pad does
        // not move. Only when no screen holds it is the spot carried over to the primary.
        QTest::newRow("renamed screen: the one that holds it")
            << PadPlace{QRect(2000, 50, 266, 248), "HDMI-1", QRect(1920, 0, 1280, 1024), 0}
            << std::vector<ScreenArea>{{"eDP-1", QRect(0, 0, 1920, 1080)}, {"DP-3", QRect(1920, 0, 1280, 1024)}}
            << QRect(2000, 50, 266, 248);
        // The pad covers x from 1800 to 2065: 120 pixels on the first screen and 146 on the
        // second. It goes to the second and is moved to its left edge at 1920.
        QTest::newRow("across two screens: onto the one with most of it")
            << PadPlace{QRect(1800, 10, 266, 248), "", QRect(), 0} << two << QRect(1920, 10, 266, 248);
        // The area now starts at y 32, so a pad at the very top comes down to 32 and keeps its x.
        QTest::newRow("under a panel: the room below it")
            << PadPlace{QRect(10, 0, 266, 248), "eDP-1", QRect(0, 0, 1920, 1080), 0}
            << std::vector<ScreenArea>{{"eDP-1", QRect(0, 32, 1920, 1048)}} << QRect(10, 32, 266, 248);
        // With nothing to fit it on, the place comes back unchanged.
        QTest::newRow("no screens") << PadPlace{QRect(5, 6, 7, 8), "x", QRect(0, 0, 9, 9), 0}
                                    << std::vector<ScreenArea>{} << QRect(5, 6, 7, 8);
    }

    void fitOnScreens() {
        QFETCH(PadPlace, place);
        QFETCH(std::vector<ScreenArea>, screens);
        QFETCH(QRect, expected);
        const QRect fitted = FitOnScreens(place, screens);
        QCOMPARE(fitted, expected);
        // Holds for every row that has a screen: the whole pad must lie within one of them,
        // whatever the expected numbers say.
        if (!screens.empty())
            QVERIFY(std::any_of(screens.begin(), screens.end(),
                                [&](const ScreenArea& screen) { return screen.area.contains(fitted); }));
    }

    // Size 0 means the usual size and is a step of its own, between 11 and 14. A step of 1 goes
    // larger and -1 smaller; at 8 and 48 the size stays.
    void textSizeSteps_data() {
        QTest::addColumn<int>("pixels");
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("expected");
        QTest::newRow("usual, larger") << 0 << 1 << 14;
        QTest::newRow("usual, smaller") << 0 << -1 << 11;
        // Gives 0 and not a number of pixels, so a pad stepped back is at the usual size again and
        // not at a fixed one that looks like it.
        QTest::newRow("back to usual") << 14 << -1 << 0;
        QTest::newRow("largest stays") << 48 << 1 << 48;
        QTest::newRow("smallest stays") << 8 << -1 << 8;
        // A size that is no step goes to the nearest step in the direction asked: from 13 up to
        // 14, or down to the usual size. In the same way 200 comes down to 48.
        QTest::newRow("between steps, larger") << 13 << 1 << 14;
        QTest::newRow("between steps, smaller") << 13 << -1 << 0;
        QTest::newRow("outside the steps") << 200 << -1 << 48;
    }

    void textSizeSteps() {
        QFETCH(int, pixels);
        QFETCH(int, step);
        QFETCH(int, expected);
        QCOMPARE(tuvo::sync::StepTextPixels(pixels, step), expected);
    }

    void newMemoKey_data() {
        QTest::addColumn<std::string>("title");
        QTest::addColumn<QString>("expected"); // empty: not found
        QTest::newRow("the one new row") << std::string("shopping") << QStringLiteral("31");
        QTest::newRow("trimmed") << std::string("  shopping \r\n") << QStringLiteral("31");
        QTest::newRow("listed before") << std::string("old") << QString();
        QTest::newRow("two new rows of that title") << std::string("twice") << QString();
        QTest::newRow("not there") << std::string("elsewhere") << QString();
    }

    void newMemoKey() {
        QFETCH(std::string, title);
        QFETCH(QString, expected);
        // Keys 7 and 6 were in the list before. That leaves one new row titled shopping, 31, even
        // though an older memo has the same title; for twice both 40 and 39 are new, and no key is
        // better than a guess between them.
        const std::vector<tuvo::MemoRecord> list{{"twice", "d", "40", "1"},
                                                 {"shopping", "d", "31", "1"},
                                                 {"twice", "d", "39", "1"},
                                                 {"old", "d", "7", "2"},
                                                 {"shopping", "d", "6", "2"}};
        const auto key = tuvo::sync::NewMemoKey(list, {"7", "6"}, title);
        // Not found turns into an empty string, which is how the table writes it.
        QCOMPARE(key ? QString::fromStdString(*key) : QString(), expected);
    }

    // The member's autostart entry: none by default, written and removed on request, read as off
    // when the desktop switched it off, and a valid desktop entry whatever the program's path.
    void autostartEntry() {
        QTemporaryDir config;
        // Set before the path is asked for, so the entry is written to the temporary folder and
        // not to the autostart folder of whoever runs the test.
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        const std::string path = tuvo::sync::AutostartPath();
        QCOMPARE(QString::fromStdString(path), config.filePath(QStringLiteral("autostart/tuvo.desktop")));
        QVERIFY(!tuvo::sync::AutostartOn(path));

        std::string why;
        QVERIFY2(tuvo::sync::SetAutostart(path, true, "/usr/bin/tuvo", &why), why.c_str());
        QVERIFY(tuvo::sync::AutostartOn(path));
        QVERIFY(tuvo::sync::SetAutostart(path, false, "/usr/bin/tuvo", &why));
        QVERIFY(!QFile::exists(QString::fromStdString(path)));
        QVERIFY(!tuvo::sync::AutostartOn(path));
        // Switching off what is off already counts as success, though there is no file to remove.
        QVERIFY(tuvo::sync::SetAutostart(path, false, "/usr/bin/tuvo", &why)); // already off

        // Either line alone has to make the entry read as off, although the file is there. It is
        // appended directly to the entry's text, which therefore has to end with a line break. The
        // folder is there from the SetAutostart() call above.
        for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
            QVERIFY(WriteRaw(path, tuvo::sync::AutostartEntry("/usr/bin/tuvo") + off + "\n"));
            QVERIFY2(!tuvo::sync::AutostartOn(path), off);
        }
        // The temporary folder goes away when this test ends, so the variable must not go on
        // naming it.
        qunsetenv("XDG_CONFIG_HOME");
    }

    void autostartEntryValidates_data() {
        QTest::addColumn<std::string>("program");
        QTest::addColumn<std::string>("exec");
        QTest::newRow("plain") << std::string("/usr/bin/tuvo") << std::string("Exec=/usr/bin/tuvo\n");
        QTest::newRow("space and Hangul")
            << std::string("/home/kim/내 프로그램/tuvo") << std::string("Exec=\"/home/kim/내 프로그램/tuvo\"\n");
        // The path is escaped twice. Quoting puts a backslash before the quote, the dollar and the
        // backslash; the file format then doubles every backslash. One backslash in the path so
        // ends up as four, and a quote as two backslashes and the quote. The percent sign is
        // doubled, because a single one would start a field code.
        QTest::newRow("quote, dollar, backslash, percent")
            << std::string("/opt/a\"b$c\\d%e/tuvo") << std::string("Exec=\"/opt/a\\\\\"b\\\\$c\\\\\\\\d%%e/tuvo\"\n");
        QTest::newRow("relative: found on the PATH") << std::string("tuvo") << std::string("Exec=tuvo\n");
        // A line break would split the entry in two, so the path is given up and the bare program
        // name is written instead.
        QTest::newRow("line break: found on the PATH") << std::string("/tmp/a\nb") << std::string("Exec=tuvo\n");
    }

    void autostartEntryValidates() {
        QFETCH(std::string, program);
        QFETCH(std::string, exec);
        const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        // A missing validator fails the test and does not skip it, so a run without the tool
        // cannot pass as a checked one.
        if (validator.isEmpty())
            QFAIL("desktop-file-validate is not installed (desktop-file-utils)");
        const std::string entry = tuvo::sync::AutostartEntry(program);
        // The expected text includes the line break, so nothing may follow the command on its
        // line.
        QVERIFY2(entry.find(exec) != std::string::npos, entry.c_str());
        QTemporaryDir dir;
        const std::string file = dir.filePath(QStringLiteral("tuvo.desktop")).toStdString();
        QVERIFY(WriteRaw(file, entry));
        QProcess validate;
        validate.start(validator, {QString::fromStdString(file)});
        QVERIFY(validate.waitForFinished(30000));
        const QByteArray said = validate.readAllStandardOutput() + validate.readAllStandardError();
        // Both output streams are joined, so the failure message shows all the validator said. A
        // zero exit code alone is not enough: the word error in the output fails the row too.
        QVERIFY2(validate.exitCode() == 0 && !said.contains("error"), said.constData());
    }
};

// No GUI is needed: the rectangles and screen areas are plain values, and a core application
// provides the event loop that SaveLater() depends on.
QTEST_GUILESS_MAIN(PadPlacesTest)
#include "test_pad_places.moc"
