/*
 * Acts as a view for code that runs apart from the window's thread. A setter updates the copy kept
 * here, where there is one, and queues the same write for the real window; reads of readouts are
 * answered from the copy. flush() hands the queued writes to send_ as one batch, which replays
 * them in order. Timer and dialog members end the program, since they belong to the window's
 * thread.
 */
#include "ui/main/UnitSideView.h"

#include <QtGlobal>

namespace talvex {

UnitSideView::Kept* UnitSideView::kept(Readout group, int index) {
    // The range check comes before the casts, so a negative index gives null rather than a huge
    // offset.
    return index >= 0 && index < readoutCount(group) ? &readouts_[std::size_t(group)][std::size_t(index)] : nullptr;
}

const UnitSideView::Kept* UnitSideView::kept(Readout group, int index) const {
    // Shares the bounds check above; the result turns const again on return.
    return const_cast<UnitSideView*>(this)->kept(group, index);
}

void UnitSideView::later(std::function<void(MainView&)> write) {
    const std::lock_guard lock(pendingMutex_);
    pending_.push_back(std::move(write));
}

void UnitSideView::flush() {
    std::vector<std::function<void(MainView&)>> batch;
    {
        const std::lock_guard lock(pendingMutex_);
        // Swapping under the lock keeps it short: send_ runs without it, and a write queued from
        // now on goes into the next batch.
        batch.swap(pending_);
    }
    // Nothing queued, so no empty delivery is sent.
    if (batch.empty())
        return;
    // The batch moves into the closure, but the window is held by reference and must still exist
    // when the delivery runs.
    send_([&window = window_, batch = std::move(batch)] {
        for (const auto& write : batch)
            write(window);
    });
}

QString UnitSideView::readout(Readout group, int index) const {
    const Kept* k = kept(group, index);
    return k ? k->text : QString();
}

void UnitSideView::setReadout(Readout group, int index, const QString& text) {
    // An index out of range leaves the copy as it is, yet the write is still queued for the
    // window.
    if (Kept* k = kept(group, index))
        k->text = text;
    later([=](MainView& w) { w.setReadout(group, index, text); });
}

Staleness UnitSideView::readoutStaleness(Readout group, int index) const {
    const Kept* k = kept(group, index);
    // An unknown readout reads as having no value, matching the empty text readout() gives for it.
    return k ? k->staleness : Staleness::NoValue;
}

void UnitSideView::setReadoutFresh(Readout group, int index, const QDateTime& at) {
    if (Kept* k = kept(group, index))
        k->staleness = Staleness::Fresh;
    later([=](MainView& w) { w.setReadoutFresh(group, index, at); });
}

void UnitSideView::setReadoutStale(Readout group, int index, Staleness why) {
    if (Kept* k = kept(group, index))
        k->staleness = why;
    later([=](MainView& w) { w.setReadoutStale(group, index, why); });
}

void UnitSideView::setStatusText(const QString& text) {
    status_ = text;
    later([=](MainView& w) { w.setStatusText(text); });
}

void UnitSideView::setStatusReports(const QStringList& reports) {
    later([=](MainView& w) { w.setStatusReports(reports); });
}

void UnitSideView::setStatusHistory(const StatusHistory& history) {
    // Captured by value: StatusLine goes on changing its own history, and the window must see it
    // as it stood at this call.
    later([history](MainView& w) { w.setStatusHistory(history); });
}

void UnitSideView::announce(const QString& text) {
    later([=](MainView& w) { w.announce(text); });
}

void UnitSideView::setBusyCursor(bool busy) {
    // Nested requests collapse here: cmdGet_Click sets the cursor and getTALVEX28condition sets it
    // again, but only the first is queued.
    if (busy == busy_)
        return;  // an assignment: the window has it already
    busy_ = busy;
    later([=](MainView& w) { w.setBusyCursor(busy); });
    // Sent at once so the wait cursor shows while the unit is still working; switching it off can
    // wait for the next flush. Writes queued earlier go out with it, in order.
    if (busy)
        flush();
}

void UnitSideView::setGetEnabled(bool enabled) {
    if (enabled == getEnabled_)
        return;  // an assignment: the window has it already
    getEnabled_ = enabled;
    later([=](MainView& w) { w.setGetEnabled(enabled); });
    // Disabling goes out immediately, as the button should be dead during the run and not after
    // it; enabling waits for the next flush.
    if (!enabled)
        flush();
}

void UnitSideView::setCalEnabled(bool enabled) {
    if (enabled == calEnabled_)
        return;  // an assignment: the window has it already
    calEnabled_ = enabled;
    later([=](MainView& w) { w.setCalEnabled(enabled); });
    // Same asymmetry as for the acquire button: only disabling is urgent.
    if (!enabled)
        flush();
}

namespace {
// qFatal ends the program, and noreturn lets the bool members below go without a return value.
[[noreturn]] void windowOnly(const char* member) {
    qFatal("UnitSideView::%s: the timer and the dialogs are the window thread's", member);
}
}  // namespace

bool UnitSideView::timerChecked() const { windowOnly("timerChecked"); }
void UnitSideView::setTimerChecked(bool) { windowOnly("setTimerChecked"); }
bool UnitSideView::timerEnabled() const { windowOnly("timerEnabled"); }
void UnitSideView::setTimerEnabled(bool) { windowOnly("setTimerEnabled"); }
void UnitSideView::setTimerInterval(int) { windowOnly("setTimerInterval"); }
void UnitSideView::showModal(SetEnvFields&) { windowOnly("showModal"); }
void UnitSideView::showModal(SetRangeFields&) { windowOnly("showModal"); }
void UnitSideView::unload(SetEnvFields&) { windowOnly("unload"); }
void UnitSideView::unload(SetRangeFields&) { windowOnly("unload"); }

}  // namespace talvex
