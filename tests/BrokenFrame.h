// A small FTP peer of our own on port 21 of a loopback address, speaking
// just enough FTP for the frame operations, with one fault switched in.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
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
  LongLineGreeting,      // a greeting of one 2 KB line, in pieces, then the answers of a frame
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
  Intruder,              // a third host connects to each PORT address first
  StopsShort,            // stops reading the upload short of its end, closes, says 226
  ReadsSteadily,         // takes the upload at 32 KiB/s, then says 226
  ReadsBriskly,          // takes the upload at about 2 MiB/s, then says 226
  LateStoreReply,        // takes the whole upload, says 226 twenty seconds later
  SilentAtQuit,          // never answers QUIT
  ConfirmsBeforeClose,   // says 226 as soon as the upload's data ends, closes its side later
  MarkAfterData,         // marks the upload's start only after its data, then says 226
  KeepsDamagedCopy,      // stores the upload, but reads back one byte changed
  KeepsShortCopy,        // stores the upload, tells its full size, reads back one byte short
  RefusesReadBack,       // stores the upload, refuses SIZE and RETR
  NeverConfirms,         // takes the whole upload, then neither closes its side nor replies
  GreetsTwice,           // a second greeting right after the first
  ConfirmsTwice,         // says 226 twice after the upload
  ClosesAfterStore,      // closes the control connection right after the upload's 226
  SizeTwoBlanks,         // "213  N" to SIZE
  SizePlus,              // "213 +N" to SIZE
  SizeManyLines,         // a 213 of several lines to SIZE, the size on its own line
  HoldsReadBackOpen,     // sends the whole read-back and its 226, keeps the data connection open
  FloodsReplies,         // answers USER with "230" after "230", as fast as the client takes them
  MarksDuringReadBack,   // 226 at the start of the read-back, then a mark with each piece of it
  EndlessMarks,          // "120" every 300 ms instead of the greeting
  MarkBeforeGreeting,    // "120", then the greeting 600 ms later
  FloodsAfterUpload,     // takes the whole upload, then floods its data connection back, 226 on the way
  ReadsOnceMore,         // takes the upload's first 64 KiB, 32 KiB more 300 ms later, then nothing
  HalfClosesUpload,      // closes its side of the upload's connection at once, takes it at about 512 KiB/s
  WrongSizeNoRetr,       // stores the upload, tells a size one byte longer, refuses RETR
  RightSizeNoRetr,       // stores the upload, tells its size, refuses RETR
  ReadBackNeverConnects, // stores the upload, marks RETR's start, never connects back for it
  FloodsListing,         // sends a listing without end, as fast as the client takes it
  FillsAfterUpload,      // takes the whole upload, fills its data connection back, says 226, keeps it full
};

// When ReadsOnceMore takes its last piece.
inline constexpr std::chrono::milliseconds kOnceMoreAfter{300};

// What a flooding frame sends at most, so that a client that keeps all of
// it shows as memory, not as the machine's end.
inline constexpr std::size_t kFloodBytes = std::size_t{64} << 20;
inline constexpr std::chrono::seconds kFloodTime{5};

// How the frame saw the upload's data connection end.
enum class DataEnd {
  Unseen,   // no upload, or the frame stopped reading first
  Orderly,  // an orderly end of the data: the frame takes it for the file's end
  Reset,    // a reset: the frame knows the upload broke off
};

// What ReadsSteadily takes each second, and how long LateStoreReply thinks.
inline constexpr std::size_t kSteadyRate = 32 * 1024;
inline constexpr std::chrono::seconds kLateReply{20};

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
  // How the last upload's data connection ended.
  DataEnd UploadEnd() const { return m_uploadEnd; }
  // Bytes the third host of Intruder received, and whether it got its
  // data connection at all.
  std::size_t IntrudedBytes() const { return m_intruded; }
  // Bytes FillsAfterUpload sent after its 226, as far as the client's side
  // took them in: as much as the client read after the 226.
  std::size_t FloodedAfterReply() const { return m_floodedAfterReply; }
  // StopsShort stops reading this many bytes before `size`.
  void StopShort(std::size_t size, std::size_t missing) { m_cutAt = size - missing; }

 private:
  void Serve();
  void Session(int fd);
  void Log(const std::string& line);
  void Intrude(const sockaddr_in& to);
  int ConnectBack(const sockaddr_in& to) const;

  Fault m_fault;
  std::string m_listing;
  std::string m_address;
  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<std::size_t> m_stored{0};
  std::atomic<std::size_t> m_intruded{0};
  std::atomic<std::size_t> m_floodedAfterReply{0};
  std::atomic<DataEnd> m_uploadEnd{DataEnd::Unseen};
  std::string m_disk;  // the last upload, as the frame keeps it
  std::size_t m_cutAt = 0;
  std::string m_intruderAddress;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_commands;
  std::thread m_thread;
  std::vector<std::thread> m_intruders;  // started and joined by the serving thread
};

}  // namespace testsupport
