#include "ui/main/FrmMain.h"

#include "core/EnvSettings.h"
#include "device/UnitControl.h"
#include "ui/common/CheckableMenuItem.h"
#include "ui/common/Controls.h"
#include "ui/common/Fonts.h"
#include "ui/common/SpokenText.h"
#include "ui/common/Twips.h"
#include "ui/dialogs/FrmAbout.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/dialogs/FrmSetRange.h"
#include "ui/main/MainWindowLoad.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStatusBar>

namespace talvex {

namespace {

// Client area and status bar, 1/1440 inch.
constexpr int ClientWidth = 5250;
constexpr int ClientHeight = 5610;
constexpr int StatusBarHeight = 255;

template <class Widget>
Widget* named(Widget* widget, const QString& name) {
    widget->setObjectName(name);
    return widget;
}

QLabel* label(QWidget* parent, const QString& name, const QString& caption, int left, int top, int width,
              int height) {
    return named(labelAt(parent, caption, left, top, width, height, Qt::AlignLeft | Qt::AlignTop), name);
}

// Channel captions size themselves to their text from their position.
QLabel* caption(QWidget* parent, const QString& name, int channel, int left, int top) {
    return named(autoSizedLabelAt(parent, channelCaption(channel), left, top, 480, 180, Qt::AlignLeft | Qt::AlignTop),
                 name);
}

ReadoutLabel* readoutAt(QWidget* parent, const QString& name, Readout group, int index, int left, int top, int width,
                        int height, Qt::Alignment align) {
    auto* l = named(new ReadoutLabel(group, index, parent), name);
    l->setAlignment(align);
    l->setGeometry(twipsRect(parent, left, top, width, height));
    return l;
}

CommandButton* button(QWidget* parent, const QString& name, const QString& text, int left, int top, int width,
                      int height) {
    auto* b = named(buttonAt<CommandButton>(parent, text, left, top, width, height), name);
    b->setAutoDefault(false);
    return b;
}

}  // namespace

FrmMain::FrmMain(std::unique_ptr<UnitControl> unit, EnvSettings& env, FrmSetEnv& setEnv, QWidget* parent,
                 Clock& clock)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowCloseButtonHint),
      TALVEX281(std::move(unit)),
      env_(env),
      setEnv_(setEnv),
      // The driver is made below; the view sends only once its thread runs.
      unitView_(*this, [this](std::function<void()> batch) { driver_.deliver(std::move(batch)); }),
      status_(unitView_, *TALVEX281, clock),
      acquisition_(*TALVEX281, unitView_, status_),
      polling_(*this, [this] { unitOperation([this] { acquisition_.getTALVEX28condition(); }, true); }, env_),
      relays_(*TALVEX281, unitView_, status_),
      calibration_(*TALVEX281, unitView_, status_),
      setup_(*TALVEX281, *this, unitView_, status_, polling_, env_),
      driver_(*TALVEX281, [this] { unitView_.flush(); }) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("TALVEX28サンプル"));
    setFont(formFont());

    tmrDateGet_.setObjectName(QStringLiteral("tmrDateGet"));
    tmrDateGet_.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire up to 5% early

    buildMenus();
    buildControls();
    buildStatusBar();
    wireControls();

    // Fixed border: the client area below the menu bar never changes size.
    setFixedSize(twipsToPixels(ClientWidth, logicalDpiOf(this)),
                 menuBar()->sizeHint().height() + twipsToPixels(ClientHeight, logicalDpiOf(this)));

    connect(&driver_, &UnitDriver::idle, this, &FrmMain::idle);
    unitOperation([this] { loadMainWindow(unitView_, *TALVEX281, env_); });
}

// Before the sequences the unit's thread may still be running go.
FrmMain::~FrmMain() { driver_.stop(); }

void FrmMain::unitOperation(std::function<void()> run, bool tick) {
    driver_.submit(Operation{{onUnit(std::move(run))}, tick});
}

void FrmMain::buildMenus() {
    QMenuBar* bar = menuBar();
    bar->setAccessibleName(QStringLiteral("メニューバー"));
    mnuFile = bar->addMenu(QStringLiteral("ファイル(&F)"));
    mnuFile->setObjectName(QStringLiteral("mnuFile"));
    mnuFileEnd = mnuFile->addAction(QStringLiteral("終了(&X)"));
    mnuFileEnd->setObjectName(QStringLiteral("mnuFileEnd"));

    mnuSetup = bar->addMenu(QStringLiteral("設定(&S)"));
    mnuSetup->setObjectName(QStringLiteral("mnuSetup"));
    mnuSetupEnv = mnuSetup->addAction(QStringLiteral("環境(&E)"));
    mnuSetupEnv->setObjectName(QStringLiteral("mnuSetupEnv"));
    mnuSetupRange = mnuSetup->addAction(QStringLiteral("レンジ('&R)"));
    mnuSetupRange->setObjectName(QStringLiteral("mnuSetupRange"));
    mnuSetupTimer = new CheckableMenuItem(QStringLiteral("タイマー(&T)"), mnuSetup);
    mnuSetupTimer->setObjectName(QStringLiteral("mnuSetupTimer"));

    mnuHelp = bar->addMenu(QStringLiteral("ヘルプ(&H)"));
    mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    mnuHelpAbout = mnuHelp->addAction(QStringLiteral("バージョン情報(&A)"));
    mnuHelpAbout->setObjectName(QStringLiteral("mnuHelpAbout"));

    // A menu's popup is a window of its own, which the bridge names by its
    // title only if it is given one.
    for (QMenu* menu : {mnuFile, mnuSetup, mnuHelp})
        menu->setAccessibleName(menu->title().remove(QLatin1Char('&')));
}

void FrmMain::buildControls() {
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    client->setFixedSize(twipsSize(this, ClientWidth, ClientHeight - StatusBarHeight));
    setCentralWidget(client);

    const QFont heading = headingFont();
    const auto name = [](const char* base, int i) { return QString::fromLatin1(base) + QString::number(i); };

    // Analog inputs: Ch.1-4 in the upper row, Ch.5-8 in the lower one.
    Label1 = label(client, QStringLiteral("Label1"), QStringLiteral("<アナログ入力>"), 300, 180, 1305, 195);
    Label1->setFont(heading);
    for (int i = 0; i < 8; ++i) {
        const int k = i % 4;
        const bool lower = i >= 4;
        caption(client, name("Label", 2 + i), i, 960 + 1020 * k, lower ? 1260 : 540);
        lblAinVal[i] = readoutAt(client, name("lblAinVal", i), Readout::Ain, i, 540 + 1020 * k, lower ? 1500 : 780, 915,
                                 255, Qt::AlignRight | Qt::AlignTop);
    }

    // Contact inputs: captions Label13, 17, 16, 15 for Ch.1-4.
    Label10 = label(client, QStringLiteral("Label10"), QStringLiteral("<デジタル：接点入力>"), 300, 1960, 1800, 195);
    Label10->setFont(heading);
    const int biCaption[4] = {13, 17, 16, 15};
    for (int k = 0; k < 4; ++k) {
        caption(client, name("Label", biCaption[k]), k, 960 + 660 * k, 2340);
        lblBiVal[k] = readoutAt(client, name("lblBiVal", k), Readout::Bi, k, 960 + 660 * k, 2580, 480, 180,
                                Qt::AlignCenter);
    }

    // Relay outputs: captions Label14, 20, 19, 18 for Ch.1-4.
    Label12 = label(client, QStringLiteral("Label12"), QStringLiteral("<デジタル：リレー出力>"), 300, 3060, 1905, 195);
    Label12->setFont(heading);
    const int boCaption[4] = {14, 20, 19, 18};
    for (int k = 0; k < 4; ++k) {
        const int left = 960 + 660 * k;
        caption(client, name("Label", boCaption[k]), k, left, 3480);
        lblBoVal[k] = readoutAt(client, name("lblBoVal", k), Readout::Bo, k, left, 3720, 480, 180, Qt::AlignCenter);
        cmdBoOn[k] = button(client, name("cmdBoOn", k), QStringLiteral("ＯＮ"), left, 3960, 555, 315);
        cmdBoOn[k]->setAccessibleName(speakable(channelName(k) + QStringLiteral(" リレー ") + cmdBoOn[k]->text()));
        cmdBoOff[k] = button(client, name("cmdBoOff", k), QStringLiteral("ＯＦＦ"), left, 4260, 555, 315);
        cmdBoOff[k]->setAccessibleName(speakable(channelName(k) + QStringLiteral(" リレー ") + cmdBoOff[k]->text()));
        describeRelay(k);
    }

    announcer = named(new Announcer(client), QStringLiteral("announcer"));

    cmdCal = button(client, QStringLiteral("cmdCal"), QStringLiteral("Ａ/Ｄ校正"), 2880, 4800, 1035, 375);
    cmdGet = button(client, QStringLiteral("cmdGet"), QStringLiteral("状態取得"), 4080, 4800, 1035, 375);

    QWidget* previous = cmdGet;
    for (int k = 0; k < 4; ++k) {
        setTabOrder(previous, cmdBoOn[k]);
        setTabOrder(cmdBoOn[k], cmdBoOff[k]);
        previous = cmdBoOff[k];
    }
    setTabOrder(previous, cmdCal);
}

void FrmMain::buildStatusBar() {
    sbrMain = new QStatusBar(this);
    sbrMain->setObjectName(QStringLiteral("sbrMain"));
    sbrMain->setAccessibleName(QStringLiteral("ステータスバー"));
    sbrMain->setSizeGripEnabled(false);  // the border is fixed
    sbrMain->setFixedHeight(twipsToPixels(StatusBarHeight, logicalDpiOf(this)));
    // Plain text: the unit's identification texts reach this line.
    sbrPanel1 = new StatusPanel(sbrMain);
    sbrPanel1->setObjectName(QStringLiteral("sbrPanel1"));
    sbrPanel1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Permanent and stretched: the one panel spans the whole bar, whatever
    // the window's width, and temporary messages never hide it.
    sbrMain->addPermanentWidget(sbrPanel1, 1);
    setStatusBar(sbrMain);
}

void FrmMain::wireControls() {
    // A greyed button keeps the focus and is still enabled for Qt, so its
    // click() goes through; only an available one runs its handler.
    connect(cmdGet, &QPushButton::clicked, this, [this] {
        if (cmdGet->isAvailable())
            unitOperation([this] { acquisition_.cmdGet_Click(); });
    });
    connect(&tmrDateGet_, &QTimer::timeout, this, [this] { polling_.tmrDateGet_Timer(); });
    // A checkable action has already flipped its own mark when it reports
    // the trigger; the switch flips the mark it showed before.
    connect(mnuSetupTimer, &QAction::triggered, this, [this](bool checked) {
        {
            const QSignalBlocker block(mnuSetupTimer);
            mnuSetupTimer->setChecked(!checked);
        }
        polling_.mnuSetupTimer_Click();
    });
    connect(mnuFileEnd, &QAction::triggered, this, &QWidget::close);

    for (int k = 0; k < 4; ++k) {
        connect(cmdBoOn[k], &QPushButton::clicked, this,
                [this, k] { unitOperation([this, k] { relays_.cmdBoOn_Click(qint16(k)); }); });
        connect(cmdBoOff[k], &QPushButton::clicked, this,
                [this, k] { unitOperation([this, k] { relays_.cmdBoOff_Click(qint16(k)); }); });
    }
    connect(cmdCal, &QPushButton::clicked, this, [this] {
        if (cmdCal->isAvailable())
            unitOperation([this] { calibration_.cmdCal_Click(); });
    });
    connect(mnuSetupEnv, &QAction::triggered, this, [this] { driver_.submit(setup_.mnuSetupEnv(setEnv_)); });
    connect(mnuSetupRange, &QAction::triggered, this, [this] { driver_.submit(setup_.mnuSetupRange(frmSetRange())); });
    // Modal with no owner given; the event loop runs on, and so does polling.
    connect(mnuHelpAbout, &QAction::triggered, this, [this] { frmAbout().Show(); });
}

FrmSetRange& FrmMain::frmSetRange() {
    if (!setRange_)
        setRange_ = std::make_unique<FrmSetRange>();
    return *setRange_;
}

FrmAbout& FrmMain::frmAbout() {
    if (!about_)
        about_ = std::make_unique<FrmAbout>();
    return *about_;
}

// --- MainView ---------------------------------------------------------------

namespace {
template <class Label, std::size_t N>
Label* pick(const std::array<Label*, N>& group, int index) {
    return index >= 0 && std::size_t(index) < N ? group[std::size_t(index)] : nullptr;
}
}  // namespace

ReadoutLabel* FrmMain::readoutLabel(Readout group, int index) const {
    return group == Readout::Ain  ? pick(lblAinVal, index)
           : group == Readout::Bi ? pick(lblBiVal, index)
                                  : pick(lblBoVal, index);
}

QString FrmMain::readout(Readout group, int index) const {
    const ReadoutLabel* l = readoutLabel(group, index);
    return l ? l->text() : QString();
}

void FrmMain::setReadout(Readout group, int index, const QString& text) {
    if (ReadoutLabel* l = readoutLabel(group, index))
        l->showText(text);
    if (group == Readout::Bo)
        relayChanged(index);
}

void FrmMain::relayChanged(int index) {
    if (index < 0 || index >= int(describing_.size()) || describing_[std::size_t(index)])
        return;
    describing_[std::size_t(index)] = true;
    QMetaObject::invokeMethod(this, [this, index] { describeRelay(index); }, Qt::QueuedConnection);
}

// What the relay's readout is named, so that on its buttons the relay's
// state is heard before either is pressed: "リレー出力 Ch.1 ON", grey
// "リレー出力 Ch.1 ON（古い値）". Set once a turn, so that a screen reader,
// which may speak a change of the focused button's description, is told
// only where the run left it.
void FrmMain::describeRelay(int index) {
    describing_[std::size_t(index)] = false;
    const ReadoutLabel* l = lblBoVal[std::size_t(index)];
    const QString described = speakable(readoutSpokenName(Readout::Bo, index, l->text(), l->staleness()));
    // Qt tells assistive tools of every setting, a change or not.
    for (CommandButton* b : {cmdBoOn[std::size_t(index)], cmdBoOff[std::size_t(index)]})
        if (b->accessibleDescription() != described)
            b->setAccessibleDescription(described);
}

Staleness FrmMain::readoutStaleness(Readout group, int index) const {
    const ReadoutLabel* l = readoutLabel(group, index);
    return l ? l->staleness() : Staleness::NoValue;
}

void FrmMain::setReadoutFresh(Readout group, int index, const QDateTime& at) {
    if (ReadoutLabel* l = readoutLabel(group, index))
        l->setFresh(at);
    if (group == Readout::Bo)
        relayChanged(index);
}

void FrmMain::setReadoutStale(Readout group, int index, Staleness why) {
    if (ReadoutLabel* l = readoutLabel(group, index))
        l->setStale(why);
    if (group == Readout::Bo)
        relayChanged(index);
}

QString FrmMain::statusText() const { return sbrPanel1->line(); }
void FrmMain::setStatusText(const QString& text) { sbrPanel1->setLine(text); }
void FrmMain::setStatusReports(const QStringList& reports) { sbrPanel1->setReports(reports); }
void FrmMain::setStatusHistory(const StatusHistory& history) { sbrPanel1->setHistory(history); }

void FrmMain::announce(const QString& text) { announcer->announce(text); }

void FrmMain::setBusyCursor(bool busy) {
    if (busy) {
        if (QGuiApplication::overrideCursor())
            QGuiApplication::changeOverrideCursor(Qt::WaitCursor);
        else
            QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        while (QGuiApplication::overrideCursor())
            QGuiApplication::restoreOverrideCursor();
    }
}

void FrmMain::setGetEnabled(bool enabled) { cmdGet->setEnabledKeepingFocus(enabled); }
void FrmMain::setCalEnabled(bool enabled) { cmdCal->setEnabledKeepingFocus(enabled); }

bool FrmMain::timerChecked() const { return mnuSetupTimer->isChecked(); }
void FrmMain::setTimerChecked(bool checked) {
    const QSignalBlocker block(mnuSetupTimer);
    mnuSetupTimer->setChecked(checked);
}

bool FrmMain::timerEnabled() const { return timerEnabled_; }

void FrmMain::setTimerEnabled(bool enabled) {
    if (enabled == timerEnabled_)
        return;
    timerEnabled_ = enabled;
    restartTimer();
    // A tick that fell due before the switch-off has not run yet: it is
    // dropped with the timer, as a stopped form timer delivers none.
    if (!enabled)
        driver_.dropWaitingTicks();
}

// As a form timer: a new interval starts a fresh count.
void FrmMain::setTimerInterval(int ms) {
    timerInterval_ = ms;
    restartTimer();
}

void FrmMain::restartTimer() {
    if (timerEnabled_ && timerInterval_ > 0)
        tmrDateGet_.start(timerInterval_);
    else
        tmrDateGet_.stop();
}

namespace {

// The dialog object keeps its fields for the run; the fields handed in are
// shown and get what it answered (the sequences hand the dialog's own).
template <class Form, class Fields>
void showWith(Form& form, Fields& fields, QWidget* owner) {
    static_cast<Fields&>(form) = fields;
    form.Show(owner);
    fields = form;
}

}  // namespace

void FrmMain::showModal(SetEnvFields& dialog) { showWith(setEnv_, dialog, this); }
void FrmMain::showModal(SetRangeFields& dialog) { showWith(frmSetRange(), dialog, this); }
void FrmMain::unload(SetEnvFields&) { setEnv_.Unload(); }
void FrmMain::unload(SetRangeFields&) { frmSetRange().Unload(); }

// --- Events -----------------------------------------------------------------

void FrmMain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!focusPlaced_) {
        focusPlaced_ = true;
        cmdGet->setFocus(Qt::OtherFocusReason);
    }
}

void FrmMain::closeEvent(QCloseEvent* event) {
    // Nothing to ask and nothing to save; no tick may run after the close,
    // and a unit call under way is given up rather than waited out. The
    // window goes at once; its destructor joins the unit's thread.
    tmrDateGet_.stop();
    driver_.cancel();  // what the unit's thread still had to show is dropped
    setBusyCursor(false);
    event->accept();
    emit closed();
}

}  // namespace talvex
