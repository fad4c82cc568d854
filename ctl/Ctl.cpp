/*
 * Takes one argument list to an exit status. Parsing yields a Command, a ready reply is printed
 * without touching the unit, and the rest goes to Commands once the unit has its host, port and
 * timeout. The public run() wraps runCommand(), so a standard exception that escapes it becomes
 * one error line and ExitFailed.
 */
#include "ctl/Ctl.h"

#include "core/ShownText.h"
#include "ctl/CommandLine.h"
#include "ctl/Commands.h"
#include "ctl/Errors.h"
#include "device/ModbusUnitControl.h"

namespace talvex::ctl {

QString versionLine() { return QLatin1String(ProgramName) + QLatin1Char(' ') + QStringLiteral(TALVEX_CTL_VERSION); }

namespace {

int runCommand(const QStringList& arguments, ModbusUnitControl& unit, QTextStream& out, QTextStream& err,
               Clock& clock, const QProcessEnvironment& environment) {
    Command command;
    try {
        command = parseCommandLine(arguments, environment);
    } catch (const UsageError& e) {
        err << QLatin1String(ProgramName) << ": " << shownText(e.message) << '\n';
        // With a command in the error, the hint names that command's own help; without one it
        // names the program's.
        if (e.command)
            err << QStringLiteral("使い方: %1 %2 --help").arg(QLatin1String(ProgramName), e.command->name) << '\n';
        else
            err << QStringLiteral("使い方: %1 --help").arg(QLatin1String(ProgramName)) << '\n';
        err.flush();
        return ExitUsage;
    }
    if (command.reply) {
        out << *command.reply;
        out.flush();
        return ExitDone;
    }
    // The settings go in before Commands runs, which relies on finding them set.
    unit.setRemoteHost(command.host);
    unit.setRemotePort(command.port);
    unit.setTimeOut(command.timeout);
    const int status = Commands(unit, out, err, clock).run(command);
    // An exception skips these two flushes; run() and failed() then do them instead.
    out.flush();
    err.flush();
    return status;
}

}  // namespace

int run(const QStringList& arguments, ModbusUnitControl& unit, QTextStream& out, QTextStream& err,
        Clock& clock, const QProcessEnvironment& environment) {
    try {
        return runCommand(arguments, unit, out, err, clock, environment);
    } catch (const std::exception& e) {
        out.flush();  // what was written so far, rows of a watch say
        return failed(err, e);
    }
}

int failed(QTextStream& err, const std::exception& e) {
    err << shownErrorLine(unexpectedError(e)) << '\n';
    err.flush();
    return ExitFailed;
}

}  // namespace talvex::ctl
