#pragma once

#include "ui/common/Announcer.h"
#include "ui/main/Calibration.h"
#include "ui/main/CommandButton.h"
#include "ui/main/MainView.h"
#include "ui/main/Polling.h"
#include "ui/main/ReadoutLabel.h"
#include "ui/main/RelaySwitching.h"
#include "ui/main/SetupSequences.h"
#include "ui/main/StatusAcquisition.h"
#include "ui/main/StatusLine.h"
#include "ui/main/UnitDriver.h"
#include "ui/main/UnitSideView.h"

#include <QMainWindow>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QStatusBar;

namespace talvex {

class FrmAbout;
class FrmSetEnv;
class FrmSetRange;
class UnitControl;
struct EnvSettings;

// The main window "TALVEX28サンプル". It owns the unit control TALVEX281 and
// the polling timer for the run; every button, menu item and tick is wired
// straight to the sequence object below that does its work, and those see
// the window only as a MainView. The check mark of mnuSetupTimer is the
// one record of whether polling is switched on.
//
// The sequences' unit calls run on the driver's thread, one operation after
// another in the order started, and see the window through its copy
// (UnitSideView), so the window repaints, answers and takes keys while a
// unit is slow; the dialogs and the timer stay on the window's thread.
class FrmMain : public QMainWindow, public MainView {
    Q_OBJECT
public:
    // Loads the window: the readouts are blanked and host, port and timeout
    // written to `unit`. `setEnv` is the run's connection dialog object,
    // shared with start-up.
    // `clock` times the runs for the tooltips; by default the computer's.
    FrmMain(std::unique_ptr<UnitControl> unit, EnvSettings& env, FrmSetEnv& setEnv, QWidget* parent = nullptr,
            Clock& clock = systemClock());
    ~FrmMain() override;

    // MainView
    QString readout(Readout group, int index) const override;
    void setReadout(Readout group, int index, const QString& text) override;
    Staleness readoutStaleness(Readout group, int index) const override;
    void setReadoutFresh(Readout group, int index, const QDateTime& at) override;
    void setReadoutStale(Readout group, int index, Staleness why) override;
    // What the sequences wrote; the panel shows it as shownText().
    QString statusText() const override;
    void setStatusText(const QString& text) override;
    void setStatusReports(const QStringList& reports) override;
    void setStatusHistory(const StatusHistory& history) override;
    void announce(const QString& text) override;
    void setBusyCursor(bool busy) override;
    void setGetEnabled(bool enabled) override;
    void setCalEnabled(bool enabled) override;
    bool timerChecked() const override;
    void setTimerChecked(bool checked) override;
    bool timerEnabled() const override;
    void setTimerEnabled(bool enabled) override;
    void setTimerInterval(int ms) override;
    void showModal(SetEnvFields& dialog) override;
    void showModal(SetRangeFields& dialog) override;
    void unload(SetEnvFields& dialog) override;
    void unload(SetRangeFields& dialog) override;

    // Setup > Timer's switch, and the run's connection dialog.
    Polling& polling() { return polling_; }
    FrmSetEnv& frmSetEnv() { return setEnv_; }
    // Created on first use; lives as long as the window.
    FrmSetRange& frmSetRange();
    FrmAbout& frmAbout();

    // Whether every operation started has ended; idle() says when it comes.
    bool isIdle() const { return driver_.isIdle(); }

    // The timer itself: active only while enabled with an interval above 0.
    const QTimer& tmrDateGet() const { return tmrDateGet_; }

    // Controls, by their form names.
    std::array<ReadoutLabel*, 8> lblAinVal{};
    std::array<ReadoutLabel*, 4> lblBiVal{};
    std::array<ReadoutLabel*, 4> lblBoVal{};
    std::array<CommandButton*, 4> cmdBoOn{};
    std::array<CommandButton*, 4> cmdBoOff{};
    CommandButton* cmdCal = nullptr;
    CommandButton* cmdGet = nullptr;
    QLabel* Label1 = nullptr;   // <アナログ入力>
    QLabel* Label10 = nullptr;  // <デジタル：接点入力>
    QLabel* Label12 = nullptr;  // <デジタル：リレー出力>
    QMenu* mnuFile = nullptr;
    QAction* mnuFileEnd = nullptr;
    QMenu* mnuSetup = nullptr;
    QAction* mnuSetupEnv = nullptr;
    QAction* mnuSetupRange = nullptr;
    QAction* mnuSetupTimer = nullptr;
    QMenu* mnuHelp = nullptr;
    QAction* mnuHelpAbout = nullptr;
    QStatusBar* sbrMain = nullptr;
    StatusPanel* sbrPanel1 = nullptr;  // panel 1, the status line
    Announcer* announcer = nullptr;    // what a screen reader is told

signals:
    // The window has closed, by its close box, its system menu or File > Exit.
    void closed();
    // The last operation started has ended, and none waits.
    void idle();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildControls();
    void buildMenus();
    void buildStatusBar();
    void wireControls();
    void restartTimer();
    // Submits `run` as an operation of one unit step.
    void unitOperation(std::function<void()> run, bool tick = false);
    ReadoutLabel* readoutLabel(Readout group, int index) const;
    // Relay `index`'s read-back changed: its two buttons are described by
    // it anew, once the turn of the event loop has ended.
    void relayChanged(int index);
    void describeRelay(int index);

    std::unique_ptr<UnitControl> TALVEX281;
    std::array<bool, 4> describing_{};  // a relay's description is due
    EnvSettings& env_;
    FrmSetEnv& setEnv_;
    std::unique_ptr<FrmSetRange> setRange_;
    std::unique_ptr<FrmAbout> about_;

    QTimer tmrDateGet_;
    bool timerEnabled_ = false;  // the form timer's Enabled
    int timerInterval_ = 0;      // its Interval, ms; 0 never ticks
    bool focusPlaced_ = false;

    UnitSideView unitView_;
    StatusLine status_;
    StatusAcquisition acquisition_;
    Polling polling_;
    RelaySwitching relays_;
    Calibration calibration_;
    SetupSequences setup_;
    // Last: its thread runs the sequences above until it is stopped.
    UnitDriver driver_;
};

}  // namespace talvex
