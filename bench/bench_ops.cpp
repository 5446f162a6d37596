// One install's three FTP operations through the frame target, as the
// install sequence calls them: bench_ops ADDRESS [write]. With "write" only
// the upload. Exits 0 when every operation succeeded.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "FrameTarget.h"

CFrameTarget theFrame;

int main(int argc, char** argv) {
  in_addr a{};
  if (argc < 2 || ::inet_pton(AF_INET, argv[1], &a) != 1) {
    std::fprintf(stderr, "usage: bench_ops ADDRESS [write]\n");
    return 2;
  }
  unsigned char o[4];
  std::memcpy(o, &a, 4);
  theFrame.SetAddress(o[0], o[1], o[2], o[3]);
  if (argc > 2 && std::strcmp(argv[2], "write") == 0)
    return theFrame.WriteKernel() == CFrameTarget::kWriteDone ? 0 : 1;
  if (theFrame.CheckKernel() != CFrameTarget::kCheckFound) return 1;
  if (theFrame.DeleteKernel() != CFrameTarget::kDeleteDone) return 1;
  return theFrame.WriteKernel() == CFrameTarget::kWriteDone ? 0 : 1;
}
