/*
 * Lets the operator choose range, rate and measurement for eight analog channels and turns each
 * row into one code. The constructor fills the rows with default choices, not with the form's
 * stored codes. The check box of a row enables or disables its two lists. OK writes the eight
 * codes and a status to the form, while Cancel writes only the status. Both hide the window and
 * leave it loaded until Unload() or the next Show(); another way of closing unloads it at once.
 */
#include "ui/dialogs/FrmSetRange.h"

#include "core/ChannelCodes.h"
#include "ui/common/Controls.h"
#include "ui/common/Fonts.h"
#include "ui/common/Twips.h"
#include "ui/dialogs/NamedComboBox.h"
#include "ui/dialogs/SetRangeWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

namespace talvex {

namespace {

using channelcodes::Item;

// Shows each item's text and stores its code as item data, which cmdOk_Click reads back.
// `selected` is a position in the list, not a code.
template <std::size_t N>
void fill(QComboBox* box, const Item (&items)[N], int selected) {
    box->clear();
    for (const Item& item : items)
        box->addItem(QString::fromUtf16(item.text), item.code);
    box->setCurrentIndex(selected);
}
}  // namespace

SetRangeWindow::SetRangeWindow(FrmSetRange& form, QWidget* owner)
    : FormDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      form_(form) {
    setWindowTitle(QStringLiteral("アナログ・レンジ設定"));
    setFont(formFont());
    setFixedSize(twipsSize(this, 5055, 4110));

    lblRange = autoSizedLabelAt(this, QStringLiteral("レンジ"), 840, 240, 465, 180);
    lblRate = autoSizedLabelAt(this, QStringLiteral("レート"), 2820, 240, 450, 180);
    lblMeasure = autoSizedLabelAt(this, QStringLiteral("計測有無"), 4080, 240, 720, 180);

    QWidget* previous = nullptr;
    // Links each widget to the one before it, so the order of the calls is the tab order: range,
    // rate and check box row by row, then the buttons.
    auto chain = [&](QWidget* next) {
        if (previous)
            setTabOrder(previous, next);
        previous = next;
    };
    for (int i = 0; i < 8; ++i) {
        // Rows are 360 units apart, 24 pixels at 96 DPI; the last one starts at 480 + 360 * 7 =
        // 3000. The channel label sits 60 units lower than its row.
        const int top = 480 + 360 * i;
        lblCh[i] = autoSizedLabelAt(this, channelCaption(i), 300, 540 + 360 * i, 480, 180);

        const QString channel = channelName(i);
        cboRange[i] = new NamedComboBox(channel + QStringLiteral(" レンジ"), this);  // not editable: selection only
        cboRange[i]->setGeometry(twipsRect(this, 840, top, 1815, 300));
        fill(cboRange[i], channelcodes::Ranges, 0);

        cboRate[i] = new NamedComboBox(channel + QStringLiteral(" レート"), this);
        cboRate[i]->setGeometry(twipsRect(this, 2760, top, 1275, 300));
        fill(cboRate[i], channelcodes::Rates, channelcodes::DefaultRate);

        chkMeasure[i] = new QCheckBox(this);
        chkMeasure[i]->setAccessibleName(channel + QStringLiteral(" 計測有無"));
        // Left and top as laid out; at least as wide as the style's indicator
        // with its focus frame, which 195 units are not at every DPI.
        QRect box = twipsRect(this, 4140, top, 195, 315);
        // 195 units are 13 pixels at 96 DPI; a style that asks for more widens the box to the
        // right.
        box.setWidth(qMax(box.width(), chkMeasure[i]->sizeHint().width()));
        chkMeasure[i]->setGeometry(box);
        // Checked before the signal is connected, so the handler does not run here; the lists are
        // already enabled, which matches.
        chkMeasure[i]->setChecked(true);
        connect(chkMeasure[i], &QCheckBox::toggled, this, [this, i] { chkMeasure_Click(i); });

        chain(cboRange[i]);
        chain(cboRate[i]);
        chain(chkMeasure[i]);
    }

    cmdOk = buttonAt(this, QStringLiteral("O K"), 3000, 3660, 915, 315);
    cmdOk->setDefault(true);
    cmdCansel = buttonAt(this, QStringLiteral("ｷｬﾝｾﾙ"), 4020, 3660, 915, 315);
    // Esc is the Cancel button; a bare reject would count as the close box.
    setEscapeButton(cmdCansel);
    chain(cmdOk);
    chain(cmdCansel);

    connect(cmdOk, &QPushButton::clicked, this, &SetRangeWindow::cmdOk_Click);
    connect(cmdCansel, &QPushButton::clicked, this, &SetRangeWindow::cmdCansel_Click);

    cboRange[0]->setFocus(Qt::OtherFocusReason);
}

void SetRangeWindow::chkMeasure_Click(int index) {
    // Disabling a list keeps its selection, so checking the box again brings the earlier choice
    // back.
    const bool measured = chkMeasure[index]->isChecked();
    cboRange[index]->setEnabled(measured);
    cboRate[index]->setEnabled(measured);
}

void SetRangeWindow::cmdOk_Click() {
    for (int i = 0; i < 8; ++i) {
        // The code is the sum of the two item codes, or -1 for a channel that is not measured,
        // whatever its disabled lists still show.
        form_.channel(i) = chkMeasure[i]->isChecked()
                               ? cboRange[i]->currentData().toInt() + cboRate[i]->currentData().toInt()
                               : -1;
    }
    // -1 marks OK and 0 marks Cancel.
    form_.mFlgStatus = -1;
    endByButton();
}

void SetRangeWindow::cmdCansel_Click() {
    form_.mFlgStatus = 0;
    endByButton();
}

FrmSetRange::FrmSetRange() = default;
FrmSetRange::~FrmSetRange() = default;

void FrmSetRange::Show(QWidget* owner) {
    // exec() returns once the window is hidden. After a button the window still exists, so its
    // widgets can be read until it is unloaded.
    window_.load(*this, owner)->exec();
    // Closed other than by OK or Cancel: the window goes, the fields stay.
    if (window_.get() && !window_.get()->endedByButton())
        Unload();
}

void FrmSetRange::Unload() { window_.unload(); }

SetRangeWindow* FrmSetRange::window() const { return window_.get(); }

}  // namespace talvex
