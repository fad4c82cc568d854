#pragma once

#include "ui/main/MainView.h"

#include <QDateTime>
#include <QString>

#include <array>
#include <initializer_list>

namespace talvex {

// The text of a contact input or relay output readout: "ON" for a state of
// 1, "OFF" for any other.
QString onOffText(qint16 state);

// The readouts one run reads. Each that the run writes counts as refreshed;
// at finish() every readout of those groups is drawn stale or not, so that
// an old value left by a failed read no longer looks live. Its text is
// never touched.
class ReadoutRefresh {
public:
    // `unrefreshed`: why a readout the run could not refresh is grey;
    // `at`: when the run started.
    ReadoutRefresh(MainView& view, std::initializer_list<Readout> groups, Staleness unrefreshed, const QDateTime& at);

    // Writes the readout; it counts as refreshed only when the write went
    // through (a write that raises leaves it stale).
    void show(Readout group, int index, const QString& text);

    void finish();

private:
    static constexpr int Groups = 3;

    MainView& view_;
    Staleness unrefreshed_;
    QDateTime at_;
    std::array<bool, Groups> read_{};
    std::array<std::array<bool, 8>, Groups> refreshed_{};
};

}  // namespace talvex
