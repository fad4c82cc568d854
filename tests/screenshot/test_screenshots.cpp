// Start-up as the operator sees it: the connection dialog, then the main
// window after one acquisition, then after one whose analog reads the unit
// refused (stale readouts, whose contrast is measured on the picture), then
// Setup > Range and Help > Version information, each saved as a PNG and,
// with --reference, compared with the picture of the same name there.
//   test_screenshots [--reference <dir>] <dir>...   (every dir gets
//   setenv.png, main.png, stale.png, setrange.png and about.png)
#include "app/basTALVEX28_sample01.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "tests/support/UntilIdle.h"
#include "ui/common/Fonts.h"
#include "ui/dialogs/AboutWindow.h"
#include "ui/dialogs/FrmAbout.h"
#include "ui/dialogs/FrmSetRange.h"
#include "ui/dialogs/SelectAllLineEdit.h"
#include "ui/dialogs/SetEnvWindow.h"
#include "ui/dialogs/SetRangeWindow.h"
#include "ui/main/FrmMain.h"
#include "ui/main/ReadoutLabel.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace talvex;

namespace {

QStringList outDirs;
QString referenceDir;
bool failed = false;

void fail(const char* what) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    failed = true;
}

// A picture matches its reference when it has the same size and at most
// MaxDifferingShare of its pixels differ from it by more than
// PixelThreshold in some colour channel. The bounds leave room for the
// anti-aliasing of text, which varies with the font packages of a machine;
// a control moved or resized by one pixel changes more than that.
constexpr int PixelThreshold = 32;
constexpr double MaxDifferingShare = 0.0005;

const char* const RefreshHint =
    "If the change is intended, refresh the references in docs/screenshots: "
    "cmake --preset default -DTALVEX_UPDATE_DOC_SCREENSHOTS=ON && ctest --preset default -R test_screenshots, "
    "then configure again with -DTALVEX_UPDATE_DOC_SCREENSHOTS=OFF and commit the pictures.";

// The pixels of `image` that differ from `reference` beyond the threshold,
// marked red on a faded copy; null when the sizes differ.
QImage differences(const QImage& image, const QImage& reference, qint64& count) {
    count = 0;
    if (image.size() != reference.size())
        return QImage();
    const QImage a = image.convertToFormat(QImage::Format_RGB32);
    const QImage b = reference.convertToFormat(QImage::Format_RGB32);
    QImage marked(a.size(), QImage::Format_RGB32);
    for (int y = 0; y < a.height(); ++y) {
        const auto* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(marked.scanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d = std::max({std::abs(qRed(pa[x]) - qRed(pb[x])), std::abs(qGreen(pa[x]) - qGreen(pb[x])),
                                    std::abs(qBlue(pa[x]) - qBlue(pb[x]))});
            if (d > PixelThreshold) {
                ++count;
                out[x] = qRgb(255, 0, 0);
            } else {
                const int grey = 192 + qGray(pa[x]) / 4;
                out[x] = qRgb(grey, grey, grey);
            }
        }
    }
    return marked;
}

// Compares `image` with the reference `name`; on a mismatch the marked
// differences go next to the picture in the first dir as <name>.diff.png.
void compareWithReference(const QImage& image, const QString& name) {
    if (referenceDir.isEmpty())
        return;
    const QString refPath = referenceDir + QLatin1Char('/') + name;
    const QString diffPath = outDirs.first() + QLatin1Char('/') + QString(name).replace(".png", ".diff.png");
    QFile::remove(diffPath);
    const QImage reference(refPath);
    if (reference.isNull()) {
        fail(qPrintable(QStringLiteral("no reference picture %1. %2").arg(refPath, RefreshHint)));
        return;
    }
    qint64 count = 0;
    const QImage marked = differences(image, reference, count);
    if (marked.isNull()) {
        fail(qPrintable(QStringLiteral("%1 is %2x%3, its reference %4 is %5x%6: the layout changed. %7")
                            .arg(name)
                            .arg(image.width())
                            .arg(image.height())
                            .arg(refPath)
                            .arg(reference.width())
                            .arg(reference.height())
                            .arg(RefreshHint)));
        return;
    }
    const qint64 pixels = qint64(image.width()) * image.height();
    const auto allowed = qint64(MaxDifferingShare * double(pixels));
    std::printf("%s: %lld of %lld pixels differ from the reference by more than %d (at most %lld may)\n",
                qPrintable(name), static_cast<long long>(count), static_cast<long long>(pixels), PixelThreshold,
                static_cast<long long>(allowed));
    if (count > allowed) {
        marked.save(diffPath, "PNG");
        fail(qPrintable(QStringLiteral("%1 differs from %2 in %3 pixels, more than %4; marked in %5. %6")
                            .arg(name, refPath)
                            .arg(count)
                            .arg(allowed)
                            .arg(diffPath, RefreshHint)));
    }
}

// Saves `image` as `name` in every dir (an unchanged file is not
// rewritten), then compares it with its reference.
void save(const QImage& image, const QString& name) {
    for (const QString& dir : outDirs) {
        QDir().mkpath(dir);
        const QString path = dir + QLatin1Char('/') + name;
        QImage old(path);
        if (!old.isNull() && old.convertToFormat(QImage::Format_RGB32) == image.convertToFormat(QImage::Format_RGB32))
            continue;
        if (!image.save(path, "PNG"))
            fail(qPrintable(QStringLiteral("cannot write ") + path));
        else
            std::printf("wrote %s\n", qPrintable(path));
    }
    compareWithReference(image, name);
}

// The exposed window's pixels, after the pending paints.
QImage shoot(QWidget& w) {
    if (!QTest::qWaitForWindowExposed(&w, 5000))
        fail("window not exposed");
    QTest::qWait(200);
    return w.grab().toImage();
}

// The stale analog readouts on the picture: the darkest pixel of each
// against the window's background beside it, at least 4.5:1.
void measureStaleContrast(const QImage& image, FrmMain& w) {
    const qreal scale = image.devicePixelRatio();
    for (ReadoutLabel* l : w.lblAinVal) {
        if (!l->isStale() || !l->font().italic()) {
            fail("an analog readout is not drawn stale");
            continue;
        }
        const QRect box(QPoint(int(l->mapTo(&w, QPoint(0, 0)).x() * scale), int(l->mapTo(&w, QPoint(0, 0)).y() * scale)),
                        l->size() * scale);
        const QColor background = image.pixelColor(box.topLeft());
        QColor darkest = background;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                if (qGray(image.pixel(x, y)) < qGray(darkest.rgb()))
                    darkest = image.pixelColor(x, y);
        const double ratio = contrastRatio(darkest, background);
        std::printf("%s: stale text %s on %s, %.2f:1\n", qPrintable(l->objectName()), qPrintable(darkest.name()),
                    qPrintable(background.name()), ratio);
        if (ratio < MinStaleContrast)
            fail("a stale readout has less than 4.5:1 against the window");
    }
}

// Setup > Range with a few rows changed and Ch.5 not measured; Cancel, so
// nothing reaches the unit.
void shootSetRange(FrmMain& w) {
    bool seen = false;
    QTimer::singleShot(0, [&] {
        SetRangeWindow* dialog = w.frmSetRange().window();
        if (!dialog) {
            fail("the range dialog never showed");
            return;
        }
        seen = true;
        dialog->cboRange[1]->setCurrentIndex(1);
        dialog->cboRate[1]->setCurrentIndex(1);
        dialog->cboRate[2]->setCurrentIndex(7);
        QTest::mouseClick(dialog->chkMeasure[4], Qt::LeftButton);
        save(shoot(*dialog), QStringLiteral("setrange.png"));
        QTest::mouseClick(dialog->cmdCansel, Qt::LeftButton);
    });
    w.mnuSetupRange->trigger();
    if (!seen)
        fail("no range dialog");
}

// Help > Version information, closed with OK.
void shootAbout(FrmMain& w) {
    bool seen = false;
    QTimer::singleShot(0, [&] {
        AboutWindow* dialog = w.frmAbout().window();
        if (!dialog) {
            fail("the About dialog never showed");
            return;
        }
        seen = true;
        save(shoot(*dialog), QStringLiteral("about.png"));
        QTest::mouseClick(dialog->cmdOK, Qt::LeftButton);
    });
    w.mnuHelpAbout->trigger();
    if (!seen)
        fail("no About dialog");
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    registerFontSubstitutions();
    QApplication::setCursorFlashTime(0);  // a steady caret: the same pixels every run
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--reference") && i + 1 < argc)
            referenceDir = QString::fromLocal8Bit(argv[++i]);
        else
            outDirs << arg;
    }
    if (outDirs.isEmpty()) {
        std::fprintf(stderr, "usage: test_screenshots [--reference <dir>] <dir>...\n");
        return 2;
    }

    SimOptions options;
    options.port = 0;
    const std::int32_t analog[8] = {1250000, -830500, 2499990, 0, 15, -2500000, 600000, 1800000};
    for (int i = 0; i < 8; ++i)
        options.analog[i] = analog[i];
    options.contacts = {true, false, false, true};
    UnitSimulator sim(options);
    sim.start();
    sim.setRelay(0, true);
    sim.setRelay(2, true);

    // Fill in the dialog as the operator would, photograph it, press OK.
    bool dialogSeen = false;
    QElapsedTimer clock;
    clock.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<SetEnvWindow*>(QApplication::activeModalWidget());
        if (dialog && dialog->isVisible()) {
            poll.stop();
            dialogSeen = true;
            // Activation gives the host box its focus-in, which selects the
            // whole text; typing only after it keeps the caret in the picture.
            if (!QTest::qWaitForWindowActive(dialog, 5000))
                fail("the connection dialog never became active");
            // Photographed as scripts/run has it (port 20000), so the image
            // does not change with the ephemeral port used here.
            dialog->txtRmtHost->setText(QStringLiteral("127.0.0.1"));
            dialog->txtRmtHost->setFocus();
            save(shoot(*dialog), QStringLiteral("setenv.png"));
            dialog->txtRmtPort->setText(QString::number(sim.port()));
            QTest::mouseClick(dialog->cmdOk, Qt::LeftButton);
        } else if (clock.elapsed() > 20000) {
            poll.stop();
            fail("the connection dialog never showed");
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->hide();
        }
    });
    poll.start(20);

    bool mainSeen = false;
    basTALVEX28_sample01::Main([] { return std::make_unique<ModbusUnitControl>(); },
                               [&](FrmMain& w) {
                                   mainSeen = true;
                                   untilIdle(w);  // loading
                                   QTest::mouseClick(w.cmdGet, Qt::LeftButton);
                                   untilIdle(w);
                                   if (!w.statusText().startsWith(QStringLiteral("CONNECT TALVEX28")))
                                       fail("no connection line after the acquisition");
                                   save(shoot(w), QStringLiteral("main.png"));
                                   // The unit refuses every analog read (busy):
                                   // the analog readouts go stale, the rest stay.
                                   SimFault busy;
                                   busy.kind = SimFault::Kind::Busy;
                                   busy.functionCode = 4;
                                   sim.setFault(busy);
                                   QTest::mouseClick(w.cmdGet, Qt::LeftButton);
                                   untilIdle(w);
                                   const QImage stale = shoot(w);
                                   save(stale, QStringLiteral("stale.png"));
                                   measureStaleContrast(stale, w);
                                   sim.clearFault();
                                   QTest::mouseClick(w.cmdGet, Qt::LeftButton);
                                   untilIdle(w);
                                   shootSetRange(w);
                                   shootAbout(w);
                                   w.close();
                               });
    if (!dialogSeen)
        fail("no dialog");
    if (!mainSeen)
        fail("no main window");
    return failed ? 1 : 0;
}
