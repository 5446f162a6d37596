// The install's three FTP sessions in one process on plain libcurl, as a
// client that knows nothing of the frame would make them: a name listing,
// a delete, a store, each its own connection in active mode.
// curl_trio ADDRESS KERNEL; exits 0 when all three succeeded.
#include <curl/curl.h>

#include <cstdio>
#include <string>

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

CURL* Session(const std::string& url) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FTPPORT, "-");
  curl_easy_setopt(c, CURLOPT_FTP_USE_EPRT, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  return c;
}

bool Run(CURL* c) {
  const bool ok = curl_easy_perform(c) == CURLE_OK;
  curl_easy_cleanup(c);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string base = std::string("ftp://") + argv[1] + "/";
  CURL* list = Session(base);
  curl_easy_setopt(list, CURLOPT_DIRLISTONLY, 1L);
  curl_easy_setopt(list, CURLOPT_CUSTOMREQUEST, "NLST zarnovek.bin");
  if (!Run(list)) return 1;
  CURL* del = Session(base);
  curl_slist* quote = curl_slist_append(nullptr, "DELE zarnovek.bin");
  curl_easy_setopt(del, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(del, CURLOPT_QUOTE, quote);
  const bool deleted = Run(del);
  curl_slist_free_all(quote);
  if (!deleted) return 1;
  FILE* kernel = std::fopen(argv[2], "rb");
  if (kernel == nullptr) return 1;
  CURL* put = Session(base + "zarnovek.bin");
  curl_easy_setopt(put, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(put, CURLOPT_READDATA, kernel);
  const bool stored = Run(put);
  std::fclose(kernel);
  curl_global_cleanup();
  return stored ? 0 : 1;
}
