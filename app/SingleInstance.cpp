#include "SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QThread>
#include <chrono>
#include <cstdio>

namespace {

// A copy that holds the lock listens within moments of its start; one
// that does not answer in this time is hung, and this start gives up.
constexpr std::chrono::milliseconds kReachWait{5000};
constexpr std::chrono::milliseconds kRetryStep{50};
constexpr int kConnectWaitMs = 500;
constexpr char kShowRequest[] = "show\n";

}  // namespace

CSingleInstance::CSingleInstance(const QString& folder) : m_folder(folder.isEmpty() ? DefaultFolder() : folder) {
  connect(&m_server, &QLocalServer::newConnection, this, [this] { Accept(); });
}

CSingleInstance::~CSingleInstance() {
  m_server.close();
  if (m_lock >= 0) ::close(m_lock);
}

QString CSingleInstance::DefaultFolder() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && runtime.startsWith('/')) return QString::fromLocal8Bit(runtime);
  return QDir::tempPath() + QStringLiteral("/quorvane.%1").arg(::getuid());
}

bool CSingleInstance::FolderIsPrivate() const {
  const QByteArray path = QFile::encodeName(m_folder);
  ::mkdir(path.constData(), 0700);
  struct stat st {};
  // The folder itself, not what a link of another user's points to.
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

CSingleInstance::Claim CSingleInstance::Take() {
  if (!FolderIsPrivate()) {
    std::fprintf(stderr, "%s: not a folder of this user's alone; a second copy of the program is not held back\n",
                 QFile::encodeName(m_folder).constData());
    return Claim::Unguarded;
  }
  const QByteArray lockPath = QFile::encodeName(m_folder + QStringLiteral("/quorvane.lock"));
  m_lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_lock < 0) {
    std::fprintf(stderr, "%s: cannot be opened; a second copy of the program is not held back\n", lockPath.constData());
    return Claim::Unguarded;
  }
  // The lock goes with the process that held it, however it ended.
  if (::flock(m_lock, LOCK_EX | LOCK_NB) == 0) {
    // A name still there is a dead copy's.
    QLocalServer::removeServer(ServerName());
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(ServerName()))
      std::fprintf(stderr, "%s: %s\n", QFile::encodeName(ServerName()).constData(),
                   m_server.errorString().toLocal8Bit().constData());
    return Claim::First;
  }
  ::close(m_lock);
  m_lock = -1;
  const auto until = std::chrono::steady_clock::now() + kReachWait;
  do {
    QLocalSocket socket;
    socket.connectToServer(ServerName());
    if (socket.waitForConnected(kConnectWaitMs)) {
      socket.write(kShowRequest);
      socket.waitForBytesWritten(kConnectWaitMs);
      socket.disconnectFromServer();
      return Claim::HandedOver;
    }
    QThread::msleep(static_cast<unsigned long>(kRetryStep.count()));
  } while (std::chrono::steady_clock::now() < until);
  std::fprintf(stderr, "%s: the running copy of the program does not answer\n",
               QFile::encodeName(ServerName()).constData());
  return Claim::HandedOver;
}

void CSingleInstance::Accept() {
  while (QLocalSocket* peer = m_server.nextPendingConnection()) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    peer->disconnectFromServer();
    if (m_show) m_show();
  }
}
