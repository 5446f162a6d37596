// One copy of the program in a user's session, as the desktop keeps it: the
// first copy owns the program's name on the session bus and answers the
// desktop's application interface there; a later start asks it to show its
// dialog and ends. The session bus is the user's wherever the later start
// came from (another terminal, `su`, another runtime or temporary folder).
// Without a session bus every start runs; the lock on the frame still
// keeps two installs off one frame.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <future>

class CSingleInstance : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

 public:
  // The program's name, as the desktop file and the metadata spell it, and
  // the object path that the desktop derives from it.
  static constexpr char kBusName[] = "com.quenlisdore.Quorvane";
  static constexpr char kObjectPath[] = "/com/quenlisdore/Quorvane";
  static constexpr char kInterface[] = "org.freedesktop.Application";
  // The platform data entry that names the display a start shows on.
  static constexpr char kDisplayKey[] = "quorvane-display";
  // The answer of a copy whose dialog is on another display; its message
  // is that display.
  static constexpr char kOtherDisplayError[] = "com.quenlisdore.Quorvane.Error.OtherDisplay";
  // The answer of a copy that has no dialog to show any more: it is ending.
  static constexpr char kEndingError[] = "com.quenlisdore.Quorvane.Error.Ending";

  // `addresses`: the session bus, tried in this order; `display`: the one
  // this copy shows its dialog on.
  explicit CSingleInstance(QStringList addresses = SessionBusAddresses(), QString display = ThisDisplay());
  ~CSingleInstance() override;
  CSingleInstance(const CSingleInstance&) = delete;
  CSingleInstance& operator=(const CSingleInstance&) = delete;

  enum class Claim : std::uint8_t { First, HandedOver, OtherDisplay, Unguarded };
  // First: no other copy runs in the session; this one answers later
  // starts from now on.
  // HandedOver: the running copy shows its dialog; this one ends.
  // OtherDisplay: the running copy shows its dialog on another display
  // (OtherCopysDisplay()); this one tells its operator so and ends.
  // Unguarded: no session bus, or its copy does not answer (one line on
  // stderr says so); the program runs as if first.
  Claim Take();
  // Take() on a thread of its own, so that the program builds its dialog
  // meanwhile; Claimed() waits for its answer, which every start has
  // before it shows a window.
  void TakeMeanwhile();
  Claim Claimed();
  const QString& OtherCopysDisplay() const { return m_otherDisplay; }
  // Called when a later start on this display asks this copy to show
  // itself. Without one (the dialog has gone), this copy gives the name
  // up: a later start then runs on its own.
  void OnHandOver(std::function<void()> show);

  // The user's session bus: the one the environment names, then the one in
  // the user's runtime folder, then the one in /run/user for the user's id;
  // each folder one that the user owns.
  static QStringList SessionBusAddresses();
  // The display this process shows its windows on, as its platform names it.
  static QString ThisDisplay();

 public Q_SLOTS:
  // org.freedesktop.Application
  void Activate(const QVariantMap& platformData);
  void Open(const QStringList& uris, const QVariantMap& platformData);
  void ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap& platformData);

 private:
  bool Connect();
  void GiveUpTheName();

  QStringList m_addresses;
  QString m_display;
  QString m_connectionName;
  QString m_otherDisplay;
  bool m_owner = false;
  std::function<void()> m_show;
  std::future<Claim> m_claim;
};
