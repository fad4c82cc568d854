/*
 * Drives the range dialog through its real window and checks the status and the eight channel
 * codes that each way of leaving it yields. A single form object serves the tests, so its window,
 * status and codes are reset before every run. A typical test hands whileShowing a lambda that
 * works the open window and ends by pressing OK, Cancel, the close box or a key; the checks on the
 * form come after that call returns. A channel's code is the sum of the data of its two selected
 * list items, or -1 when its box is unticked. Data functions feed rows to the tests that share
 * their name.
 */
#include "tests/support/WhileShowing.h"
#include "ui/common/Twips.h"
#include "ui/dialogs/FrmSetRange.h"
#include "ui/dialogs/SetRangeWindow.h"

#include <QCheckBox>
#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QDebug>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <array>

using namespace talvex;

namespace {

using Codes = std::array<qint32, 8>;

// How a layout row checks an element's size.
enum Sizing { Free, Exact, AtLeastAsWide };

// Takes a snapshot of the codes by value, so one QCOMPARE can cover all eight channels and a stray
// write to a neighbouring channel shows up too.
Codes codesOf(FrmSetRange& f) {
    Codes c{};
    for (int i = 0; i < 8; ++i)
        c[i] = f.channel(i);
    return c;
}

// Builds the expected value for "every channel the same"; callers then overwrite single entries,
// as in all(0) with expected[1] = 0x201.
Codes all(qint32 v) {
    Codes c;
    c.fill(v);
    return c;
}

// Checks the state a newly opened window must have. The default rate is item 3, not item 0,
// because 15.0Hz is the rate whose code is 0. A failing QCOMPARE returns from this helper only, so
// the calling lambda still goes on to close the window.
void expectDefaults(SetRangeWindow& w) {
    for (int i = 0; i < 8; ++i) {
        QCOMPARE(w.cboRange[i]->currentIndex(), 0);
        QCOMPARE(w.cboRate[i]->currentIndex(), 3);
        QCOMPARE(w.cboRate[i]->currentText(), QStringLiteral("１５．０Hz"));
        QVERIFY(w.chkMeasure[i]->isChecked());
        QVERIFY(w.cboRange[i]->isEnabled());
        QVERIFY(w.cboRate[i]->isEnabled());
    }
}

}  // namespace

// Qt Test calls the private slots by name: init() before each run, and a slot ending in _data to
// supply the rows of the slot it is named after. The form lives as long as this object, so what
// one test leaves in it would reach the next without reset().
class TestFrmSetRange : public QObject {
    Q_OBJECT

    FrmSetRange form;

    // Unload() comes first, since tests that end with OK or Cancel leave a hidden window behind.
    // The status and codes outlive an unload, as closeBox() shows, and so have to be cleared by
    // hand.
    void reset() {
        form.Unload();
        form.mFlgStatus = 0;
        for (int i = 0; i < 8; ++i)
            form.channel(i) = 0;
    }

private slots:
    // Runs before every data row as well as every plain test, so rows can't affect one another.
    void init() { reset(); }

    // Uses an object of its own, because the shared form has been through reset() and would not
    // show what the constructor sets.
    void freshObject() {
        FrmSetRange f;
        QCOMPARE(f.mFlgStatus, qint16(0));
        QCOMPARE(codesOf(f), all(0));
        QVERIFY(!f.window());
        // Comparing addresses, not values, proves that channel(i) refers to the named field
        // itself: channel(0) is mAi1ch_Range and channel(7) is mAi8ch_Range. Later tests rely on
        // this when they write through one and read through the other.
        QCOMPARE(&f.channel(0), &f.mAi1ch_Range);
        QCOMPARE(&f.channel(7), &f.mAi8ch_Range);
    }

    // Equal minimum and maximum sizes are what make the window impossible to resize. At 96 dpi a
    // pixel is 15 twips, so 5055 by 4110 twips comes to 337 by 274 pixels.
    void windowShape() {
        whileShowing(form, [](SetRangeWindow& w) {
            QCOMPARE(w.windowTitle(), QStringLiteral("アナログ・レンジ設定"));
            const Qt::WindowFlags f = w.windowFlags();
            QVERIFY(f & Qt::WindowTitleHint);
            QVERIFY(f & Qt::WindowCloseButtonHint);
            // The hint is a mask of the minimize and maximize bits, so the negated test fails if
            // either one is set.
            QVERIFY(!(f & Qt::WindowMinMaxButtonsHint));
            QCOMPARE(w.minimumSize(), w.maximumSize());
            QCOMPARE(w.size(), twipsSize(&w, 5055, 4110));
            w.cmdCansel->click();
        });
    }

    // Every element's caption and place in 1/1440 inch; the labels size
    // themselves, so only their top-left corner is fixed, and a check box is
    // at least as wide as laid out but wider where its indicator needs it.
    // The lists take no typing; OK is the default button.
    void layout_data() {
        // Elements that exist once still carry index 0, because layout() uses the index on the
        // per-channel arrays for every row.
        QTest::addColumn<QString>("element");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QRect>("twips");
        QTest::addColumn<int>("sized");
        // Names each row after its element and index, such as "cboRate(3)", so a failure report
        // points at the widget.
        auto row = [](const char* element, int index, const QString& caption, QRect twips, int sized) {
            QTest::addRow("%s(%d)", element, index)
                << QString::fromLatin1(element) << index << caption << twips << sized;
        };
        row("lblRange", 0, QStringLiteral("レンジ"), {840, 240, 465, 180}, Free);
        row("lblRate", 0, QStringLiteral("レート"), {2820, 240, 450, 180}, Free);
        row("lblMeasure", 0, QStringLiteral("計測有無"), {4080, 240, 720, 180}, Free);
        // Rows are 360 twips apart. The last lists start at 480 + 360 * 7 = 3000 and end at 3300,
        // which leaves 360 twips above the buttons at 3660.
        for (int i = 0; i < 8; ++i) {
            // Counts on from the full-width zero, so i = 0 gives the full-width digit one and i =
            // 7 the digit eight.
            const QString channel = QStringLiteral("Ｃｈ．") + QChar(u'０' + i + 1);
            // The label starts 60 twips below the lists but is 120 lower in height, so both share
            // a centre line: 540 + 90 and 480 + 150 are both 630 in the first row.
            row("lblCh", i, channel, {300, 540 + 360 * i, 480, 180}, Free);
            row("cboRange", i, QString(), {840, 480 + 360 * i, 1815, 300}, Exact);
            row("cboRate", i, QString(), {2760, 480 + 360 * i, 1275, 300}, Exact);
            row("chkMeasure", i, QString(), {4140, 480 + 360 * i, 195, 315}, AtLeastAsWide);
        }
        row("cmdOk", 0, QStringLiteral("O K"), {3000, 3660, 915, 315}, Exact);
        row("cmdCansel", 0, QStringLiteral("ｷｬﾝｾﾙ"), {4020, 3660, 915, 315}, Exact);
    }

    // Looks the element up by name, then applies the checks that suit its sizing mode and its
    // widget type.
    void layout() {
        QFETCH(QString, element);
        QFETCH(int, index);
        QFETCH(QString, caption);
        QFETCH(QRect, twips);
        QFETCH(int, sized);
        whileShowing(form, [&](SetRangeWindow& w) {
            // All nine entries are built for every row, so the index must be within the channel
            // arrays even when the row is about a button.
            const QHash<QString, QWidget*> widgets = {
                {"lblRange", w.lblRange},        {"lblRate", w.lblRate},
                {"lblMeasure", w.lblMeasure},    {"lblCh", w.lblCh[index]},
                {"cboRange", w.cboRange[index]}, {"cboRate", w.cboRate[index]},
                {"chkMeasure", w.chkMeasure[index]}, {"cmdOk", w.cmdOk},
                {"cmdCansel", w.cmdCansel}};
            // A name that is not in the table gives a null pointer here, which the first check
            // below reports before anything uses it.
            QWidget* widget = widgets.value(element);
            const QRect expected = twipsRect(&w, twips.x(), twips.y(), twips.width(), twips.height());
            // A failing check macro returns from the function it stands in. This inner lambda
            // confines that return, so the Cancel click after it still runs and the window doesn't
            // stay open.
            [&] {
                QVERIFY(widget);
                QCOMPARE(widget->pos(), expected.topLeft());
                if (sized == Exact)
                    QCOMPARE(widget->size(), expected.size());
                // The height must match exactly; only the width may grow. The message gives the
                // actual width in pixels.
                if (sized == AtLeastAsWide) {
                    QCOMPARE(widget->height(), expected.height());
                    QVERIFY2(widget->width() >= expected.width(), qPrintable(QString::number(widget->width())));
                }
                if (auto* l = qobject_cast<QLabel*>(widget))
                    QCOMPARE(l->text(), caption);
                // Covers the push buttons and the check boxes alike, as both derive from
                // QAbstractButton; for a check box the expected caption is empty.
                if (auto* b = qobject_cast<QAbstractButton*>(widget))
                    QCOMPARE(b->text(), caption);
                // The comparison works both ways: OK must be the default button and Cancel must
                // not be.
                if (auto* p = qobject_cast<QPushButton*>(widget))
                    QCOMPARE(p->isDefault(), element == QLatin1String("cmdOk"));
                if (auto* c = qobject_cast<QComboBox*>(widget))
                    QVERIFY(!c->isEditable());
            }();
            w.cmdCansel->click();
        });
    }

    // The style's indicator and the focus frame around it lie inside each
    // box, so neither is clipped; the box still ends inside the window.
    void measureBoxesHoldTheirIndicator_data() {
        QTest::addColumn<int>("index");
        for (int i = 0; i < 8; ++i)
            QTest::addRow("chkMeasure(%d)", i) << i;
    }

    // Asks the current style where it would draw, so the result depends on the style and font in
    // use rather than on fixed pixel numbers.
    void measureBoxesHoldTheirIndicator() {
        QFETCH(int, index);
        whileShowing(form, [&](SetRangeWindow& w) {
            QCheckBox* box = w.chkMeasure[index];
            QStyleOptionButton opt;
            // Copies the box's state, font metrics and palette into the option, which the style
            // needs to compute its rectangles.
            opt.initFrom(box);
            opt.rect = box->rect();
            const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
            const QRect focus = box->style()->subElementRect(QStyle::SE_CheckBoxFocusRect, &opt, box);
            const QString shown = QStringLiteral("box %1, indicator %2, focus %3")
                                      .arg(QDebug::toString(box->rect()), QDebug::toString(indicator),
                                           QDebug::toString(focus));
            // Confines a failing check to this inner lambda, so that Cancel is still pressed.
            [&] {
                // Containment alone would also hold for an indicator squeezed to fit the box, so
                // its width is held against the style's full indicator width first.
                QVERIFY2(indicator.width() >= box->style()->pixelMetric(QStyle::PM_IndicatorWidth, &opt, box),
                         qPrintable(shown));
                QVERIFY2(box->rect().contains(indicator), qPrintable(shown));
                QVERIFY2(box->rect().contains(focus), qPrintable(shown));
                // geometry() is in the parent's coordinates, unlike the rectangles above, so it is
                // held against the window's rectangle.
                QVERIFY2(w.rect().contains(box->geometry()), qPrintable(shown));
            }();
            w.cmdCansel->click();
        });
    }

    // What a screen reader says for each list and box: its channel and
    // column, and for a list its selected item, on X11 too. A list keeps
    // Qt's own accessible (named by its item, with its value and its popup
    // list), but for the item in the half-width forms, and is labelled by a
    // label of its own that is never drawn.
    void accessibleNames_data() {
        QTest::addColumn<QString>("element");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("second");  // a list's label with its second item
        QTest::addColumn<QStringList>("items");  // a list's items as read in its popup
        const QStringList ranges{QStringLiteral("0~+2.5V"), QStringLiteral("-2.5~+2.5V")};
        const QStringList rates{QStringLiteral("1.88Hz"), QStringLiteral("3.76Hz"), QStringLiteral("7.51Hz"),
                                QStringLiteral("15.0Hz"), QStringLiteral("30.0Hz"), QStringLiteral("61.6Hz"),
                                QStringLiteral("84.5Hz"), QStringLiteral("101.1Hz")};
        // The expected names follow from the defaults: range item 0 and rate item 3. The second
        // name is for item 1, so a rate list goes from 15.0Hz to 3.76Hz.
        for (int i = 0; i < 8; ++i) {
            const QString ch = QStringLiteral("Ch.%1 ").arg(i + 1);
            // The items in the half-width forms a synthesizer can say.
            QTest::addRow("cboRange(%d)", i) << "cboRange" << i << ch + QStringLiteral("レンジ 0~+2.5V")
                                             << ch + QStringLiteral("レンジ -2.5~+2.5V") << ranges;
            QTest::addRow("cboRate(%d)", i) << "cboRate" << i << ch + QStringLiteral("レート 15.0Hz")
                                            << ch + QStringLiteral("レート 3.76Hz") << rates;
            // A check box has no items, so the last two columns stay empty; the test returns
            // before it would read them.
            QTest::addRow("chkMeasure(%d)", i) << "chkMeasure" << i << ch + QStringLiteral("計測有無") << QString()
                                               << QStringList();
        }
    }

    // Check boxes are tested for their name only; lists go on to their label, value, item change,
    // child and popup actions.
    void accessibleNames() {
        QFETCH(QString, element);
        QFETCH(int, index);
        QFETCH(QString, name);
        QFETCH(QString, second);
        QFETCH(QStringList, items);
        whileShowing(form, [&](SetRangeWindow& w) {
            // The casts give the branches one common type, as the conditional operator can't pick
            // QWidget for two different subclasses by itself.
            QWidget* widget = element == QLatin1String("cboRange")   ? static_cast<QWidget*>(w.cboRange[index])
                              : element == QLatin1String("cboRate") ? static_cast<QWidget*>(w.cboRate[index])
                                                                     : w.chkMeasure[index];
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
            // Collects the names of the objects tied to the widget by the Label relation. It uses
            // the interface without a null check, so it may be called only after the QVERIFY(a)
            // below.
            const auto labels = [&] {
                QStringList names;
                for (const auto& [other, relation] : a->relations(QAccessible::Label))
                    names << other->text(QAccessible::Name);
                return names;
            };
            [&] {
                QVERIFY(a);
                QVERIFY(name.startsWith(widget->accessibleName()));
                auto* box = qobject_cast<QComboBox*>(widget);
                // Leaves the inner lambda only, so the window is still cancelled for a check box.
                if (!box) {
                    QCOMPARE(a->text(QAccessible::Name), name);
                    return;
                }
                QCOMPARE(a->role(), QAccessible::ComboBox);
                QCOMPARE(labels(), QStringList{name});
                // Named by its item, that item its value, in the half-width
                // forms; drawn in full-width ones.
                const int first = box->currentIndex();
                // value() yields an empty string for an index out of range, where [] would assert;
                // a list without a selection would then fail as an ordinary mismatch.
                QCOMPARE(a->text(QAccessible::Value), items.value(first));
                QCOMPARE(a->text(QAccessible::Name), items.value(first));
                QVERIFY(box->currentText() != items.value(first));
                // Another item: the label and the value follow it.
                box->setCurrentIndex(1);
                QCOMPARE(labels(), QStringList{second});
                QCOMPARE(a->text(QAccessible::Value), items.value(1));
                QVERIFY(a->state().expandable);
                QVERIFY(!a->state().expanded);
                QCOMPARE(a->childCount(), 1);
                QCOMPARE(a->child(0)->object(), static_cast<QObject*>(box->view()));
                QStringList read;
                // Reads the text each item offers to assistive tools, which is kept apart from the
                // full-width text it displays.
                for (int k = 0; k < box->count(); ++k)
                    read << box->itemData(k, Qt::AccessibleTextRole).toString();
                QCOMPARE(read, items);
                // Its action opens the popup list, and closes it again.
                QAccessibleActionInterface* actions = a->actionInterface();
                QVERIFY(actions);
                // The comparison covers the order as well: the menu action comes first, then the
                // press action.
                QCOMPARE(actions->actionNames(),
                         (QStringList{QAccessibleActionInterface::showMenuAction(),
                                      QAccessibleActionInterface::pressAction()}));
                actions->doAction(QAccessibleActionInterface::showMenuAction());
                // The popup may not be up when doAction() returns, so the check keeps processing
                // events until the view is visible or the wait runs out.
                QTRY_VERIFY(box->view()->isVisible());
                QVERIFY(a->state().expanded);
                actions->doAction(QAccessibleActionInterface::pressAction());
                QTRY_VERIFY(!box->view()->isVisible());
            }();
            w.cmdCansel->click();
        });
    }

    // The row caption stays "Ｃｈ．n" and labels no list: it stands for two.
    void rowCaptionsLabelNoList() {
        // A buddy would make the caption the label of one widget, although its row holds both a
        // range list and a rate list.
        whileShowing(form, [](SetRangeWindow& w) {
            for (int i = 0; i < 8; ++i) {
                QCOMPARE(w.lblCh[i]->text(), QStringLiteral("Ｃｈ．%1").arg(QChar(u'０' + i + 1)));
                QCOMPARE(w.lblCh[i]->buddy(), nullptr);
            }
            w.cmdCansel->click();
        });
    }

    // Pins each item's text together with its data, since the codes the form returns are built
    // from that data.
    void items() {
        whileShowing(form, [](SetRangeWindow& w) {
            const QStringList ranges = {QStringLiteral("０～＋２．５Ｖ"), QStringLiteral("－２．５～＋２．５Ｖ")};
            const QList<int> rangeCodes = {0, 1};
            const QStringList rates = {QStringLiteral("１．８８Hz"), QStringLiteral("３．７６Hz"),
                                       QStringLiteral("７．５１Hz"), QStringLiteral("１５．０Hz"),
                                       QStringLiteral("３０．０Hz"), QStringLiteral("６１．６Hz"),
                                       QStringLiteral("８４．５Hz"), QStringLiteral("１０１．１Hz")};
            // The codes are not simply the position times 0x100: item 0 holds 0x100, item 3 holds
            // 0 and item 4 holds 0x400. Reordering the items without their data would change what
            // a selection means.
            const QList<int> rateCodes = {0x100, 0x200, 0x300, 0x000, 0x400, 0x500, 0x600, 0x700};
            for (int i = 0; i < 8; ++i) {
                QCOMPARE(w.cboRange[i]->count(), 2);
                QCOMPARE(w.cboRate[i]->count(), 8);
                for (int k = 0; k < 2; ++k) {
                    QCOMPARE(w.cboRange[i]->itemText(k), ranges[k]);
                    QCOMPARE(w.cboRange[i]->itemData(k).toInt(), rangeCodes[k]);
                }
                for (int k = 0; k < 8; ++k) {
                    QCOMPARE(w.cboRate[i]->itemText(k), rates[k]);
                    QCOMPARE(w.cboRate[i]->itemData(k).toInt(), rateCodes[k]);
                }
            }
            w.cmdCansel->click();
        });
    }

    // Each code is the rate's data plus the range's. Range 1 with rate 7 gives 0x700 + 1 = 0x701,
    // and range 1 with rate 3 gives 0 + 1 = 1.
    void codes_data() {
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("range");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("measured");
        QTest::addColumn<int>("code");
        QTest::newRow("Ch.3 -2.5..+2.5V, 101.1Hz") << 2 << 1 << 7 << true << 0x701;
        QTest::newRow("Ch.1 0..+2.5V, 1.88Hz") << 0 << 0 << 0 << true << 0x100;
        QTest::newRow("Ch.1 -2.5..+2.5V, 15.0Hz") << 0 << 1 << 3 << true << 1;
        QTest::newRow("Ch.2 -2.5..+2.5V, 3.76Hz") << 1 << 1 << 1 << true << 0x201;
        QTest::newRow("Ch.4 0..+2.5V, 7.51Hz") << 3 << 0 << 2 << true << 0x300;
        QTest::newRow("Ch.6 0..+2.5V, 30.0Hz") << 5 << 0 << 4 << true << 0x400;
        QTest::newRow("Ch.7 -2.5..+2.5V, 61.6Hz") << 6 << 1 << 5 << true << 0x501;
        QTest::newRow("Ch.8 -2.5..+2.5V, 84.5Hz") << 7 << 1 << 6 << true << 0x601;
        // The lists are moved off their defaults here to show that an unticked box outweighs them:
        // the result is -1 and not 0x701.
        QTest::newRow("Ch.5 unticked, lists ignored") << 4 << 1 << 7 << false << -1;
        QTest::newRow("Ch.8 unticked at defaults") << 7 << 0 << 3 << false << -1;
    }

    // Changes one channel and compares all eight, so a value that lands in the wrong channel fails
    // too.
    void codes() {
        QFETCH(int, channel);
        QFETCH(int, range);
        QFETCH(int, rate);
        QFETCH(bool, measured);
        QFETCH(int, code);
        whileShowing(form, [&](SetRangeWindow& w) {
            w.cboRange[channel]->setCurrentIndex(range);
            w.cboRate[channel]->setCurrentIndex(rate);
            // Boxes start ticked, so a single click unticks this one.
            if (!measured)
                QTest::mouseClick(w.chkMeasure[channel], Qt::LeftButton);
            w.cmdOk->click();
        });
        // OK is reported as -1 and Cancel as 0.
        QCOMPARE(form.mFlgStatus, qint16(-1));
        Codes expected = all(0);
        expected[channel] = code;
        QCOMPARE(codesOf(form), expected);
    }

    // OK must write every channel, including untouched ones: the defaults give 0 + 0, which has to
    // replace the 0x123 left in each.
    void okRightAfterOpening() {
        for (int i = 0; i < 8; ++i)
            form.channel(i) = 0x123;  // whatever an earlier use left
        whileShowing(form, [](SetRangeWindow& w) {
            expectDefaults(w);
            w.cmdOk->click();
        });
        QCOMPARE(form.mFlgStatus, qint16(-1));
        QCOMPARE(codesOf(form), all(0));
    }

    // Here -1 marks a channel that is not measured. It has to differ from 0, which is a valid
    // code: range 0 at 15.0Hz.
    void allUnticked() {
        whileShowing(form, [](SetRangeWindow& w) {
            for (QCheckBox* c : w.chkMeasure)
                QTest::mouseClick(c, Qt::LeftButton);
            w.cmdOk->click();
        });
        QCOMPARE(form.mFlgStatus, qint16(-1));
        QCOMPARE(codesOf(form), all(-1));
    }

    // Unticking a box only disables the two lists of its row. Their selection must survive, so
    // that ticking it again brings back what the user had chosen.
    void uncheckedListsDisabledKeepSelection() {
        whileShowing(form, [](SetRangeWindow& w) {
            w.cboRange[4]->setCurrentIndex(1);
            w.cboRate[4]->setCurrentIndex(6);
            QTest::mouseClick(w.chkMeasure[4], Qt::LeftButton);
            QVERIFY(!w.chkMeasure[4]->isChecked());
            QVERIFY(!w.cboRange[4]->isEnabled());
            QVERIFY(!w.cboRate[4]->isEnabled());
            QVERIFY(w.cboRange[3]->isEnabled());  // only its own row
            QVERIFY(w.cboRate[5]->isEnabled());
            QCOMPARE(w.cboRange[4]->currentIndex(), 1);
            QCOMPARE(w.cboRate[4]->currentIndex(), 6);
            QTest::keyClick(w.chkMeasure[4], Qt::Key_Space);  // ticked again by keyboard
            QVERIFY(w.chkMeasure[4]->isChecked());
            QVERIFY(w.cboRange[4]->isEnabled());
            QVERIFY(w.cboRate[4]->isEnabled());
            QCOMPARE(w.cboRange[4]->currentIndex(), 1);
            QCOMPARE(w.cboRate[4]->currentIndex(), 6);
            w.cmdOk->click();
        });
        // Rate item 6 gives 0x600 and range item 1 adds 1, which shows that the kept selection is
        // also what OK reads.
        QCOMPARE(form.mAi5ch_Range, qint32(0x601));
    }

    // Cancel sets the status back to 0 but leaves the codes of the earlier OK in place. Channel 2
    // therefore keeps 0x200 + 1 = 0x201, and the change made to channel 1 before Cancel is
    // dropped.
    void cancelAfterOk() {
        whileShowing(form, [](SetRangeWindow& w) {
            w.cboRange[1]->setCurrentIndex(1);
            w.cboRate[1]->setCurrentIndex(1);
            w.cmdOk->click();
        });
        form.Unload();
        whileShowing(form, [](SetRangeWindow& w) {
            w.cboRange[0]->setCurrentIndex(1);
            w.cmdCansel->click();
        });
        QCOMPARE(form.mFlgStatus, qint16(0));
        Codes expected = all(0);
        expected[1] = 0x201;
        QCOMPARE(codesOf(form), expected);
        QVERIFY(form.window());  // hidden, for the caller to unload
    }

    void closeBox_data() {
        QTest::addColumn<bool>("okBefore");
        QTest::newRow("first opening") << false;
        QTest::newRow("after an OK") << true;
    }

    // The close box differs from Cancel in two ways: it leaves the status as it was, even at -1
    // from an earlier OK, and it removes the window instead of hiding it.
    void closeBox() {
        QFETCH(bool, okBefore);
        Codes before = all(0);
        if (okBefore) {
            whileShowing(form, [](SetRangeWindow& w) {
                QTest::mouseClick(w.chkMeasure[0], Qt::LeftButton);
                w.cboRate[7]->setCurrentIndex(7);
                w.cmdOk->click();
            });
            form.Unload();
            // The unticked first channel yields -1; the last one has rate item 7 and range item 0,
            // so 0x700.
            before[0] = -1;
            before[7] = 0x700;
        }
        const qint16 status = form.mFlgStatus;
        whileShowing(form, [](SetRangeWindow& w) {
            w.cboRange[2]->setCurrentIndex(1);
            w.close();
        });
        QCOMPARE(form.mFlgStatus, status);
        // The check above would also pass if OK had never set the status, so the value itself is
        // pinned as well.
        QCOMPARE(form.mFlgStatus, qint16(okBefore ? -1 : 0));
        QCOMPARE(codesOf(form), before);
        QVERIFY(!form.window());  // torn down by itself
        form.Unload();            // and the caller's unload is harmless
    }

    // The first round moves every list and unticks a box; the second must still open with the
    // defaults and with the focus on the first range list.
    void defaultsAtEveryOpening() {
        for (int round = 0; round < 2; ++round) {
            whileShowing(form, [](SetRangeWindow& w) {
                expectDefaults(w);
                QCOMPARE(QApplication::focusWidget(), w.cboRange[0]);
                for (int i = 0; i < 8; ++i) {
                    w.cboRange[i]->setCurrentIndex(1);
                    w.cboRate[i]->setCurrentIndex(i);
                }
                QTest::mouseClick(w.chkMeasure[6], Qt::LeftButton);
                w.cmdOk->click();
            });
            // Channel 3 has index 2, so rate item 2 gives 0x300 and range item 1 makes it 0x301.
            // Channel 7 is the one that was unticked.
            QCOMPARE(form.mAi3ch_Range, qint32(0x301));
            QCOMPARE(form.mAi7ch_Range, qint32(-1));
            form.Unload();
        }
    }

    // Tab goes along each row, then to OK and Cancel. That makes 8 * 3 + 2 = 26 stops, and the
    // first list is appended once more to check that the focus wraps round.
    void focusOrder() {
        whileShowing(form, [](SetRangeWindow& w) {
            QList<QWidget*> order;
            for (int i = 0; i < 8; ++i)
                order << w.cboRange[i] << w.cboRate[i] << w.chkMeasure[i];
            order << w.cmdOk << w.cmdCansel << w.cboRange[0];
            QCOMPARE(QApplication::focusWidget(), order.front());
            for (qsizetype k = 1; k < order.size(); ++k) {
                // The key goes to whatever has the focus now, so each step starts from where the
                // last one really ended.
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                QCOMPARE(QApplication::focusWidget(), order[k]);
            }
            w.cmdCansel->click();
        });
    }

    void enterAndEscape_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("status");
        QTest::newRow("Return is OK") << int(Qt::Key_Return) << -1;
        QTest::newRow("Esc is Cancel") << int(Qt::Key_Escape) << 0;
    }

    void enterAndEscape() {
        QFETCH(int, key);
        QFETCH(int, status);
        form.mFlgStatus = qint16(status == 0 ? -1 : 0);  // the opposite, to see it change
        for (int i = 0; i < 8; ++i)
            form.channel(i) = 7;
        // The key is sent to a rate list, not to a button, so OK or Cancel can only come about
        // through the window's own handling of Return and Esc.
        whileShowing(form, [&](SetRangeWindow& w) { QTest::keyClick(w.cboRate[3], Qt::Key(key)); });
        QCOMPARE(form.mFlgStatus, qint16(status));
        // Return acts as OK and overwrites the sevens with the default code 0; Esc acts as Cancel
        // and leaves them.
        QCOMPARE(codesOf(form), all(status == -1 ? 0 : 7));
        QVERIFY(form.window());
    }
};

// Supplies a main() that creates the QApplication and runs the slots. The .moc include after it is
// needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestFrmSetRange)
#include "test_frmsetrange.moc"
