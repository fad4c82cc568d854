#pragma once

#include <QString>

#include <memory>

class QMessageBox;
class QWidget;

namespace talvex {

// The services besides the registry that starting the system-information
// program needs. Each has the real one below and fakes in the tests.

// Starts a program and does not wait for it.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // false when the program could not be started.
    virtual bool start(const QString& program) = 0;
};

// Whether a file of that name exists.
class FileProbe {
public:
    virtual ~FileProbe() = default;
    virtual bool exists(const QString& path) = 0;
};

// An OK-only message box without an icon.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void show(const QString& text) = 0;
};

// Runs the text as the path of a program, with no arguments and without a
// shell: nothing in it is parsed, expanded or split at blanks. The program
// gets the environment and working directory of ours and a normal window.
class DetachedProcessLauncher : public ProcessLauncher {
public:
    bool start(const QString& program) override;
};

// A regular file; a directory of that name does not count.
class DiskFileProbe : public FileProbe {
public:
    bool exists(const QString& path) override;
};

// Shows the box modally over the active modal window (or the active window)
// with the given caption, the application's title.
class QtMessageSink : public MessageSink {
public:
    explicit QtMessageSink(QString caption);
    void show(const QString& text) override;

private:
    QString caption_;
};

// The box QtMessageSink shows, built but not shown.
std::unique_ptr<QMessageBox> makeOkMessageBox(const QString& caption, const QString& text,
                                              QWidget* parent);

}  // namespace talvex
