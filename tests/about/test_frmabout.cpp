#include "platform/SysInfoServices.h"
#include "platform/registry/StandInRegistry.h"
#include "tests/support/FakeRegistry.h"
#include "tests/support/WhileShowing.h"
#include "ui/common/Twips.h"
#include "ui/dialogs/AboutWindow.h"
#include "ui/dialogs/FrmAbout.h"

#include <QAccessible>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <optional>
#include <stdexcept>

using namespace talvex;

namespace {

constexpr char kMsinfoKey[] = "SOFTWARE\\Microsoft\\Shared Tools\\MSINFO";
constexpr char kLocationKey[] = "SOFTWARE\\Microsoft\\Shared Tools Location";
const QString kNoSysInfo = QStringLiteral("現時点ではｼｽﾃﾑ情報を使用できません");

// Starts only the programs it was told exist, like the real start that
// fails for a missing file; records every attempt.
class FakeLauncher : public ProcessLauncher {
public:
    // The attempt is recorded before anything can fail, so a start that throws or returns false
    // still appears in attempts. Names are matched as exact strings, so a difference in case
    // counts as a missing program.
    bool start(const QString& program) override {
        attempts << program;
        if (raises)
            throw std::runtime_error("cannot start");
        return startable.contains(program);
    }
    QStringList startable;
    QStringList attempts;
    // Takes precedence over startable: with it set, even a listed program throws instead of
    // returning a result.
    bool raises = false;
};

class FakeFiles : public FileProbe {
public:
    // Recording the question lets a test show that no file test was made at all, as the rows that
    // start from PATH expect.
    bool exists(const QString& path) override {
        asked << path;
        return files.contains(path);
    }
    QStringList files;
    QStringList asked;
};

class FakeMessages : public MessageSink {
public:
    // Texts are collected in order and tests compare the whole list, so a second message fails a
    // test just as a missing one does.
    void show(const QString& text) override { shown << text; }
    QStringList shown;
};

// A registry value for a table row: type and raw data.
struct Stored {
    quint32 type;
    // Raw bytes with their own length, so a row can hold embedded NULs or leave out the
    // terminator.
    QByteArray data;
};

// The result ends in exactly one NUL, because the copy from text stops at the first NUL and one is
// then appended. An empty text gives a single byte.
QByteArray sz(const char* text) {
    return QByteArray(text) + '\0';
}

// Minor and revision are left at AppInfo's defaults; the tests that expect "Version 1.0.0" depend
// on those being 0.
AppInfo sampleInfo() {
    AppInfo info;
    info.title = QStringLiteral("計測端末");
    info.major = 1;
    info.notice = QStringLiteral("Notice line");
    info.homePage = QStringLiteral("https://example.org/unit");
    return info;
}

// The form over fakes, as every test but the end-to-end ones uses it.
struct Rig {
    reg::FakeRegistry registry;
    FakeLauncher launcher;
    FakeFiles files;
    FakeMessages messages;
    // Has to stay the last member: it is built from the fakes above it, and members are
    // constructed in declaration order and destroyed in reverse, so the fakes outlive the form.
    FrmAbout form{sampleInfo(), registry, launcher, files, messages};
};

// whileShowing, and no window is left after the showing: the About window
// unloads itself.
template <typename Act>
void whileAboutShows(FrmAbout& form, Act act) {
    // The act must end the showing itself, for example by clicking OK. A failing QVERIFY in this
    // helper marks the test as failed but returns only from the helper.
    whileShowing(form, act);
    QVERIFY(!form.window());
}

}  // namespace

// Lets the optional serve as a column type for addColumn and QFETCH. The macro has to stand
// outside any namespace and before the first use of the type.
Q_DECLARE_METATYPE(std::optional<Stored>)

class TestFrmAbout : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before getKeyValue and then calls that once per row. In the rows, -1 is
    // the result for a value that was found and 0 for one that was not.
    void getKeyValue_data() {
        QTest::addColumn<std::optional<Stored>>("stored");  // none: the value is missing
        QTest::addColumn<bool>("keyExists");
        QTest::addColumn<qint16>("found");
        QTest::addColumn<QString>("keyVal");  // the caller passes "kept"

        // The stream operator stores each value under its own type, which must match the column.
        // Passing through these parameters first turns a plain Stored, nullopt or an int into the
        // optional or qint16 that the column wants.
        auto row = [](const char* name, std::optional<Stored> stored, bool keyExists, qint16 found,
                      const QString& keyVal) {
            QTest::newRow(name) << stored << keyExists << found << keyVal;
        };
        row("string with NUL", Stored{1, sz("C:\\Tools\\msinfo32.exe")}, true, -1,
            "C:\\Tools\\msinfo32.exe");
        row("string without NUL", Stored{1, "C:\\Tools\\msinfo32.exe"}, true, -1,
            "C:\\Tools\\msinfo32.exe");
        // The explicit length 4 keeps both NULs, which a plain literal would lose. One is
        // stripped, so three characters remain: a, b and a NUL.
        row("string loses only one NUL", Stored{1, QByteArray("ab\0\0", 4)}, true, -1,
            QString::fromLatin1("ab\0", 3));
        row("empty string", Stored{1, sz("")}, true, -1, "");
        row("string in the code page", Stored{1, sz("C:\\ﾂｰﾙ\\情報.exe")}, true, -1,
            QStringLiteral("C:\\ﾂｰﾙ\\情報.exe"));
        // The largest value that fits the 1024-byte buffer checked in getKeyValue; with no NUL at
        // its end, nothing is stripped.
        row("1024 bytes", Stored{1, QByteArray(1024, 'x')}, true, -1, QString(1024, 'x'));
        // One byte more than the buffer holds: the value counts as not found, and the caller's
        // text is emptied rather than kept.
        row("1025 bytes", Stored{1, QByteArray(1025, 'x')}, true, 0, "");
        // The bytes are stored lowest first, so 78 56 34 12 reads as hexadecimal 12345678, which
        // is 305419896 in decimal.
        row("number", Stored{4, QByteArray("\x78\x56\x34\x12", 4)}, true, -1, "305419896");
        row("number 1", Stored{4, QByteArray("\x01\x00\x00\x00", 4)}, true, -1, "1");
        // Guards both byte order and zero padding: reversed, the bytes give 00000100, which is
        // 256. Without two digits per byte they would give 0010, which is 16.
        row("number 256", Stored{4, QByteArray("\x00\x01\x00\x00", 4)}, true, -1, "256");
        // The number is signed and 32 bits wide, so FFFFFFFF comes out as -1 and not 4294967295.
        row("number all ones", Stored{4, QByteArray("\xFF\xFF\xFF\xFF", 4)}, true, -1, "-1");
        // Not 32-bit numbers: the "&h" literal stays as it is.
        row("number of no bytes", Stored{4, ""}, true, -1, "&h");
        // Shows the literal before conversion: the five bytes are taken from last to first, two
        // digits each, giving A1 02 03 04 05.
        row("number of five bytes", Stored{4, QByteArray("\x05\x04\x03\x02\xA1", 5)}, true, -1,
            "&hA102030405");
        // A type that is neither string nor number still returns -1, but the caller's text is not
        // touched. Callers therefore can't take -1 to mean that the text was written.
        row("binary keeps the text", Stored{3, QByteArray("\x01\x02", 2)}, true, -1, "kept");
        row("expandable string keeps the text", Stored{2, sz("%SystemRoot%")}, true, -1, "kept");
        // Unlike an unhandled type, a missing value overwrites the caller's text with an empty
        // one.
        row("missing value", std::nullopt, true, 0, "");
        row("missing key", std::nullopt, false, 0, "");
    }
    void getKeyValue() {
        QFETCH(std::optional<Stored>, stored);
        QFETCH(bool, keyExists);
        QFETCH(qint16, found);
        QFETCH(QString, keyVal);

        Rig rig;
        const char* key = "SOFTWARE\\Vendor\\Tool";
        // Three starting states: a stored value, which brings its key with it, a key without the
        // value, or no key at all.
        if (stored)
            rig.registry.setValue(reg::HKEY_LOCAL_MACHINE, key, "Location", stored->type,
                                  stored->data.toStdString());
        else if (keyExists)
            rig.registry.addKey(reg::HKEY_LOCAL_MACHINE, key);

        // A recognisable starting text, so that a call that leaves the argument alone can be told
        // from one that empties it.
        QString value = QStringLiteral("kept");
        QCOMPARE(rig.form.GetKeyValue(reg::HKEY_LOCAL_MACHINE, key, "Location", value), found);
        QCOMPARE(value, keyVal);

        const auto& opens = rig.registry.opens();
        QCOMPARE(opens.size(), std::size_t(1));
        QCOMPARE(opens[0].root, reg::HKEY_LOCAL_MACHINE);
        QCOMPARE(QString::fromStdString(opens[0].subKey), QString(key));
        QCOMPARE(opens[0].options, 0u);
        QCOMPARE(opens[0].access, 0x20019u);
        // A failed open must not be followed by a query, since there is no handle to query with.
        QCOMPARE(rig.registry.queries().size(), std::size_t(keyExists ? 1 : 0));
        if (keyExists) {
            QCOMPARE(QString::fromStdString(rig.registry.queries()[0].valueName),
                     QString("Location"));
            QCOMPARE(rig.registry.queries()[0].bufferSize, 1024u);
        }
        // Closed on every path that opened it, and only then.
        QCOMPARE(rig.registry.closes(), keyExists ? 1 : 0);
        QCOMPARE(rig.registry.openHandles(), std::size_t(0));
    }

    // Each row fixes what the registry and the disk hold, then lists the exact file tests and
    // starts expected. An empty list means that the step must not happen at all.
    void startSysInfo_data() {
        QTest::addColumn<std::optional<Stored>>("pathValue");
        QTest::addColumn<std::optional<Stored>>("msinfoValue");
        QTest::addColumn<QStringList>("files");      // what exists on disk
        QTest::addColumn<bool>("launcherRaises");
        QTest::addColumn<QStringList>("asked");      // file tests made
        QTest::addColumn<QStringList>("started");    // starts attempted
        QTest::addColumn<bool>("message");
        QTest::addColumn<bool>("secondKeyOpened");

        const QString app = "C:\\Program Files\\Common Files\\msinfo32.exe";
        // The MSINFO value holds only a directory; the form adds the program name, so C:\Tools
        // becomes C:\Tools\MSINFO32.EXE.
        const QString dirProgram = "C:\\Tools\\MSINFO32.EXE";
        const Stored pathSz{1, sz("C:\\Program Files\\Common Files\\msinfo32.exe")};
        const Stored dirSz{1, sz("C:\\Tools")};
        // A typed empty optional, because streaming std::nullopt itself would store the wrong type
        // for the column.
        const std::optional<Stored> none;

        // A PATH value is started directly, without asking whether the file exists and without
        // opening the second key.
        QTest::newRow("only PATH") << std::optional(pathSz) << none << QStringList{app} << false
                                   << QStringList{} << QStringList{app} << false << false;
        QTest::newRow("PATH beside MSINFO")
            << std::optional(pathSz) << std::optional(dirSz) << QStringList{app, dirProgram}
            << false << QStringList{} << QStringList{app} << false << false;
        // Finding PATH settles the choice. When its program can't be started, the message follows,
        // even though the MSINFO directory holds a program that would start.
        QTest::newRow("PATH names a missing file")
            << std::optional(pathSz) << std::optional(dirSz) << QStringList{dirProgram} << false
            << QStringList{} << QStringList{app} << true << false;
        // Only a missing PATH leads to the second key, and on this route the file is tested before
        // it is started.
        QTest::newRow("MSINFO directory with MSINFO32.EXE")
            << none << std::optional(dirSz) << QStringList{dirProgram} << false
            << QStringList{dirProgram} << QStringList{dirProgram} << false << true;
        // The file test fails, so no start is attempted and the message appears.
        QTest::newRow("MSINFO directory without MSINFO32.EXE")
            << none << std::optional(dirSz) << QStringList{} << false << QStringList{dirProgram}
            << QStringList{} << true << true;
        QTest::newRow("neither value") << none << none << QStringList{} << false << QStringList{}
                                       << QStringList{} << true << true;
        QTest::newRow("empty PATH") << std::optional(Stored{1, sz("")}) << std::optional(dirSz)
                                    << QStringList{dirProgram} << false << QStringList{}
                                    << QStringList{""} << true << false;
        // GetKeyValue reports this type as found but writes no text, so the start is tried with an
        // empty name, fails, and ends in the message instead of the second key.
        QTest::newRow("PATH of another type")
            << std::optional(Stored{3, "\x01"}) << none << QStringList{} << false
            << QStringList{} << QStringList{""} << true << false;
        // The exception must not escape StartSysInfo: it ends in the same message as a start that
        // returns false.
        QTest::newRow("start raises") << std::optional(pathSz) << none << QStringList{app} << true
                                      << QStringList{} << QStringList{app} << true << false;
    }
    void startSysInfo() {
        QFETCH(std::optional<Stored>, pathValue);
        QFETCH(std::optional<Stored>, msinfoValue);
        QFETCH(QStringList, files);
        QFETCH(bool, launcherRaises);
        QFETCH(QStringList, asked);
        QFETCH(QStringList, started);
        QFETCH(bool, message);
        QFETCH(bool, secondKeyOpened);

        Rig rig;
        // HKLM as a user without administrator rights sees it.
        rig.registry.denyWriteAccess(true);
        if (pathValue)
            rig.registry.setValue(reg::HKEY_LOCAL_MACHINE, kMsinfoKey, "PATH", pathValue->type,
                                  pathValue->data.toStdString());
        if (msinfoValue)
            rig.registry.setValue(reg::HKEY_LOCAL_MACHINE, kLocationKey, "MSINFO",
                                  msinfoValue->type, msinfoValue->data.toStdString());
        rig.files.files = files;
        rig.launcher.startable = files;  // a file that exists can be started
        rig.launcher.raises = launcherRaises;

        rig.form.StartSysInfo();

        QCOMPARE(rig.files.asked, asked);
        QCOMPARE(rig.launcher.attempts, started);
        QCOMPARE(rig.messages.shown, message ? QStringList{kNoSysInfo} : QStringList{});
        QVERIFY(rig.registry.wasOpened(kMsinfoKey));
        QCOMPARE(rig.registry.wasOpened(kLocationKey), secondKeyOpened);
        QCOMPARE(rig.registry.openHandles(), std::size_t(0));
    }

    void loadSteps_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<qint16>("major");
        QTest::addColumn<qint16>("minor");
        QTest::addColumn<qint16>("revision");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("version");
        QTest::newRow("1.0.0") << "計測端末" << qint16(1) << qint16(0) << qint16(0)
                               << "計測端末のﾊﾞｰｼﾞｮﾝ情報"
                               << "Version 1.0.0";
        QTest::newRow("revision 12") << "TALVEX28サンプル" << qint16(1) << qint16(0) << qint16(12)
                                     << "TALVEX28サンプルのﾊﾞｰｼﾞｮﾝ情報"
                                     << "Version 1.0.12";
        // The parts are joined without padding or a digit limit; 32767 is the largest value a
        // qint16 can hold.
        QTest::newRow("several digits") << "X" << qint16(10) << qint16(205) << qint16(32767)
                                        << "Xのﾊﾞｰｼﾞｮﾝ情報"
                                        << "Version 10.205.32767";
    }
    void loadSteps() {
        QFETCH(QString, title);
        QFETCH(qint16, major);
        QFETCH(qint16, minor);
        QFETCH(qint16, revision);
        QFETCH(QString, caption);
        QFETCH(QString, version);

        AppInfo info = sampleInfo();
        info.title = title;
        info.major = major;
        info.minor = minor;
        info.revision = revision;
        Rig rig;
        // A second form is needed because the Rig's own was already built with sampleInfo. It
        // shares the Rig's fakes.
        FrmAbout form(info, rig.registry, rig.launcher, rig.files, rig.messages);
        // Load fills in the texts without showing the window, so they can be read straight away.
        AboutWindow* w = form.Load();

        QCOMPARE(w->windowTitle(), caption);
        QCOMPARE(w->lblVersion->text(), version);
        QCOMPARE(w->lblTitle->text(), title);
        QCOMPARE(w->lblDescription->text(),
                 QString("Notice line\r\n\r\nHomePage https://example.org/unit"));
        // Splitting at CR LF shows that the notice and the home page are separated by exactly one
        // empty line.
        QCOMPARE(w->lblDescription->text().split("\r\n"),
                 (QStringList{"Notice line", "", "HomePage https://example.org/unit"}));
        QCOMPARE(w->lblDisclaimer->text(), QString());
        form.Unload();
        QVERIFY(!form.window());
    }

    void buildMetadataReachesTheDialog() {
        // The default constructor takes its details from the build, not from sampleInfo. The
        // expected version and home page macros must be string literals, because they are pasted
        // onto neighbouring literals below.
        FrmAbout form;
        AboutWindow* w = form.Load();
        const QString title = QString::fromUtf8(TALVEX_EXPECTED_TITLE);
        QCOMPARE(w->windowTitle(), title + QStringLiteral("のﾊﾞｰｼﾞｮﾝ情報"));
        QCOMPARE(w->lblTitle->text(), title);
        QCOMPARE(w->lblVersion->text(), QString("Version " TALVEX_EXPECTED_VERSION));
        QCOMPARE(w->lblDescription->text(), QString::fromUtf8(TALVEX_EXPECTED_NOTICE) +
                                                "\r\n\r\nHomePage " TALVEX_EXPECTED_HOMEPAGE);
    }

    // Nothing unnamed for a screen reader; the version line is named with
    // the title, since Orca reads a dialog's captions only from three words.
    void everyCaptionNamed() {
        Rig rig;
        AboutWindow* w = rig.form.Load();
        // Asks Qt's accessibility interface in the same process, so no screen reader or bus is
        // needed.
        const auto name = [](QWidget* widget) { return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name); };
        QCOMPARE(name(w->picIcon), QStringLiteral("計測端末のアイコン"));
        QCOMPARE(name(w->lblVersion), QStringLiteral("計測端末 Version 1.0.0"));
        // The title contains no space, so the three words are the title, "Version" and the number.
        QVERIFY(name(w->lblVersion).split(QLatin1Char(' ')).size() >= 3);
        QCOMPARE(w->lblDisclaimer->text(), QString());
        // The label shows no text, so its accessible name has to say that there is no disclaimer.
        QCOMPARE(name(w->lblDisclaimer), QStringLiteral("免責事項：なし"));
        rig.form.Unload();
    }

    void windowHasTheDialogFrameAndButtonRoles() {
        Rig rig;
        AboutWindow* w = rig.form.Load();
        QCOMPARE(w->size(), twipsSize(w, 5730, 3555));
        // Equal minimum and maximum sizes keep the user from resizing the window.
        QCOMPARE(w->minimumSize(), w->maximumSize());
        const Qt::WindowFlags flags = w->windowFlags();
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowContextHelpButtonHint));
        QCOMPARE(w->cmdOK->text(), QString("OK"));
        QVERIFY(w->cmdOK->isDefault());
        QCOMPARE(w->cmdSysInfo->text(), QStringLiteral("ｼｽﾃﾑ情報(&S)..."));
        QVERIFY(!w->cmdSysInfo->isDefault());
        // The icon stays at 32 pixels and is not scaled from twips: 540 twips at 96 dpi would be
        // 36 pixels. Only its position follows the dpi.
        QCOMPARE(w->picIcon->size(), QSize(32, 32));
        QCOMPARE(w->picIcon->pos(), twipsRect(w, 240, 240, 540, 540).topLeft());
        QCOMPARE(w->Line1[1].color, QColor(128, 128, 128));
        QCOMPARE(w->Line1[0].color, QColor(Qt::white));
        QCOMPARE(w->Line1[0].width, 2);
    }

    void layout_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QRect>("twips");  // 1/1440 inch
        QTest::newRow("lblTitle") << "lblTitle" << QRect(1050, 240, 3885, 480);
        QTest::newRow("lblVersion") << "lblVersion" << QRect(1050, 780, 3885, 225);
        QTest::newRow("lblDescription") << "lblDescription" << QRect(1050, 1125, 3885, 1170);
        QTest::newRow("lblDisclaimer") << "lblDisclaimer" << QRect(255, 2625, 3870, 825);
        QTest::newRow("cmdOK") << "cmdOK" << QRect(4245, 2625, 1380, 345);
        QTest::newRow("cmdSysInfo") << "cmdSysInfo" << QRect(4260, 3075, 1380, 345);
    }
    void layout() {
        QFETCH(QString, control);
        QFETCH(QRect, twips);
        Rig rig;
        AboutWindow* w = rig.form.Load();
        const QHash<QString, QWidget*> controls = {
            {"lblTitle", w->lblTitle},           {"lblVersion", w->lblVersion},
            {"lblDescription", w->lblDescription}, {"lblDisclaimer", w->lblDisclaimer},
            {"cmdOK", w->cmdOK},                 {"cmdSysInfo", w->cmdSysInfo}};
        // A name missing from the table yields a null pointer, which fails here before geometry()
        // is called on it.
        QVERIFY(controls.value(control));
        QCOMPARE(controls.value(control)->geometry(),
                 twipsRect(w, twips.x(), twips.y(), twips.width(), twips.height()));
        // The lines keep their coordinates in twips, unlike the widgets, whose geometry is already
        // in pixels; so these values don't depend on the dpi.
        QCOMPARE(w->Line1[1].from, QPoint(90, 2445));
        QCOMPARE(w->Line1[1].to, QPoint(5654, 2445));
        QCOMPARE(w->Line1[0].from, QPoint(105, 2460));
        QCOMPARE(w->Line1[0].to, QPoint(5654, 2460));
        rig.form.Unload();
    }

    void etchedRuleIsGreyOverWhite() {
        Rig rig;
        AboutWindow* w = rig.form.Load();
        // grab() renders the window into an image without showing it, so the painted pixels can be
        // checked one by one.
        const QImage image = w->grab().toImage();
        const qreal dpi = logicalDpiOf(w);
        const int x = twipsToPixels(3000, dpi);
        // At 96 dpi a pixel is 15 twips, so 2445 falls on row 163 and 2460 on row 164: the white
        // line lies directly below the grey one.
        const int grey = twipsToPixels(2445, dpi);
        const int white = twipsToPixels(2460, dpi);
        QCOMPARE(QColor(image.pixel(x, grey)), QColor(128, 128, 128));
        QCOMPARE(QColor(image.pixel(x, white)), QColor(Qt::white));
        QCOMPARE(QColor(image.pixel(x, white + 1)), QColor(Qt::white));
        // The white line is two pixels thick, so the third row down must be background again.
        QVERIFY(QColor(image.pixel(x, white + 2)) != QColor(Qt::white));
        // Only the white part starts further right.
        const int between = twipsToPixels(95, dpi);
        // 95 twips lies between the grey line's start at 90 and the white line's start at 105, so
        // only grey may be painted in this column.
        QCOMPARE(QColor(image.pixel(between, grey)), QColor(128, 128, 128));
        QVERIFY(QColor(image.pixel(between, white)) != QColor(Qt::white));
    }

    void unloads_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("OK") << "ok";
        QTest::newRow("Esc, OK being the cancel button") << "esc";
        QTest::newRow("Enter, OK being the default button") << "enter";
        QTest::newRow("close box") << "close";
    }
    void unloads() {
        QFETCH(QString, how);
        Rig rig;
        AboutWindow* w = rig.form.Load();
        w->show();
        QApplication::setActiveWindow(w);
        // The window is shown without a modal loop, so the test has to wait for activation itself
        // before it sends keys.
        QVERIFY(QTest::qWaitForWindowActive(w));
        if (how == "ok")
            w->cmdOK->click();
        else if (how == "esc")
            QTest::keyClick(w, Qt::Key_Escape);
        else if (how == "enter")
            QTest::keyClick(w->cmdOK, Qt::Key_Return);
        else
            w->close();  // what the close box sends
        // The window goes by itself, not by a caller's Unload.
        QTRY_VERIFY(!rig.form.window());
        // Leaving the dialog must not press the system information button, whichever way it is
        // closed.
        QVERIFY(rig.launcher.attempts.isEmpty());
    }

    void eachModalShowingLoadsAfresh() {
        Rig rig;
        // A QPointer turns null when its object is destroyed, which is how the check after the
        // first showing knows that the window is gone and not merely hidden.
        QPointer<AboutWindow> first;
        whileAboutShows(rig.form, [&](AboutWindow& w) {
            first = &w;
            w.lblVersion->setText("changed");
            w.cmdOK->click();
        });
        QVERIFY(!first);
        whileAboutShows(rig.form, [&](AboutWindow& w) {
            // The text changed in the first showing must not come back, since the second one
            // builds a new window.
            QCOMPARE(w.lblVersion->text(), QString("Version 1.0.0"));
            QTest::keyClick(&w, Qt::Key_Escape);
        });
    }

    void sysInfoButtonKeepsTheDialogOpen_data() {
        QTest::addColumn<bool>("installed");
        QTest::newRow("program started") << true;
        QTest::newRow("message shown") << false;
    }
    void sysInfoButtonKeepsTheDialogOpen() {
        QFETCH(bool, installed);
        Rig rig;
        const QString program = "C:\\Info\\msinfo32.exe";
        // Stored without a trailing NUL, which GetKeyValue accepts as well, so the program name
        // arrives whole.
        rig.registry.setValue(reg::HKEY_LOCAL_MACHINE, kMsinfoKey, "PATH", 1,
                              "C:\\Info\\msinfo32.exe");
        if (installed)
            rig.launcher.startable = {program};

        whileAboutShows(rig.form, [&](AboutWindow& w) {
            w.cmdSysInfo->click();
            QCOMPARE(w.cmdSysInfo->shortcut(), QKeySequence(Qt::ALT | Qt::Key_S));
            // Sent to the native window and not to the button, so the key passes through Qt's
            // shortcut handling as a real key press would.
            QTest::keyClick(w.windowHandle(), Qt::Key_S, Qt::AltModifier);  // its access key
            // The access key presses the button with a short animation.
            QTRY_COMPARE(rig.launcher.attempts, (QStringList{program, program}));
            // The click and the access key each make one attempt, so two failed starts give two
            // messages and two successful ones give none.
            QCOMPARE(rig.messages.shown.size(), installed ? 0 : 2);
            QVERIFY(rig.form.window());
            QVERIFY(w.isVisible());
            w.cmdOK->click();
        });
    }

    void timersTickWhileTheDialogIsOpen() {
        Rig rig;
        int ticks = 0;
        QTimer polling;
        polling.setInterval(10);
        connect(&polling, &QTimer::timeout, [&] { ++ticks; });
        polling.start();
        whileAboutShows(rig.form, [&](AboutWindow& w) {
            // Three ticks of the 10 ms timer have to arrive while the window is open, before the
            // click on OK ends the showing.
            QTRY_VERIFY(ticks >= 3);
            w.cmdOK->click();
        });
    }

    void withoutOwnerTheActiveWindowOwnsIt() {
        QWidget main;
        main.show();
        QApplication::setActiveWindow(&main);
        // The main window must be active before Load, because with no owner given, Load takes the
        // active window as the parent.
        QVERIFY(QTest::qWaitForWindowActive(&main));
        Rig rig;
        AboutWindow* w = rig.form.Load();
        QCOMPARE(w->parentWidget(), &main);
        // Having a parent must not turn the dialog into a child widget inside it; it stays a
        // top-level window.
        QVERIFY(w->isWindow());
        rig.form.Unload();
    }

    // The system's own registry stand-in, file test and process start, with a
    // search path this test controls.
    void startsTheInstalledProgramOnThisSystem() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString program = dir.filePath("gnome-system-monitor");
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The script creates a file beside itself, named after its own path with .ran added. The
        // launcher detaches the process, so this file is the test's evidence that it ran.
        file.write("#!/bin/sh\ntouch \"$0.ran\"\n");
        // Closing writes the script out and releases it; Linux refuses to execute a file that is
        // still open for writing.
        file.close();
        // Without the owner's execute permission the script could not be started.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        reg::StandInRegistry registry(dir.path().toStdString());
        DetachedProcessLauncher launcher;
        DiskFileProbe files;
        FakeMessages messages;
        FrmAbout form(sampleInfo(), registry, launcher, files, messages);
        form.StartSysInfo();

        QCOMPARE(messages.shown, QStringList{});
        // The start returns before the script has run, so the test polls for the marker file, for
        // up to ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(program + ".ran"), 10000);
    }

    void saysSoWhereNoProgramIsInstalled() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The directory on the search path is empty, so no program can be found and StartSysInfo
        // has to end in exactly one message.
        reg::StandInRegistry registry(dir.path().toStdString());
        DetachedProcessLauncher launcher;
        DiskFileProbe files;
        FakeMessages messages;
        FrmAbout form(sampleInfo(), registry, launcher, files, messages);
        form.StartSysInfo();
        QCOMPARE(messages.shown, QStringList{kNoSysInfo});
    }
};

// Generates a main() that creates the QApplication the widgets need and runs the private slots.
// The .moc include below is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestFrmAbout)
#include "test_frmabout.moc"
