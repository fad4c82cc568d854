#include "platform/AppInfo.h"

#include "platform/AppMetadata.h"

namespace talvex {

namespace {
#include "platform/icon/talvex32.xpm"
}  // namespace

AppInfo AppInfo::fromBuild()
{
    AppInfo info;
    info.title = QString::fromUtf8(meta::kTitle);
    info.major = meta::kVersionMajor;
    info.minor = meta::kVersionMinor;
    info.revision = meta::kVersionRevision;
    info.notice = QString::fromUtf8(meta::kNotice);
    info.homePage = QString::fromUtf8(meta::kHomePage);
    return info;
}

QPixmap appPicture()
{
    return QPixmap(talvex32_xpm);
}

QIcon appIcon()
{
    return QIcon(appPicture());
}

QIcon windowIcon()
{
    return QIcon::fromTheme(QString::fromLatin1(kDesktopName), appIcon());
}

}  // namespace talvex
