// A small FTP peer of our own on port 21 of a loopback address, speaking
// just enough FTP for the frame operations, with one fault switched in.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

enum class Fault {
  None,
  NeverGreets,           // accepts TCP, says nothing
  SilentAfterGreeting,   // greets, then never answers USER
  GarbageGreeting,       // a line that is no reply, then silence
  LongLineGreeting,      // a 2 KB line without a reply code, then silence
  CloseDuringLogin,      // closes the connection after USER
  Greeting421,           // "421" instead of the greeting
  User421,               // "421" in answer to USER
  Port421,               // "421" in answer to PORT, closing
  Dele421,               // "421" in answer to DELE, closing
  Stor421,               // "421" in answer to STOR, closing
  RefusesPort,           // "500" to PORT
  NeverConnectsBack,     // accepts PORT, never opens the data connection
  StallsData,            // opens the data connection, then neither sends nor reads
  ResetsUpload,          // reads part of the upload, then resets the connection
  NoFinalReply,          // takes the whole upload, never says 226
  DripsReply,            // answers PORT with continuation lines, one at a time, forever
  DripsListing,          // sends the listing a byte at a time, forever
  ReadsSlowly,           // takes the upload a few bytes a second
};

class BrokenFrame {
 public:
  // `listing` is what a name listing (NLST) sends, whatever name it asks for.
  explicit BrokenFrame(Fault fault, std::string listing = "");
  ~BrokenFrame();
  BrokenFrame(const BrokenFrame&) = delete;
  BrokenFrame& operator=(const BrokenFrame&) = delete;

  const std::string& Address() const { return m_address; }
  // The commands received, in order ("CONNECT" for each connection).
  std::vector<std::string> Commands() const;
  int Count(const std::string& prefix) const;
  // Bytes received over data connections for STOR.
  std::size_t StoredBytes() const { return m_stored; }

 private:
  void Serve();
  void Session(int fd);
  void Log(const std::string& line);

  Fault m_fault;
  std::string m_listing;
  std::string m_address;
  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<std::size_t> m_stored{0};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_commands;
  std::thread m_thread;
};

}  // namespace testsupport
