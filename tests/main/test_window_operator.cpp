// The main window as an operator meets it, offscreen: what the status panel
// and its tooltip show for any identification text, stale readouts in grey,
// Return and Enter on the focused button, the focus back on a re-enabled
// button, a window-manager close of the settings dialog, and the names a
// screen reader hears.
#include "core/EnvSettings.h"
#include "core/ShownText.h"
#include "core/UnitError.h"
#include "tests/support/CallLatch.h"
#include "tests/support/FakeUnitControl.h"
#include "tests/support/ManualClock.h"
#include "tests/support/UntilIdle.h"
#include "tests/support/WhileShowing.h"
#include "ui/common/Fonts.h"
#include "ui/common/SpokenText.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/dialogs/SelectAllLineEdit.h"
#include "ui/dialogs/SetEnvWindow.h"
#include "ui/main/CommandButton.h"
#include "ui/main/FrmMain.h"
#include "ui/main/StatusText.h"

#include <QAccessible>
#include <QAction>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTextDocument>
#include <QToolTip>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <functional>

using namespace talvex;

namespace {

// The tooltip as it reads on screen, asked for as the mouse resting on the
// widget asks for it.
QString shownToolTip(QWidget* w) {
    QHelpEvent ask(QEvent::ToolTip, QPoint(1, 1), w->mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(w, &ask);
    QToolTip::hideText();
    QTextDocument doc;
    doc.setHtml(w->toolTip());
    return doc.toPlainText();
}

QString accessibleDescription(QWidget* w) {
    return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Description);
}

// The darkest grey level among the label's drawn pixels.
int darkest(QWidget* w) {
    const QImage image = w->grab().toImage();
    int level = 255;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            level = qMin(level, qGray(image.pixel(x, y)));
    return level;
}

}  // namespace

// FocusIn and FocusOut on any widget while it lives.
struct FocusEventCount : QObject {
    int widget = 0;

    FocusEventCount() { QApplication::instance()->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched->isWidgetType() && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
            ++widget;
        return false;
    }
};

class TestWindowOperator : public QObject {
    Q_OBJECT

    EnvSettings env_;
    FrmSetEnv setEnv_;
    FakeUnitControl* unit_ = nullptr;  // owned by the window
    ManualClock clock_;
    std::unique_ptr<FrmMain> w_;

    QPushButton* button(const QString& name) const { return w_->findChild<QPushButton*>(name); }

    bool showActive() {
        w_->show();
        QApplication::setActiveWindow(w_.get());
        return QTest::qWaitForWindowActive(w_.get());
    }

    // Runs `act` on the settings dialog opened by Setup > Environment,
    // inside its modal loop.
    void whileSetEnvShows(const std::function<void(SetEnvWindow&)>& act) {
        whileShowing(setEnv_, act, [this] {
            w_->mnuSetupEnv->trigger();
            untilIdle(*w_);
        });
    }

    // The grey of a stale readout in this window's palette.
    QColor staleGrey() const {
        const QPalette p = w_->palette();
        return readableGrey(p.color(QPalette::Disabled, QPalette::WindowText), p.color(QPalette::Active, QPalette::WindowText),
                            p.color(QPalette::Active, QPalette::Window));
    }

private slots:
    void initTestCase() { registerFontSubstitutions(); }

    void init() {
        env_ = EnvSettings{QStringLiteral("127.0.0.1"), 20001, 1, 4000};
        auto unit = std::make_unique<FakeUnitControl>();
        unit_ = unit.get();
        clock_ = ManualClock{};
        w_ = std::make_unique<FrmMain>(std::move(unit), env_, setEnv_, nullptr, clock_);
        untilIdle(*w_);  // loading
    }
    void cleanup() { w_.reset(); }

    // --- The status panel ------------------------------------------------

    void identificationTexts_data() {
        QTest::addColumn<QString>("info1");
        QTest::addColumn<QString>("info2");
        QTest::addColumn<QString>("info6");
        QTest::addColumn<QString>("getBinError");  // empty: GetBin answers
        QTest::addColumn<QString>("panel");
        QTest::addColumn<QString>("toolTip");

        const QString c = QStringLiteral("CONNECT TALVEX28   ");
        QTest::newRow("markup shown as characters")
            << "<b>A</b>" << "x<br>y" << "&lt;<i>" << "" << c + "<b>A</b>  x<br>y  &lt;<i>"
            << c + "<b>A</b>  x<br>y  &lt;<i>";
        QTest::newRow("blanks kept") << "  A   B" << "" << "C  " << "" << c + "  A   B    C  " << c + "  A   B    C  ";
        QTest::newRow("line feed shows, the rest stays")
            << "TALVEX28\nhidden" << "Rev\r\n1" << "a\tb" << "" << c + "TALVEX28\uFFFDhidden  Rev\uFFFD\uFFFD1  a\uFFFDb"
            << c + "TALVEX28\uFFFDhidden  Rev\uFFFD\uFFFD1  a\uFFFDb";
        QTest::newRow("right-to-left override cannot reverse the name")
            << "TALVEX28" << "Rev.1.00" << QString::fromUtf16(u"\u202eシミュレータ") << ""
            << c + "TALVEX28  Rev.1.00  \uFFFDシミュレータ" << c + "TALVEX28  Rev.1.00  \uFFFDシミュレータ";
        QTest::newRow("isolates and embeddings")
            << QString::fromUtf16(u"\u2067abc\u2069") << QString::fromUtf16(u"\u202bx\u202c") << "" << ""
            << c + "\uFFFDabc\uFFFD  \uFFFDx\uFFFD  " << c + "\uFFFDabc\uFFFD  \uFFFDx\uFFFD  ";
        const QString ascii32 = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
        const QString jp32 = QStringLiteral("ＴＡＬＶＥＸ２８ユニ") + QStringLiteral("01");  // 30 + 2 bytes
        QTest::newRow("three 32-byte texts kept whole")
            << ascii32 << jp32 << ascii32 << "" << c + ascii32 + "  " + jp32 + "  " + ascii32
            << c + ascii32 + "  " + jp32 + "  " + ascii32;
        QTest::newRow("an earlier report in the tooltip, plain")
            << "T" << "R" << "U" << QStringLiteral("<b>応答なし</b>\n") << c + "T  R  U"
            << c + "T  R  U\nGetBin: エラー：'<b>応答なし</b>\uFFFD' (-2147221502)";
    }

    void identificationTexts() {
        QFETCH(QString, info1);
        QFETCH(QString, info2);
        QFETCH(QString, info6);
        QFETCH(QString, getBinError);
        QFETCH(QString, panel);
        QFETCH(QString, toolTip);
        QCOMPARE(jpBytes(), 32);
        unit_->answer(QStringLiteral("MachineInfo1"), info1);
        unit_->answer(QStringLiteral("MachineInfo2"), info2);
        unit_->answer(QStringLiteral("MachineInfo6"), info6);
        if (!getBinError.isEmpty())
            unit_->fail(QStringLiteral("GetBin"), err::Timeout, getBinError);
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));

        w_->cmdGet->click();

        untilIdle(*w_);

        // Below the line and its reports, the run's history.
        const QString history = getBinError.isEmpty()
                                    ? QStringLiteral("\n最終正常取得：2026-12-31 10:40:00")
                                    : QStringLiteral("\n最終正常取得：なし\n取得失敗中：2026-12-31 10:40:00 から 1 回"
                                                     "\n履歴：\n2026-12-31 10:40:00 取得の失敗が始まりました");
        QCOMPARE(w_->statusText(), QStringLiteral("CONNECT TALVEX28   ") + info1 + "  " + info2 + "  " + info6);
        QCOMPARE(w_->sbrPanel1->textFormat(), Qt::PlainText);
        QCOMPARE(w_->sbrPanel1->text(), panel);
        QCOMPARE(shownToolTip(w_->sbrPanel1), toolTip + history);
        // Assistive tools are told the same less what each poll changes.
        const QString steady = getBinError.isEmpty()
                                   ? QString()
                                   : QStringLiteral("\n最終正常取得：なし\n取得失敗中：2026-12-31 10:40:00 から"
                                                    "\n履歴：\n2026-12-31 10:40:00 取得の失敗が始まりました");
        // The unit's full-width letters and digits reach them half-width.
        QCOMPARE(accessibleDescription(w_->sbrPanel1), speakable(toolTip + steady));
    }

    void panelKeepsItsTextAndSizeForALongLine() {
        unit_->failEverything(err::NotConnected);
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        const QRect before = w_->sbrPanel1->geometry();
        w_->cmdGet->click();
        untilIdle(*w_);
        QCOMPARE(w_->sbrPanel1->text(), errorLine(err::NotConnected, QStringLiteral("AinVal(7)")));
        QCOMPARE(w_->sbrPanel1->geometry(), before);
        // The whole current line first, then all nineteen reports, first
        // first, then the history's four lines.
        const QStringList lines = shownToolTip(w_->sbrPanel1).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 24);
        QCOMPARE(lines.first(), w_->sbrPanel1->text());
        QCOMPARE(lines[1], "GetBin: " + errorLine(err::NotConnected, QStringLiteral("GetBin")));
        QCOMPARE(lines[19], "AinVal(7): " + errorLine(err::NotConnected, QStringLiteral("AinVal(7)")));
        QCOMPARE(lines[20], QStringLiteral("最終正常取得：なし"));
    }

    // A line wider than the panel is drawn elided, so that its start (an
    // error's message its end) and the error number stay in view; the text
    // itself stays whole.
    void longLineElidedInTheMiddle_data() {
        QTest::addColumn<QString>("failing");  // the call whose error line stays; "" none
        QTest::addColumn<QString>("info1");
        QTest::addColumn<bool>("elided");
        QTest::addColumn<QString>("end");  // what the drawn line ends with
        const QString longText = QString(120, QLatin1Char('W'));
        QTest::newRow("short connection line whole") << "" << "TALVEX28" << false << "UNIT-01";
        QTest::newRow("long connection line") << "" << longText << true << "UNIT-01";
        QTest::newRow("long error line keeps its number") << "AinVal(7)" << "TALVEX28" << true << "(-2147221502)";
    }

    void longLineElidedInTheMiddle() {
        QFETCH(QString, failing);
        QFETCH(QString, info1);
        QFETCH(bool, elided);
        QFETCH(QString, end);
        unit_->answer(QStringLiteral("MachineInfo1"), info1);
        if (!failing.isEmpty())
            unit_->fail(failing, err::Timeout, QString(100, QChar(u'応')));
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        w_->cmdGet->click();
        untilIdle(*w_);

        const QString drawn = w_->sbrPanel1->drawnText();
        QCOMPARE(w_->sbrPanel1->text(), shownText(w_->statusText()));  // whole
        QCOMPARE(drawn.contains(QChar(0x2026)), elided);
        QCOMPARE(drawn == w_->sbrPanel1->text(), !elided);
        QVERIFY2(drawn.endsWith(end), qPrintable(drawn));
        // An error line keeps "エラー：'" and its message's end, the reason.
        const int start = failing.isEmpty() ? 8 : 5;
        QVERIFY2(drawn.startsWith(w_->sbrPanel1->text().left(start)), qPrintable(drawn));
        if (!failing.isEmpty())
            QVERIFY2(drawn.contains(QStringLiteral("…応応")), qPrintable(drawn));
        QVERIFY(w_->sbrPanel1->fontMetrics().horizontalAdvance(drawn) <= w_->sbrPanel1->contentsRect().width());
    }

    // Pointing the program at another unit greys every readout at once, its
    // text kept, until an acquisition of that unit refreshes it.
    void changeOfUnitGreysEveryReadout() {
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        w_->cmdGet->click();
        untilIdle(*w_);
        const QList<ReadoutLabel*> readouts = {w_->lblAinVal.begin(), w_->lblAinVal.end()};
        QList<ReadoutLabel*> all = readouts;
        all << QList<ReadoutLabel*>{w_->lblBiVal.begin(), w_->lblBiVal.end()}
            << QList<ReadoutLabel*>{w_->lblBoVal.begin(), w_->lblBoVal.end()};
        QStringList texts;
        for (ReadoutLabel* l : all) {
            QVERIFY(!l->isStale());
            texts << l->text();
        }

        clock_.advance(30);
        whileSetEnvShows([](SetEnvWindow& d) {
            d.txtRmtPort->setText(QStringLiteral("20002"));
            d.cmdOk->click();
        });
        const QColor grey = staleGrey();
        for (int i = 0; i < all.size(); ++i) {
            QCOMPARE(all[i]->staleness(), Staleness::OtherUnit);
            QCOMPARE(all[i]->text(), texts[i]);
            QCOMPARE(all[i]->palette().color(QPalette::Active, QPalette::WindowText), grey);
            QVERIFY(all[i]->font().italic());
            const QString tip = shownToolTip(all[i]);
            QVERIFY2(tip.endsWith(QStringLiteral("取得：2026-12-31 10:40:00\n灰色：接続先の変更後、まだ取得されていません")),
                     qPrintable(tip));
        }
        QVERIFY(shownToolTip(w_->sbrPanel1)
                    .contains(QStringLiteral("2026-12-31 10:40:30 接続先を変更しました：127.0.0.1:20001 → 127.0.0.1:20002")));

        w_->cmdGet->click();

        untilIdle(*w_);
        for (ReadoutLabel* l : all)
            QVERIFY(!l->isStale());
    }

    // --- Stale readouts ----------------------------------------------------

    void staleReadoutsDrawnGrey_data() {
        QTest::addColumn<QString>("failing");  // a call that fails, or "" for none
        QTest::addColumn<QVariant>("getAin");
        QTest::addColumn<QStringList>("grey");
        QTest::newRow("all good") << "" << QVariant(-1) << QStringList();
        QTest::newRow("GetBin fails") << "GetBin" << QVariant(-1) << QStringList();
        QTest::newRow("one AinVal fails") << "AinVal(5)" << QVariant(-1) << QStringList{"lblAinVal5"};
        QTest::newRow("busy") << "" << QVariant(0)
                              << QStringList{"lblAinVal0", "lblAinVal1", "lblAinVal2", "lblAinVal3",
                                             "lblAinVal4", "lblAinVal5", "lblAinVal6", "lblAinVal7"};
        QTest::newRow("one relay read-back fails") << "BoVal(3)" << QVariant(-1) << QStringList{"lblBoVal3"};
    }

    void staleReadoutsDrawnGrey() {
        QFETCH(QString, failing);
        QFETCH(QVariant, getAin);
        QFETCH(QStringList, grey);
        const QPalette window = w_->palette();
        const QColor normal = window.color(QPalette::Active, QPalette::WindowText);
        const QColor disabled = staleGrey();
        // Readable: WCAG 2 AA's 4.5:1 for text, where the palette's disabled
        // grey has 1.6:1 or so.
        QVERIFY(contrastRatio(disabled, window.color(QPalette::Active, QPalette::Window)) >= 4.5);
        QVERIFY(contrastRatio(window.color(QPalette::Disabled, QPalette::WindowText),
                              window.color(QPalette::Active, QPalette::Window)) < 4.5);
        QVERIFY(normal != disabled);
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));

        // At start all sixteen are blank and count as stale.
        for (ReadoutLabel* l : w_->findChildren<ReadoutLabel*>())
            if (l != w_->sbrPanel1)
                QVERIFY2(l->isStale(), qPrintable(l->objectName()));

        w_->cmdGet->click();  // all sixteen fresh, with a value

        untilIdle(*w_);
        unit_->answer(QStringLiteral("AinVal"), 1234);
        unit_->answer(QStringLiteral("GetAin"), getAin);
        if (!failing.isEmpty())
            unit_->fail(failing, err::Timeout, QStringLiteral("応答なし"));
        w_->cmdGet->click();
        untilIdle(*w_);

        int labels = 0;
        for (ReadoutLabel* l : w_->findChildren<ReadoutLabel*>()) {
            if (l == w_->sbrPanel1)
                continue;
            ++labels;
            const bool expectGrey = grey.contains(l->objectName());
            QCOMPARE(l->isStale(), expectGrey);
            QCOMPARE(l->palette().color(QPalette::Active, QPalette::WindowText), expectGrey ? disabled : normal);
            QCOMPARE(l->font().italic(), expectGrey);  // a second cue beside the colour
            QVERIFY2(!l->text().isEmpty(), qPrintable(l->objectName()));  // the text is kept either way
        }
        QCOMPARE(labels, 16);
    }

    // The grey is what gets drawn: a stale value is lighter than a fresh one.
    void staleValueIsDrawnLighter() {
        unit_->answer(QStringLiteral("AinVal"), 8888);
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        w_->cmdGet->click();
        untilIdle(*w_);
        unit_->fail(QStringLiteral("AinVal(1)"), err::Timeout, QStringLiteral("x"));
        w_->cmdGet->click();
        untilIdle(*w_);
        QCOMPARE(w_->lblAinVal[0]->text(), w_->lblAinVal[1]->text());
        const int fresh = darkest(w_->lblAinVal[0]);
        const int stale = darkest(w_->lblAinVal[1]);
        QVERIFY2(stale > fresh + 40, qPrintable(QStringLiteral("fresh %1, stale %2").arg(fresh).arg(stale)));
        // Refreshed again: drawn as the fresh one is.
        unit_->clearScript();
        unit_->answer(QStringLiteral("AinVal"), 8888);
        w_->cmdGet->click();
        untilIdle(*w_);
        QVERIFY(!w_->lblAinVal[1]->isStale());
        QCOMPARE(darkest(w_->lblAinVal[1]), fresh);
    }

    // --- Keys ----------------------------------------------------------------

    void returnPressesTheFocusedButton_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("call");  // the unit call it makes, once; "" none
        const int none = Qt::NoModifier;
        QTest::newRow("Return on cmdGet") << "cmdGet" << int(Qt::Key_Return) << none << "GetBin";
        QTest::newRow("keypad Enter on cmdGet") << "cmdGet" << int(Qt::Key_Enter) << int(Qt::KeypadModifier)
                                                << "GetBin";
        QTest::newRow("Return on cmdCal") << "cmdCal" << int(Qt::Key_Return) << none << "Calibrate";
        QTest::newRow("Return on Ch.1 ON") << "cmdBoOn0" << int(Qt::Key_Return) << none << "SetBo(1,-1,-1,-1)";
        QTest::newRow("Enter on Ch.4 OFF") << "cmdBoOff3" << int(Qt::Key_Enter) << none << "SetBo(-1,-1,-1,0)";
        QTest::newRow("Space on cmdGet") << "cmdGet" << int(Qt::Key_Space) << none << "GetBin";
        QTest::newRow("Shift+Return does nothing") << "cmdGet" << int(Qt::Key_Return) << int(Qt::ShiftModifier)
                                                   << "";
        QTest::newRow("Ctrl+Enter does nothing") << "cmdBoOn1" << int(Qt::Key_Enter) << int(Qt::ControlModifier)
                                                 << "";
        QTest::newRow("a letter does nothing") << "cmdGet" << int(Qt::Key_A) << none << "";
    }

    void returnPressesTheFocusedButton() {
        QFETCH(QString, button);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, call);
        QVERIFY(showActive());
        QPushButton* b = this->button(button);
        QVERIFY(b);
        b->setFocus(Qt::TabFocusReason);
        unit_->calls.clear();

        QTest::keyClick(b, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        untilIdle(*w_);

        const QStringList commands = {"GetBin", "Calibrate"};
        QStringList made;
        for (const QString& c : unit_->calls)
            if (commands.contains(c) || c.startsWith(QStringLiteral("SetBo")))
                made << c;
        QCOMPARE(made, call.isEmpty() ? QStringList() : QStringList{call});
    }

    void heldReturnPressesOnce() {
        QVERIFY(showActive());
        w_->cmdGet->setFocus(Qt::TabFocusReason);
        unit_->calls.clear();
        QKeyEvent first(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), false);
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
        QApplication::sendEvent(w_->cmdGet, &first);
        QApplication::sendEvent(w_->cmdGet, &repeat);
        QApplication::sendEvent(w_->cmdGet, &repeat);
        untilIdle(*w_);
        QCOMPARE(unit_->calls.count(QStringLiteral("GetBin")), 1);
    }

    // --- Focus ----------------------------------------------------------------

    void focusStaysThroughAPress_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("call");
        for (const char* how : {"Space", "Return", "mouse"}) {
            QTest::addRow("cmdGet by %s", how) << "cmdGet" << how << "GetBin";
            QTest::addRow("cmdCal by %s", how) << "cmdCal" << how << "Calibrate";
        }
    }

    // 状態取得 and Ａ/Ｄ校正 keep the focus through their press: greyed while
    // the call runs (and told so), they take no second press, and no widget
    // gets a focus event (test_accessibility_bus counts those on the bus).
    void focusStaysThroughAPress() {
        QFETCH(QString, button);
        QFETCH(QString, how);
        QFETCH(QString, call);
        QVERIFY(showActive());
        auto* b = w_->findChild<CommandButton*>(button);
        QVERIFY(b);
        b->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), b);
        FocusEventCount focusEvents;
        CallLatch latch;
        unit_->answerWith(call, latch.holding(-1));

        const auto press = [&] {
            if (how == QLatin1String("Space"))
                QTest::keyClick(b, Qt::Key_Space);
            else if (how == QLatin1String("Return"))
                QTest::keyClick(b, Qt::Key_Return);
            else
                QTest::mouseClick(b, Qt::LeftButton);
        };
        press();
        latch.waitForCalls();
        QCoreApplication::processEvents();  // the greying, sent before the call
        QCOMPARE(QApplication::focusWidget(), b);
        QVERIFY(!b->isAvailable());
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
        QVERIFY(a->state().disabled);
        QVERIFY(a->state().focused);
        press();  // greyed: taken by nothing
        b->click();
        latch.open();
        untilIdle(*w_);
        QVERIFY(b->isAvailable());
        QVERIFY(!a->state().disabled);
        QCOMPARE(unit_->calls.count(call), 1);
        QCOMPARE(QApplication::focusWidget(), b);
        QCOMPARE(focusEvents.widget, 0);

        // What the count sees: a Tab moves the focus, one event each way.
        QTest::keyClick(b, Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != b);
        QCOMPARE(focusEvents.widget, 2);
    }

    // Tabbed off a greyed button while its call runs, the focus stays where
    // the operator put it, and the button is disabled meanwhile as any other.
    void focusMovedOffAGreyedButtonStaysMoved() {
        QVERIFY(showActive());
        w_->cmdGet->setFocus(Qt::TabFocusReason);
        CallLatch latch;
        unit_->answerWith(QStringLiteral("GetBin"), latch.holding(-1));
        QTest::keyClick(w_->cmdGet, Qt::Key_Space);
        latch.waitForCalls();
        QCoreApplication::processEvents();
        QTest::keyClick(w_->cmdGet, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), w_->cmdBoOn[0]);
        QVERIFY(!w_->cmdGet->isEnabled());
        latch.open();
        untilIdle(*w_);
        QVERIFY(w_->cmdGet->isAvailable());
        QCOMPARE(QApplication::focusWidget(), w_->cmdBoOn[0]);
    }

    // A button pressed without the focus leaves the focus where it was.
    void focusElsewhereStaysThere() {
        QVERIFY(showActive());
        w_->cmdBoOff[2]->setFocus(Qt::TabFocusReason);
        w_->cmdGet->click();
        untilIdle(*w_);
        w_->cmdCal->click();
        untilIdle(*w_);
        QCOMPARE(QApplication::focusWidget(), w_->cmdBoOff[2]);
    }

    // --- A window-manager close of the settings dialog -------------------------

    void settingsClosedByTheWindowManagerWriteNothing() {
        QVERIFY(showActive());
        whileSetEnvShows([](SetEnvWindow& d) {
            d.txtRmtHost->setText(QStringLiteral("10.0.0.5"));
            d.cmdOk->click();
        });
        QCOMPARE(env_.gHostIP, QStringLiteral("10.0.0.5"));
        QCOMPARE(setEnv_.mFlgStatus, qint16(-1));
        QVERIFY(!unit_->calls.filter(QStringLiteral("setRemoteHost(10.0.0.5)")).isEmpty());

        unit_->calls.clear();
        whileSetEnvShows([](SetEnvWindow& d) {
            d.txtRmtHost->setText(QStringLiteral("10.9.9.9"));
            d.txtRmtPort->setText(QStringLiteral("1"));
            d.windowHandle()->close();  // the close box or Alt+F4
        });

        QCOMPARE(setEnv_.mFlgStatus, qint16(0));
        QCOMPARE(unit_->calls, QStringList{QStringLiteral("TimeOut")});  // the read that fills the dialog
        QCOMPARE(env_.gHostIP, QStringLiteral("10.0.0.5"));
        QCOMPARE(env_.gRemotePort, 20001);
        QVERIFY(!setEnv_.window());  // unloaded by the sequence
    }

    // --- Accessible names ------------------------------------------------------

    void accessibleNames_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");  // what the screen still shows; "" for readouts
        // Names in half-width forms, which the synthesizer can say; the
        // captions keep their full-width ones.
        for (int k = 0; k < 4; ++k) {
            const QString ch = QStringLiteral("Ch.%1").arg(k + 1);
            QTest::addRow("cmdBoOn%d", k) << QStringLiteral("cmdBoOn%1").arg(k) << ch + " リレー ON" << "ＯＮ";
            QTest::addRow("cmdBoOff%d", k) << QStringLiteral("cmdBoOff%1").arg(k) << ch + " リレー OFF"
                                           << "ＯＦＦ";
            QTest::addRow("lblBiVal%d", k) << QStringLiteral("lblBiVal%1").arg(k) << "接点入力 " + ch + " 値なし" << "";
            QTest::addRow("lblBoVal%d", k) << QStringLiteral("lblBoVal%1").arg(k) << "リレー出力 " + ch + " 値なし"
                                           << "";
        }
        for (int i = 0; i < 8; ++i)
            QTest::addRow("lblAinVal%d", i) << QStringLiteral("lblAinVal%1").arg(i)
                                            << QStringLiteral("アナログ入力 Ch.%1 値なし").arg(i + 1) << "";
        QTest::newRow("cmdGet") << "cmdGet" << "状態取得" << "状態取得";
        QTest::newRow("cmdCal") << "cmdCal" << "A/D校正" << "Ａ/Ｄ校正";
        QTest::newRow("sbrPanel1") << "sbrPanel1" << "ステータス" << "";
        QTest::newRow("sbrMain") << "sbrMain" << "ステータスバー" << "";
        QTest::newRow("mnuFile") << "mnuFile" << "ファイル(F)" << "";
        QTest::newRow("mnuSetup") << "mnuSetup" << "設定(S)" << "";
        QTest::newRow("mnuHelp") << "mnuHelp" << "ヘルプ(H)" << "";
    }

    void menuBarNamed() {
        QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(w_->menuBar());
        QVERIFY(bar);
        QCOMPARE(bar->text(QAccessible::Name), QStringLiteral("メニューバー"));
    }

    // タイマー(T) tells its state both ways by its name, since Qt 6.4's
    // bridge passes on only a checked state.
    void timerItemNamedWithItsState() {
        QAccessibleInterface* item = QAccessible::queryAccessibleInterface(w_->mnuSetupTimer);
        QVERIFY(item);
        QCOMPARE(item->role(), QAccessible::MenuItem);
        QCOMPARE(item->text(QAccessible::Name), QStringLiteral("タイマー(T) オフ"));
        QVERIFY(item->state().checkable);
        QVERIFY(!item->state().checked);
        QCOMPARE(item->parent()->indexOfChild(item), int(w_->mnuSetup->actions().indexOf(w_->mnuSetupTimer)));

        w_->setTimerChecked(true);
        QCOMPARE(item->text(QAccessible::Name), QStringLiteral("タイマー(T) オン"));
        QVERIFY(item->state().checked);
    }

    // What the window tells a screen reader: a notification, shown anew for
    // each announcement, the texts of one turn of the event loop as one.
    void announcementsShownAsOneNotification() {
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w_->announcer);
        QCOMPARE(a->role(), QAccessible::Notification);
        // Its top-level object for a screen reader is an area of no size,
        // not the window, whose title would be said before each text.
        QCOMPARE(a->parent()->role(), QAccessible::Window);
        QVERIFY(a->parent()->rect().isEmpty());
        QSignalSpy announced(w_->announcer, &Announcer::announced);
        w_->announce(QStringLiteral("取得の失敗が始まりました"));
        w_->announce(QString());
        w_->announce(QStringLiteral("エラー：'x' (1)"));
        QTRY_COMPARE(announced.size(), 1);
        QCOMPARE(announced[0][0].toString(), QStringLiteral("取得の失敗が始まりました。エラー：'x' (1)"));
        QCOMPARE(a->text(QAccessible::Name), announced[0][0].toString());
        QVERIFY(w_->announcer->isVisible());
        QCOMPARE(w_->announcer->size(), QSize(0, 0));  // drawn nowhere
        w_->announce(QStringLiteral("取得が再び成功しました（失敗 1 回の後）"));
        QTRY_COMPARE(announced.size(), 2);
        // Spoken in half-width forms, Japanese punctuation kept.
        w_->announce(QStringLiteral("Ａ/Ｄ校正を開始しました（Ｃｈ．１ －２．５～＋２．５Ｖ）"));
        QTRY_COMPARE(announced.size(), 3);
        QCOMPARE(a->text(QAccessible::Name), QStringLiteral("A/D校正を開始しました（Ch.1 -2.5~+2.5V）"));
    }

    // A relay's two buttons are described by its last read-back, as its
    // readout is named, once the run has ended: none yet, the state read
    // back after a press, that state grey when the next read-back fails.
    void relayButtonsDescribedByTheirRelay_data() {
        QTest::addColumn<QString>("press");    // the button pressed, "" for none
        QTest::addColumn<QString>("failing");  // a call that then fails, or ""
        QTest::addColumn<QString>("described");
        QTest::addColumn<QString>("first");  // Ch.1's, read back beside it
        QTest::newRow("before any read-back") << "" << "" << "リレー出力 Ch.2 値なし" << "リレー出力 Ch.1 値なし";
        QTest::newRow("ON read back") << "cmdBoOn1" << "" << "リレー出力 Ch.2 ON" << "リレー出力 Ch.1 OFF";
        QTest::newRow("OFF read back") << "cmdBoOff1" << "" << "リレー出力 Ch.2 OFF" << "リレー出力 Ch.1 OFF";
        QTest::newRow("read-back fails") << "cmdBoOn1" << "BoVal(1)" << "リレー出力 Ch.2 ON（古い値）"
                                         << "リレー出力 Ch.1 OFF";
    }

    void relayButtonsDescribedByTheirRelay() {
        QFETCH(QString, press);
        QFETCH(QString, failing);
        QFETCH(QString, described);
        QFETCH(QString, first);
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        if (!press.isEmpty()) {
            unit_->answer(QStringLiteral("BoVal(1)"), press.startsWith(QLatin1String("cmdBoOn")) ? 1 : 0);
            w_->findChild<QPushButton*>(press)->click();
            untilIdle(*w_);
        }
        if (!failing.isEmpty()) {
            unit_->fail(failing, err::Timeout, QStringLiteral("応答なし"));
            w_->findChild<QPushButton*>(press)->click();
            untilIdle(*w_);
        }
        QTRY_COMPARE(accessibleDescription(w_->cmdBoOn[1]), described);
        QCOMPARE(accessibleDescription(w_->cmdBoOff[1]), described);
        QCOMPARE(accessibleDescription(w_->cmdBoOff[0]), first);
    }

    // An open readout tooltip follows the readout: the new value, not the
    // one from when it opened; another readout's tooltip is left alone.
    void openToolTipFollowsTheReadout() {
        w_->show();
        QVERIFY(QTest::qWaitForWindowExposed(w_.get()));
        unit_->answer(QStringLiteral("AinVal(0)"), 252702);
        w_->cmdGet->click();
        untilIdle(*w_);
        ReadoutLabel* readout = w_->lblAinVal[0];
        QHelpEvent ask(QEvent::ToolTip, QPoint(1, 1), readout->mapToGlobal(QPoint(1, 1)));
        QApplication::sendEvent(readout, &ask);
        QTRY_VERIFY(QToolTip::isVisible());
        QVERIFY2(QToolTip::text().contains(QStringLiteral("0.252702 V")), qPrintable(QToolTip::text()));

        unit_->answer(QStringLiteral("AinVal(0)"), 394834);
        w_->cmdGet->click();
        untilIdle(*w_);
        QTRY_VERIFY2(QToolTip::text().contains(QStringLiteral("0.394834 V（394834 µV）")), qPrintable(QToolTip::text()));
        QVERIFY(QToolTip::isVisible());

        // Another readout's change leaves this tooltip as it is.
        const QString shown = QToolTip::text();
        unit_->answer(QStringLiteral("AinVal(1)"), 1166825);
        w_->cmdGet->click();
        untilIdle(*w_);
        QCoreApplication::processEvents();
        QCOMPARE(QToolTip::text(), shown);
        QToolTip::hideText();
    }

    // A tooltip is drawn in the readout's own face on every line.
    void toolTipsInTheLabelsFace() {
        w_->cmdGet->click();
        untilIdle(*w_);
        for (QWidget* w : {static_cast<QWidget*>(w_->lblAinVal[0]), static_cast<QWidget*>(w_->sbrPanel1)}) {
            shownToolTip(w);
            QVERIFY2(w->toolTip().contains(QStringLiteral("font-family:'") + w->font().family() + QLatin1Char('\'')),
                     qPrintable(w->toolTip()));
        }
    }

    void accessibleNames() {
        QFETCH(QString, control);
        QFETCH(QString, name);
        QFETCH(QString, caption);
        QWidget* widget = w_->findChild<QWidget*>(control);
        QVERIFY(widget);
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(a);
        QCOMPARE(a->text(QAccessible::Name), name);
        if (auto* b = qobject_cast<QPushButton*>(widget))
            QCOMPARE(b->text(), caption);
    }

    // A readout's value is what it shows; its name and description carry it
    // too, since those are what Qt's Linux bridge hands a screen reader.
    void readoutsTellTheirValue() {
        unit_->answer(QStringLiteral("AinVal(2)"), -250);
        unit_->answer(QStringLiteral("BiVal(0)"), 1);
        w_->show();
        QAccessibleInterface* ain = QAccessible::queryAccessibleInterface(w_->lblAinVal[2]);
        QAccessibleInterface* bi = QAccessible::queryAccessibleInterface(w_->lblBiVal[0]);
        QAccessibleInterface* panel = QAccessible::queryAccessibleInterface(w_->sbrPanel1);
        QCOMPARE(ain->text(QAccessible::Value), QString());
        w_->cmdGet->click();
        untilIdle(*w_);
        QCOMPARE(ain->text(QAccessible::Value), QStringLiteral("-250"));
        QCOMPARE(ain->text(QAccessible::Name), QStringLiteral("アナログ入力 Ch.3 -0.000250 V"));
        QCOMPARE(ain->text(QAccessible::Description), QString());  // fresh: nothing that changes each poll
        QCOMPARE(ain->role(), QAccessible::StaticText);
        QCOMPARE(bi->text(QAccessible::Value), QStringLiteral("ON"));
        QCOMPARE(panel->text(QAccessible::Value), w_->sbrPanel1->text());
        QVERIFY(panel->text(QAccessible::Value).startsWith(QStringLiteral("CONNECT TALVEX28")));
        QCOMPARE(panel->text(QAccessible::Name), "ステータス " + w_->sbrPanel1->text());

        // Not refreshed by the next run: still its value, said to be old.
        clock_.advance(5);
        unit_->fail(QStringLiteral("AinVal(2)"), err::Timeout, QStringLiteral("x"));
        w_->cmdGet->click();
        untilIdle(*w_);
        QCOMPARE(ain->text(QAccessible::Name), QStringLiteral("アナログ入力 Ch.3 -0.000250 V（古い値）"));
        QCOMPARE(ain->text(QAccessible::Description),
                 QStringLiteral("取得：2026-12-31 10:40:00\n灰色：最後の取得で更新されませんでした"));
        QVERIFY(shownToolTip(w_->lblAinVal[2]).endsWith(ain->text(QAccessible::Description)));
    }

private:
    static int jpBytes() { return int(QStringLiteral("ＴＡＬＶＥＸ２８ユニ01").toUtf8().size()); }
};

QTEST_MAIN(TestWindowOperator)
#include "test_window_operator.moc"
