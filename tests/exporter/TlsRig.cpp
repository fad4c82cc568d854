#include "tests/exporter/TlsRig.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace talvex::exportertest {

QString missingTlsTool() {
    for (const char* tool : {"openssl", "curl"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QString::fromLatin1(tool);
    return {};
}

Pki::Pki() = default;

bool Pki::openssl(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(dir_.path());
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(60'000)) {
        p.kill();
        p.waitForFinished(5'000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool Pki::makeCa(const QString& name) {
    return openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                    QStringLiteral("-nodes"), QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                    QStringLiteral("-out"), name + QStringLiteral(".crt"), QStringLiteral("-days"),
                    QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + name});
}

bool Pki::makeCert(const QString& name, const QString& ca) {
    if (!write(name + QStringLiteral(".ext"),
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n"))
        return false;
    return openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                    QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                    QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"),
                    name + QStringLiteral(".csr"), QStringLiteral("-subj"), QStringLiteral("/CN=") + name}) &&
           openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), name + QStringLiteral(".csr"),
                    QStringLiteral("-CA"), ca + QStringLiteral(".crt"), QStringLiteral("-CAkey"),
                    ca + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                    name + QStringLiteral(".crt"), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), name + QStringLiteral(".ext")});
}

bool Pki::write(const QString& file, const std::string& text) const {
    QFile f(dir_.filePath(file));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           f.write(text.data(), qint64(text.size())) == qint64(text.size());
}

CurlAnswer curl(const QStringList& args, const QString& url) {
    QTemporaryDir dir;
    const QString head = dir.filePath(QStringLiteral("head")), body = dir.filePath(QStringLiteral("body"));
    QProcess p;
    p.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("--max-time"),
                                                QStringLiteral("20"), QStringLiteral("-D"), head,
                                                QStringLiteral("-o"), body, QStringLiteral("-w"),
                                                QStringLiteral("%{http_code}")} +
                                        args + QStringList{url});
    CurlAnswer a;
    if (!p.waitForFinished(30'000)) {
        p.kill();
        p.waitForFinished(5'000);
        return a;
    }
    a.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    a.status = QString::fromLatin1(p.readAllStandardOutput()).trimmed().toInt();
    QFile h(head), b(body);
    if (h.open(QIODevice::ReadOnly))
        a.head = h.readAll().toStdString();
    if (b.open(QIODevice::ReadOnly))
        a.body = b.readAll().toStdString();
    return a;
}

}  // namespace talvex::exportertest
