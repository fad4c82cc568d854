#include "app/InfoOptions.h"
#include "app/basTALVEX28_sample01.h"
#include "device/ModbusUnitControl.h"
#include "platform/AppInfo.h"
#include "ui/common/Fonts.h"

#include <QApplication>

#include <iostream>

int main(int argc, char* argv[]) {
    // Before QApplication: these two must work without a display.
    if (const auto status = basTALVEX28_sample01::answerInfoOption(argc, argv, std::cout))
        return *status;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("talvex28"));
    // Ties the windows to talvex28.desktop (Wayland app id, X11 startup).
    QApplication::setDesktopFileName(QString::fromLatin1(talvex::kDesktopName));
    QApplication::setWindowIcon(talvex::windowIcon());
    talvex::registerFontSubstitutions();
    return basTALVEX28_sample01::Main([] { return std::make_unique<talvex::ModbusUnitControl>(); });
}
