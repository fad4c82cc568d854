#pragma once

#include <QString>
#include <QtGlobal>

namespace talvex {

// The public fields of the two settings dialogs as plain values: what the
// Setup sequences fill in before a showing and read back after it, with no
// window in sight. Each dialog object holds its fields for the run.

// "設定" (frmSetEnv).
struct SetEnvFields {
    QString mHostIP;
    qint32 mRemotePort = 0;
    qint16 mInterval = 0;
    qint32 mTimeOut = 0;
    qint16 mFlgStatus = 0;  // -1 after OK, 0 after Cancel; kept between showings
};

// "アナログ・レンジ設定" (frmSetRange).
struct SetRangeFields {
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

    // The channel field of Ch.(index+1), index 0 to 7.
    qint32& channel(int index) {
        qint32* const fields[] = {&mAi1ch_Range, &mAi2ch_Range, &mAi3ch_Range, &mAi4ch_Range,
                                  &mAi5ch_Range, &mAi6ch_Range, &mAi7ch_Range, &mAi8ch_Range};
        return *fields[index];
    }
};

}  // namespace talvex
