/*
 * Runs the About dialog and starts the system-information program for it. Show() builds a window
 * through Load(), whose constructor lays out the widgets and then fills them from the form's
 * AppInfo, and runs it modally. The window keeps a reference to the form, so the form must outlive
 * it; its second button calls back into StartSysInfo(). That method looks up a path through
 * GetKeyValue() and reaches registry, files, launcher and messages through pointers, which lead
 * either to the form's own services or to those passed in.
 */
#include "ui/dialogs/FrmAbout.h"

#include "platform/SysInfoServices.h"
#include "platform/registry/KeyValue.h"
#include "platform/registry/SystemRegistry.h"
#include "ui/common/Controls.h"
#include "ui/common/Twips.h"
#include "ui/dialogs/AboutWindow.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include <utility>

namespace talvex {

namespace {

// A caption that wraps, shown as plain text: the metadata is not markup.
QLabel* textLabel(QWidget* parent, int left, int top, int width, int height) {
    // Form_Load sets the text later, so the spoken name labelAt derives from a caption does not
    // cover it; names that matter are set there too.
    QLabel* label = labelAt(parent, QString(), left, top, width, height, Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

AboutWindow::AboutWindow(FrmAbout& form, QWidget* parent)
    : FormDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      form_(form) {
    // Closing deletes the window. The form's FormWindow holds it by QPointer, which then turns
    // null, so a later Unload() has nothing left to delete.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(twipsSize(this, 5730, 3555));

    picIcon = new QLabel(this);
    picIcon->setPixmap(appPicture());
    // Only the corner of the converted rectangle is used; the size comes from the picture, which
    // must be set before adjustSize().
    picIcon->move(twipsRect(this, 240, 240, 540, 540).topLeft());
    picIcon->adjustSize();  // sizes itself to its picture
    lblTitle = textLabel(this, 1050, 240, 3885, 480);
    lblVersion = textLabel(this, 1050, 780, 3885, 225);
    lblDescription = textLabel(this, 1050, 1125, 3885, 1170);
    // At 96 DPI the grey line fills pixel row 163 (2445 / 15) and the white one, two pixels thick,
    // rows 164 and 165, so they touch without overlapping.
    Line1[1] = {{90, 2445}, {5654, 2445}, QColor(128, 128, 128), 1};
    Line1[0] = {{105, 2460}, {5654, 2460}, QColor(255, 255, 255), 2};
    lblDisclaimer = textLabel(this, 255, 2625, 3870, 825);
    cmdOK = buttonAt(this, QStringLiteral("OK"), 4245, 2625, 1380, 345);
    cmdOK->setDefault(true);
    // OK is also the cancel button: Esc presses it rather than rejecting.
    setEscapeButton(cmdOK);
    cmdSysInfo = buttonAt(this, QStringLiteral("ｼｽﾃﾑ情報(&S)..."), 4260, 3075, 1380, 345);

    setTabOrder(cmdOK, cmdSysInfo);
    connect(cmdOK, &QPushButton::clicked, this, &AboutWindow::cmdOK_Click);
    connect(cmdSysInfo, &QPushButton::clicked, this, &AboutWindow::cmdSysInfo_Click);

    // Runs after the widgets exist, since it writes to the labels.
    Form_Load();
    cmdOK->setFocus(Qt::OtherFocusReason);
}

void AboutWindow::Form_Load() {
    const AppInfo& info = form_.info();
    setWindowTitle(info.title + QStringLiteral("のﾊﾞｰｼﾞｮﾝ情報"));
    lblVersion->setText(QStringLiteral("Version %1.%2.%3")
                            .arg(info.major)
                            .arg(info.minor)
                            .arg(info.revision));
    lblTitle->setText(info.title);
    lblDescription->setText(info.notice + QStringLiteral("\r\n\r\n") +
                            QStringLiteral("HomePage ") + info.homePage);
    lblDisclaimer->setText(QString());

    // A screen reader reads a dialog's captions as it opens, but none of
    // fewer than three words: the version line is named with the title.
    picIcon->setAccessibleName(info.title + QStringLiteral("のアイコン"));
    // Reads the version text back from the label, so it must follow the setText() above.
    lblVersion->setAccessibleName(info.title + QLatin1Char(' ') + lblVersion->text());
    lblDisclaimer->setAccessibleName(QStringLiteral("免責事項：なし"));
}

void AboutWindow::cmdOK_Click() {
    close();  // unloads: the window deletes itself
}

void AboutWindow::cmdSysInfo_Click() {
    form_.StartSysInfo();
}

void AboutWindow::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    QPainter painter(this);
    const qreal dpi = logicalDpiOf(this);
    for (const Line& line : Line1) {
        // Converted at each paint, so the rule follows the current screen's DPI. The QRect built
        // from two points includes both, so ends on the same row give a strip one pixel high.
        const QPoint from(twipsToPixels(line.from.x(), dpi), twipsToPixels(line.from.y(), dpi));
        const QPoint to(twipsToPixels(line.to.x(), dpi), twipsToPixels(line.to.y(), dpi));
        // A thick line grows downwards from its ends' row, as the etched
        // rule's white part must stay below the grey one.
        for (int row = 0; row < line.width; ++row)
            painter.fillRect(QRect(from + QPoint(0, row), to + QPoint(0, row)), line.color);
    }
}

// The services a default-constructed form owns, kept in one block so that a form with given
// services need not create them.
struct FrmAbout::Owned {
    std::unique_ptr<reg::Registry> registry = reg::makeSystemRegistry();
    DetachedProcessLauncher launcher;
    DiskFileProbe files;
    QtMessageSink messages;
    explicit Owned(const QString& caption) : messages(caption) {}
};

// info_ is declared before owned_ and so is initialized first; the message caption is taken from
// its title.
FrmAbout::FrmAbout() : info_(AppInfo::fromBuild()), owned_(std::make_unique<Owned>(info_.title)) {
    registry_ = owned_->registry.get();
    launcher_ = &owned_->launcher;
    files_ = &owned_->files;
    messages_ = &owned_->messages;
}

// owned_ stays null here, and the pointers refer to the caller's objects.
FrmAbout::FrmAbout(AppInfo info, reg::Registry& registry, ProcessLauncher& launcher,
                   FileProbe& files, MessageSink& messages)
    : info_(std::move(info)), registry_(&registry), launcher_(&launcher), files_(&files),
      messages_(&messages) {}

// Defined here because destroying the members needs the complete types Owned and AboutWindow.
// window_ is declared last and so destroyed first, while the services and info_ still exist.
FrmAbout::~FrmAbout() = default;

AboutWindow* FrmAbout::Load(QWidget* owner) {
    // With neither an owner nor an active window the parent is null and the dialog is a top-level
    // window of its own.
    return window_.load(*this, owner ? owner : QApplication::activeWindow());
}

void FrmAbout::Show(QWidget* owner) {
    QPointer<AboutWindow> shown = Load(owner);
    shown->exec();
    // exec() may return without a close (the event loop told to quit);
    // unload all the same so that the next showing starts afresh.
    Unload();
}

void FrmAbout::Unload() { window_.unload(); }

AboutWindow* FrmAbout::window() const { return window_.get(); }

void FrmAbout::StartSysInfo() {
    const QString message = QStringLiteral("現時点ではｼｽﾃﾑ情報を使用できません");
    try {
        QString path;
        // The first value is taken as the full path of the program. Only when it cannot be read is
        // the second one tried, which names a folder.
        if (GetKeyValue(reg::HKEY_LOCAL_MACHINE,
                        QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools\\MSINFO"),
                        QStringLiteral("PATH"), path) != -1) {
            if (GetKeyValue(reg::HKEY_LOCAL_MACHINE,
                            QStringLiteral("SOFTWARE\\Microsoft\\Shared Tools Location"),
                            QStringLiteral("MSINFO"), path) == 0) {
                messages_->show(message);
                return;
            }
            // A folder "C:\Info" gives "C:\Info\MSINFO32.EXE". This built path is checked for
            // existence; one read directly from the first value goes to the launcher unchecked.
            const QString program = path + QStringLiteral("\\MSINFO32.EXE");
            if (!files_->exists(program)) {
                messages_->show(message);
                return;
            }
            path = program;
        }
        // A launcher that reports failure leads to the same message as a missing program.
        if (!launcher_->start(path))
            messages_->show(message);
    } catch (...) {  // any failure on the way ends in the message
        messages_->show(message);
    }
}

qint16 FrmAbout::GetKeyValue(qint32 KeyRoot, const QString& KeyName, const QString& SubKeyRef,
                             QString& KeyVal) {
    // The registry layer takes byte strings, so names go out in the local 8-bit encoding and the
    // text comes back through it.
    const reg::KeyValue value =
        reg::queryKeyValue(*registry_, KeyRoot, KeyName.toLocal8Bit().toStdString(),
                           SubKeyRef.toLocal8Bit().toStdString());
    // Without a text KeyVal keeps the caller's value, so the return value alone tells whether the
    // read succeeded.
    if (value.text)
        KeyVal = QString::fromLocal8Bit(value.text->data(),
                                        static_cast<qsizetype>(value.text->size()));
    return value.found;
}

}  // namespace talvex
