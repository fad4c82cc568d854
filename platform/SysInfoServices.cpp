#include "platform/SysInfoServices.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>

#include <utility>

namespace talvex {

bool DetachedProcessLauncher::start(const QString& program)
{
    if (program.isEmpty())
        return false;
    return QProcess::startDetached(program, {});
}

bool DiskFileProbe::exists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

QtMessageSink::QtMessageSink(QString caption) : caption_(std::move(caption)) {}

void QtMessageSink::show(const QString& text)
{
    QWidget* parent = QApplication::activeModalWidget();
    if (!parent)
        parent = QApplication::activeWindow();
    makeOkMessageBox(caption_, text, parent)->exec();
}

std::unique_ptr<QMessageBox> makeOkMessageBox(const QString& caption, const QString& text,
                                              QWidget* parent)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, caption, text, QMessageBox::Ok,
                                             parent);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    return box;
}

}  // namespace talvex
