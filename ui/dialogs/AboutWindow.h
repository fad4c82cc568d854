#pragma once

#include "ui/common/FormDialog.h"

#include <QColor>
#include <QPoint>

#include <array>

class QLabel;
class QPushButton;

namespace talvex {

class FrmAbout;

// The window of frmAbout for one showing. It deletes itself when closed.
class AboutWindow : public FormDialog {
    Q_OBJECT
public:
    AboutWindow(FrmAbout& form, QWidget* parent);

    // A drawn line; ends in 1/1440 inch within the client area, width in
    // pixels.
    struct Line {
        QPoint from;
        QPoint to;
        QColor color;
        int width;
    };

    QLabel* picIcon;
    QLabel* lblTitle;
    QLabel* lblVersion;
    QLabel* lblDescription;
    std::array<Line, 2> Line1;  // together an etched rule above the buttons
    QLabel* lblDisclaimer;
    QPushButton* cmdOK;
    QPushButton* cmdSysInfo;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void Form_Load();
    void cmdOK_Click();
    void cmdSysInfo_Click();

    FrmAbout& form_;
};

}  // namespace talvex
