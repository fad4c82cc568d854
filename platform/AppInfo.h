#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QtGlobal>

namespace talvex {

// What the program says about itself: title, version, the maker's notice
// line and web address.
struct AppInfo {
    QString title;
    qint16 major = 0;
    qint16 minor = 0;
    qint16 revision = 0;
    QString notice;
    QString homePage;

    // The values this build was configured with.
    static AppInfo fromBuild();
};

// The program's 32 x 32, 16-colour picture, and the icon made from it.
QPixmap appPicture();
QIcon appIcon();

// The name of the program's icon in the desktop's icon theme (installed as
// hicolor/*/apps/talvex28.{svg,png}) and of its desktop entry.
inline constexpr char kDesktopName[] = "talvex28";

// The icon for every window (QApplication::setWindowIcon): the installed
// theme icon, sharp at any size, or else appIcon().
QIcon windowIcon();

}  // namespace talvex
