/*
 * Flags each readout a run manages to write and turns the flags into fresh or stale looks in
 * finish(), which therefore has to follow the last show().
 */
#include "ui/main/ReadoutRefresh.h"

namespace talvex {

QString onOffText(qint16 state) { return state == 1 ? QStringLiteral("ON") : QStringLiteral("OFF"); }

ReadoutRefresh::ReadoutRefresh(MainView& view, std::initializer_list<Readout> groups, Staleness unrefreshed,
                               const QDateTime& at)
    : view_(view), unrefreshed_(unrefreshed), at_(at) {
    for (Readout g : groups)
        read_[std::size_t(g)] = true;
}

void ReadoutRefresh::show(Readout group, int index, const QString& text) {
    view_.setReadout(group, index, text);
    // An index outside the group still reaches the view but sets no flag, which keeps the array
    // access in bounds.
    if (index >= 0 && index < readoutCount(group))
        refreshed_[std::size_t(group)][std::size_t(index)] = true;
}

void ReadoutRefresh::finish() {
    for (Readout g : {Readout::Ain, Readout::Bi, Readout::Bo}) {
        // Groups the run was not given keep the look they have.
        if (!read_[std::size_t(g)])
            continue;
        for (int i = 0; i < readoutCount(g); ++i) {
            if (refreshed_[std::size_t(g)][std::size_t(i)])
                view_.setReadoutFresh(g, i, at_);
            else
                view_.setReadoutStale(g, i, staleAfter(view_.readoutStaleness(g, i), unrefreshed_));
        }
    }
}

}  // namespace talvex
