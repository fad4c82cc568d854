#pragma once

// What the sequence tests of the main window share: readable failure output,
// the connection line of the fake unit and the fixture every sequence runs
// over.

#include "tests/main/support/FakeMainView.h"
#include "tests/support/FakeUnitControl.h"
#include "tests/support/ManualClock.h"
#include "ui/main/StatusLine.h"

#include <QString>

#include <ostream>

// Readable failure output for texts and lists of texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Unnamed, so that argument-dependent lookup finds it for the table rows
// each test file declares in its own unnamed namespace.
namespace {

// Table rows print as their names.
template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace

namespace talvex {

// The status line after a good identification read of the fake unit.
inline const QString Connect = QStringLiteral("CONNECT TALVEX28   TALVEX28-8A4D4R  Rev.1.00  UNIT-01");

// A recording control and view with the status line over them, on a clock
// the test sets; a fixture adds the sequence under test.
struct SequenceRig {
    FakeUnitControl unit;
    FakeMainView view;
    ManualClock clock;
    StatusLine status{view, unit, clock};
};

}  // namespace talvex
