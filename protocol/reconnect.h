// Reopening the connection to the version server after it broke. A failed
// exchange ends its connection (protocol/exchange.cpp); the next request then
// opens a new one and logs in again the way the process logged in at start
// (the login installs that as the session reopener), waiting out a bounded
// back-off after failed attempts. Every attempt leaves a line in the debug log.
// Whether the request whose exchange failed is sent again is exchange.h's
// rule (only reads are).
//
// A request that finds no server waits for one, trying again after each
// back-off, for up to kOutageWait from the first failed attempt of the
// outage: a server restarting (a crash under its supervisor, an upgrade)
// costs the requests of that moment a pause, not a failure. Past that, each
// request makes one attempt and fails when it fails, so a server that stays
// away makes calls fail instead of hang: after the back-off's pause, or at
// once (set_back_off_past_the_outage_wait; then too without an attempt while
// a server that answered nothing is paused on, kUnansweringServerPause). A
// new connection's first question is whether the server answers at all (a
// token check without a token, answered within a second), before the login,
// which may wait longer. A login the server refuses is not waited
// on.
//
// Threads: vs_ensure_connection runs under the request lock (exchange.h);
// set_session_reopener runs on the logging-in thread before other threads
// send requests, or under the request lock.
#pragma once

#include <chrono>
#include <functional>

// Logs in again on the connection that vs_reconnect has just opened; true
// when logged in. Runs under the request lock and may send requests.
using SessionReopener = std::function<bool()>;
void set_session_reopener(SessionReopener reopener);

// Called (under the request lock, before the request that waited for it is
// sent) each time a broken connection has been opened again and logged in
// on: the server on the other end may be another process on another state of
// the store (restarted on a restored copy, or another server of the store),
// in which identifiers the process learned before may name other entries.
// One listener for the process; empty for none. Set before other threads
// send requests.
using ReconnectListener = std::function<void()>;
void set_reconnect_listener(ReconnectListener listener);

// Whether a request past the outage's wait first waits out the back-off:
// true (the default) for a run through many requests, which then fails few
// of them while the server is away (paxload); false for the drive, whose
// programs' calls must fail at once rather than one after another (a close
// makes a few requests, and each waiting 2 s made closes take half a minute
// each on a mount that answered nothing else meanwhile). Set before other
// threads send requests.
void set_back_off_past_the_outage_wait(bool wait);

// The wait before the next attempt after n failed attempts in a row: none
// after the break itself, then kReconnectFirstDelay doubling up to
// kReconnectMaxDelay.
constexpr std::chrono::milliseconds kReconnectFirstDelay{100};
constexpr std::chrono::milliseconds kReconnectMaxDelay{2000};
std::chrono::milliseconds reconnect_delay(int failedAttempts);

// How long an outage is waited on before requests fail.
constexpr std::chrono::seconds kOutageWait{10};

// An attempt that took this long found a server that took the connection
// but did not answer (stopped, or hung on its disk): the new connection's
// first question, which a live server answers at once, went unanswered.
// Past the outage's wait, the drive's requests then fail without an attempt
// for kUnansweringServerPause after it, so that such a server costs each of
// them nothing rather than the wait for that answer.
constexpr std::chrono::milliseconds kSlowAttempt{750};
constexpr std::chrono::seconds kUnansweringServerPause{3};

// Logs in again on the open connection the way the process logged in at
// start, for a session whose token the server no longer accepts; true when
// the new login succeeded (the session token is then the new one). False
// without a connection, without a password login to repeat, or inside a
// login. Runs under the request lock.
bool vs_log_in_again();

// Before a request is sent: true when a connection is open and in step. An
// idle connection that the peer closed, or that holds bytes nobody asked
// for, is ended first. With no open connection it waits out the back-off
// and attempts to open one (vs_reconnect, then the reopener), again and
// again while the outage is younger than kOutageWait and no server answers.
// False when no connection could be opened; nothing is sent then.
bool vs_ensure_connection();
