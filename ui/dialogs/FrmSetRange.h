#pragma once

#include "ui/common/FormWindow.h"

#include <QtGlobal>

class QWidget;

namespace talvex {

class SetRangeWindow;

// The analog range settings dialog "アナログ・レンジ設定". The object lives
// for the run and keeps its public fields; its window is built at each
// showing (always with the defaults) and torn down by the caller with
// Unload(), or by the close box.
class FrmSetRange {
public:
    FrmSetRange();
    ~FrmSetRange();

    // ChannelCode of Ch.1 to Ch.8, written by OK: -1 not measured, else
    // range code + rate code.
    qint32 mAi1ch_Range = 0;
    qint32 mAi2ch_Range = 0;
    qint32 mAi3ch_Range = 0;
    qint32 mAi4ch_Range = 0;
    qint32 mAi5ch_Range = 0;
    qint32 mAi6ch_Range = 0;
    qint32 mAi7ch_Range = 0;
    qint32 mAi8ch_Range = 0;
    qint16 mFlgStatus = 0;  // -1 after OK, 0 after Cancel; kept between showings

    // Runs the window modally until OK or Cancel hides it. Any other end
    // (close box, Alt+F4) tears the window down and leaves every field as
    // it was.
    void Show(QWidget* owner = nullptr);
    void Unload();
    SetRangeWindow* window() const;

    // The channel field of Ch.(index+1), index 0 to 7.
    qint32& channel(int index);

private:
    FormWindow<SetRangeWindow> window_;
};

}  // namespace talvex
