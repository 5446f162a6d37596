// One install's FTP operations through the frame target, in the order the
// install sequence calls them (the check, the read-through of the new
// kernel, the delete, the upload): bench_ops ADDRESS [write|copy]. With
// "write" only the upload; with "copy" only the read-through into the
// private copy. Exits 0 when every operation succeeded.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "FrameTarget.h"

CFrameTarget theFrame;

int main(int argc, char** argv) {
  in_addr a{};
  if (argc < 2 || ::inet_pton(AF_INET, argv[1], &a) != 1) {
    std::fprintf(stderr, "usage: bench_ops ADDRESS [write|copy]\n");
    return 2;
  }
  unsigned char o[4];
  std::memcpy(o, &a, 4);
  theFrame.SetAddress(o[0], o[1], o[2], o[3]);
  const char* only = argc > 2 ? argv[2] : "";
  if (std::strcmp(only, "copy") == 0) return theFrame.NewKernelReadable() ? 0 : 1;
  if (std::strcmp(only, "write") == 0) return theFrame.WriteKernel() == CFrameTarget::kWriteDone ? 0 : 1;
  if (theFrame.CheckKernel() != CFrameTarget::kCheckFound) return 1;
  if (!theFrame.NewKernelReadable()) return 1;
  if (theFrame.DeleteKernel() != CFrameTarget::kDeleteDone) return 1;
  return theFrame.WriteKernel() == CFrameTarget::kWriteDone ? 0 : 1;
}
