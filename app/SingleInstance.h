// One install at a time for a user: the first copy of the program holds a
// lock and answers later starts, which hand over to it and end. Two copies
// would each check, delete and upload the frame's kernel, and one would
// delete the other's upload under way.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

class CSingleInstance : public QObject {
 public:
  // In `folder`, which only the user may write; empty: the user's runtime
  // folder (XDG_RUNTIME_DIR), else one made for the user in the temporary
  // folder.
  explicit CSingleInstance(const QString& folder = QString());
  ~CSingleInstance() override;
  CSingleInstance(const CSingleInstance&) = delete;
  CSingleInstance& operator=(const CSingleInstance&) = delete;

  enum class Claim : std::uint8_t { First, HandedOver, Unguarded };
  // First: no other copy runs; this one answers later starts from now on.
  // HandedOver: a running copy was asked to show itself; this one ends.
  // Unguarded: no folder of the user's own could be had (one line on
  // stderr says why); the program runs as if first.
  Claim Take();
  // Called when a later start asks this copy to show itself.
  void OnHandOver(std::function<void()> show) { m_show = std::move(show); }

  QString ServerName() const { return m_folder + QStringLiteral("/quorvane.socket"); }
  static QString DefaultFolder();

 private:
  bool FolderIsPrivate() const;
  void Accept();

  QString m_folder;
  int m_lock = -1;
  QLocalServer m_server;
  std::function<void()> m_show;
};
