// talvex28ctl on Qt: every command line but the read that main.cpp takes
// without Qt, which hands the others to this program as they came. All of
// it is in the library (Ctl.h); this is the process around it.

#include "ctl/Ctl.h"
#include "core/Clock.h"
#include "device/ModbusUnitControl.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QLatin1String(talvex::ctl::ProgramName));

    // Unbuffered files under the streams: a flushed row is on its way at once.
    QFile outFile, errFile;
    outFile.open(fileno(stdout), QIODevice::WriteOnly | QIODevice::Unbuffered);
    errFile.open(fileno(stderr), QIODevice::WriteOnly | QIODevice::Unbuffered);
    QTextStream out(&outFile), err(&errFile);

    try {
        talvex::ModbusUnitControl unit;
        talvex::SystemClock clock;
        return talvex::ctl::run(QCoreApplication::arguments(), unit, out, err, clock,
                                QProcessEnvironment::systemEnvironment());
    } catch (const std::exception& e) {  // from setting up, before run()
        return talvex::ctl::failed(err, e);
    }
}
