#include "SingleInstance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QGuiApplication>
#include <QThread>
#include <atomic>
#include <cstdio>

namespace {

// A running copy answers within moments even while it installs (its
// operations run off the dialog's thread); one that does not in this time
// is hung, and this start runs on its own.
constexpr int kAnswerWaitMs = 5000;
// A copy that owned the name may be ending while this start asks: the
// name is asked for again, this many times, this far apart.
constexpr int kTries = 50;
constexpr unsigned long kRetryStepMs = 100;

// The bus's socket in `folder`, when the folder and the socket are the
// user's own: under `su` the runtime folder may still be another user's.
QString OwnBusIn(const QByteArray& folder) {
  if (folder.isEmpty() || !folder.startsWith('/')) return {};
  struct stat st {};
  if (::lstat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return {};
  const QByteArray socket = folder + "/bus";
  if (::lstat(socket.constData(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return {};
  return QStringLiteral("unix:path=") + QFile::decodeName(socket);
}

QString DisplayText(const QVariantMap& platformData) {
  return platformData.value(QString::fromLatin1(CSingleInstance::kDisplayKey)).toString();
}

// Each instance's own connection to the bus, by a name of its own.
QString NextConnectionName() {
  static std::atomic<int> made{0};
  return QStringLiteral("quorvane-one-copy-%1").arg(made++);
}

}  // namespace

CSingleInstance::CSingleInstance(QStringList addresses, QString display)
    : m_addresses(std::move(addresses)), m_display(std::move(display)), m_connectionName(NextConnectionName()) {}

CSingleInstance::~CSingleInstance() {
  if (m_claim.valid()) m_claim.wait();
  GiveUpTheName();
  QDBusConnection::disconnectFromBus(m_connectionName);
}

void CSingleInstance::GiveUpTheName() {
  QDBusConnection bus(m_connectionName);
  if (!bus.isConnected()) return;
  bus.unregisterObject(QString::fromLatin1(kObjectPath));
  if (m_owner) bus.unregisterService(QString::fromLatin1(kBusName));
  m_owner = false;
}

void CSingleInstance::OnHandOver(std::function<void()> show) {
  m_show = std::move(show);
  if (!m_show) GiveUpTheName();
}

QStringList CSingleInstance::SessionBusAddresses() {
  QStringList addresses;
  const QByteArray named = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!named.isEmpty()) addresses << QString::fromLocal8Bit(named);
  for (const QByteArray& folder : {qgetenv("XDG_RUNTIME_DIR"), QByteArray("/run/user/") + QByteArray::number(::getuid())}) {
    const QString own = OwnBusIn(folder);
    if (!own.isEmpty() && !addresses.contains(own)) addresses << own;
  }
  return addresses;
}

QString CSingleInstance::ThisDisplay() {
  QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("xcb")) {
    // ":1" and ":1.0" are one X server; the screen is no other display.
    QString name = QString::fromLocal8Bit(qgetenv("DISPLAY"));
    const auto colon = name.lastIndexOf(QLatin1Char(':'));
    if (const auto dot = name.indexOf(QLatin1Char('.'), colon); colon >= 0 && dot > colon) name.truncate(dot);
    return name;
  }
  if (platform.startsWith(QLatin1String("wayland"))) {
    const QByteArray socket = qgetenv("WAYLAND_DISPLAY");
    return QStringLiteral("wayland:") + (socket.isEmpty() ? QStringLiteral("wayland-0") : QString::fromLocal8Bit(socket));
  }
  return platform;
}

bool CSingleInstance::Connect() {
  for (const QString& address : m_addresses) {
    QDBusConnection bus = QDBusConnection::connectToBus(address, m_connectionName);
    if (bus.isConnected()) return true;
    QDBusConnection::disconnectFromBus(m_connectionName);
  }
  return false;
}

CSingleInstance::Claim CSingleInstance::Take() {
  if (!Connect()) {
    std::fprintf(stderr, "no session bus to be reached; a second copy of the program is not held back\n");
    return Claim::Unguarded;
  }
  QDBusConnection bus(m_connectionName);
  const QString name = QString::fromLatin1(kBusName);
  const QString path = QString::fromLatin1(kObjectPath);
  // Up before the name is: a start that finds the name finds it answering.
  bus.registerObject(path, this, QDBusConnection::ExportAllSlots);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const auto owned = bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    if (owned.isValid() && owned.value() == QDBusConnectionInterface::ServiceRegistered) {
      m_owner = true;
      return Claim::First;
    }
    QDBusMessage activate = QDBusMessage::createMethodCall(name, path, QString::fromLatin1(kInterface),
                                                           QStringLiteral("Activate"));
    activate << QVariantMap{{QString::fromLatin1(kDisplayKey), m_display}};
    const QDBusMessage reply = bus.call(activate, QDBus::Block, kAnswerWaitMs);
    if (reply.type() == QDBusMessage::ReplyMessage) return Claim::HandedOver;
    if (reply.errorName() == QLatin1String(kOtherDisplayError)) {
      m_otherDisplay = reply.errorMessage();
      return Claim::OtherDisplay;
    }
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")) break;
    QThread::msleep(kRetryStepMs);
  }
  bus.unregisterObject(path);
  std::fprintf(stderr, "%s: the running copy of the program does not answer; this one runs beside it\n",
               kBusName);
  return Claim::Unguarded;
}

void CSingleInstance::TakeMeanwhile() {
  m_claim = std::async(std::launch::async, [this] { return Take(); });
}

CSingleInstance::Claim CSingleInstance::Claimed() { return m_claim.get(); }

void CSingleInstance::Activate(const QVariantMap& platformData) {
  const QString asker = DisplayText(platformData);
  // Raised on this display, the dialog would be out of that operator's sight.
  if (calledFromDBus() && !asker.isEmpty() && asker != m_display) {
    sendErrorReply(QString::fromLatin1(kOtherDisplayError), m_display);
    return;
  }
  if (!m_show) {
    sendErrorReply(QString::fromLatin1(kEndingError), QString());
    return;
  }
  m_show();
}

// The program opens no files and has no actions: either is a start.
void CSingleInstance::Open(const QStringList&, const QVariantMap& platformData) { Activate(platformData); }

void CSingleInstance::ActivateAction(const QString&, const QVariantList&, const QVariantMap& platformData) {
  Activate(platformData);
}
