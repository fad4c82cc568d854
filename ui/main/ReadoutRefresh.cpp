#include "ui/main/ReadoutRefresh.h"

namespace talvex {

int readoutCount(Readout group) { return group == Readout::Ain ? 8 : 4; }

QString onOffText(qint16 state) { return state == 1 ? QStringLiteral("ON") : QStringLiteral("OFF"); }

ReadoutRefresh::ReadoutRefresh(MainView& view, std::initializer_list<Readout> groups) : view_(view) {
    for (Readout g : groups)
        read_[std::size_t(g)] = true;
}

void ReadoutRefresh::show(Readout group, int index, const QString& text) {
    view_.setReadout(group, index, text);
    if (index >= 0 && index < readoutCount(group))
        refreshed_[std::size_t(group)][std::size_t(index)] = true;
}

void ReadoutRefresh::finish() {
    for (Readout g : {Readout::Ain, Readout::Bi, Readout::Bo}) {
        if (!read_[std::size_t(g)])
            continue;
        for (int i = 0; i < readoutCount(g); ++i)
            view_.setReadoutStale(g, i, !refreshed_[std::size_t(g)][std::size_t(i)]);
    }
}

}  // namespace talvex
