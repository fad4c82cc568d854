#pragma once

// talvex28ctl's options and commands as the parser and the help texts both
// see them, so that what --help lists is what the parser takes.

#include <QCommandLineOption>
#include <QList>
#include <QString>
#include <QStringList>

namespace talvex::ctl {

struct OptionSpec {
    QStringList names;
    QString valueName;  // empty: a switch
    QString description;

    QCommandLineOption option() const;
    // "--host <H>", "-h, --help"
    QString flags() const;
    QString name() const { return names.last(); }
};

namespace opt {
extern const OptionSpec Host, Port, Timeout, Help, Version, Json, Csv, Bom, Interval, Count, Quiet, Wait, MaxWait;
}

// Taken before the command: host, port, timeout, help and version.
const QList<OptionSpec>& globalOptions();
// Taken by every command after its own: host, port, timeout and help.
const QList<OptionSpec>& commonOptions();

enum class Cmd { Read, Watch, Relay, Calibrate, Range, Info, Help };

struct CommandSpec {
    Cmd cmd;
    QString name;
    QString synopsis;  // after the program name
    QString summary;
    QString description;
    QList<OptionSpec> options;

    bool takes(const OptionSpec& o) const;
};

// Every command, in the order the program's help lists them.
const QList<CommandSpec>& commands();
// The command called `name`, or nullptr.
const CommandSpec* findCommand(const QString& name);

// --help, and COMMAND --help.
QString programHelp();
QString commandHelp(const CommandSpec& c);

}  // namespace talvex::ctl
