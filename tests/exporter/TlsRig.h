#pragma once

// What the TLS tests share: certificates made by the openssl tool, web
// config files, and curl as the client (over real loopback sockets).

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>
#include <string>

namespace talvex::exportertest {

// The first of openssl and curl that is not installed, or empty.
QString missingTlsTool();

// A folder of keys and certificates, each made by `openssl`.
class Pki {
public:
    Pki();
    bool valid() const { return dir_.isValid(); }
    QString path(const QString& file) const { return dir_.filePath(file); }

    // NAME.key and NAME.crt, a self-signed certificate authority.
    bool makeCa(const QString& name);
    // NAME.key and NAME.crt signed by `ca`, for 127.0.0.1 and localhost
    // (also good for a client).
    bool makeCert(const QString& name, const QString& ca);
    // Writes a text file into the folder.
    bool write(const QString& file, const std::string& text) const;

private:
    bool openssl(const QStringList& args);
    QTemporaryDir dir_;
};

struct CurlAnswer {
    int exitCode = -1;  // curl's: 0 done, 35 handshake refused, 52 empty reply, 56 connection reset, ...
    int status = 0;     // the HTTP status, 0 when none came
    std::string head;   // status line and fields
    std::string body;
};

// curl -sS with `args` before the URL, at most 30 s.
CurlAnswer curl(const QStringList& args, const QString& url);

}  // namespace talvex::exportertest
