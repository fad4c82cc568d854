#pragma once

#include "platform/AppInfo.h"
#include "ui/common/FormWindow.h"

#include <QString>
#include <QtGlobal>

#include <memory>

class QWidget;

namespace talvex {

namespace reg {
class Registry;
}
class AboutWindow;
class FileProbe;
class MessageSink;
class ProcessLauncher;

// The About dialog "…のﾊﾞｰｼﾞｮﾝ情報" and the start of the system-information
// program. The object lives for the run; its window is built at each
// showing and unloads itself on OK or the close box.
class FrmAbout {
public:
    // The build's metadata and the services of the system it runs on.
    FrmAbout();
    // Given metadata and services (tests); all must outlive the form.
    FrmAbout(AppInfo info, reg::Registry& registry, ProcessLauncher& launcher, FileProbe& files,
             MessageSink& messages);
    ~FrmAbout();
    FrmAbout(const FrmAbout&) = delete;
    FrmAbout& operator=(const FrmAbout&) = delete;

    // Loads the window and runs it modally until it is unloaded. Without an
    // owner the window takes the active window as its parent, so that it
    // stays off the taskbar and above the main window as a modal child.
    void Show(QWidget* owner = nullptr);
    // Builds the window and runs the load steps without showing it.
    AboutWindow* Load(QWidget* owner = nullptr);
    // Tears the window down. Harmless when not loaded.
    void Unload();
    // The window while loaded, else nullptr.
    AboutWindow* window() const;

    // Starts the system-information program named in the registry, or says
    // that there is none. Never fails.
    void StartSysInfo();
    // Reads a registry value as text: -1 when read, 0 (KeyVal "") when the
    // key or value cannot be read or holds more than 1024 bytes. A string
    // loses one terminating NUL; a 32-bit number gives its decimal text;
    // another type leaves KeyVal as passed. Texts pass through the system
    // code page.
    qint16 GetKeyValue(qint32 KeyRoot, const QString& KeyName, const QString& SubKeyRef,
                       QString& KeyVal);

    const AppInfo& info() const { return info_; }

private:
    struct Owned;

    AppInfo info_;
    std::unique_ptr<Owned> owned_;  // the system's services, when not given
    reg::Registry* registry_;
    ProcessLauncher* launcher_;
    FileProbe* files_;
    MessageSink* messages_;
    // The window deletes itself when unloaded by OK or the close box.
    FormWindow<AboutWindow> window_;
};

}  // namespace talvex
