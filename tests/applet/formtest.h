// Fixtures of the applet's form tests: a registry store of the test's own,
// the answers to the applet's message boxes and its beeps, and the store as
// `quayreg export` writes it.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include "message.h"
#include "misc.h"
#include "platform/registry.h"

namespace formtest {

// The form's child control of that object name: null (with a warning) when
// there is none, for tests that check it exists.
template <typename T>
T* Find(QWidget* form, const char* name) {
    T* w = form->findChild<T*>(QString::fromLatin1(name));
    if (w == nullptr) qWarning("no widget %s", name);
    return w;
}

// The same for a control the test cannot go on without: a missing one ends the test run.
template <typename T>
T* Child(QWidget* form, const char* name) {
    T* w = form->findChild<T*>(QString::fromLatin1(name));
    if (w == nullptr) qFatal("no control %s", name);
    return w;
}

// Points TWQUAY_REGISTRY at a fresh store while it lives.
class ScopedRegistry {
  public:
    ScopedRegistry() { qputenv("TWQUAY_REGISTRY", path().toLocal8Bit()); }
    ~ScopedRegistry() { qunsetenv("TWQUAY_REGISTRY"); }
    QString path() const { return dir_.filePath(QStringLiteral("registry.db")); }
    QString file(const QString& name) const { return dir_.filePath(name); }

  private:
    QTemporaryDir dir_;
};

// Answers every message box with `answer` and records it; counts beeps.
class MessageLog {
  public:
    MessageLog() {
        applet::SetMessageHandler([this](const applet::Message& m) {
            messages << m;
            return answer;
        });
        applet::SetBeepHandler([this] { ++beeps; });
    }
    ~MessageLog() {
        applet::SetMessageHandler({});
        applet::SetBeepHandler({});
    }
    QStringList texts() const {
        QStringList t;
        for (const auto& m : messages) t << m.text;
        return t;
    }

    QList<applet::Message> messages;
    int beeps = 0;
    int answer = QMessageBox::Ok;
};

// The value lines of `quayreg export KEY`, one per value, in store order
// ("" when the key is missing).
inline QStringList ExportValues(const ScopedRegistry& reg, const QString& key) {
    const QString file = reg.file(QStringLiteral("export.reg"));
    QFile::remove(file);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(QUAYREG_PATH), {QStringLiteral("export"), key, file, QStringLiteral("/y")});
    p.waitForFinished(30000);
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList values;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('"'))) values << line.trimmed();
    }
    return values;
}

inline QPoint CentreOf(const QRect& r) {
    return r.center();
}

// The export key name of a store path ("HKLM\..." for quayreg).
inline QString Hklm(const QString& path) {
    return QStringLiteral("HKLM\\") + path;
}

// `"Name"="text"` as quayreg export writes a REG_SZ value.
inline QString Sz(const char* name, const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QStringLiteral("\"%1\"=\"%2\"").arg(QLatin1String(name), escaped);
}

// Creates `path` and writes REG_SZ values into it.
inline bool SetStrings(const QString& path, const QList<std::pair<const char*, QString>>& values) {
    applet::RegKey key;
    if (key.Create(path.toUtf8().constData(), plat::KEY_ALL_ACCESS) != 0) return false;
    for (const auto& [name, text] : values) {
        if (applet::WriteString(key.get(), name, text.toStdString()) != 0) return false;
    }
    return true;
}

inline bool SetDword(const QString& path, const char* name, uint32_t value) {
    applet::RegKey key;
    return key.Create(path.toUtf8().constData(), plat::KEY_ALL_ACCESS) == 0 &&
           plat::RegSetValueEx(key.get(), name, plat::REG_DWORD, &value, sizeof value) == 0;
}

inline bool KeyExists(const QString& path) {
    applet::RegKey key;
    return key.Open(path.toUtf8().constData(), plat::KEY_READ) == 0;
}

// Runs `act` on the next modal window once it is shown (from inside its
// event loop), and again for the next one when `act` asks for it by
// returning true. Each run sees the window as the user would.
inline void OnModal(std::function<void(QWidget*)> act) {
    QTimer::singleShot(0, [act] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            // Not shown yet: look again on the next turn of the loop.
            OnModal(act);
            return;
        }
        act(modal);
    });
}

// The number of committed transactions in the store's write-ahead log so
// far: its valid frames (of the log's current generation) that end a
// commit. The log only grows while a test runs (a checkpoint needs 1000
// pages), so the difference of two counts is the number of commits between.
inline int WalCommits(const ScopedRegistry& reg) {
    QFile wal(reg.path() + QStringLiteral("-wal"));
    if (!wal.open(QIODevice::ReadOnly)) return 0;
    const QByteArray log = wal.readAll();
    auto be32 = [&log](qsizetype at) {
        const auto* p = reinterpret_cast<const uchar*>(log.constData() + at);
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    if (log.size() < 32) return 0;
    const qsizetype frame = 24 + qsizetype(be32(8));
    int commits = 0;
    for (qsizetype at = 32; at + frame <= log.size(); at += frame) {
        if (be32(at + 8) != be32(16) || be32(at + 12) != be32(20)) break;
        if (be32(at + 4) != 0) ++commits;
    }
    return commits;
}

// The store made read-only for this process, as an administrator's
// unprivileged user meets it: the process's real and effective user becomes
// nobody (root is kept as the saved user, to come back), and the store is
// reopened. A second connection keeps the store's WAL files in place, as
// the service and the library would.
class ReadOnlyStore {
  public:
    explicit ReadOnlyStore(const ScopedRegistry& reg) : path_(reg.path()) {
        sqlite3_open(path_.toLocal8Bit().constData(), &keep_);
        sqlite3_exec(keep_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        const QString dir = QFileInfo(path_).absolutePath();
        chmod(dir.toLocal8Bit().constData(), 0755);
        for (const char* suffix : {"", "-wal", "-shm"})
            chmod((path_ + QLatin1String(suffix)).toLocal8Bit().constData(), 0644);
        // Another spelling of the same file: the store opens it anew.
        qputenv("TWQUAY_REGISTRY", (dir + QStringLiteral("/./registry.db")).toLocal8Bit());
        if (geteuid() == 0) dropped_ = setresuid(65534, 65534, 0) == 0;
    }
    ~ReadOnlyStore() {
        if (dropped_) (void)setresuid(0, 0, 0);
        qputenv("TWQUAY_REGISTRY", path_.toLocal8Bit());
        sqlite3_close(keep_);
    }
    ReadOnlyStore(const ReadOnlyStore&) = delete;
    ReadOnlyStore& operator=(const ReadOnlyStore&) = delete;

    // Whether writes are really refused (not when the tests run as a user
    // who owns the store: then the caller skips).
    bool active() const { return plat::RegistryIsReadOnly(); }

  private:
    QString path_;
    sqlite3* keep_ = nullptr;
    bool dropped_ = false;
};

}  // namespace formtest
