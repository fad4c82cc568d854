#pragma once

// The states of a link to the unit and the one table of their changes: in
// each state, what each event leads to and what the engine (LinkEngine.h)
// does on the way, for every program. docs/protocol.md draws the same
// table. Plain C++ without I/O, so that it is tested on its own.

#include <array>
#include <chrono>
#include <cstddef>

namespace talvex {

using LinkClock = std::chrono::steady_clock;

enum class LinkState {
    Idle,    // no connection; the next call that needs the unit connects
    Up,      // connected
    Down,    // the last connect was refused, unreachable or not resolved:
             // GetBin and the commands try again, the rest raise NotConnected
    Outage,  // the unit stopped answering: every call raises Retrying at once
             // while the probe runs; once it is answered, the next call connects
};

enum class LinkEvent {
    Call,             // a call that needs the unit and may try a link that is down
                      // (GetBin, GetMachineInfo, SetBo, Calibrate, SetAinRange,
                      // readChannelCodes, readMachineInfo)
    CallIfUp,         // a call that needs the unit but does not try a link that is down
    Connected,        // a connect succeeded
    Refused,          // a connect refused or unreachable, a name that does not
                      // resolve: answered at once
    ConnectTimedOut,  // a connect or name lookup that used up TimeOut
    Answered,         // an answer that belongs to the request (a Modbus exception too)
    Malformed,        // an answer that does not belong to the request
    Stale,            // an idle link closed by the unit or with bytes nobody
                      // asked for; a repeatable read whose reused link closed
    Lost,             // no answer within TimeOut, or the link lost during an exchange
    ProbeAnswered,    // the probe found the unit again
    NewTarget,        // RemoteHost or RemotePort written
};
inline constexpr std::size_t LinkEventCount = std::size_t(LinkEvent::NewTarget) + 1;

enum class LinkAction {
    None,
    // What a call does (Call, CallIfUp); they leave the state as it is.
    Connect,            // connect first, within TimeOut
    Transact,           // send on the open link (checked first if it sat idle)
    RaiseRetrying,      // fail at once with Retrying, without traffic
    RaiseNotConnected,  // fail at once with NotConnected, without traffic
    // What the control does on a change.
    Close,      // close the link
    StartProbe, // close the link if open, start the probe
    StopProbe,  // stop the probe
    Reset,      // stop any probe, close the link; nothing of the old unit is kept
};

struct LinkStep {
    LinkState next;
    LinkAction action;
    constexpr bool operator==(const LinkStep&) const = default;
};

namespace link_table {
using S = LinkState;
using A = LinkAction;
// One row per event, one column per state. An event a state never meets
// (a connect while up, an answer while idle) leaves it as it is.
inline constexpr std::array<std::array<LinkStep, 4>, LinkEventCount> Table = {{
    //                       Idle                        Up                          Down                             Outage
    /* Call */            {{{S::Idle, A::Connect},      {S::Up, A::Transact},       {S::Down, A::Connect},           {S::Outage, A::RaiseRetrying}}},
    /* CallIfUp */        {{{S::Idle, A::Connect},      {S::Up, A::Transact},       {S::Down, A::RaiseNotConnected}, {S::Outage, A::RaiseRetrying}}},
    /* Connected */       {{{S::Up, A::None},           {S::Up, A::None},           {S::Up, A::None},                {S::Outage, A::None}}},
    /* Refused */         {{{S::Down, A::None},         {S::Up, A::None},           {S::Down, A::None},              {S::Outage, A::None}}},
    /* ConnectTimedOut */ {{{S::Outage, A::StartProbe}, {S::Up, A::None},           {S::Outage, A::StartProbe},      {S::Outage, A::None}}},
    /* Answered */        {{{S::Idle, A::None},         {S::Up, A::None},           {S::Down, A::None},              {S::Outage, A::None}}},
    /* Malformed */       {{{S::Idle, A::None},         {S::Idle, A::Close},        {S::Down, A::None},              {S::Outage, A::None}}},
    /* Stale */           {{{S::Idle, A::None},         {S::Idle, A::Close},        {S::Down, A::None},              {S::Outage, A::None}}},
    /* Lost */            {{{S::Idle, A::None},         {S::Outage, A::StartProbe}, {S::Down, A::None},              {S::Outage, A::None}}},
    /* ProbeAnswered */   {{{S::Idle, A::None},         {S::Up, A::None},           {S::Down, A::None},              {S::Idle, A::StopProbe}}},
    /* NewTarget */       {{{S::Idle, A::Reset},        {S::Idle, A::Reset},        {S::Idle, A::Reset},             {S::Idle, A::Reset}}},
}};
}  // namespace link_table

// What `event` in `state` leads to: the next state and the action on the way.
constexpr LinkStep linkStep(LinkState state, LinkEvent event) {
    return link_table::Table[std::size_t(event)][std::size_t(state)];
}

}  // namespace talvex
