/*
 * Drives the settings dialog through its real window: layout, focus, the parsing of what is typed,
 * the ways to close it, and what a screen reader gets. Nearly all tests share one form, whose
 * window is unloaded and whose public fields are refilled by init before each test. A test sets
 * fields, lets whileShowing run its actions inside the modal loop, and must have closed the window
 * by the end of them. The result is then read from the form: mFlgStatus is -1 after OK and 0 after
 * a cancel, and the value fields change on OK alone. Beeps are counted through a handler.
 */
#include "tests/support/WhileShowing.h"
#include "ui/common/Twips.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/dialogs/SelectAllLineEdit.h"
#include "ui/dialogs/SetEnvWindow.h"

#include <QAccessible>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <map>

using namespace talvex;

namespace {

// The values travel through the data tables as int. None marks a row that OK accepts, where no box
// is left with the focus.
enum Box { Host, Port, Interval, TimeOut, None };

// Gives nullptr for None, so a caller has to sort out the accepted rows first, as okButton does by
// returning early.
QLineEdit* box(SetEnvWindow& w, int which) {
    switch (which) {
    case Host: return w.txtRmtHost;
    case Port: return w.txtRmtPort;
    case Interval: return w.txtInterval;
    case TimeOut: return w.txtTimeOut;
    default: return nullptr;
    }
}

}  // namespace

class TestFrmSetEnv : public QObject {
    Q_OBJECT

    FrmSetEnv form;
    int beeps = 0;

    void fillDefaults() {
        form.mHostIP = QStringLiteral("192.168.0.200");
        form.mRemotePort = 20000;
        form.mInterval = 3;
        form.mTimeOut = 5000;
    }

private slots:
    void initTestCase() {
        // Plain format must not follow the locale's grouping.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // Set once for the whole run, so the handler has to survive the Unload that init does
        // before each test.
        form.setBeep([this] { ++beeps; });
    }

    // Unloading makes the next showing build a new window from the fields, so no typed text or
    // selection leaks from one test into the next. The first call meets a form that was never
    // shown, which Unload must accept. The outcome is reset by hand because opening the dialog
    // leaves it as it was.
    void init() {
        form.Unload();
        form.mFlgStatus = 0;
        fillDefaults();
        beeps = 0;
    }

    void windowShape() {
        whileShowing(form, [](SetEnvWindow& w) {
            QCOMPARE(w.windowTitle(), QStringLiteral("設定"));
            const Qt::WindowFlags f = w.windowFlags();
            QVERIFY(f & Qt::WindowTitleHint);
            QVERIFY(!(f & Qt::WindowCloseButtonHint));
            QVERIFY(!(f & Qt::WindowSystemMenuHint));
            QVERIFY(!(f & Qt::WindowMinMaxButtonsHint));
            // Equal minimum and maximum sizes are what keeps the user from resizing the window.
            QCOMPARE(w.minimumSize(), w.maximumSize());
            // At 15 units a pixel, 4260 by 2565 is the 284 by 171 pixels checked further down;
            // here the conversion follows the screen's own DPI.
            QCOMPARE(w.size(), twipsSize(&w, 4260, 2565));
            w.cmdCansel->click();
        });
        // The literal pixel numbers hold at 96 DPI alone, so other screens skip them. For the host
        // box, 1500, 120, 2535 and 315 units divided by 15 give 100, 8, 169 and 21.
        if (logicalDpiOf(nullptr) == 96.0) {
            // 15 units a pixel at 96 DPI. Through whileShowing, so that a
            // failed check cannot leave the modal loop running.
            FrmSetEnv f;
            f.setBeep([] {});
            whileShowing(f, [](SetEnvWindow& w) {
                QCOMPARE(w.txtRmtHost->geometry(), QRect(100, 8, 169, 21));
                QCOMPARE(w.size(), QSize(284, 171));
                w.cmdCansel->click();
            });
        }
    }

    // Every control: caption, place (labels: top-left only, they size
    // themselves), alignment, and which button is the default.
    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("twips");
        QTest::addColumn<bool>("rightAligned");
        // Some cells are carried but not compared: a label's width and height, the empty caption
        // of a text box, and the alignment of a button.
        QTest::newRow("Label1") << "Label1" << "リモートホスト：" << QRect(180, 180, 1140, 180) << false;
        QTest::newRow("txtRmtHost") << "txtRmtHost" << "" << QRect(1500, 120, 2535, 315) << false;
        QTest::newRow("Label2") << "Label2" << "リモートポート：" << QRect(180, 600, 1155, 180) << false;
        QTest::newRow("txtRmtPort") << "txtRmtPort" << "" << QRect(1500, 540, 2535, 315) << false;
        QTest::newRow("Label3") << "Label3" << "データ取得間隔：" << QRect(180, 1080, 1305, 180) << false;
        QTest::newRow("txtInterval") << "txtInterval" << "" << QRect(1500, 960, 1395, 315) << true;
        QTest::newRow("Label4") << "Label4" << "ｓ" << QRect(3000, 1080, 105, 180) << true;
        QTest::newRow("Label5") << "Label5" << "タイムアウト：" << QRect(180, 1560, 1005, 180) << false;
        QTest::newRow("txtTimeOut") << "txtTimeOut" << "" << QRect(1500, 1440, 1395, 315) << true;
        QTest::newRow("Label6") << "Label6" << "ms" << QRect(2880, 1560, 225, 180) << true;
        QTest::newRow("cmdOk") << "cmdOk" << "O K" << QRect(2220, 2100, 915, 315) << false;
        QTest::newRow("cmdCansel") << "cmdCansel" << "ｷｬﾝｾﾙ" << QRect(3240, 2100, 915, 315) << false;
    }

    void controls() {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QRect, twips);
        QFETCH(bool, rightAligned);
        whileShowing(form, [&](SetEnvWindow& w) {
            const std::map<QString, QWidget*> byName{
                {"Label1", w.Label1}, {"txtRmtHost", w.txtRmtHost}, {"Label2", w.Label2},
                {"txtRmtPort", w.txtRmtPort}, {"Label3", w.Label3}, {"txtInterval", w.txtInterval},
                {"Label4", w.Label4}, {"Label5", w.Label5}, {"txtTimeOut", w.txtTimeOut},
                {"Label6", w.Label6}, {"cmdOk", w.cmdOk}, {"cmdCansel", w.cmdCansel}};
            // at() throws for a name that is not in the map, so a mistyped row cannot go on with a
            // null widget.
            QWidget* widget = byName.at(name);
            const QRect px = twipsRect(&w, twips.x(), twips.y(), twips.width(), twips.height());
            if (auto* l = qobject_cast<QLabel*>(widget)) {
                QCOMPARE(l->text(), caption);
                QCOMPARE(l->pos(), px.topLeft());
                // A label has to fit its own text, whatever the font, which is why its size is
                // held against the hint and not against the row's rectangle.
                QCOMPARE(l->size(), l->sizeHint());
                QCOMPARE(bool(l->alignment() & Qt::AlignRight), rightAligned);
            } else if (auto* e = qobject_cast<QLineEdit*>(widget)) {
                QCOMPARE(e->geometry(), px);
                QCOMPARE(bool(e->alignment() & Qt::AlignRight), rightAligned);
                QCOMPARE(e->echoMode(), QLineEdit::Normal);
            } else {
                // What is neither a label nor a text box must be a button; the check below stops
                // the test before a null pointer is used.
                auto* b = qobject_cast<QPushButton*>(widget);
                QVERIFY(b);
                QCOMPARE(b->text(), caption);
                QCOMPARE(b->geometry(), px);
                // Checked on both buttons, so that Cancel being the default as well would fail
                // too.
                QCOMPARE(b->isDefault(), name == QStringLiteral("cmdOk"));
            }
            w.cmdCansel->click();
        });
    }

    void opening() {
        whileShowing(form, [](SetEnvWindow& w) {
            // The host box has the focus from the start with its whole text selected, so typing
            // replaces the old host at once.
            QCOMPARE(QApplication::focusWidget(), w.txtRmtHost);
            QCOMPARE(w.txtRmtHost->selectedText(), QStringLiteral("192.168.0.200"));
            QCOMPARE(w.txtRmtPort->text(), QStringLiteral("20000"));
            QCOMPARE(w.txtInterval->text(), QStringLiteral("3"));
            QCOMPARE(w.txtTimeOut->text(), QStringLiteral("5000"));
            w.cmdCansel->click();
        });
    }

    void numbersWithoutGrouping() {
        // Limits of the field types: -32768 is the lowest 16-bit value and 2147483647 the highest
        // 32-bit one. Under the US locale set in initTestCase, a grouped format would show
        // 2,147,483,647.
        form.mRemotePort = -1;
        form.mInterval = -32768;
        form.mTimeOut = 2147483647;
        whileShowing(form, [](SetEnvWindow& w) {
            QCOMPARE(w.txtRmtPort->text(), QStringLiteral("-1"));
            QCOMPARE(w.txtInterval->text(), QStringLiteral("-32768"));
            QCOMPARE(w.txtTimeOut->text(), QStringLiteral("2147483647"));
            w.cmdCansel->click();
        });
    }

    void focusOrderSelectsWholeText() {
        whileShowing(form, [](SetEnvWindow& w) {
            // The walk starts in the host box, where the dialog opens, and names it last, so the
            // check also shows that Tab wraps round from Cancel.
            const QList<QWidget*> order = {w.txtRmtPort, w.txtInterval, w.txtTimeOut, w.cmdOk, w.cmdCansel,
                                           w.txtRmtHost};
            for (QWidget* expected : order) {
                // The key goes to whichever widget has the focus at that moment, as a real key
                // press would, so each step builds on the one before.
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                QCOMPARE(QApplication::focusWidget(), expected);
                if (auto* edit = qobject_cast<QLineEdit*>(expected))
                    QCOMPARE(edit->selectedText(), edit->text());
            }
            // A mouse click selects as well, not just places the caret.
            QTest::mouseClick(w.txtTimeOut, Qt::LeftButton, {}, QPoint(5, 5));
            QCOMPARE(QApplication::focusWidget(), w.txtTimeOut);
            QCOMPARE(w.txtTimeOut->selectedText(), QStringLiteral("5000"));
            w.cmdCansel->click();
        });
    }

    // A box gaining the focus selects its whole text; the focus coming back
    // from the box's context menu leaves the selection it had.
    void focusReasonSelects_data() {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("selectsAll");
        QTest::newRow("tab") << int(Qt::TabFocusReason) << true;
        QTest::newRow("backtab") << int(Qt::BacktabFocusReason) << true;
        QTest::newRow("mouse") << int(Qt::MouseFocusReason) << true;
        QTest::newRow("shortcut") << int(Qt::ShortcutFocusReason) << true;
        QTest::newRow("from code") << int(Qt::OtherFocusReason) << true;
        QTest::newRow("window activated") << int(Qt::ActiveWindowFocusReason) << true;
        QTest::newRow("back from the context menu") << int(Qt::PopupFocusReason) << false;
    }

    void focusReasonSelects() {
        QFETCH(int, reason);
        QFETCH(bool, selectsAll);
        whileShowing(form, [&](SetEnvWindow& w) {
            // Selects two characters from index 1, which is "00" in "20000". A focus event that
            // leaves the selection alone is thus told apart from one that selects the whole text.
            w.txtRmtPort->setSelection(1, 2);
            // A hand-made event fixes the reason exactly, which moving the focus for real would
            // not allow for each row. sendEvent delivers it before returning, so the selection can
            // be checked on the next line.
            QFocusEvent in(QEvent::FocusIn, Qt::FocusReason(reason));
            QApplication::sendEvent(w.txtRmtPort, &in);
            QCOMPARE(w.txtRmtPort->selectedText(), selectsAll ? QStringLiteral("20000") : QStringLiteral("00"));
            w.cmdCansel->click();
        });
    }

    void okButton_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("interval");
        QTest::addColumn<QString>("timeout");
        QTest::addColumn<int>("focus");  // box left with the focus after a rejection, else None
        QTest::addColumn<int>("storedPort");
        QTest::addColumn<int>("storedInterval");
        QTest::addColumn<int>("storedTimeout");

        const QString h = QStringLiteral("192.168.0.200");
        // A row that OK accepts: the last three numbers are what the fields must hold afterwards.
        // The typed values stay text, since their parsing is what is tested.
        auto ok = [&](const char* name, QString host, const char* p, const char* i, const char* t, int sp, int si,
                      int st) {
            QTest::newRow(name) << host << p << i << t << int(None) << sp << si << st;
        };
        // A row that OK rejects, with the box that must end up focused. The three zeros only fill
        // the columns; okButton does not compare them for a rejected row.
        auto bad = [&](const char* name, const char* p, const char* i, const char* t, Box focus) {
            QTest::newRow(name) << h << p << i << t << int(focus) << 0 << 0 << 0;
        };

        ok("defaults", h, "20000", "3", "5000", 20000, 3, 5000);
        ok("host empty, port -1", QString(), "-1", "3", "5000", -1, 3, 5000);
        ok("host kept untrimmed", QStringLiteral("  unit.local "), "502", "1", "100", 502, 1, 100);
        // Blanks and tabs around a number and a leading sign are accepted: " +80\t" gives 80 and
        // "-0" gives 0.
        ok("blanks and signs", h, " +80\t", "  -5 ", "-0", 80, -5, 0);
        ok("zeros", h, "0", "0", "0", 0, 0, 0);
        // Halves go to the even neighbour, so 2.5 becomes 2 while 3.5 becomes 4; rounding halves
        // away from zero would store 3 for the first.
        ok("2.5 rounds to 2", h, "20000", "2.5", "5000", 20000, 2, 5000);
        ok("3.5 rounds to 4", h, "20000", "3.5", "5000", 20000, 4, 5000);
        ok("-2.5 rounds to -2", h, "20000", "-2.5", "5000", 20000, -2, 5000);
        // Digits may be missing on one side of the point. The interval .5 is a half and goes to
        // the even 0, and 1499.6 goes to the nearest, 1500.
        ok("bare point forms", h, "7.", ".5", "1499.6", 7, 0, 1500);
        ok("field limits", h, "2147483647", "-32768", "-2147483648", 2147483647, -32768, -2147483648);
        // The half goes to the even 32766, which fits 16 bits. The rejected 32767.5 further down
        // would become 32768, one beyond the limit.
        ok("32766.5 rounds into range", h, "1", "32766.5", "1", 1, 32766, 1);
        // QLineEdit cuts its text at 32767 characters unless told otherwise, so 40000 characters
        // get through only if the box raises that limit.
        ok("host beyond 32767 characters", QString(40000, u'h'), "1", "1", "1", 1, 1, 1);

        bad("port empty", "", "3", "5000", Port);
        bad("port blanks", "   ", "3", "5000", Port);
        bad("port letters", "abc", "3", "5000", Port);
        // Two bad boxes at once: the port comes first in the order of checking, so it gets the
        // focus.
        bad("port empty, interval letters", "", "xyz", "5000", Port);
        bad("interval letters", "20000", "xyz", "5000", Interval);
        bad("timeout letters", "20000", "3", "5s", TimeOut);
        bad("sign alone", "-", "3", "5000", Port);
        bad("two signs", "+-1", "3", "5000", Port);
        bad("inner blank", "20 000", "3", "5000", Port);
        // Rejected although the default locale, US English, would read it as 20000: the parser
        // must not follow the locale.
        bad("grouping", "20,000", "3", "5000", Port);
        bad("exponent", "20000", "1e1", "5000", Interval);
        bad("comma decimal", "20000", "2,5", "5000", Interval);
        bad("hex", "20000", "3", "&H10", TimeOut);
        bad("full-width digits", "２００００", "3", "5000", Port);
        // 3000000000 is above 2147483647, the highest value of the 32-bit port field, so it must
        // be refused and not wrapped to a negative number.
        bad("port beyond 32 bits", "3000000000", "3", "5000", Port);
        bad("interval beyond 16 bits", "20000", "40000", "5000", Interval);
        bad("interval rounds out of range", "20000", "32767.5", "5000", Interval);
        // One below the lowest 32-bit value, which the "field limits" row accepts.
        bad("timeout below 32 bits", "20000", "3", "-2147483649", TimeOut);
    }

    void okButton() {
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, interval);
        QFETCH(QString, timeout);
        QFETCH(int, focus);
        QFETCH(int, storedPort);
        QFETCH(int, storedInterval);
        QFETCH(int, storedTimeout);

        whileShowing(form, [&](SetEnvWindow& w) {
            w.txtRmtHost->setText(host);
            w.txtRmtPort->setText(port);
            w.txtInterval->setText(interval);
            w.txtTimeOut->setText(timeout);
            // No rejected row names the host box, so starting there shows that it is the rejection
            // that moves the focus.
            w.txtRmtHost->setFocus();
            QTest::mouseClick(w.cmdOk, Qt::LeftButton);
            // An accepted row needs no further action: the click must have closed the window, and
            // whileShowing reports a failure if it is still open.
            if (focus == None)
                return;
            QVERIFY(w.isVisible());
            // One beep for each press of OK, also in the row where two boxes are bad.
            QCOMPARE(beeps, 1);
            QCOMPARE(QApplication::focusWidget(), box(w, focus));
            // The faulty text is selected whole, so the user can type over it. For an empty box
            // both sides are empty.
            QCOMPARE(box(w, focus)->selectedText(), box(w, focus)->text());
            w.cmdCansel->click();
        });

        if (focus == None) {
            QCOMPARE(beeps, 0);
            // The casts give both sides of QCOMPARE the same type, which the macro requires.
            QCOMPARE(form.mFlgStatus, qint16(-1));
            QCOMPARE(form.mHostIP, host);
            QCOMPARE(form.mRemotePort, qint32(storedPort));
            QCOMPARE(form.mInterval, qint16(storedInterval));
            QCOMPARE(form.mTimeOut, qint32(storedTimeout));
        } else {
            // Rejected, then cancelled: nothing typed reached the fields.
            QCOMPARE(form.mFlgStatus, qint16(0));
            QCOMPARE(form.mHostIP, QStringLiteral("192.168.0.200"));
            QCOMPARE(form.mRemotePort, qint32(20000));
            QCOMPARE(form.mInterval, qint16(3));
            QCOMPARE(form.mTimeOut, qint32(5000));
        }
    }

    void rejectionsOneAtATime() {
        whileShowing(form, [&](SetEnvWindow& w) {
            w.txtRmtPort->clear();
            w.txtInterval->setText(QStringLiteral("abc"));
            w.cmdOk->click();
            QCOMPARE(beeps, 1);
            QCOMPARE(QApplication::focusWidget(), w.txtRmtPort);
            // With the port put right, the next OK gets past it and stops at the interval, the
            // second bad box.
            w.txtRmtPort->setText(QStringLiteral("20001"));
            w.cmdOk->click();
            QCOMPARE(beeps, 2);
            QCOMPARE(QApplication::focusWidget(), w.txtInterval);
            QCOMPARE(w.txtInterval->selectedText(), QStringLiteral("abc"));
            // The bad box had the focus already: still selected whole.
            w.txtInterval->deselect();
            w.cmdOk->click();
            QCOMPARE(beeps, 3);
            QCOMPARE(w.txtInterval->selectedText(), QStringLiteral("abc"));
            QVERIFY(w.isVisible());
            // The port box holds a valid 20001 by now, but the field still has the old 20000:
            // nothing is stored until every box passes.
            QCOMPARE(form.mRemotePort, qint32(20000));
            w.txtInterval->setText(QStringLiteral("4"));
            w.cmdOk->click();
        });
        QCOMPARE(form.mFlgStatus, qint16(-1));
        QCOMPARE(form.mRemotePort, qint32(20001));
        QCOMPARE(form.mInterval, qint16(4));
    }

    void enterActsAsOk_data() {
        QTest::addColumn<int>("in");
        QTest::addColumn<int>("key");
        QTest::newRow("Return in host") << int(Host) << int(Qt::Key_Return);
        QTest::newRow("Return in port") << int(Port) << int(Qt::Key_Return);
        // Key_Enter is the key of the numeric pad and Key_Return the main one; both must work.
        QTest::newRow("Enter in interval") << int(Interval) << int(Qt::Key_Enter);
        QTest::newRow("Return in timeout") << int(TimeOut) << int(Qt::Key_Return);
    }

    void enterActsAsOk() {
        QFETCH(int, in);
        QFETCH(int, key);
        whileShowing(form, [&](SetEnvWindow& w) {
            // Differs from the default of 3, so finding 7 afterwards shows that the key took over
            // what was typed and did not merely close the window.
            w.txtInterval->setText(QStringLiteral("7"));
            box(w, in)->setFocus();
            // Nothing else closes the window here; if the key does not act as OK, whileShowing
            // hides the dialog and fails the test.
            QTest::keyClick(box(w, in), Qt::Key(key));
        });
        QCOMPARE(form.mFlgStatus, qint16(-1));
        QCOMPARE(form.mInterval, qint16(7));
    }

    void enterWithBadEntryStaysOpen() {
        whileShowing(form, [&](SetEnvWindow& w) {
            w.txtTimeOut->setText(QStringLiteral("?"));
            // The key is sent to the host box while the bad entry is in the timeout box, so the
            // focus has to move across.
            QTest::keyClick(w.txtRmtHost, Qt::Key_Return);
            QVERIFY(w.isVisible());
            QCOMPARE(beeps, 1);
            QCOMPARE(QApplication::focusWidget(), w.txtTimeOut);
            QTest::keyClick(w.txtTimeOut, Qt::Key_Escape);
        });
        QCOMPARE(form.mFlgStatus, qint16(0));
    }

    void escapeActsAsCancel() {
        // An OK comes first to leave -1 in mFlgStatus. The 0 found at the end must then have been
        // set by Escape and cannot be left over from init.
        whileShowing(form, [](SetEnvWindow& w) { w.cmdOk->click(); });
        QCOMPARE(form.mFlgStatus, qint16(-1));
        form.Unload();
        whileShowing(form, [](SetEnvWindow& w) {
            w.txtRmtHost->setText(QStringLiteral("10.0.0.1"));
            w.txtRmtPort->setText(QStringLiteral("1"));
            QTest::keyClick(w.txtRmtPort, Qt::Key_Escape);
        });
        QCOMPARE(form.mFlgStatus, qint16(0));
        QCOMPARE(form.mHostIP, QStringLiteral("192.168.0.200"));
        QCOMPARE(form.mRemotePort, qint32(20000));
    }

    // A close by the window manager (its close box, Alt+F4) is a Cancel,
    // whatever the outcome before: what was typed is dropped.
    void windowManagerCloseActsAsCancel_data() {
        QTest::addColumn<int>("before");
        QTest::addColumn<bool>("throughTheWindow");
        // Here mFlgStatus is 0 beforehand, so only the unchanged fields tell that the close
        // dropped what was typed. The other rows start from another outcome and also show that the
        // close sets it.
        QTest::newRow("first showing, close event") << 0 << false;
        QTest::newRow("after OK, close event") << -1 << false;
        QTest::newRow("after OK, platform window closed") << -1 << true;
        QTest::newRow("odd outcome 1, platform window closed") << 1 << true;
    }

    void windowManagerCloseActsAsCancel() {
        QFETCH(int, before);
        QFETCH(bool, throughTheWindow);
        form.mFlgStatus = qint16(before);
        whileShowing(form, [&](SetEnvWindow& w) {
            w.txtRmtHost->setText(QStringLiteral("10.0.0.9"));
            w.txtRmtPort->setText(QStringLiteral("1"));
            // windowHandle() exists once the native window has been created, which is the case
            // while the dialog is showing.
            if (throughTheWindow)
                w.windowHandle()->close();  // the path a window manager's close takes
            else
                w.close();
        });
        QCOMPARE(form.mFlgStatus, qint16(0));
        QCOMPARE(form.mHostIP, QStringLiteral("192.168.0.200"));
        QCOMPARE(form.mRemotePort, qint32(20000));
        QVERIFY(form.window());  // still the caller's to unload
        QVERIFY(!form.window()->isVisible());
    }

    // Each box is named for what it holds and labelled by its caption, which
    // keeps its text on screen; a screen reader says the caption's name, so
    // the captions of the numbers carry their units.
    void boxesNamedAndLabelledByTheirCaptions_data() {
        QTest::addColumn<int>("box");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("spoken");  // the caption's accessible name
        // The first column is an index into the pairs of the test function, so the rows and that
        // array have to keep the same numbering.
        QTest::newRow("txtRmtHost") << 0 << QStringLiteral("リモートホスト") << QStringLiteral("リモートホスト：")
                                    << QStringLiteral("リモートホスト：");
        QTest::newRow("txtRmtPort") << 1 << QStringLiteral("リモートポート") << QStringLiteral("リモートポート：")
                                    << QStringLiteral("リモートポート：");
        QTest::newRow("txtInterval") << 2 << QStringLiteral("データ取得間隔 (秒)") << QStringLiteral("データ取得間隔：")
                                     << QStringLiteral("データ取得間隔 (秒)");
        QTest::newRow("txtTimeOut") << 3 << QStringLiteral("タイムアウト (ms)") << QStringLiteral("タイムアウト：")
                                    << QStringLiteral("タイムアウト (ms)");
    }

    void boxesNamedAndLabelledByTheirCaptions() {
        QFETCH(int, box);
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QFETCH(QString, spoken);
        whileShowing(form, [&](SetEnvWindow& w) {
            // Label4 and Label6 are left out: they show the units beside the boxes and are not
            // captions of them.
            const std::pair<QWidget*, QLabel*> pairs[] = {
                {w.txtRmtHost, w.Label1}, {w.txtRmtPort, w.Label2}, {w.txtInterval, w.Label3}, {w.txtTimeOut, w.Label5}};
            const auto [widget, label] = pairs[box];
            // A failed check returns from the innermost function only. With the checks in a lambda
            // of their own, the click on Cancel still follows and closes the dialog.
            [&] {
                QCOMPARE(label->text(), caption);
                QCOMPARE(label->buddy(), widget);
                QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
                QVERIFY(a);
                QCOMPARE(a->text(QAccessible::Name), name);
                // Label: "the first object is the label of the second".
                QStringList labels;
                for (const auto& [other, relation] : a->relations(QAccessible::Label))
                    labels << other->text(QAccessible::Name);
                // Comparing the whole list also rules out a second label, such as the one showing
                // the unit, being reported for the same box.
                QCOMPARE(labels, QStringList{spoken});
            }();
            w.cmdCansel->click();
        });
    }

    // A screen reader reads each box's whole text: its text attributes come
    // in one run over the text (Orca 43 speaks a line run by run, and an
    // empty run at every offset, as Qt 6.4 gives, cost it the last
    // character), the text and its selection as the box holds them, and a
    // character's rectangle where it is drawn.
    void boxesReadWholeByScreenReaders_data() {
        QTest::addColumn<int>("box");
        QTest::addColumn<QString>("text");
        QTest::newRow("txtRmtHost") << int(Host) << QStringLiteral("192.168.0.200");
        QTest::newRow("txtRmtPort") << int(Port) << QStringLiteral("25020");
        QTest::newRow("txtInterval") << int(Interval) << QStringLiteral("3");
        QTest::newRow("txtTimeOut") << int(TimeOut) << QStringLiteral("20000");
        QTest::newRow("empty") << int(Port) << QString();
    }

    void boxesReadWholeByScreenReaders() {
        QFETCH(int, box);
        QFETCH(QString, text);
        whileShowing(form, [&](SetEnvWindow& w) {
            // The fetched int named `box` hides the helper function here, hence the leading `::`.
            QLineEdit* edit = ::box(w, box);
            [&] {
                edit->setText(text);
                // The host box has the focus already when the dialog opens. Moving it to OK first
                // makes the next line a real gain of focus in every row, which selects the text
                // that setText left unselected.
                w.cmdOk->setFocus(Qt::TabFocusReason);
                edit->setFocus(Qt::TabFocusReason);
                QAccessibleInterface* a = QAccessible::queryAccessibleInterface(edit);
                QVERIFY(a);
                QCOMPARE(a->role(), QAccessible::EditableText);
                QVERIFY(a->state().editable);
                QCOMPARE(a->text(QAccessible::Value), text);
                QAccessibleTextInterface* t = a->textInterface();
                QVERIFY(t);
                const int n = int(text.size());
                QCOMPARE(t->characterCount(), n);
                QCOMPARE(t->text(0, n), text);
                int start = -1;
                int end = -1;
                // An empty text is still asked once, at offset 0, and must answer with the run 0
                // to 0. For "25020" the offsets 0 to 4 must each answer 0 to 5.
                for (int offset = 0; offset < qMax(1, n); ++offset) {
                    t->attributes(offset, &start, &end);
                    QCOMPARE(start, 0);
                    QCOMPARE(end, n);
                }
                // Selected whole on focus, the caret at its end.
                QCOMPARE(t->selectionCount(), n > 0 ? 1 : 0);
                // An empty box has no selection, so there is none to ask for.
                if (n > 0) {
                    t->selection(0, &start, &end);
                    QCOMPARE(start, 0);
                    QCOMPARE(end, n);
                }
                QCOMPARE(t->cursorPosition(), n);
                int startOffset = -1;
                int endOffset = -1;
                QCOMPARE(t->textAtOffset(0, QAccessible::LineBoundary, &startOffset, &endOffset), text);
                // Each character inside the box, left to right, once drawn:
                // a box scrolls its text into view as it paints it.
                edit->repaint();
                // Mapped to screen coordinates, because that is what characterRect returns and
                // offsetAtPoint expects.
                const QRect inBox(edit->mapToGlobal(QPoint(0, 0)), edit->size());
                int left = inBox.left();
                for (int offset = 0; offset < n; ++offset) {
                    const QRect r = t->characterRect(offset);
                    QVERIFY2(inBox.contains(r), qPrintable(QString::number(offset)));
                    // QRect::right() is the last column inside the rectangle, so characters that
                    // merely touch pass this check.
                    QVERIFY(r.left() >= left);
                    left = r.right();
                    // A quarter of the way in lies in the left half of the character, where even a
                    // lookup by the nearest caret position gives this offset and not the next.
                    QCOMPARE(t->offsetAtPoint(QPoint(r.left() + r.width() / 4, r.center().y())), offset);
                }
                // Edited through the bridge as typing would.
                a->editableTextInterface()->insertText(n, QStringLiteral("9"));
                // Inserted at offset n, the end of the text: "25020" becomes "250209", and the
                // empty box holds just "9".
                QCOMPARE(edit->text(), text + QStringLiteral("9"));
            }();
            w.cmdCansel->click();
        });
    }

    void longHostShownWhole() {
        // Longer than the 32767 characters QLineEdit takes by default. Here the text comes from
        // the field, goes through the box and returns by OK, where a cut at either step would
        // show.
        form.mHostIP = QString(40000, u'h');
        whileShowing(form, [](SetEnvWindow& w) {
            QCOMPARE(w.txtRmtHost->text().size(), 40000);
            w.cmdOk->click();
        });
        QCOMPARE(form.mHostIP, QString(40000, u'h'));
    }

    void fieldsKeptBetweenShowings() {
        whileShowing(form, [](SetEnvWindow& w) {
            w.txtRmtHost->setText(QStringLiteral("127.0.0.1"));
            w.txtRmtPort->setText(QStringLiteral("1502"));
            w.txtInterval->setText(QStringLiteral("10"));
            w.txtTimeOut->setText(QStringLiteral("8000"));
            w.cmdOk->click();
        });
        // Unload destroys the window but must leave the fields and the outcome alone; the second
        // showing can fill its boxes from nowhere else.
        form.Unload();
        QVERIFY(!form.window());
        QCOMPARE(form.mFlgStatus, qint16(-1));
        whileShowing(form, [](SetEnvWindow& w) {
            QCOMPARE(w.txtRmtHost->text(), QStringLiteral("127.0.0.1"));
            QCOMPARE(w.txtRmtPort->text(), QStringLiteral("1502"));
            QCOMPARE(w.txtInterval->text(), QStringLiteral("10"));
            QCOMPARE(w.txtTimeOut->text(), QStringLiteral("8000"));
            w.cmdCansel->click();
        });
        QCOMPARE(form.mFlgStatus, qint16(0));  // not reset by the opening, set by Cancel
        QCOMPARE(form.mTimeOut, qint32(8000));
    }

    void ownerGoingFirst() {
        auto* owner = new QWidget;
        FrmSetEnv f;
        // Runs inside the modal loop that Show starts on the next line. whileShowing is not used,
        // as it calls Show without an owner.
        QTimer::singleShot(0, [&] { f.window()->cmdCansel->click(); });
        f.Show(owner);
        // Closing only hides the window: it still exists after Show has returned and belongs to
        // its owner widget.
        QVERIFY(f.window());
        delete owner;  // takes the window with it
        // The form must notice that its window was deleted from outside. With a stale pointer, the
        // Unload that follows would delete the window a second time.
        QVERIFY(!f.window());
        f.Unload();
    }
};

QTEST_MAIN(TestFrmSetEnv)
#include "test_frmsetenv.moc"
