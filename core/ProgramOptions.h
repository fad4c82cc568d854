#pragma once

// What the service programs' command lines share: our own --help and
// --version, in the voice of their options (Qt's stock ones add Qt's own
// lines and --help-all), and usage errors in the GNU form. The program's
// name and version are QCoreApplication's.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

#include <cstdio>
#include <optional>

namespace talvex {

// "PROGRAM: MESSAGE" and where to read more, on stderr; the exit status 2.
inline int usageError(const QString& message) {
    const QByteArray name = QCoreApplication::applicationName().toLocal8Bit();
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", name.constData(), qPrintable(message),
                 name.constData());
    return 2;
}

// Adds -h/--help and --version to `parser` and parses the arguments. An exit
// status when the program is done (its help or version written, or a usage
// error, a stray argument included); nullopt to go on.
inline std::optional<int> parseProgramOptions(QCommandLineParser& parser) {
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("display this help and exit"));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("output version information and exit"));
    parser.addOptions({help, version});
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    return std::nullopt;
}

}  // namespace talvex
