#pragma once

#include "ui/main/MainView.h"

#include <array>
#include <functional>
#include <mutex>
#include <vector>

namespace talvex {

// The window as the unit's thread sees it. What the sequences write is
// carried out on the window's thread, in order, by what `send` is given
// (the driver's mailbox); what they read (the readouts, their staleness,
// the status line) is answered from a copy of what they wrote, so the
// unit's thread never waits for the window's. The sequences are the only
// writers of those states, and loading writes every readout first, so the
// copy is the window.
//
// The writes are sent in batches: a batch goes when a run starts (the busy
// cursor, a disabled button: the operator sees at once that it runs) and at
// flush(), which the driver calls after each unit step; what a run leads
// to (readouts, status line, announcements, the cursor and buttons back)
// thus lands in one turn of the window's event loop, as when the run
// blocked it.
//
// The timer and the dialogs belong to the window's thread: a unit step that
// touches them is a programming error and aborts.
class UnitSideView final : public MainView {
public:
    // `send` takes a batch of writes to the window's thread, from the unit's.
    using Send = std::function<void(std::function<void()>)>;
    UnitSideView(MainView& window, Send send) : window_(window), send_(std::move(send)) {}

    // Sends what is pending. Any thread; the unit's after each step.
    void flush();

    QString readout(Readout group, int index) const override;
    void setReadout(Readout group, int index, const QString& text) override;
    Staleness readoutStaleness(Readout group, int index) const override;
    void setReadoutFresh(Readout group, int index, const QDateTime& at) override;
    void setReadoutStale(Readout group, int index, Staleness why) override;
    QString statusText() const override { return status_; }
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

private:
    struct Kept {
        QString text;
        Staleness staleness = Staleness::NoValue;
    };
    Kept* kept(Readout group, int index);
    const Kept* kept(Readout group, int index) const;
    void later(std::function<void(MainView&)> write);

    MainView& window_;
    Send send_;
    std::array<std::array<Kept, 8>, 3> readouts_{};
    QString status_;
    // As the window starts; the sequences set them as assignments, so one
    // that changes nothing is not sent (an acquisition inside 状態取得 sets
    // the cursor twice).
    bool busy_ = false;
    bool getEnabled_ = true;
    bool calEnabled_ = true;
    std::mutex pendingMutex_;  // flush() may come from another thread than the writes
    std::vector<std::function<void(MainView&)>> pending_;
};

}  // namespace talvex
