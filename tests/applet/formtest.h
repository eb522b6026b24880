// Fixtures of the applet's form tests: a registry store of the test's own,
// the answers to the applet's message boxes and its beeps, and the store as
// `quayreg export` writes it.
#pragma once

#include <unistd.h>

#include <QDir>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include "message.h"

namespace formtest {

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
    p.start(QStringLiteral(QUAYREG_PATH),
            {QStringLiteral("export"), key, file, QStringLiteral("/y")});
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

}  // namespace formtest
