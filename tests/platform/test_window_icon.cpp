// The windows' icon: the icon theme's talvex28 where it is installed, the
// built-in 32 x 32 picture where it is not.
#include "platform/AppInfo.h"

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

using namespace talvex;

namespace {

// A hicolor theme under `root` holding, for each of `sizes`, a square PNG of
// one colour named `name`.
void writeTheme(const QString& root, const QString& name, const QList<int>& sizes, QRgb colour) {
    // For sizes 16 and 32 the list becomes "16x16/apps,32x32/apps" in the index; each entry needs
    // a section of the same name below.
    QStringList dirs;
    for (int s : sizes)
        dirs << QStringLiteral("%1x%1/apps").arg(s);
    QDir(root).mkpath(QStringLiteral("hicolor"));
    QFile index(root + QStringLiteral("/hicolor/index.theme"));
    // A failing QVERIFY here leaves only this helper; the calling test is marked as failed but
    // runs on.
    QVERIFY(index.open(QIODevice::WriteOnly));
    QString text = QStringLiteral("[Icon Theme]\nName=Hicolor\nDirectories=%1\n").arg(dirs.join(','));
    for (int s : sizes)
        text += QStringLiteral("\n[%1x%1/apps]\nSize=%1\nContext=Applications\nType=Threshold\n").arg(s);
    index.write(text.toUtf8());
    index.close();
    for (int s : sizes) {
        const QString dir = root + QStringLiteral("/hicolor/%1x%1/apps").arg(s);
        QVERIFY(QDir().mkpath(dir));
        QImage image(s, s, QImage::Format_ARGB32);
        image.fill(colour);
        QVERIFY(image.save(dir + '/' + name + QStringLiteral(".png")));
    }
}

}  // namespace

class TestWindowIcon : public QObject {
    Q_OBJECT

private slots:
    // Runs before each row and names the theme explicitly, so the desktop's own choice of theme
    // does not decide the result.
    void init() { QIcon::setThemeName(QStringLiteral("hicolor")); }

    void themeIconWhereInstalled_data() {
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<int>("asked");
        QTest::newRow("the package's sizes, the largest") << QList<int>{16, 22, 24, 32, 48, 64, 128, 256} << 256;
        QTest::newRow("the package's sizes, a small one") << QList<int>{16, 22, 24, 32, 48, 64, 128, 256} << 16;
        // No 32 pixel file exists in this row, so the 48 pixel one has to be scaled to the size
        // asked for.
        QTest::newRow("one size only, scaled down") << QList<int>{48} << 32;
    }

    void themeIconWhereInstalled() {
        QFETCH(QList<int>, sizes);
        QFETCH(int, asked);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // One opaque colour over the whole square survives scaling, so single pixels can be
        // compared exactly.
        const QRgb colour = qRgb(0x12, 0x9e, 0x45);
        writeTheme(root.path(), QString::fromLatin1(kDesktopName), sizes, colour);
        // Replaces the whole list of search paths, which keeps themes installed on the machine out
        // of the lookup.
        QIcon::setThemeSearchPaths({root.path()});

        const QIcon icon = windowIcon();
        // A theme icon carries the name it was looked up by, which tells it from a picture built
        // in code.
        QCOMPARE(icon.name(), QStringLiteral("talvex28"));
        const QImage image = icon.pixmap(QSize(asked, asked)).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.size(), QSize(asked, asked));
        QCOMPARE(image.pixel(asked / 2, asked / 2), colour);
        QCOMPARE(image.pixel(0, 0), colour);  // the built-in picture is transparent here
    }

    void builtInPictureOtherwise_data() {
        QTest::addColumn<QString>("installed");
        // An empty name means that no theme is written, so the search path holds an empty
        // directory.
        QTest::newRow("no icon theme at all") << QString();
        // The theme loads but lacks the wanted name, so the presence of a theme alone must not
        // suppress the built-in picture.
        QTest::newRow("a theme without the program's icon") << QStringLiteral("some-other-program");
    }

    void builtInPictureOtherwise() {
        QFETCH(QString, installed);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        if (!installed.isEmpty())
            writeTheme(root.path(), installed, {16, 32, 48}, qRgb(0x12, 0x9e, 0x45));
        QIcon::setThemeSearchPaths({root.path()});

        const QIcon icon = windowIcon();
        QVERIFY(!icon.isNull());
        const QImage shown = icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
        // Both sides are converted to the same format, so the comparison is of pixels and not of
        // storage layouts.
        const QImage builtIn = appPicture().toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(shown, builtIn);
    }
};

QTEST_MAIN(TestWindowIcon)
#include "test_window_icon.moc"
