#include "ui/dialogs/FrmSetEnv.h"

#include "core/Convert.h"
#include "ui/common/Controls.h"
#include "ui/common/Fonts.h"
#include "ui/common/Twips.h"
#include "ui/dialogs/SelectAllLineEdit.h"
#include "ui/dialogs/SetEnvWindow.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <limits>

namespace talvex {

namespace {

SelectAllLineEdit* textBox(QWidget* parent, int left, int top, int width, int height,
                           Qt::Alignment align = Qt::AlignLeft) {
    auto* box = new SelectAllLineEdit(parent);
    box->setMaxLength(std::numeric_limits<int>::max());  // QLineEdit cuts at 32767 otherwise
    box->setAlignment(align | Qt::AlignVCenter);
    box->setGeometry(twipsRect(parent, left, top, width, height));
    return box;
}

}  // namespace

SetEnvWindow::SetEnvWindow(FrmSetEnv& form, std::function<void()> beep, QWidget* owner)
    : FormDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), form_(form),
      beep_(std::move(beep)) {
    setWindowTitle(QStringLiteral("設定"));
    setFont(formFont());
    setFixedSize(twipsSize(this, 4260, 2565));

    Label1 = autoSizedLabelAt(this, QStringLiteral("リモートホスト："), 180, 180, 1140, 180);
    txtRmtHost = textBox(this, 1500, 120, 2535, 315);
    Label2 = autoSizedLabelAt(this, QStringLiteral("リモートポート："), 180, 600, 1155, 180);
    txtRmtPort = textBox(this, 1500, 540, 2535, 315);
    Label3 = autoSizedLabelAt(this, QStringLiteral("データ取得間隔："), 180, 1080, 1305, 180);
    txtInterval = textBox(this, 1500, 960, 1395, 315, Qt::AlignRight);
    Label4 = autoSizedLabelAt(this, QStringLiteral("ｓ"), 3000, 1080, 105, 180, Qt::AlignRight | Qt::AlignVCenter);
    Label5 = autoSizedLabelAt(this, QStringLiteral("タイムアウト："), 180, 1560, 1005, 180);
    txtTimeOut = textBox(this, 1500, 1440, 1395, 315, Qt::AlignRight);
    Label6 = autoSizedLabelAt(this, QStringLiteral("ms"), 2880, 1560, 225, 180, Qt::AlignRight | Qt::AlignVCenter);

    cmdOk = buttonAt(this, QStringLiteral("O K"), 2220, 2100, 915, 315);
    cmdOk->setDefault(true);
    cmdCansel = buttonAt(this, QStringLiteral("ｷｬﾝｾﾙ"), 3240, 2100, 915, 315);
    setEscapeButton(cmdCansel);

    // Each caption names its box for assistive tools (labelled-by).
    Label1->setBuddy(txtRmtHost);
    Label2->setBuddy(txtRmtPort);
    Label3->setBuddy(txtInterval);
    Label5->setBuddy(txtTimeOut);
    txtRmtHost->setAccessibleName(QStringLiteral("リモートホスト"));
    txtRmtPort->setAccessibleName(QStringLiteral("リモートポート"));
    txtInterval->setAccessibleName(QStringLiteral("データ取得間隔 (秒)"));
    txtTimeOut->setAccessibleName(QStringLiteral("タイムアウト (ms)"));
    // A screen reader says a box's caption before its name, so the captions
    // of the two numbers carry their units; the unit labels beside the
    // boxes are named for what they mean.
    Label3->setAccessibleName(txtInterval->accessibleName());
    Label5->setAccessibleName(txtTimeOut->accessibleName());
    Label4->setAccessibleName(QStringLiteral("秒"));
    Label6->setAccessibleName(QStringLiteral("ms"));

    setTabOrder(txtRmtHost, txtRmtPort);
    setTabOrder(txtRmtPort, txtInterval);
    setTabOrder(txtInterval, txtTimeOut);
    setTabOrder(txtTimeOut, cmdOk);
    setTabOrder(cmdOk, cmdCansel);

    connect(cmdOk, &QPushButton::clicked, this, &SetEnvWindow::cmdOk_Click);
    connect(cmdCansel, &QPushButton::clicked, this, &SetEnvWindow::cmdCansel_Click);

    txtRmtHost->setText(form_.mHostIP);
    txtRmtPort->setText(formatGeneral(form_.mRemotePort));
    txtInterval->setText(formatGeneral(form_.mInterval));
    txtTimeOut->setText(formatGeneral(form_.mTimeOut));
    txtRmtHost->setFocus(Qt::OtherFocusReason);
    txtRmtHost->selectAll();
}

// Each entry is read once, by the conversion whose value OK stores, so check
// and conversion cannot disagree. The number forms are those of
// parseDecimal: blanks (space, tab) around an optional sign and digits with
// an optional decimal part ("20000", " -1 ", "+2.5", "7.", ".5"); no
// exponent, digit grouping, currency sign or hex. After rounding (half to
// even) the value must fit the field's width.
std::optional<SetEnvWindow::Entries> SetEnvWindow::readEntries() {
    const auto reject = [this](SelectAllLineEdit* box) {
        if (beep_)
            beep_();
        box->setFocus(Qt::OtherFocusReason);
        box->selectAll();  // also when it had the focus already
        return std::nullopt;
    };
    const auto port = tryToInt32(txtRmtPort->text());
    if (!port)
        return reject(txtRmtPort);
    const auto interval = tryToInt16(txtInterval->text());
    if (!interval)
        return reject(txtInterval);
    const auto timeOut = tryToInt32(txtTimeOut->text());
    if (!timeOut)
        return reject(txtTimeOut);
    return Entries{*port, *interval, *timeOut};
}

qint16 SetEnvWindow::ValidateInput() { return readEntries() ? -1 : 0; }

void SetEnvWindow::cmdOk_Click() {
    const auto entries = readEntries();  // ValidateInput, keeping what it read
    if (!entries)
        return;
    form_.mHostIP = txtRmtHost->text();
    form_.mRemotePort = entries->port;
    form_.mInterval = entries->interval;
    form_.mTimeOut = entries->timeOut;
    form_.mFlgStatus = -1;
    endByButton();
}

void SetEnvWindow::cmdCansel_Click() {
    form_.mFlgStatus = 0;
    endByButton();
}

void SetEnvWindow::reject() {
    form_.mFlgStatus = 0;
    FormDialog::reject();
}

FrmSetEnv::FrmSetEnv() : beep_([] { QApplication::beep(); }) {}
FrmSetEnv::~FrmSetEnv() = default;

void FrmSetEnv::Show(QWidget* owner) { window_.load(*this, beep_, owner)->exec(); }

void FrmSetEnv::Unload() { window_.unload(); }

SetEnvWindow* FrmSetEnv::window() const { return window_.get(); }

void FrmSetEnv::setBeep(Beep beep) { beep_ = std::move(beep); }

}  // namespace talvex
