// The link-state table on its own, without sockets: what each event leads
// to, as sequences an operator's calls run through, and the rules every
// cell of the table keeps.

#include "device/LinkStates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace talvex;

namespace {

using S = LinkState;
using E = LinkEvent;
using A = LinkAction;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a state is added. The texts become part of test names in the Table suite, where googletest takes
// letters, digits and underscores; the "?" fallback would not be accepted there.
const char* name(S s) {
    switch (s) {
    case S::Idle: return "Idle";
    case S::Up: return "Up";
    case S::Down: return "Down";
    case S::Outage: return "Outage";
    }
    return "?";
}

// An overload of the function above, picked by the argument's enum type. The same limits on
// characters hold, since the event's text follows the state's in the test name.
const char* name(E e) {
    switch (e) {
    case E::Call: return "Call";
    case E::CallIfUp: return "CallIfUp";
    case E::Connected: return "Connected";
    case E::Refused: return "Refused";
    case E::ConnectTimedOut: return "ConnectTimedOut";
    case E::Answered: return "Answered";
    case E::Malformed: return "Malformed";
    case E::Stale: return "Stale";
    case E::Lost: return "Lost";
    case E::ProbeAnswered: return "ProbeAnswered";
    case E::NewTarget: return "NewTarget";
    }
    return "?";
}

// Kept by hand beside the enums: a state or event missing from these lists is not checked by the
// Table suite. With 4 states and 11 events it covers 44 cells.
const std::vector<S> States = {S::Idle, S::Up, S::Down, S::Outage};
const std::vector<E> Events = {E::Call,     E::CallIfUp, E::Connected, E::Refused,       E::ConnectTimedOut, E::Answered,
                               E::Malformed, E::Stale,    E::Lost,      E::ProbeAnswered, E::NewTarget};

// What one event is expected to give. The state it starts from is not stored, because it is the
// result of the step before.
struct Step {
    E event;
    S next;
    A action;
};

// The name doubles as the googletest parameter name, so it has to be unique within the suite and
// made of letters, digits or underscores.
struct Walk {
    const char* name;
    S from;
    std::vector<Step> steps;
};

// Found by googletest through argument-dependent lookup, so it has to stay in the namespace of
// Walk. Without it a failure would print the parameter as raw bytes.
void PrintTo(const Walk& w, std::ostream* os) { *os << w.name; }

class LinkStateWalk : public ::testing::TestWithParam<Walk> {};

TEST_P(LinkStateWalk, goesThroughItsStates) {
    S state = GetParam().from;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& s = GetParam().steps[i];
        const LinkStep got = linkStep(state, s.event);
        EXPECT_EQ(got.next, s.next) << "step " << i << " from " << name(state) << ": " << name(got.next);
        EXPECT_EQ(got.action, s.action) << "step " << i << " from " << name(state);
        // The walk goes on from what the table answered, not from what the step expected. After
        // one wrong state the later steps may fail as a consequence, so the first failure is the
        // one to read.
        state = got.next;
    }
}

// In the walk with the lost answer, Up goes to Outage and starts the probe, both kinds of call
// then raise without moving the state, and ProbeAnswered leads to Idle rather than Up: the probe's
// success does not give the caller a link, so the next call still has to connect.
INSTANTIATE_TEST_SUITE_P(
    Walks, LinkStateWalk,
    ::testing::Values(
        Walk{"firstCallConnectsAndKeepsTheLink",
             S::Idle,
             {{E::CallIfUp, S::Idle, A::Connect},
              {E::Connected, S::Up, A::None},
              {E::Call, S::Up, A::Transact},
              {E::Answered, S::Up, A::None}}},
        Walk{"aModbusExceptionKeepsTheLink", S::Up, {{E::Answered, S::Up, A::None}, {E::Call, S::Up, A::Transact}}},
        Walk{"refusedIsDownAndOnlyTheRetryingCallsConnect",
             S::Idle,
             {{E::Call, S::Idle, A::Connect},
              {E::Refused, S::Down, A::None},
              {E::CallIfUp, S::Down, A::RaiseNotConnected},
              {E::Call, S::Down, A::Connect},
              {E::Refused, S::Down, A::None},
              {E::Call, S::Down, A::Connect},
              {E::Connected, S::Up, A::None}}},
        Walk{"aLostAnswerIsAnOutageUntilTheProbeAnswers",
             S::Up,
             {{E::Lost, S::Outage, A::StartProbe},
              {E::Call, S::Outage, A::RaiseRetrying},
              {E::CallIfUp, S::Outage, A::RaiseRetrying},
              {E::ProbeAnswered, S::Idle, A::StopProbe},
              {E::CallIfUp, S::Idle, A::Connect},
              {E::Connected, S::Up, A::None}}},
        Walk{"aConnectThatUsedUpTimeOutIsAnOutage",
             S::Idle,
             {{E::Call, S::Idle, A::Connect}, {E::ConnectTimedOut, S::Outage, A::StartProbe}}},
        Walk{"aDownUnitThatStopsAnsweringIsAnOutage",
             S::Down,
             {{E::Call, S::Down, A::Connect}, {E::ConnectTimedOut, S::Outage, A::StartProbe}}},
        Walk{"aMalformedAnswerClosesButTheUnitStaysReachable",
             S::Up,
             {{E::Malformed, S::Idle, A::Close}, {E::CallIfUp, S::Idle, A::Connect}}},
        Walk{"aStaleIdleLinkIsReplaced",
             S::Up,
             {{E::Call, S::Up, A::Transact},
              {E::Stale, S::Idle, A::Close},
              {E::Call, S::Idle, A::Connect},
              {E::Connected, S::Up, A::None}}},
        Walk{"aNewTargetEndsAnOutage",
             S::Outage,
             {{E::NewTarget, S::Idle, A::Reset}, {E::Call, S::Idle, A::Connect}}},
        Walk{"aNewTargetForgetsADownUnit", S::Down, {{E::NewTarget, S::Idle, A::Reset}, {E::CallIfUp, S::Idle, A::Connect}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The rules each cell keeps, checked over the whole table.
class LinkStateCell : public ::testing::TestWithParam<std::tuple<S, E>> {};

// Most checks compare two conditions for equality, which tests both directions at once: the action
// appears where the rule asks for it, and nowhere else.
TEST_P(LinkStateCell, keepsTheRules) {
    const auto [state, event] = GetParam();
    const LinkStep step = linkStep(state, event);
    const bool call = event == E::Call || event == E::CallIfUp;
    const bool callAction = step.action == A::Connect || step.action == A::Transact ||
                            step.action == A::RaiseRetrying || step.action == A::RaiseNotConnected;
    EXPECT_EQ(call, callAction) << "only a call gets what a call does";
    if (call) {
        // Idle with Call, for instance, gives Connect and stays Idle; the state moves when the
        // outcome comes in as Connected, Refused or ConnectTimedOut.
        EXPECT_EQ(step.next, state) << "a call moves nothing by itself";
    }
    EXPECT_EQ(step.action == A::RaiseRetrying, call && state == S::Outage) << "Retrying exactly in an outage";
    EXPECT_EQ(step.action == A::Transact, call && state == S::Up) << "traffic only on a link that is up";
    EXPECT_EQ(step.action == A::StartProbe, state != S::Outage && step.next == S::Outage)
        << "the probe starts exactly when an outage begins";
    // Reset counts as stopping the probe because a step carries a single action, and NewTarget has
    // to give Reset from Outage too.
    EXPECT_EQ(step.action == A::StopProbe || (state == S::Outage && step.action == A::Reset),
              state == S::Outage && step.next != S::Outage)
        << "and stops exactly when it ends";
    if (state != S::Up && step.next == S::Up) {
        EXPECT_EQ(event, E::Connected) << "only a connect brings the link up";
    }
    if (state == S::Up && step.next != S::Up) {
        EXPECT_TRUE(step.action == A::Close || step.action == A::StartProbe || step.action == A::Reset)
            << "a link that goes down is closed";
    }
    if (event == E::NewTarget) {
        // The inner parentheses keep the preprocessor from splitting the braced initializer at its
        // comma into two macro arguments.
        EXPECT_EQ(step, (LinkStep{S::Idle, A::Reset})) << "a new unit starts afresh from any state";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LinkStateCell, ::testing::Combine(::testing::ValuesIn(States), ::testing::ValuesIn(Events)),
                         [](const auto& info) {
                             // The first part is made a std::string because two char pointers
                             // cannot be added. A resulting name is "Outage_NewTarget".
                             return std::string(name(std::get<0>(info.param))) + "_" + name(std::get<1>(info.param));
                         });

}  // namespace
