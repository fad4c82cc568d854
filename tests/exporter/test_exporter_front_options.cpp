// The front's options on the exporter's command line, the program itself:
// a value out of range is a usage error (status 2) that names the option;
// a cap given is the one its start line says.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Path of the exporter's binary, set by the build; each test runs it as a child process and judges
// it by exit status and standard error alone.
const QString Exporter = QStringLiteral(TALVEX28_EXPORTER_PATH);

struct OptionCase {
    const char* name;
    QStringList args;
    // Looked for as a part of the output, so other text may stand around it.
    const char* says;  // on standard error
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class FrontOptionRefused : public testing::TestWithParam<OptionCase> {};

TEST_P(FrontOptionRefused, UsageErrorNamingIt) {
    QProcess p;
    // Port 0 lets the system pick a free one, so the case's own option is the only thing to
    // refuse.
    p.start(Exporter, QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} + GetParam().args);
    // A value wrongly accepted leaves the program serving, which shows here as a timeout after 30
    // s.
    ASSERT_TRUE(p.waitForFinished(30'000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().contains(GetParam().says));
}

// 0 and 3601 lie one step outside 1 to 3600; '5m' starts with a digit but is no plain number.
INSTANTIATE_TEST_SUITE_P(
    Table, FrontOptionRefused,
    testing::Values(
        OptionCase{"header_timeout_zero", {QStringLiteral("--web.header-timeout"), QStringLiteral("0")},
                   "--web.header-timeout takes 1 to 3600 s, not '0'"},
        OptionCase{"header_timeout_beyond", {QStringLiteral("--web.header-timeout"), QStringLiteral("3601")},
                   "--web.header-timeout takes 1 to 3600 s, not '3601'"},
        OptionCase{"idle_timeout_text", {QStringLiteral("--web.idle-timeout"), QStringLiteral("5m")},
                   "--web.idle-timeout takes 1 to 604800 s, not '5m'"},
        OptionCase{"max_connections_zero", {QStringLiteral("--web.max-connections"), QStringLiteral("0")},
                   "--web.max-connections takes 1 to 10000000, not '0'"}),
    [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

TEST(FrontOptions, TheCapGivenIsTheOneInForce) {
    QProcess p;
    p.start(Exporter, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--web.max-connections"),
                       QStringLiteral("7"), QStringLiteral("--web.header-timeout"), QStringLiteral("3"),
                       QStringLiteral("--web.idle-timeout"), QStringLiteral("60")});
    ASSERT_TRUE(p.waitForStarted(30'000));
    QByteArray err;
    // At most 300 rounds of 100 ms, 30 s in all, until a whole line is in; it may come in pieces,
    // hence the appending. The wait watches standard output, QProcess's default channel, so
    // standard error is fetched after each round whatever the wait returned.
    for (int i = 0; i < 300 && !err.contains('\n'); ++i) {
        p.waitForReadyRead(100);
        err += p.readAllStandardError();
    }
    // Sent once the start line is read or the rounds are used up; the program must then end with
    // status 0.
    kill(pid_t(p.processId()), SIGTERM);
    EXPECT_TRUE(p.waitForFinished(30'000));
    EXPECT_EQ(p.exitCode(), 0);
    // The comma before and the newline after pin the whole value at the line's end: 70 would not
    // match.
    EXPECT_TRUE(err.contains(", --web.max-connections 7\n")) << err.toStdString();
}

}  // namespace
