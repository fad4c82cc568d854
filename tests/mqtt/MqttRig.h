#pragma once

// What the bridge's tests run: Debian's mosquitto on a free loopback port
// with its own configuration and persistence in a temporary directory, the
// simulator, the bridge as a program, and clients nobody here wrote
// (mosquitto_sub, mosquitto_pub) to read and send. Every process is
// started here and stopped by its PID.

#include "tests/support/FreePort.h"
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <string>

namespace talvex::mqtttest {

// A child process whose output goes to a file; stopped when destroyed.
class Child {
public:
    Child(const QString& program, const QStringList& args, const QString& logFile);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    qint64 pid() const { return p_.processId(); }
    bool running() const { return p_.state() != QProcess::NotRunning; }
    // SIGTERM and the exit code (-1 for a crash or a kill); SIGKILL after 20 s.
    int stop();
    void kill9();
    void hangUp();  // SIGHUP
    QString log() const;  // what it wrote so far
    // Waits (generously) for `text` in its log.
    bool waitForLog(const QString& text) const;

private:
    QProcess p_;
    QString logFile_;
};

using talvex::freePort;
bool installed(const char* program);

class Broker {
public:
    // `extra`: more configuration lines (TLS, a password file); `port` 0: a free one.
    explicit Broker(const QString& extra = {}, quint16 port = 0);
    quint16 port() const { return port_; }
    QString dir() const { return dir_.path(); }
    bool up() const;  // accepts connections
    void stop() { child_.reset(); }
    QString log() const { return child_ ? child_->log() : QString(); }

    // The retained messages under `filter` now: topic to payload.
    std::map<std::string, std::string> retained(const QString& filter, const QStringList& clientArgs = {}) const;
    // The next message on `topic` sent after the call (nullopt after a
    // generous wait): the live stream, retained ones skipped.
    std::string next(const QString& topic, int seconds = 30) const;
    bool publish(const QString& topic, const QString& payload, bool retain, const QStringList& clientArgs = {}) const;

private:
    QTemporaryDir dir_;
    quint16 port_;
    std::unique_ptr<Child> child_;
};

// The simulator, on a free port; with --units N, a plant whose first unit
// is on port().
class Simulator {
public:
    explicit Simulator(const QStringList& args = {});
    quint16 port() const { return port_; }
    QString target() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    // What talvex28ctl reads of relay Ch.`n` (1-4): the unit's own coil.
    bool relay(int n) const;
    // What it logged (with --verbose, each request).
    QString log() const { return child_ ? child_->log() : QString(); }
    void stop() { child_.reset(); }

private:
    QTemporaryDir dir_;
    quint16 port_ = 0;
    std::unique_ptr<Child> child_;
};

QString bridgePath();
QString unitsimPath();

}  // namespace talvex::mqtttest
