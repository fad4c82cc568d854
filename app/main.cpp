#include "basTALVEX28_sample01.h"

#include <AppInfo.h>
#include <Fonts.h>
#include <ModbusUnitControl.h>

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("talvex28"));
    QApplication::setWindowIcon(talvex::appIcon());
    talvex::registerFontSubstitutions();
    return basTALVEX28_sample01::Main([] { return std::make_unique<talvex::ModbusUnitControl>(); });
}
